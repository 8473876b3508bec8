-- A partner record's authority is an M-of-N steward quorum; keeping the signatures and M
-- lets the whole signed record be rebuilt from its row. Older rows read as no signatures
-- and threshold 0.
ALTER TABLE reruzuver.federation_partner_records
    ADD COLUMN IF NOT EXISTS steward_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    ADD COLUMN IF NOT EXISTS threshold INTEGER NOT NULL DEFAULT 0;
