-- Attendance policy, the recalculation queue, pay periods, attendance days
-- with their sessions, exceptions and corrections.
SELECT pg_advisory_xact_lock(7306452158943);
SET LOCAL client_min_messages = warning;

-- Site attendance policy, versioned by date: the row for a date is the one
-- with the greatest valid_from not after it, then the greatest version.
CREATE TABLE IF NOT EXISTS attendance_policies (
  valid_from               date NOT NULL,
  version                  int NOT NULL,
  grace_in_mins            int NOT NULL,
  grace_out_mins           int NOT NULL,
  rounding_rule            text NOT NULL,
  early_in_allowance_mins  int NOT NULL,
  late_out_allowance_mins  int NOT NULL,
  duplicate_window_seconds int NOT NULL,
  absence_cutoff_hours     int NOT NULL,
  PRIMARY KEY (valid_from, version)
);

-- The queue of employee-days to rebuild. Every request adds 1 to dirty_seq
-- (the first sets it to 1); a rebuild records the dirty_seq it started from in
-- processed_seq. A row is pending while dirty_seq > processed_seq.
CREATE TABLE IF NOT EXISTS attendance_recalc_requests (
  employee_id   uuid NOT NULL REFERENCES employees (id),
  work_date     date NOT NULL,
  dirty_seq     bigint NOT NULL DEFAULT 1,
  processed_seq bigint NOT NULL DEFAULT 0,
  requested_at  timestamptz NOT NULL DEFAULT now(),
  processed_at  timestamptz NULL,
  PRIMARY KEY (employee_id, work_date)
);
-- The worker reads the pending rows, oldest request first.
CREATE INDEX IF NOT EXISTS attendance_recalc_requests_pending_idx
  ON attendance_recalc_requests (requested_at) WHERE dirty_seq > processed_seq;

-- Pay periods. No two periods share a date; the service checks this before
-- inserting, and the exclusion constraint keeps two concurrent creations from
-- both succeeding.
CREATE TABLE IF NOT EXISTS periods (
  id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name        text NOT NULL,
  start_date  date NOT NULL,
  end_date    date NOT NULL,
  status      text NOT NULL DEFAULT 'open',
  approved_by uuid NULL REFERENCES users (id),
  approved_at timestamptz NULL,
  locked_by   uuid NULL REFERENCES users (id),
  locked_at   timestamptz NULL,
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT periods_dates_check CHECK (end_date >= start_date),
  CONSTRAINT periods_no_overlap EXCLUDE USING gist (daterange(start_date, end_date, '[]') WITH &&)
);

-- One row per employee and work date, written by the worker's rebuild.
-- A locked stub row (a day first met inside a locked period) sets none of the
-- minute columns, which then keep their defaults.
CREATE TABLE IF NOT EXISTS attendance_days (
  id                     uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  employee_id            uuid NOT NULL REFERENCES employees (id),
  work_date              date NOT NULL,
  day_status             text NOT NULL,
  shift_template_id      uuid NULL,
  absence_code_id        uuid NULL,
  first_in               timestamptz NULL,
  last_out               timestamptz NULL,
  worked_minutes         int NOT NULL DEFAULT 0,
  rounded_worked_minutes int NOT NULL DEFAULT 0,
  break_minutes          int NOT NULL DEFAULT 0,
  late_minutes           int NOT NULL DEFAULT 0,
  early_out_minutes      int NOT NULL DEFAULT 0,
  is_absent              boolean NOT NULL DEFAULT false,
  locked                 boolean NOT NULL DEFAULT false,
  locked_by_period_id    uuid NULL REFERENCES periods (id),
  shift_snapshot         jsonb NULL,
  updated_at             timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT attendance_days_employee_id_work_date_key UNIQUE (employee_id, work_date)
);
CREATE INDEX IF NOT EXISTS attendance_days_work_date_idx ON attendance_days (work_date);
CREATE INDEX IF NOT EXISTS attendance_days_locked_by_period_id_idx
  ON attendance_days (locked_by_period_id) WHERE locked_by_period_id IS NOT NULL;

-- In/out pairs of a day; deleted and re-inserted by every rebuild.
CREATE TABLE IF NOT EXISTS attendance_sessions (
  id                uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  attendance_day_id uuid NOT NULL REFERENCES attendance_days (id),
  in_time           timestamptz NOT NULL,
  out_time          timestamptz NULL,
  worked_minutes    int NOT NULL,
  session_seq       int NOT NULL
);
CREATE INDEX IF NOT EXISTS attendance_sessions_day_idx ON attendance_sessions (attendance_day_id, session_seq);

CREATE TABLE IF NOT EXISTS attendance_exceptions (
  id                uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  attendance_day_id uuid NOT NULL REFERENCES attendance_days (id),
  employee_id       uuid NOT NULL REFERENCES employees (id),
  work_date         date NOT NULL,
  exception_code    text NOT NULL,
  severity          text NOT NULL,
  status            text NOT NULL DEFAULT 'open',
  resolution_type   text NULL,
  resolution_reason text NULL,
  resolved_by       uuid NULL REFERENCES users (id),
  resolved_at       timestamptz NULL,
  created_at        timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT attendance_exceptions_day_code_key UNIQUE (attendance_day_id, exception_code)
);
CREATE INDEX IF NOT EXISTS attendance_exceptions_employee_date_idx ON attendance_exceptions (employee_id, work_date);
CREATE INDEX IF NOT EXISTS attendance_exceptions_open_date_idx
  ON attendance_exceptions (work_date) WHERE status = 'open';

-- Supervisor corrections; the rebuild acts on "applied" ones only.
CREATE TABLE IF NOT EXISTS attendance_adjustments (
  id                 uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  attendance_day_id  uuid NOT NULL REFERENCES attendance_days (id),
  employee_id        uuid NOT NULL REFERENCES employees (id),
  work_date          date NOT NULL,
  adjustment_type    text NOT NULL,
  adjustment_payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  reason_code        text NOT NULL,
  reason_text        text NOT NULL,
  status             text NOT NULL,
  created_by         uuid NOT NULL REFERENCES users (id),
  created_at         timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS attendance_adjustments_employee_date_idx
  ON attendance_adjustments (employee_id, work_date, created_at);
CREATE INDEX IF NOT EXISTS attendance_adjustments_day_idx ON attendance_adjustments (attendance_day_id);
