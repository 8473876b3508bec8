-- A "2.7.legacy" trace is signed over its components and trace level only: ingest finds the rows
-- of the one signed statement by its signer and signature, whatever ids they were sent under.
CREATE INDEX IF NOT EXISTS trace_events_legacy_statement ON trace_events (signing_key_id, signature)
    WHERE schema_version = '2.7.legacy';
