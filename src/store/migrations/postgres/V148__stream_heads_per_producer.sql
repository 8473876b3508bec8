-- A stream's heads are kept per producer, the producer known by its registered Ed25519 key: a head
-- another registered key signs at a size never takes the place of the producer's own head there,
-- and heads of one key under two key ids are one producer's. Rows stored before take the key of
-- the row their producer_key_id names, or that id's text when the directory holds no such row.
ALTER TABLE reruzuver.federation_stream_sth ADD COLUMN producer_key TEXT;

UPDATE reruzuver.federation_stream_sth s
SET producer_key = COALESCE((SELECT k.pubkey_ed25519_base64 FROM reruzuver.federation_keys k
                             WHERE k.key_id = s.producer_key_id), s.producer_key_id);

ALTER TABLE reruzuver.federation_stream_sth ALTER COLUMN producer_key SET NOT NULL;
ALTER TABLE reruzuver.federation_stream_sth DROP CONSTRAINT federation_stream_sth_pkey;
ALTER TABLE reruzuver.federation_stream_sth ADD PRIMARY KEY (stream_id, tree_size, producer_key);
