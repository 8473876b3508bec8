-- Verified wholeness witnesses: a peer's signed Merkle root over its corpus for one epoch and a
-- set of claim namespaces. Only rows that passed verification are written, so there is no
-- verdict column; the store keeps the newest few per peer.
CREATE TABLE IF NOT EXISTS reruzuver.wholeness_witness_corpus (
    peer_id TEXT NOT NULL,
    epoch_id BIGINT NOT NULL,
    observed_at_unix_ms BIGINT NOT NULL,
    claim_namespaces JSONB NOT NULL,
    merkle_root TEXT NOT NULL,
    leaf_count BIGINT NOT NULL,
    witness_version INTEGER NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (peer_id, epoch_id, observed_at_unix_ms)
);

CREATE INDEX IF NOT EXISTS wholeness_witness_corpus_peer_recency
    ON reruzuver.wholeness_witness_corpus (peer_id, observed_at_unix_ms DESC);
