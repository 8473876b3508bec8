-- Federation announcements: priority and signing authority of announcement contributions,
-- and peers' signed receipts of them.
ALTER TABLE nuvranode.contributions
    ADD COLUMN IF NOT EXISTS announcement_priority TEXT
        CHECK (announcement_priority IN ('informational', 'advisory', 'urgent', 'accord_carrier')),
    ADD COLUMN IF NOT EXISTS announcement_authority_class TEXT
        CHECK (announcement_authority_class IN ('bootstrap_seed', 'root_wa', 'wa_quorum', 'diriziva_ruvuru'));

-- Only an accord carrier may be signed by the diriziva-ruvuru authority, and that
-- authority signs nothing else. Admission checks this first; the table holds the line
-- against every other writer.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'contributions_accord_carrier_diriziva_ruvuru_only'
                     AND conrelid = 'nuvranode.contributions'::regclass) THEN
        ALTER TABLE nuvranode.contributions
            ADD CONSTRAINT contributions_accord_carrier_diriziva_ruvuru_only
            CHECK (announcement_priority IS DISTINCT FROM 'accord_carrier'
                   OR announcement_authority_class = 'diriziva_ruvuru');
    END IF;

    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'contributions_diriziva_ruvuru_accord_carrier_only'
                     AND conrelid = 'nuvranode.contributions'::regclass) THEN
        ALTER TABLE nuvranode.contributions
            ADD CONSTRAINT contributions_diriziva_ruvuru_accord_carrier_only
            CHECK (announcement_authority_class IS DISTINCT FROM 'diriziva_ruvuru'
                   OR announcement_priority = 'accord_carrier');
    END IF;

    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'contributions_announcement_columns_match_subject_kind'
                     AND conrelid = 'nuvranode.contributions'::regclass) THEN
        ALTER TABLE nuvranode.contributions
            ADD CONSTRAINT contributions_announcement_columns_match_subject_kind
            CHECK ((subject_kind = 'federation_announcement'
                    AND announcement_priority IS NOT NULL
                    AND announcement_authority_class IS NOT NULL)
                OR (subject_kind <> 'federation_announcement'
                    AND announcement_priority IS NULL
                    AND announcement_authority_class IS NULL));
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS contributions_announcement_priority
    ON nuvranode.contributions (announcement_priority) WHERE announcement_priority IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_announcement_authority_class
    ON nuvranode.contributions (announcement_authority_class) WHERE announcement_authority_class IS NOT NULL;

-- One receipt per announcement and peer; an announcement with receipts cannot be deleted.
CREATE TABLE IF NOT EXISTS nuvranode.federation_delivery_attestations (
    announcement_id UUID NOT NULL
        REFERENCES nuvranode.contributions (contribution_id) ON DELETE RESTRICT,
    announcement_canonical_hash BYTEA NOT NULL CHECK (octet_length(announcement_canonical_hash) = 32),
    peer_key_id TEXT NOT NULL,
    peer_pubkey_ed25519_base64 TEXT NOT NULL,
    received_at TIMESTAMPTZ NOT NULL,
    transport_id TEXT NOT NULL CHECK (transport_id IN ('reticulum', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical BYTEA NOT NULL CHECK (octet_length(signature_classical) = 64),
    signature_pqc BYTEA CHECK (signature_pqc IS NULL OR octet_length(signature_pqc) = 3309),
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    vazariv_row_hash TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON nuvranode.federation_delivery_attestations (peer_key_id);
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON nuvranode.federation_delivery_attestations (received_at);
