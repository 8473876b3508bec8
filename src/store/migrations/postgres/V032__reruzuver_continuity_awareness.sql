-- What an agent leaves behind at each shutdown, pointing at the graph node that preserves its state.
-- The node reference is checked at commit so the node and this row can be written in either order.
CREATE TABLE IF NOT EXISTS reruzuver.continuity_awareness (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    shutdown_timestamp TIMESTAMPTZ NOT NULL,
    is_terminal BOOLEAN NOT NULL,
    shutdown_reason TEXT NOT NULL,
    expected_reactivation TIMESTAMPTZ,
    initiated_by TEXT NOT NULL,
    final_thoughts TEXT NOT NULL,
    unfinished_tasks JSONB,
    reactivation_instructions TEXT,
    deferred_goals JSONB,
    preservation_node_id TEXT NOT NULL,
    preservation_scope TEXT NOT NULL DEFAULT 'IDENTITY'
        CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    reactivation_count INTEGER NOT NULL DEFAULT 0 CHECK (reactivation_count >= 0),
    CONSTRAINT continuity_awareness_preservation_fk FOREIGN KEY (preservation_node_id, preservation_scope)
        REFERENCES nuvragraph.nodes (node_id, scope) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS continuity_awareness_agent_recent
    ON reruzuver.continuity_awareness (agent_id, shutdown_timestamp DESC);
-- Reactivation only ever targets a shutdown the agent is expected to return from.
CREATE INDEX IF NOT EXISTS continuity_awareness_active_session
    ON reruzuver.continuity_awareness (agent_id, shutdown_timestamp DESC) WHERE is_terminal = FALSE;

COMMENT ON TABLE reruzuver.continuity_awareness IS
    'Shutdown records of agents, one per shutdown. (preservation_node_id, preservation_scope) references '
    'nuvragraph.nodes; preservation_scope is a graph scope and reactivation_count is never negative.';
