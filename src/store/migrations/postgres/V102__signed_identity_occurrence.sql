-- The signed form of an occurrence: who signed it, the exact envelope that was signed,
-- the detached hybrid signature, and the occurrence's transport binding. A replicator
-- hands the signed material to peers unchanged, since it cannot be derived again.
-- json, not jsonb: peers verify the signature over the envelope's bytes, and the row hash
-- is computed again over the binding; jsonb would rewrite number text and drop repeated keys.
ALTER TABLE reruzuver.federation_identity_occurrences
    ADD COLUMN IF NOT EXISTS attesting_key_id TEXT,
    ADD COLUMN IF NOT EXISTS signed_envelope JSON,
    ADD COLUMN IF NOT EXISTS signature JSON,
    ADD COLUMN IF NOT EXISTS transport_binding JSON;
