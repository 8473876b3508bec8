-- Graph memory: nodes keyed by (node_id, scope) and directed edges between them.
CREATE SCHEMA IF NOT EXISTS nuvragraph;

CREATE TABLE IF NOT EXISTS nuvragraph.nodes (
    node_id TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    node_type TEXT NOT NULL,
    attributes JSONB NOT NULL,
    version INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by TEXT NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature TEXT,
    signing_key_id TEXT,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    vazariv_row_hash TEXT,
    PRIMARY KEY (node_id, scope)
);

CREATE INDEX IF NOT EXISTS nodes_type_scope ON nuvragraph.nodes (node_type, scope);
CREATE INDEX IF NOT EXISTS nodes_updated_at ON nuvragraph.nodes (updated_at);
-- Containment and key-existence filters over attributes.
CREATE INDEX IF NOT EXISTS nodes_attributes_gin ON nuvragraph.nodes USING GIN (attributes);

-- No foreign key to nodes: an edge may name a node that is not stored (yet).
CREATE TABLE IF NOT EXISTS nuvragraph.edges (
    edge_id UUID PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship TEXT NOT NULL,
    weight DOUBLE PRECISION,
    attributes JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS edges_source ON nuvragraph.edges (source_node_id, scope);
CREATE INDEX IF NOT EXISTS edges_target ON nuvragraph.edges (target_node_id, scope);
CREATE INDEX IF NOT EXISTS edges_relationship ON nuvragraph.edges (relationship);
