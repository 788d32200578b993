-- Retrying a rebuild that keeps failing: each failure counts an attempt and
-- holds the request back until retry_at (5 seconds, doubled per attempt, at
-- most 15 minutes), so a day that cannot be rebuilt never holds up the rest of
-- the queue and is never dropped. A new request for the day lifts the hold; a
-- completed rebuild clears all three.
SELECT pg_advisory_xact_lock(7306452158943);
SET LOCAL client_min_messages = warning;

ALTER TABLE attendance_recalc_requests ADD COLUMN IF NOT EXISTS attempts integer NOT NULL DEFAULT 0;
ALTER TABLE attendance_recalc_requests ADD COLUMN IF NOT EXISTS retry_at timestamptz NULL;
ALTER TABLE attendance_recalc_requests ADD COLUMN IF NOT EXISTS last_error text NULL;
