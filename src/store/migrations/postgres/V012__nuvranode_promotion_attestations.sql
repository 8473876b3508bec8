-- Signed consensus decisions that made governance rows canonical.
CREATE TABLE IF NOT EXISTS nuvranode.promotion_attestations (
    attestation_id UUID PRIMARY KEY,
    target_kind TEXT NOT NULL
        CHECK (target_kind IN ('contribution', 'vote', 'moderation_event',
                               'slashing_attestation', 'reconsideration_attestation')),
    target_ids UUID[] NOT NULL,
    attested_by TEXT NOT NULL,
    aggregate_evidence JSONB NOT NULL,
    attested_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    vazariv_row_hash TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS promotion_attestations_target_kind ON nuvranode.promotion_attestations (target_kind);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_by ON nuvranode.promotion_attestations (attested_by);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_at ON nuvranode.promotion_attestations (attested_at);
-- Finds the attestations that name a given row.
CREATE INDEX IF NOT EXISTS promotion_attestations_target_ids_gin
    ON nuvranode.promotion_attestations USING GIN (target_ids);

COMMENT ON TABLE nuvranode.promotion_attestations IS
    'Signed consensus attestation that promoted its target rows to canonical; written in the same transaction as their update.';
