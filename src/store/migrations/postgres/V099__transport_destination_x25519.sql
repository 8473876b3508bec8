-- Transport-tier X25519 key-exchange public key of the address (standard base64 of 32 bytes),
-- so peers can seal messages to it; NULL for transports without one.
ALTER TABLE reruzuver.transport_destinations
    ADD COLUMN IF NOT EXISTS transport_x25519_pubkey_base64 TEXT;
