-- Who established a stored trace's authenticity: this engine, or an edge verifier upstream.
ALTER TABLE reruzuver.trace_events
    ADD COLUMN IF NOT EXISTS verification_source TEXT NOT NULL DEFAULT 'persist'
        CONSTRAINT trace_events_verification_source_check CHECK (verification_source IN ('persist', 'edge'));
