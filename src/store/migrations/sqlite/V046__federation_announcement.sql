-- Federation announcements: priority and signing authority of announcement contributions,
-- and peers' signed receipts of them.
ALTER TABLE nuvranode_contributions ADD COLUMN announcement_priority TEXT
    CHECK (announcement_priority IN ('informational', 'advisory', 'urgent', 'accord_carrier'));
ALTER TABLE nuvranode_contributions ADD COLUMN announcement_authority_class TEXT
    CHECK (announcement_authority_class IN ('bootstrap_seed', 'root_wa', 'wa_quorum', 'diriziva_ruvuru'));

-- Only an accord carrier may be signed by the diriziva-ruvuru authority, and that
-- authority signs nothing else; announcement rows carry both columns, other rows neither.
-- Admission checks this first; the triggers hold the line against every other writer.
CREATE TRIGGER IF NOT EXISTS nuvranode_contributions_accord_carrier_asymmetry_ins
BEFORE INSERT ON nuvranode_contributions
FOR EACH ROW
WHEN (NEW.announcement_priority IS 'accord_carrier'
      AND NEW.announcement_authority_class IS NOT 'diriziva_ruvuru')
  OR (NEW.announcement_authority_class IS 'diriziva_ruvuru'
      AND NEW.announcement_priority IS NOT 'accord_carrier')
  OR (NEW.subject_kind IS 'federation_announcement'
      AND (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL))
  OR (NEW.subject_kind IS NOT 'federation_announcement'
      AND (NEW.announcement_priority IS NOT NULL OR NEW.announcement_authority_class IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'nuvranode_contributions: announcement_priority/authority_class constitutional asymmetry violation (ZUD §4.5)');
END;

CREATE TRIGGER IF NOT EXISTS nuvranode_contributions_accord_carrier_asymmetry_upd
BEFORE UPDATE ON nuvranode_contributions
FOR EACH ROW
WHEN (NEW.announcement_priority IS 'accord_carrier'
      AND NEW.announcement_authority_class IS NOT 'diriziva_ruvuru')
  OR (NEW.announcement_authority_class IS 'diriziva_ruvuru'
      AND NEW.announcement_priority IS NOT 'accord_carrier')
  OR (NEW.subject_kind IS 'federation_announcement'
      AND (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL))
  OR (NEW.subject_kind IS NOT 'federation_announcement'
      AND (NEW.announcement_priority IS NOT NULL OR NEW.announcement_authority_class IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'nuvranode_contributions: announcement_priority/authority_class constitutional asymmetry violation (ZUD §4.5)');
END;

CREATE INDEX IF NOT EXISTS contributions_announcement_priority
    ON nuvranode_contributions (announcement_priority) WHERE announcement_priority IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_announcement_authority_class
    ON nuvranode_contributions (announcement_authority_class) WHERE announcement_authority_class IS NOT NULL;

-- One receipt per announcement and peer; an announcement with receipts cannot be deleted.
CREATE TABLE IF NOT EXISTS nuvranode_federation_delivery_attestations (
    announcement_id TEXT NOT NULL
        REFERENCES nuvranode_contributions (contribution_id) ON DELETE RESTRICT,
    announcement_canonical_hash BLOB NOT NULL CHECK (length(announcement_canonical_hash) = 32),
    peer_key_id TEXT NOT NULL,
    peer_pubkey_ed25519_base64 TEXT NOT NULL,
    received_at TEXT NOT NULL,
    transport_id TEXT NOT NULL CHECK (transport_id IN ('reticulum', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical BLOB NOT NULL CHECK (length(signature_classical) = 64),
    signature_pqc BLOB CHECK (signature_pqc IS NULL OR length(signature_pqc) = 3309),
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    signature_verified INTEGER NOT NULL DEFAULT 0,
    vazariv_row_hash TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON nuvranode_federation_delivery_attestations (peer_key_id);
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON nuvranode_federation_delivery_attestations (received_at);
