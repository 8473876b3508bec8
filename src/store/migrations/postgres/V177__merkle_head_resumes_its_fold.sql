-- Each signed tree head keeps the frontier of its leaves but the last, so that the first append or
-- serve of a process goes on from the newest head alone: that frontier and the stored last leaf
-- count only where they fold to the head's signed root. Heads written before this keep none; the
-- head before them keeps the same frontier where it was written.
ALTER TABLE reruzuver.merkle_sth_log ADD COLUMN IF NOT EXISTS frontier_before_last BYTEA;
