-- The node's content-KEM key pairs, which peers wrap content keys to: one row, id 0; the first
-- writer wins. The private halves are kept only sealed under the content master.
CREATE TABLE IF NOT EXISTS reruzuver.federation_content_kem_identity (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    content_x25519_pubkey_b64 TEXT NOT NULL,
    content_ml_kem_768_pubkey_b64 TEXT NOT NULL,
    content_x25519_privkey_sealed_b64 TEXT NOT NULL,
    content_ml_kem_768_privkey_sealed_b64 TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
