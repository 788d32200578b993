-- Export batches: one batch version per period. Runs of one period take turns
-- on the period's row lock, and this key keeps two batches of a period from
-- ever sharing a version (and so a file name).
SELECT pg_advisory_xact_lock(7306452158943);
SET LOCAL client_min_messages = warning;

CREATE UNIQUE INDEX IF NOT EXISTS export_batches_period_version_key ON export_batches (period_id, batch_version);
-- The unique index serves every lookup the plain one did.
DROP INDEX IF EXISTS export_batches_period_id_idx;
