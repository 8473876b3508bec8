-- Advisory bindings name keys that the key directory does not hold, so the occurrence key
-- may no longer be tied to federation_keys. SQLite cannot drop a foreign key, so the rows are
-- parked, the table is created again under its own name without it, and refilled.
CREATE TABLE transport_destinations_new AS
    SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at,
           transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64, binding_provenance
    FROM transport_destinations;

DROP TABLE transport_destinations;

CREATE TABLE transport_destinations (
    occurrence_key_id TEXT NOT NULL,
    transport_kind TEXT NOT NULL,
    destination TEXT NOT NULL,
    asserted_at TEXT NOT NULL,
    last_seen_at TEXT,
    transport_ed25519_pubkey_base64 TEXT,
    transport_x25519_pubkey_base64 TEXT,
    binding_provenance TEXT NOT NULL DEFAULT 'rooted',
    PRIMARY KEY (occurrence_key_id, transport_kind, destination)
);

INSERT INTO transport_destinations (
    occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at,
    transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64, binding_provenance)
SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at,
       transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64, binding_provenance
FROM transport_destinations_new;

DROP TABLE transport_destinations_new;

CREATE INDEX IF NOT EXISTS transport_destinations_by_occurrence
    ON transport_destinations (occurrence_key_id);
