-- Fountain-coded content: one signed manifest per content id and corpus kind, and the coded
-- symbols, of which any min_viable_symbols rebuild the content. Symbols fade by eviction while
-- the manifest stays as provenance.
CREATE TABLE IF NOT EXISTS content_manifest (
    content_id TEXT NOT NULL,
    corpus_kind TEXT NOT NULL,
    manifest_version INTEGER NOT NULL,
    n_source INTEGER NOT NULL,
    k_repair INTEGER NOT NULL,
    symbol_size INTEGER NOT NULL,
    original_content_length INTEGER NOT NULL,
    min_viable_symbols INTEGER NOT NULL,
    symbol_hashes TEXT NOT NULL,
    envelope TEXT NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (content_id, corpus_kind)
);

-- Keyed by content_id alone: manifests sharing a content_id share one symbol set.
CREATE TABLE IF NOT EXISTS content_symbols (
    content_id TEXT NOT NULL,
    symbol_id INTEGER NOT NULL,
    retention_priority INTEGER NOT NULL,
    symbol_bytes BLOB NOT NULL,
    PRIMARY KEY (content_id, symbol_id)
);

CREATE INDEX IF NOT EXISTS content_symbols_evict ON content_symbols (content_id, retention_priority);
