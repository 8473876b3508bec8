-- Further scrub signatures over the same registration envelope, as a JSON array; the first
-- stays in the scrub columns.
ALTER TABLE federation_keys ADD COLUMN additional_scrubs TEXT NOT NULL DEFAULT '[]';
