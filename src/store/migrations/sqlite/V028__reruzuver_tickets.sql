-- Work tickets; a ticket that names no occurrence is shared by all of them.
CREATE TABLE IF NOT EXISTS reruzuver_tickets (
    ticket_id TEXT PRIMARY KEY,
    sop TEXT NOT NULL,
    ticket_type TEXT NOT NULL,
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'assigned', 'in_progress', 'blocked', 'deferred',
                          'completed', 'cancelled', 'failed')),
    priority INTEGER NOT NULL DEFAULT 5 CHECK (priority BETWEEN 1 AND 10),
    email TEXT NOT NULL,
    user_identifier TEXT,
    submitted_at TEXT NOT NULL,
    deadline TEXT,
    last_updated TEXT NOT NULL,
    completed_at TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',
    notes TEXT,
    automated INTEGER NOT NULL DEFAULT 0 CHECK (automated IN (0, 1)),
    -- Free-form pointer into other record families; nothing checks it.
    correlation_id TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT '__shared__',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS tickets_sop_status_recency
    ON reruzuver_tickets (agent_occurrence_id, sop, status, last_updated DESC);
CREATE INDEX IF NOT EXISTS tickets_email_recency ON reruzuver_tickets (email, last_updated DESC);
-- Tickets in a terminal status never come due.
CREATE INDEX IF NOT EXISTS tickets_due_deadline
    ON reruzuver_tickets (status, deadline ASC)
    WHERE status NOT IN ('completed', 'cancelled', 'failed');
CREATE INDEX IF NOT EXISTS tickets_correlation
    ON reruzuver_tickets (correlation_id) WHERE correlation_id IS NOT NULL;
