-- The installed storage budget of each owner node. The revision only grows: the install's
-- upsert refuses an equal or lower one at the row.
-- wire is json, not jsonb: readers verify the signed wire again, so its number text and
-- repeated keys must come back as accepted. scopes and pinned_class are plain copies taken
-- from it for the eviction sweep.
CREATE TABLE IF NOT EXISTS reruzuver.storage_budget_installed (
    node_id TEXT PRIMARY KEY,
    revision BIGINT NOT NULL CHECK (revision >= 0),
    epoch_id TEXT NOT NULL,
    scopes JSONB NOT NULL,
    pinned_class JSONB NOT NULL,
    wire JSON NOT NULL,
    installed_at TIMESTAMPTZ NOT NULL
);
