-- Fountain-coded content: one signed manifest per content id and corpus kind, and the coded
-- symbols, of which any min_viable_symbols rebuild the content. Symbols fade by eviction while
-- the manifest stays as provenance.
-- The envelope is the corpus's signed header and is covered by the manifest signature, which
-- goes out with the manifest to its readers; json keeps the text as admitted, jsonb would
-- rewrite numbers and drop repeated keys.
CREATE TABLE IF NOT EXISTS reruzuver.content_manifest (
    content_id TEXT NOT NULL,
    corpus_kind TEXT NOT NULL,
    manifest_version INTEGER NOT NULL,
    n_source BIGINT NOT NULL,
    k_repair BIGINT NOT NULL,
    symbol_size BIGINT NOT NULL,
    original_content_length BIGINT NOT NULL,
    min_viable_symbols BIGINT NOT NULL,
    symbol_hashes JSONB NOT NULL,
    envelope JSON NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (content_id, corpus_kind)
);

-- Keyed by content_id alone: manifests sharing a content_id share one symbol set.
CREATE TABLE IF NOT EXISTS reruzuver.content_symbols (
    content_id TEXT NOT NULL,
    symbol_id BIGINT NOT NULL,
    retention_priority SMALLINT NOT NULL,
    symbol_bytes BYTEA NOT NULL,
    PRIMARY KEY (content_id, symbol_id)
);

CREATE INDEX IF NOT EXISTS content_symbols_evict
    ON reruzuver.content_symbols (content_id, retention_priority);
