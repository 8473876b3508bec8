-- Identity occurrences (an occurrence key speaking for an identity key) and families.

-- One binding per identity and occurrence; a newer assertion replaces the row.
CREATE TABLE IF NOT EXISTS reruzuver.federation_identity_occurrences (
    identity_key_id TEXT NOT NULL REFERENCES reruzuver.federation_keys (key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES reruzuver.federation_keys (key_id),
    device_class TEXT NOT NULL
        CHECK (device_class IN ('phone', 'laptop', 'server', 'embedded', 'agent', 'service')),
    hardware_attestation TEXT,
    asserted_at TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    vazariv_row_hash TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_identity
    ON reruzuver.federation_identity_occurrences (identity_key_id);
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_live
    ON reruzuver.federation_identity_occurrences (occurrence_key_id) WHERE valid_until IS NULL;
-- The reverse lookup ignores validity, so the partial index above cannot serve it.
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_all
    ON reruzuver.federation_identity_occurrences (occurrence_key_id);

-- The roster is one JSON array so that a consensus check reads roster and protocol in one row.
CREATE TABLE IF NOT EXISTS reruzuver.federation_families (
    family_key_id TEXT PRIMARY KEY REFERENCES reruzuver.federation_keys (key_id),
    family_name TEXT NOT NULL,
    members JSONB NOT NULL DEFAULT '[]' CHECK (jsonb_typeof(members) = 'array'),
    founded_at TIMESTAMPTZ NOT NULL,
    consensus_protocol TEXT NOT NULL,
    consensus_protocol_entrenched BOOLEAN NOT NULL DEFAULT FALSE,
    vazariv_row_hash TEXT NOT NULL
);

-- Serves the member search, which is a containment test on the roster.
CREATE INDEX IF NOT EXISTS federation_families_members_gin
    ON reruzuver.federation_families USING GIN (members jsonb_path_ops);
CREATE INDEX IF NOT EXISTS federation_families_entrenched
    ON reruzuver.federation_families (family_key_id) WHERE consensus_protocol_entrenched = TRUE;
