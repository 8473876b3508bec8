-- A stream's heads are read and judged through indexes that reach the one row each question
-- needs, however many heads others stored at the producer's size and root: the first head stored
-- at the largest size (by the size, then the arrival rank), whether a head at a size holds
-- another root (the two ranges of roots either side of the head's own), and whether any head
-- published a root beyond a receipt's chunk (by the root, then the size).
CREATE INDEX IF NOT EXISTS federation_stream_sth_first_at_size
    ON federation_stream_sth (stream_id, tree_size DESC, arrival_rank);
CREATE INDEX IF NOT EXISTS federation_stream_sth_roots_at_size
    ON federation_stream_sth (stream_id, tree_size, root_hash);
CREATE INDEX IF NOT EXISTS federation_stream_sth_sizes_of_root
    ON federation_stream_sth (stream_id, root_hash, tree_size);
-- A node's owner bindings are read granter by granter through an index that holds them alone, so
-- that the plain delegations any number of keys file about the node cost a read of its owners
-- nothing. SQLite's JSON reads the first of a repeated member where the engine reads the last: an
-- envelope that repeats a purpose member is held whatever it says, and the engine judges it. The
-- statements that read it repeat this condition word for word.
CREATE INDEX IF NOT EXISTS federation_attestations_owner_bindings_about_by
    ON federation_attestations (attested_key_id, tier, attesting_key_id, asserted_at DESC)
    WHERE attestation_type = 'delegates_to' AND (CASE WHEN json_valid(attestation_envelope) THEN
        json_extract(attestation_envelope, '$.dimension') = 'ownership:responsible_party:node:v1' OR
        json_extract(attestation_envelope, '$.delegation_purpose') IN ('owner_binding', 'responsible_for') OR
        json_extract(json_remove(attestation_envelope, '$.dimension'), '$.dimension') IS NOT NULL OR
        json_extract(json_remove(attestation_envelope, '$.delegation_purpose'), '$.delegation_purpose') IS NOT NULL
        ELSE 0 END);
