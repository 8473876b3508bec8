-- What an agent leaves behind at each shutdown, pointing at the graph node that preserves its state.
-- The node must exist before the row is written: this foreign key is immediate.
CREATE TABLE IF NOT EXISTS reruzuver_continuity_awareness (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    shutdown_timestamp TEXT NOT NULL,
    is_terminal INTEGER NOT NULL,
    shutdown_reason TEXT NOT NULL,
    expected_reactivation TEXT,
    initiated_by TEXT NOT NULL,
    final_thoughts TEXT NOT NULL,
    unfinished_tasks TEXT,
    reactivation_instructions TEXT,
    deferred_goals TEXT,
    preservation_node_id TEXT NOT NULL,
    preservation_scope TEXT NOT NULL DEFAULT 'IDENTITY'
        CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    reactivation_count INTEGER NOT NULL DEFAULT 0 CHECK (reactivation_count >= 0),
    FOREIGN KEY (preservation_node_id, preservation_scope) REFERENCES nuvragraph_nodes (node_id, scope)
);

CREATE INDEX IF NOT EXISTS continuity_awareness_agent_recent
    ON reruzuver_continuity_awareness (agent_id, shutdown_timestamp DESC);
-- Reactivation only ever targets a shutdown the agent is expected to return from.
CREATE INDEX IF NOT EXISTS continuity_awareness_active_session
    ON reruzuver_continuity_awareness (agent_id, shutdown_timestamp DESC) WHERE is_terminal = 0;
