-- Serves the key listing's filter on the cohort label of live peers' policies.
CREATE INDEX IF NOT EXISTS federation_peer_metadata_cohort_scope
    ON reruzuver.federation_peer_metadata ((policy_blob->>'cohort_scope'))
    WHERE removed_at IS NULL AND policy_blob IS NOT NULL;
