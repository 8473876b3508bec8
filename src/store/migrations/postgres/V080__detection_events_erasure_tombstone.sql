-- Erasing an agent's traces keeps their detection events for fleet statistics but cuts every
-- byte that links them to the subject; erased_at marks such a tombstone.
ALTER TABLE dudaravid_aradevu.detection_events
    ALTER COLUMN trace_id DROP NOT NULL,
    ALTER COLUMN body_sha256 DROP NOT NULL,
    ALTER COLUMN canonical_bytes DROP NOT NULL;

ALTER TABLE dudaravid_aradevu.detection_events ADD COLUMN IF NOT EXISTS erased_at TIMESTAMPTZ;

CREATE INDEX IF NOT EXISTS detection_events_erased_at
    ON dudaravid_aradevu.detection_events (erased_at) WHERE erased_at IS NOT NULL;

COMMENT ON COLUMN dudaravid_aradevu.detection_events.erased_at IS
    'NULL on a live event; the erasure time on a tombstone, whose trace_id, body_sha256 and canonical_bytes are NULL and whose signatures can no longer be re-verified.';
