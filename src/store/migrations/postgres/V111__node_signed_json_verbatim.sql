-- Signed node-governance JSON is kept as the text that was signed. JSONB re-renders what it
-- stores (1.0e3 comes back as 1000, keys reordered), so a row read back no longer matched the
-- bytes its author signed; JSON keeps the text and still refuses what is not JSON. Rows written
-- before keep the JSONB rendering they already have.
ALTER TABLE nuvranode.contributions ALTER COLUMN payload TYPE JSON USING payload::json;
ALTER TABLE nuvranode.contributions ALTER COLUMN witness_set TYPE JSON USING witness_set::json;
ALTER TABLE nuvranode.votes ALTER COLUMN payload TYPE JSON USING payload::json;

-- A witness set travels with its witnesses' signatures, which admission does not check: a
-- reader must not take a stored set for verified unless the engine marked it so.
ALTER TABLE nuvranode.contributions ADD COLUMN IF NOT EXISTS witness_set_verified BOOLEAN NOT NULL DEFAULT FALSE;
