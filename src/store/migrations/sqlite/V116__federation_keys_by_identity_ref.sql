-- Looking up the keys of one identity filters on identity_ref alone, which the index on
-- (identity_type, identity_ref) cannot serve: without this one every lookup reads the whole table.
CREATE INDEX IF NOT EXISTS federation_keys_identity_ref ON federation_keys (identity_ref);
