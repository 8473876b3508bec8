-- The reads about one kind of statement (a node's owner bindings, a key's age and capacity
-- assurances, a granter's retractions of its grants over a key) find their rows by the key and
-- the type, so that their cost is the rows of that kind alone, whatever else strangers file
-- about the key. The type is ordered byte by byte, so that a read of every type under a prefix is
-- one range of the index whatever the database's collation.
CREATE INDEX IF NOT EXISTS federation_attestations_about_by_type
    ON reruzuver.federation_attestations (attested_key_id, attestation_type COLLATE "C", asserted_at DESC);
