-- Symbols are keyed by content_id alone, so a content_id stored under two corpus kinds would let
-- one kind's writes and evictions replace or delete the other's symbols. One kind per content_id.
CREATE UNIQUE INDEX IF NOT EXISTS content_manifest_one_kind ON content_manifest (content_id);

-- An issued nonce admits one proposal: the digest of the proposal that used it. NULL while unused.
ALTER TABLE accord_issued_nonce ADD COLUMN consumed_by TEXT;
