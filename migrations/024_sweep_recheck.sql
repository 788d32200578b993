-- What the absence sweep needs to leave a day alone when a rebuild would
-- change nothing:
--   recheck_at   the first instant after its last rebuild at which time alone
--                could change the day (worker clock); none when nothing can;
--   inputs_seen  the snapshot of that rebuild's first read: which committed
--                changes of the shared inputs it saw.
-- Every transaction that changes an input the rebuild reads, and that does
-- not itself queue the days it affects, leaves one row (its transaction id)
-- in attendance_input_changes, written by the triggers below; a day whose
-- snapshot does not see every such row is swept again. The sweep prunes a row
-- once it is a day old and every day it could still sweep has seen it.
SELECT pg_advisory_xact_lock(7306452158943);
SET LOCAL client_min_messages = warning;

ALTER TABLE attendance_days ADD COLUMN IF NOT EXISTS recheck_at timestamptz NULL;
ALTER TABLE attendance_days ADD COLUMN IF NOT EXISTS inputs_seen pg_snapshot NULL;

CREATE TABLE IF NOT EXISTS attendance_input_changes (
  xid        xid8 PRIMARY KEY,
  changed_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS attendance_input_changes_changed_at_idx ON attendance_input_changes (changed_at);

-- Never blocks: each transaction inserts its own key once.
CREATE OR REPLACE FUNCTION note_attendance_input_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO attendance_input_changes (xid) VALUES (pg_current_xact_id()) ON CONFLICT DO NOTHING;
  RETURN NULL;
END
$$;

DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['employees', 'departments', 'settings', 'shift_templates', 'holidays', 'absence_codes',
                           'roster_assignments', 'attendance_policies', 'attendance_adjustments', 'overtime_rules',
                           'overtime_pre_approvals']
  LOOP
    EXECUTE format('CREATE OR REPLACE TRIGGER %I AFTER INSERT OR UPDATE OR DELETE ON %I '
                   'FOR EACH ROW EXECUTE FUNCTION note_attendance_input_change()', t || '_input_change', t);
    EXECUTE format('CREATE OR REPLACE TRIGGER %I AFTER TRUNCATE ON %I '
                   'FOR EACH STATEMENT EXECUTE FUNCTION note_attendance_input_change()', t || '_input_truncate', t);
  END LOOP;
END
$$;

-- A clock outage counts when it opens, ends or goes; the poller's repeated
-- message updates of an open outage do not.
CREATE OR REPLACE TRIGGER device_poll_outages_input_change
  AFTER INSERT OR DELETE OR UPDATE OF started_at, ended_at ON device_poll_outages
  FOR EACH ROW EXECUTE FUNCTION note_attendance_input_change();
CREATE OR REPLACE TRIGGER device_poll_outages_input_truncate
  AFTER TRUNCATE ON device_poll_outages
  FOR EACH STATEMENT EXECUTE FUNCTION note_attendance_input_change();
