-- Durable state of the accord live quorum: issued nonces, proposals, one vote per pinned
-- holder key and proposal, one immutable decision per proposal, at most one active halt per
-- family. Only the halt row ever changes; everything else accumulates.
-- The record columns are json, not jsonb: the objects are kept verbatim as signed and
-- hashed, and jsonb would rewrite number text and drop repeated keys.
CREATE TABLE IF NOT EXISTS reruzuver.accord_issued_nonce (
    family_key_id TEXT NOT NULL,
    nonce TEXT NOT NULL,
    issued_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (family_key_id, nonce)
);

CREATE TABLE IF NOT EXISTS reruzuver.accord_proposal (
    proposal_digest TEXT PRIMARY KEY,
    family_key_id TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('fire', 'roster_change', 'resume')),
    nonce TEXT NOT NULL,
    window_until TIMESTAMPTZ NOT NULL,
    -- Digest of the standing family envelope: the anchor against replay.
    prior_family_digest TEXT NOT NULL,
    payload_sha256 TEXT NOT NULL,
    proposal_json JSON NOT NULL,
    authority_signature JSON,
    vazariv_row_hash TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL
);

-- Coalesces proposals over one standing roster.
CREATE INDEX IF NOT EXISTS accord_proposal_by_anchor
    ON reruzuver.accord_proposal (action, prior_family_digest);
CREATE INDEX IF NOT EXISTS accord_proposal_by_family
    ON reruzuver.accord_proposal (family_key_id);

-- Keyed by the roster's pinned key, never by the self-stated member_id.
CREATE TABLE IF NOT EXISTS reruzuver.accord_participation (
    proposal_digest TEXT NOT NULL REFERENCES reruzuver.accord_proposal (proposal_digest),
    member_id TEXT NOT NULL,
    pinned_pubkey TEXT NOT NULL,
    vote TEXT NOT NULL CHECK (vote IN ('yes', 'no', 'abstain')),
    window_until TIMESTAMPTZ NOT NULL,
    -- The signer's own clock, advisory; server_arrival_at is the window's clock.
    signed_at TIMESTAMPTZ NOT NULL,
    server_arrival_at TIMESTAMPTZ NOT NULL,
    participation_json JSON NOT NULL,
    vazariv_row_hash TEXT NOT NULL,
    PRIMARY KEY (proposal_digest, pinned_pubkey)
);

CREATE INDEX IF NOT EXISTS accord_participation_by_proposal
    ON reruzuver.accord_participation (proposal_digest);

CREATE TABLE IF NOT EXISTS reruzuver.accord_decision (
    proposal_digest TEXT PRIMARY KEY REFERENCES reruzuver.accord_proposal (proposal_digest),
    family_key_id TEXT NOT NULL,
    authorized BOOLEAN NOT NULL,
    yes BIGINT NOT NULL,
    no BIGINT NOT NULL,
    abstain BIGINT NOT NULL,
    -- Copy of the decision's member ids for queries; decision_json is the record.
    live_set JSONB NOT NULL,
    window_until TIMESTAMPTZ NOT NULL,
    steward_signatures JSON,
    decision_json JSON NOT NULL,
    vazariv_row_hash TEXT NOT NULL,
    decided_at TIMESTAMPTZ NOT NULL
);

CREATE TABLE IF NOT EXISTS reruzuver.accord_active_halt (
    family_key_id TEXT PRIMARY KEY,
    active_halt_id TEXT NOT NULL,
    set_at TIMESTAMPTZ NOT NULL
);
