-- Removals from occurrence bindings, families and communities. Append-only: a removal is a
-- row that supersedes the binding it names, and each pair can be revoked once, ever.

CREATE TABLE IF NOT EXISTS federation_identity_occurrence_revocations (
    identity_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    revoked_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    vazariv_row_hash TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_effective
    ON federation_identity_occurrence_revocations (effective_at);

CREATE TABLE IF NOT EXISTS federation_family_membership_revocations (
    family_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    vazariv_row_hash TEXT NOT NULL,
    PRIMARY KEY (family_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_effective
    ON federation_family_membership_revocations (effective_at);

CREATE TABLE IF NOT EXISTS federation_community_membership_revocations (
    community_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    vazariv_row_hash TEXT NOT NULL,
    PRIMARY KEY (community_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_effective
    ON federation_community_membership_revocations (effective_at);
