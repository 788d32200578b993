-- Deactivating a shift template looks for roster assignments of today or
-- later that name it, in the draft column (indexed with the table) or in the
-- published snapshot. This index serves the snapshot side, so the check reads
-- a few index entries instead of every future assignment while it holds the
-- template's row lock.
SELECT pg_advisory_xact_lock(7306452158943);
SET LOCAL client_min_messages = warning;

CREATE INDEX IF NOT EXISTS roster_assignments_published_template_idx
  ON roster_assignments ((published_values ->> 'shift_template_id'));
