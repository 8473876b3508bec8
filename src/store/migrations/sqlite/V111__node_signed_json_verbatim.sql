-- A witness set travels with its witnesses' signatures, which admission does not check: a
-- reader must not take a stored set for verified unless the engine marked it so. Rows written
-- before were never verified either.
ALTER TABLE nuvranode_contributions ADD COLUMN witness_set_verified INTEGER NOT NULL DEFAULT 0;
