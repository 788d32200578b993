-- Shift templates, holidays, absence codes, roster assignments with their
-- published snapshot, and recurring roster patterns.
SELECT pg_advisory_xact_lock(7306452158943);
SET LOCAL client_min_messages = warning;

-- Codes are not unique: the services check no uniqueness, and a template or
-- absence code is deactivated rather than deleted, so an old code may return.
CREATE TABLE IF NOT EXISTS shift_templates (
  id                      uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  code                    text NOT NULL,
  name                    text NOT NULL,
  shift_type              text NOT NULL DEFAULT 'day',
  version                 int NOT NULL DEFAULT 1,
  start_time              time NOT NULL,
  end_time                time NOT NULL,
  crosses_midnight        boolean NOT NULL DEFAULT false,
  unpaid_break_mins       int NOT NULL DEFAULT 0,
  grace_in_mins           int NOT NULL DEFAULT 0,
  grace_out_mins          int NOT NULL DEFAULT 0,
  early_in_allowance_mins int NOT NULL DEFAULT 0,
  late_out_allowance_mins int NOT NULL DEFAULT 0,
  expected_work_mins      int NOT NULL DEFAULT 480,
  color                   text NULL,
  is_active               boolean NOT NULL DEFAULT true,
  valid_from              date NOT NULL DEFAULT CURRENT_DATE,
  created_at              timestamptz NOT NULL DEFAULT now(),
  segments                jsonb NULL
);

CREATE TABLE IF NOT EXISTS holidays (
  id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  date        date NOT NULL,
  name        text NOT NULL,
  is_observed boolean NOT NULL,
  created_at  timestamptz NOT NULL DEFAULT now()
);
-- At most one observed holiday per date: attendance and overtime join days to
-- observed holidays by date, and a second one would count the day twice.
CREATE UNIQUE INDEX IF NOT EXISTS holidays_observed_date_key ON holidays (date) WHERE is_observed;
CREATE INDEX IF NOT EXISTS holidays_date_idx ON holidays (date);

CREATE TABLE IF NOT EXISTS absence_codes (
  id                 uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  code               text NOT NULL,
  name               text NOT NULL,
  expected_to_attend boolean NOT NULL DEFAULT false,
  export_code        text NOT NULL,
  is_active          boolean NOT NULL DEFAULT true,
  created_at         timestamptz NOT NULL DEFAULT now()
);

-- The planned shift of an employee on a date. The draft columns are edited
-- freely; attendance reads only published_values, fixed at publication.
CREATE TABLE IF NOT EXISTS roster_assignments (
  id                uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  employee_id       uuid NOT NULL REFERENCES employees (id),
  work_date         date NOT NULL,
  shift_template_id uuid NULL REFERENCES shift_templates (id),
  is_day_off        boolean NOT NULL DEFAULT false,
  absence_code_id   uuid NULL REFERENCES absence_codes (id),
  notes             text NULL,
  published_at      timestamptz NULL,
  published_values  jsonb NULL,
  created_at        timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT roster_assignments_employee_id_work_date_key UNIQUE (employee_id, work_date)
);
CREATE INDEX IF NOT EXISTS roster_assignments_work_date_idx ON roster_assignments (work_date);
CREATE INDEX IF NOT EXISTS roster_assignments_shift_template_id_idx ON roster_assignments (shift_template_id);

-- The published snapshot. Whenever a row is stamped as published (an insert
-- with published_at set, or an update that gives published_at a new non-null
-- value, from null or from an earlier publication time), published_values is
-- taken in the same statement from the row's draft columns and the template
-- they name, as that template stands now:
--   {"shift_template_id": text or null, "is_day_off": boolean,
--    "absence_code_id": text or null,
--    "shift_snapshot": the shift_templates row under its column names, or null}
-- A null color or segments column is written as the template reads back
-- ("#3B82F6", an empty list), so the snapshot decodes like a template.
-- Any other change, in particular a draft edit that clears published_at,
-- leaves published_values alone, so the last publication stays in force until
-- the next one. A value written to published_values directly is overwritten
-- only by a publication.
CREATE OR REPLACE FUNCTION roster_assignments_publish_snapshot() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.published_at IS NOT NULL
     AND (TG_OP = 'INSERT' OR OLD.published_at IS DISTINCT FROM NEW.published_at) THEN
    NEW.published_values := jsonb_build_object(
      'shift_template_id', NEW.shift_template_id,
      'is_day_off', NEW.is_day_off,
      'absence_code_id', NEW.absence_code_id,
      'shift_snapshot', (SELECT to_jsonb(st) || jsonb_build_object(
                                  'color', COALESCE(st.color, '#3B82F6'),
                                  'segments', COALESCE(st.segments, '[]'::jsonb))
                           FROM shift_templates st WHERE st.id = NEW.shift_template_id));
  END IF;
  RETURN NEW;
END;
$$;

CREATE OR REPLACE TRIGGER roster_assignments_publish_snapshot
  BEFORE INSERT OR UPDATE ON roster_assignments
  FOR EACH ROW EXECUTE FUNCTION roster_assignments_publish_snapshot();

-- An employee's repeating weekly pattern (day_of_week 0 = Sunday).
CREATE TABLE IF NOT EXISTS roster_patterns (
  id                uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  employee_id       uuid NOT NULL REFERENCES employees (id),
  day_of_week       int NOT NULL,
  shift_template_id uuid NULL REFERENCES shift_templates (id),
  is_day_off        boolean NOT NULL DEFAULT false,
  week_index        int NOT NULL DEFAULT 0,
  cycle_weeks       int NOT NULL DEFAULT 1,
  cycle_start       date NOT NULL,
  created_at        timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS roster_patterns_employee_id_idx ON roster_patterns (employee_id);
