-- Seed rows: the site attendance policy and the overtime week start. Existing
-- rows are kept, so values changed on a site survive later runs.
SELECT pg_advisory_xact_lock(7306452158943);
SET LOCAL client_min_messages = warning;

-- The built-in default policy, in force from the earliest date: grace 15/15,
-- no rounding, early-in allowance 120, late-out allowance 240, duplicate
-- window 60 seconds, absence cutoff 4 hours.
INSERT INTO attendance_policies (valid_from, version, grace_in_mins, grace_out_mins, rounding_rule,
                                 early_in_allowance_mins, late_out_allowance_mins,
                                 duplicate_window_seconds, absence_cutoff_hours)
VALUES (DATE '1970-01-01', 1, 15, 15, 'none', 120, 240, 60, 4)
ON CONFLICT DO NOTHING;

-- The overtime week starts on Monday (day number 1, Sunday = 0).
INSERT INTO settings (key, value) VALUES ('week_start_day', '1'::jsonb)
ON CONFLICT DO NOTHING;
