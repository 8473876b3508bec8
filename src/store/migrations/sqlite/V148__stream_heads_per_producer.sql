-- A stream's heads are kept per producer, the producer known by its registered Ed25519 key: a head
-- another registered key signs at a size never takes the place of the producer's own head there,
-- and heads of one key under two key ids are one producer's. Rows stored before take the key of
-- the row their producer_key_id names, or that id's text when the directory holds no such row.
CREATE TABLE federation_stream_sth_v148 (
    stream_id TEXT NOT NULL,
    tree_size INTEGER NOT NULL,
    epoch INTEGER NOT NULL DEFAULT 0,
    root_hash BLOB NOT NULL CHECK (length(root_hash) = 32),
    signed_at TEXT NOT NULL,
    producer_key_id TEXT NOT NULL,
    signature_blob BLOB NOT NULL,
    witness_signatures TEXT NOT NULL DEFAULT '[]',
    producer_key TEXT NOT NULL,
    PRIMARY KEY (stream_id, tree_size, producer_key)
);

INSERT INTO federation_stream_sth_v148 (stream_id, tree_size, epoch, root_hash, signed_at, producer_key_id,
                                        signature_blob, witness_signatures, producer_key)
SELECT s.stream_id, s.tree_size, s.epoch, s.root_hash, s.signed_at, s.producer_key_id, s.signature_blob,
       s.witness_signatures,
       COALESCE((SELECT k.pubkey_ed25519_base64 FROM federation_keys k WHERE k.key_id = s.producer_key_id),
                s.producer_key_id)
FROM federation_stream_sth s;

DROP TABLE federation_stream_sth;
ALTER TABLE federation_stream_sth_v148 RENAME TO federation_stream_sth;

CREATE INDEX federation_stream_sth_stream_size ON federation_stream_sth (stream_id, tree_size DESC);
