-- Node governance: signed contributions and votes, the ledgers derived from them,
-- and the moderation / slashing / reconsideration chain.
CREATE SCHEMA IF NOT EXISTS nuvranode;

CREATE TABLE IF NOT EXISTS nuvranode.contributions (
    contribution_id UUID PRIMARY KEY,
    contribution_type TEXT NOT NULL
        CHECK (contribution_type IN ('deferral_request', 'deferral_response', 'proposal', 'wa_candidacy',
                                     'expertise_attestation', 'moderation_event', 'reconsideration_request')),
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    author_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    witness_set JSONB,
    submitted_at TIMESTAMPTZ NOT NULL,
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
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS contributions_type ON nuvranode.contributions (contribution_type);
CREATE INDEX IF NOT EXISTS contributions_cell ON nuvranode.contributions (domain, language);
CREATE INDEX IF NOT EXISTS contributions_author ON nuvranode.contributions (author_id);
CREATE INDEX IF NOT EXISTS contributions_submitted ON nuvranode.contributions (submitted_at);
CREATE INDEX IF NOT EXISTS contributions_canonical
    ON nuvranode.contributions (is_canonical, canonicalized_at) WHERE is_canonical = TRUE;

-- A vote may name no contribution; when it names one, that one must exist.
CREATE TABLE IF NOT EXISTS nuvranode.votes (
    vote_id UUID PRIMARY KEY,
    contribution_id UUID REFERENCES nuvranode.contributions (contribution_id),
    voter_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    payload JSONB NOT NULL,
    cast_at TIMESTAMPTZ NOT NULL,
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
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS votes_contribution
    ON nuvranode.votes (contribution_id) WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter ON nuvranode.votes (voter_id);
CREATE INDEX IF NOT EXISTS votes_cell ON nuvranode.votes (domain, language);
CREATE INDEX IF NOT EXISTS votes_cast_at ON nuvranode.votes (cast_at);

-- Balances are computed by the host; the engine stores the latest one per key.
CREATE TABLE IF NOT EXISTS nuvranode.credits_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject TEXT NOT NULL,
    balance DOUBLE PRECISION NOT NULL DEFAULT 0,
    last_update_contribution UUID REFERENCES nuvranode.contributions (contribution_id),
    last_updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language, subject)
);

CREATE INDEX IF NOT EXISTS credits_contributor ON nuvranode.credits_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS credits_cell ON nuvranode.credits_ledger (domain, language);

COMMENT ON TABLE nuvranode.credits_ledger IS
    'Derived credit balances per (contributor, cell, subject); written by the host, never summed here.';

CREATE TABLE IF NOT EXISTS nuvranode.expertise_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    expertise DOUBLE PRECISION NOT NULL DEFAULT 0 CHECK (expertise >= 0 AND expertise <= 1),
    is_active BOOLEAN NOT NULL DEFAULT FALSE,
    last_updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_update_contribution UUID REFERENCES nuvranode.contributions (contribution_id),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language)
);

CREATE INDEX IF NOT EXISTS expertise_contributor ON nuvranode.expertise_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS expertise_cell ON nuvranode.expertise_ledger (domain, language);
-- Serves routing: the active contributors of a cell with some expertise.
CREATE INDEX IF NOT EXISTS expertise_routable
    ON nuvranode.expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = TRUE;

COMMENT ON TABLE nuvranode.expertise_ledger IS
    'Derived expertise balances per (contributor, cell); written by the host, range-checked here.';

CREATE TABLE IF NOT EXISTS nuvranode.moderation_events (
    moderation_id UUID PRIMARY KEY,
    target_contributor TEXT NOT NULL,
    accuser_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    filed_at TIMESTAMPTZ NOT NULL,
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
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS moderation_target ON nuvranode.moderation_events (target_contributor);
CREATE INDEX IF NOT EXISTS moderation_accuser ON nuvranode.moderation_events (accuser_id);
CREATE INDEX IF NOT EXISTS moderation_filed_at ON nuvranode.moderation_events (filed_at);

COMMENT ON TABLE nuvranode.moderation_events IS
    'v0.7.0 — Primitive 8 ModerationEvent. Accusation chain; per-event adjudication results land in slashing_attestations.';

CREATE TABLE IF NOT EXISTS nuvranode.slashing_attestations (
    slashing_id UUID PRIMARY KEY,
    moderation_id UUID NOT NULL REFERENCES nuvranode.moderation_events (moderation_id),
    adjudicator_id TEXT NOT NULL,
    payload JSONB NOT NULL,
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
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS slashing_moderation ON nuvranode.slashing_attestations (moderation_id);
CREATE INDEX IF NOT EXISTS slashing_adjudicator ON nuvranode.slashing_attestations (adjudicator_id);
CREATE INDEX IF NOT EXISTS slashing_attested_at ON nuvranode.slashing_attestations (attested_at);

COMMENT ON TABLE nuvranode.slashing_attestations IS
    'v0.7.0 — SlashingAttestation outcomes. One row per adjudication; the consensus pass derives credits_ledger / expertise_ledger updates from these.';

-- Requests are never promoted, so they carry no canonical marks.
CREATE TABLE IF NOT EXISTS nuvranode.reconsideration_requests (
    request_id UUID PRIMARY KEY,
    slashing_id UUID NOT NULL REFERENCES nuvranode.slashing_attestations (slashing_id),
    requester_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    requested_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    vazariv_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_req_slashing ON nuvranode.reconsideration_requests (slashing_id);
CREATE INDEX IF NOT EXISTS reconsideration_req_requester ON nuvranode.reconsideration_requests (requester_id);

COMMENT ON TABLE nuvranode.reconsideration_requests IS
    'v0.7.0 — Primitive 11 ReconsiderationRequest. Reverses a prior SlashingAttestation.';

CREATE TABLE IF NOT EXISTS nuvranode.reconsideration_attestations (
    reconsideration_id UUID PRIMARY KEY,
    request_id UUID NOT NULL REFERENCES nuvranode.reconsideration_requests (request_id),
    adjudicator_id TEXT NOT NULL,
    payload JSONB NOT NULL,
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
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS reconsideration_att_request ON nuvranode.reconsideration_attestations (request_id);
CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator
    ON nuvranode.reconsideration_attestations (adjudicator_id);

COMMENT ON TABLE nuvranode.reconsideration_attestations IS
    'v0.7.0 — ReconsiderationAttestation outcomes. When canonical-and-reverse, the consensus pass undoes the original SlashingAttestation`s ledger effects.';
