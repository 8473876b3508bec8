-- Work tickets; a ticket that names no occurrence is shared by all of them.
CREATE TABLE IF NOT EXISTS reruzuver.tickets (
    ticket_id TEXT PRIMARY KEY,
    sop TEXT NOT NULL,
    ticket_type TEXT NOT NULL,
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'assigned', 'in_progress', 'blocked', 'deferred',
                          'completed', 'cancelled', 'failed')),
    priority INTEGER NOT NULL DEFAULT 5 CHECK (priority BETWEEN 1 AND 10),
    email TEXT NOT NULL,
    user_identifier TEXT,
    submitted_at TIMESTAMPTZ NOT NULL,
    deadline TIMESTAMPTZ,
    last_updated TIMESTAMPTZ NOT NULL,
    completed_at TIMESTAMPTZ,
    metadata JSONB NOT NULL DEFAULT '{}'::JSONB,
    notes TEXT,
    automated BOOLEAN NOT NULL DEFAULT FALSE,
    -- Free-form pointer into other record families; nothing checks it.
    correlation_id TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT '__shared__',
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS tickets_sop_status_recency
    ON reruzuver.tickets (agent_occurrence_id, sop, status, last_updated DESC);
CREATE INDEX IF NOT EXISTS tickets_email_recency ON reruzuver.tickets (email, last_updated DESC);
-- Tickets in a terminal status never come due.
CREATE INDEX IF NOT EXISTS tickets_due_deadline
    ON reruzuver.tickets (status, deadline ASC)
    WHERE status NOT IN ('completed', 'cancelled', 'failed');
CREATE INDEX IF NOT EXISTS tickets_correlation
    ON reruzuver.tickets (correlation_id) WHERE correlation_id IS NOT NULL;

COMMENT ON TABLE reruzuver.tickets IS
    'Work tickets; status is one of pending, assigned, in_progress, blocked, deferred, completed, '
    'cancelled, failed; priority 1 to 10, default 5; agent_occurrence_id defaults to __shared__.';
