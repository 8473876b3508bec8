-- Group versions. The live row holds the current version; each supersession keeps the
-- replaced content, with the authorisation that justified it, as a history row.
-- The version is row metadata, outside the row hash, so existing rows keep their hashes.
ALTER TABLE reruzuver.federation_families
    ADD COLUMN IF NOT EXISTS version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE reruzuver.federation_communities
    ADD COLUMN IF NOT EXISTS version INTEGER NOT NULL DEFAULT 1;

-- json, not jsonb: the snapshot must hash to the row hash stored beside it, and the
-- authorisation carries a change envelope whose bytes its co-signers signed.
CREATE TABLE IF NOT EXISTS reruzuver.federation_group_versions (
    cohort TEXT NOT NULL CHECK (cohort IN ('family', 'community')),
    group_key_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    snapshot JSON NOT NULL,
    change_authorization JSON,
    superseded_at TIMESTAMPTZ NOT NULL,
    vazariv_row_hash TEXT NOT NULL,
    PRIMARY KEY (cohort, group_key_id, version)
);

CREATE INDEX IF NOT EXISTS federation_group_versions_by_group
    ON reruzuver.federation_group_versions (cohort, group_key_id);
