-- A member may leave a group, rejoin it and be removed again: a membership removal is keyed by
-- the member and the time it takes effect, not by the member alone. SQLite cannot change a
-- primary key in place, so each table is rebuilt with its rows and indexes.
CREATE TABLE federation_family_membership_revocations_rekeyed (
    family_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    vazariv_row_hash TEXT NOT NULL,
    PRIMARY KEY (family_key_id, removed_identity_key_id, effective_at)
);
INSERT INTO federation_family_membership_revocations_rekeyed
    SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, vazariv_row_hash
    FROM federation_family_membership_revocations;
DROP TABLE federation_family_membership_revocations;
ALTER TABLE federation_family_membership_revocations_rekeyed RENAME TO federation_family_membership_revocations;
CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_effective
    ON federation_family_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_by_member
    ON federation_family_membership_revocations (removed_identity_key_id);

CREATE TABLE federation_community_membership_revocations_rekeyed (
    community_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    vazariv_row_hash TEXT NOT NULL,
    PRIMARY KEY (community_key_id, removed_identity_key_id, effective_at)
);
INSERT INTO federation_community_membership_revocations_rekeyed
    SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, vazariv_row_hash
    FROM federation_community_membership_revocations;
DROP TABLE federation_community_membership_revocations;
ALTER TABLE federation_community_membership_revocations_rekeyed RENAME TO federation_community_membership_revocations;
CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_effective
    ON federation_community_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_by_member
    ON federation_community_membership_revocations (removed_identity_key_id);
