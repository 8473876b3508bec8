-- Each signed tree head keeps the frontier of the tree it signs (the complete subtrees along its
-- right edge), so the first append after an open goes on from the newest head instead of reading
-- every leaf of the tenant. Heads written before this have none and are rebuilt from the leaves.
ALTER TABLE merkle_sth_log ADD COLUMN frontier BLOB;
