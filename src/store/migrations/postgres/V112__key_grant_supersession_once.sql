-- A retirement names the grant its supersession retires, and a grant is retired once: two
-- retirements running at the same time, in one process or in two, store one supersession.
ALTER TABLE nuvranode.contributions ADD COLUMN IF NOT EXISTS superseded_grant_id TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS contributions_superseded_grant_once
    ON nuvranode.contributions (superseded_grant_id) WHERE superseded_grant_id IS NOT NULL;
