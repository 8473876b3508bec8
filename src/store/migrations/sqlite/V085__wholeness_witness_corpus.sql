-- Verified wholeness witnesses: a peer's signed Merkle root over its corpus for one epoch and a
-- set of claim namespaces. Only rows that passed verification are written, so there is no
-- verdict column; the store keeps the newest few per peer.
CREATE TABLE IF NOT EXISTS wholeness_witness_corpus (
    peer_id TEXT NOT NULL,
    epoch_id INTEGER NOT NULL,
    observed_at_unix_ms INTEGER NOT NULL,
    claim_namespaces TEXT NOT NULL,
    merkle_root TEXT NOT NULL,
    leaf_count INTEGER NOT NULL,
    witness_version INTEGER NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (peer_id, epoch_id, observed_at_unix_ms)
);

CREATE INDEX IF NOT EXISTS wholeness_witness_corpus_peer_recency
    ON wholeness_witness_corpus (peer_id, observed_at_unix_ms DESC);
