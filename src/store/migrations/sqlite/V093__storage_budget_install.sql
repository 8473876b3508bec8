-- The installed storage budget of each owner node. The revision only grows: the install's
-- upsert refuses an equal or lower one at the row. wire keeps the signed text exactly as
-- accepted so readers can verify it again; scopes and pinned_class are plain copies taken
-- from it for the eviction sweep.
CREATE TABLE IF NOT EXISTS storage_budget_installed (
    node_id TEXT PRIMARY KEY,
    revision INTEGER NOT NULL CHECK (revision >= 0),
    epoch_id TEXT NOT NULL,
    scopes TEXT NOT NULL CHECK (json_valid(scopes)),
    pinned_class TEXT NOT NULL CHECK (json_valid(pinned_class)),
    wire TEXT NOT NULL CHECK (json_valid(wire)),
    installed_at TEXT NOT NULL
);
