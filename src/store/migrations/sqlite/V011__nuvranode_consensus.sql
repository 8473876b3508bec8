-- Node governance: signed contributions and votes, the ledgers derived from them,
-- and the moderation / slashing / reconsideration chain.
CREATE TABLE IF NOT EXISTS nuvranode_contributions (
    contribution_id TEXT PRIMARY KEY,
    contribution_type TEXT NOT NULL
        CHECK (contribution_type IN ('deferral_request', 'deferral_response', 'proposal', 'wa_candidacy',
                                     'expertise_attestation', 'moderation_event', 'reconsideration_request')),
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    author_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    witness_set TEXT,
    submitted_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    vazariv_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS contributions_type ON nuvranode_contributions (contribution_type);
CREATE INDEX IF NOT EXISTS contributions_cell ON nuvranode_contributions (domain, language);
CREATE INDEX IF NOT EXISTS contributions_author ON nuvranode_contributions (author_id);
CREATE INDEX IF NOT EXISTS contributions_submitted ON nuvranode_contributions (submitted_at);
CREATE INDEX IF NOT EXISTS contributions_canonical
    ON nuvranode_contributions (is_canonical, canonicalized_at) WHERE is_canonical = 1;

-- A vote may name no contribution; when it names one, that one must exist.
CREATE TABLE IF NOT EXISTS nuvranode_votes (
    vote_id TEXT PRIMARY KEY,
    contribution_id TEXT REFERENCES nuvranode_contributions (contribution_id),
    voter_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    payload TEXT NOT NULL,
    cast_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    vazariv_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS votes_contribution
    ON nuvranode_votes (contribution_id) WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter ON nuvranode_votes (voter_id);
CREATE INDEX IF NOT EXISTS votes_cell ON nuvranode_votes (domain, language);
CREATE INDEX IF NOT EXISTS votes_cast_at ON nuvranode_votes (cast_at);

-- Balances are computed by the host; the engine stores the latest one per key.
CREATE TABLE IF NOT EXISTS nuvranode_credits_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject TEXT NOT NULL,
    balance REAL NOT NULL DEFAULT 0,
    last_update_contribution TEXT REFERENCES nuvranode_contributions (contribution_id),
    last_updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (contributor_id, domain, language, subject)
);

CREATE INDEX IF NOT EXISTS credits_contributor ON nuvranode_credits_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS credits_cell ON nuvranode_credits_ledger (domain, language);

CREATE TABLE IF NOT EXISTS nuvranode_expertise_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    expertise REAL NOT NULL DEFAULT 0 CHECK (expertise >= 0 AND expertise <= 1),
    is_active INTEGER NOT NULL DEFAULT 0,
    last_updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    last_update_contribution TEXT REFERENCES nuvranode_contributions (contribution_id),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (contributor_id, domain, language)
);

CREATE INDEX IF NOT EXISTS expertise_contributor ON nuvranode_expertise_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS expertise_cell ON nuvranode_expertise_ledger (domain, language);
-- Serves routing: the active contributors of a cell with some expertise.
CREATE INDEX IF NOT EXISTS expertise_routable
    ON nuvranode_expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = 1;

CREATE TABLE IF NOT EXISTS nuvranode_moderation_events (
    moderation_id TEXT PRIMARY KEY,
    target_contributor TEXT NOT NULL,
    accuser_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    filed_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    vazariv_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS moderation_target ON nuvranode_moderation_events (target_contributor);
CREATE INDEX IF NOT EXISTS moderation_accuser ON nuvranode_moderation_events (accuser_id);
CREATE INDEX IF NOT EXISTS moderation_filed_at ON nuvranode_moderation_events (filed_at);

CREATE TABLE IF NOT EXISTS nuvranode_slashing_attestations (
    slashing_id TEXT PRIMARY KEY,
    moderation_id TEXT NOT NULL REFERENCES nuvranode_moderation_events (moderation_id),
    adjudicator_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    attested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    vazariv_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS slashing_moderation ON nuvranode_slashing_attestations (moderation_id);
CREATE INDEX IF NOT EXISTS slashing_adjudicator ON nuvranode_slashing_attestations (adjudicator_id);
CREATE INDEX IF NOT EXISTS slashing_attested_at ON nuvranode_slashing_attestations (attested_at);

-- Requests are never promoted, so they carry no canonical marks.
CREATE TABLE IF NOT EXISTS nuvranode_reconsideration_requests (
    request_id TEXT PRIMARY KEY,
    slashing_id TEXT NOT NULL REFERENCES nuvranode_slashing_attestations (slashing_id),
    requester_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    requested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    vazariv_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_req_slashing ON nuvranode_reconsideration_requests (slashing_id);
CREATE INDEX IF NOT EXISTS reconsideration_req_requester ON nuvranode_reconsideration_requests (requester_id);

CREATE TABLE IF NOT EXISTS nuvranode_reconsideration_attestations (
    reconsideration_id TEXT PRIMARY KEY,
    request_id TEXT NOT NULL REFERENCES nuvranode_reconsideration_requests (request_id),
    adjudicator_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    attested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    vazariv_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS reconsideration_att_request ON nuvranode_reconsideration_attestations (request_id);
CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator
    ON nuvranode_reconsideration_attestations (adjudicator_id);
