-- Communities, the cohort scope of trace events, and the scope indexes of attestations.

-- policy_blob is json, not jsonb: it is part of the row the community hash covers, and the
-- hash is computed again from the stored value whenever a member is added or the row superseded.
CREATE TABLE IF NOT EXISTS reruzuver.federation_communities (
    community_key_id TEXT PRIMARY KEY,
    community_name TEXT NOT NULL,
    members JSONB NOT NULL,
    founded_at TIMESTAMPTZ NOT NULL,
    consensus_protocol TEXT NOT NULL
        CONSTRAINT federation_communities_consensus_protocol_form
        CHECK (consensus_protocol ~ '^(founder_only|unanimous|majority|quorum:[0-9]+/[0-9]+|weighted:.+|custom:.+)$'),
    policy_blob JSON,
    vazariv_row_hash TEXT NOT NULL
);

-- Serves the member search, which is a containment test on the roster.
CREATE INDEX IF NOT EXISTS idx_federation_communities_members_gin
    ON reruzuver.federation_communities USING GIN (members);

-- The cohort a trace is written under; reads filter every event on it.
ALTER TABLE reruzuver.trace_events
    ADD COLUMN IF NOT EXISTS cohort_scope TEXT NOT NULL DEFAULT 'federation',
    ADD COLUMN IF NOT EXISTS cohort_target_id TEXT;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'trace_events_cohort_scope_closed_set'
                     AND conrelid = 'reruzuver.trace_events'::regclass) THEN
        ALTER TABLE reruzuver.trace_events
            ADD CONSTRAINT trace_events_cohort_scope_closed_set
            CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations',
                                    'species', 'biosphere', 'federation'));
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_by_target
    ON reruzuver.federation_attestations (attested_key_id, cohort_scope, asserted_at DESC);
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_emitter_scope
    ON reruzuver.federation_attestations (scrub_key_id, cohort_scope);
