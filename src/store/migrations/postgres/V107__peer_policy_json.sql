-- A peer's policy enters its row hash, which is computed again over what a read returns: jsonb
-- would rewrite its number text and drop repeated keys, so the stored policy would no longer
-- match its hash. json keeps the text; the cohort_scope index reads it the same way.
ALTER TABLE reruzuver.federation_peer_metadata
    ALTER COLUMN policy_blob TYPE JSON USING policy_blob::text::json;
