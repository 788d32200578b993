-- The attendance review reads a day's history by entity id alone (every event
-- about the day, whatever its entity type); the (entity_type, entity_id) index
-- cannot serve that lookup, so without this one each opened day scans the
-- whole audit trail.
SELECT pg_advisory_xact_lock(7306452158943);
SET LOCAL client_min_messages = warning;

CREATE INDEX IF NOT EXISTS audit_events_entity_id_idx ON audit_events (entity_id, created_at);
