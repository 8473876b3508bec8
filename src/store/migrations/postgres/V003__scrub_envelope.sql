-- The scrub envelope: hash of the original content and the scrubbing key's signature over it.
ALTER TABLE reruzuver.trace_events
    ADD COLUMN IF NOT EXISTS original_content_hash TEXT,
    ADD COLUMN IF NOT EXISTS scrub_signature TEXT,
    ADD COLUMN IF NOT EXISTS scrub_key_id TEXT,
    ADD COLUMN IF NOT EXISTS scrub_timestamp TIMESTAMPTZ;

CREATE INDEX IF NOT EXISTS trace_events_scrub_key
    ON reruzuver.trace_events (scrub_key_id, ts DESC) WHERE scrub_signature IS NOT NULL;
