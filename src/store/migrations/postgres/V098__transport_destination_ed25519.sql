-- Transport-tier Ed25519 public key of the address (standard base64 of 32 bytes), so peers
-- can verify the endpoint; NULL for transports without one.
ALTER TABLE reruzuver.transport_destinations
    ADD COLUMN IF NOT EXISTS transport_ed25519_pubkey_base64 TEXT;
