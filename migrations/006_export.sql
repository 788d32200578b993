-- Payroll export profiles with their columns and code maps, and export batches.
SELECT pg_advisory_xact_lock(7306452158943);
SET LOCAL client_min_messages = warning;

CREATE TABLE IF NOT EXISTS export_profiles (
  id              uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name            text NOT NULL,
  description     text NULL,
  target_system   text NULL,
  version         int NOT NULL DEFAULT 1,
  granularity     text NOT NULL,
  delimiter       text NOT NULL,
  quote_char      text NOT NULL,
  line_ending     text NOT NULL,
  encoding        text NOT NULL,
  include_header  boolean NOT NULL DEFAULT false,
  include_footer  boolean NOT NULL DEFAULT false,
  date_format     text NOT NULL,
  time_format     text NOT NULL,
  duration_format text NOT NULL,
  is_active       boolean NOT NULL DEFAULT true,
  is_default      boolean NOT NULL DEFAULT false,
  created_at      timestamptz NOT NULL DEFAULT now(),
  updated_at      timestamptz NOT NULL DEFAULT now()
);
-- At most one default profile (the service clears the others first).
CREATE UNIQUE INDEX IF NOT EXISTS export_profiles_default_key ON export_profiles (is_default) WHERE is_default;

CREATE TABLE IF NOT EXISTS export_profile_columns (
  id                uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  export_profile_id uuid NOT NULL REFERENCES export_profiles (id) ON DELETE CASCADE,
  column_order      int NOT NULL,
  header_label      text NOT NULL,
  source_field      text NOT NULL,
  constant_value    text NULL,
  format_pattern    text NULL,
  padding_width     int NULL,
  default_value     text NULL
);
CREATE INDEX IF NOT EXISTS export_profile_columns_profile_idx ON export_profile_columns (export_profile_id, column_order);

CREATE TABLE IF NOT EXISTS export_code_maps (
  id                uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  export_profile_id uuid NOT NULL REFERENCES export_profiles (id) ON DELETE CASCADE,
  map_type          text NOT NULL,
  internal_code     text NOT NULL,
  export_code       text NOT NULL,
  CONSTRAINT export_code_maps_profile_type_code_key UNIQUE (export_profile_id, map_type, internal_code)
);

-- A profile that has batches is only deactivated, never deleted: no cascade.
CREATE TABLE IF NOT EXISTS export_batches (
  id                uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  period_id         uuid NOT NULL REFERENCES periods (id),
  export_profile_id uuid NOT NULL REFERENCES export_profiles (id),
  profile_version   int NOT NULL,
  batch_version     int NOT NULL,
  filename          text NOT NULL,
  row_count         int NOT NULL,
  sha256_checksum   text NOT NULL,
  stored_file_path  text NOT NULL,
  manifest_json     jsonb NOT NULL,
  status            text NOT NULL DEFAULT 'current',
  created_by        uuid NOT NULL REFERENCES users (id),
  created_at        timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS export_batches_period_id_idx ON export_batches (period_id, batch_version);
CREATE INDEX IF NOT EXISTS export_batches_profile_id_idx ON export_batches (export_profile_id);
CREATE INDEX IF NOT EXISTS export_batches_created_at_idx ON export_batches (created_at);
