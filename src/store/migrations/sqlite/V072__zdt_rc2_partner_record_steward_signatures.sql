-- A partner record's authority is an M-of-N steward quorum; keeping the signatures and M
-- lets the whole signed record be rebuilt from its row. Older rows read as no signatures
-- and threshold 0.
ALTER TABLE federation_partner_records ADD COLUMN steward_signatures TEXT NOT NULL DEFAULT '[]';
ALTER TABLE federation_partner_records ADD COLUMN threshold INTEGER NOT NULL DEFAULT 0;
