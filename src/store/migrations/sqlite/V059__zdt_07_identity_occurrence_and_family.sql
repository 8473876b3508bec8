-- Identity occurrences (an occurrence key speaking for an identity key) and families.

-- One binding per identity and occurrence; a newer assertion replaces the row.
CREATE TABLE IF NOT EXISTS federation_identity_occurrences (
    identity_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    device_class TEXT NOT NULL
        CHECK (device_class IN ('phone', 'laptop', 'server', 'embedded', 'agent', 'service')),
    hardware_attestation TEXT,
    asserted_at TEXT NOT NULL,
    valid_until TEXT,
    vazariv_row_hash TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_identity
    ON federation_identity_occurrences (identity_key_id);
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_live
    ON federation_identity_occurrences (occurrence_key_id) WHERE valid_until IS NULL;
-- The reverse lookup ignores validity, so the partial index above cannot serve it.
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_all
    ON federation_identity_occurrences (occurrence_key_id);

-- The roster is one JSON array so that a consensus check reads roster and protocol in one row.
CREATE TABLE IF NOT EXISTS federation_families (
    family_key_id TEXT PRIMARY KEY REFERENCES federation_keys (key_id),
    family_name TEXT NOT NULL,
    members TEXT NOT NULL DEFAULT '[]' CHECK (json_type(members) = 'array'),
    founded_at TEXT NOT NULL,
    consensus_protocol TEXT NOT NULL,
    consensus_protocol_entrenched INTEGER NOT NULL DEFAULT 0
        CHECK (consensus_protocol_entrenched IN (0, 1)),
    vazariv_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_families_entrenched
    ON federation_families (family_key_id) WHERE consensus_protocol_entrenched = 1;
