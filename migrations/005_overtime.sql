-- Overtime rules, the flags raised by the weekly evaluation, and pre-approvals.
SELECT pg_advisory_xact_lock(7306452158943);
SET LOCAL client_min_messages = warning;

CREATE TABLE IF NOT EXISTS overtime_rules (
  id                    uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name                  text NOT NULL,
  scope_type            text NOT NULL,
  scope_value           text NULL,
  rule_type             text NOT NULL,
  daily_threshold_mins  int NOT NULL DEFAULT 0,
  weekly_threshold_mins int NOT NULL DEFAULT 0,
  min_block_mins        int NOT NULL DEFAULT 0,
  export_category_code  text NOT NULL,
  requires_approval     boolean NOT NULL,
  valid_from            date NOT NULL,
  is_active             boolean NOT NULL DEFAULT true,
  created_at            timestamptz NOT NULL DEFAULT now()
);

-- Categories: "DAILY", "WEEKLY", "PRE_SHIFT", "POST_SHIFT", "DAY_OFF",
-- "HOLIDAY"; statuses: "flagged", "auto_approved", "approved", "rejected".
CREATE TABLE IF NOT EXISTS overtime_flags (
  id               uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  employee_id      uuid NOT NULL REFERENCES employees (id),
  work_date        date NOT NULL,
  category_code    text NOT NULL,
  rule_id          uuid NULL REFERENCES overtime_rules (id),
  flagged_minutes  int NOT NULL,
  approved_minutes int NOT NULL DEFAULT 0,
  status           text NOT NULL,
  decision_reason  text NULL,
  decided_by       uuid NULL REFERENCES users (id),
  decided_at       timestamptz NULL,
  created_at       timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT overtime_flags_employee_date_category_key UNIQUE (employee_id, work_date, category_code)
);
CREATE INDEX IF NOT EXISTS overtime_flags_work_date_status_idx ON overtime_flags (work_date, status);

CREATE TABLE IF NOT EXISTS overtime_pre_approvals (
  id                   uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  employee_id          uuid NOT NULL REFERENCES employees (id),
  work_date            date NOT NULL,
  category_code        text NOT NULL,
  pre_approved_minutes int NOT NULL,
  notes                text NULL,
  created_by           uuid NOT NULL REFERENCES users (id),
  created_at           timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT overtime_pre_approvals_employee_date_category_key UNIQUE (employee_id, work_date, category_code)
);
CREATE INDEX IF NOT EXISTS overtime_pre_approvals_work_date_idx ON overtime_pre_approvals (work_date);
