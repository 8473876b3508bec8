-- An id a statement's signed bytes do not state is its sender's word: a copy of a stored statement
-- under another id is that row and leaves nothing behind. The ids copies arrived under were kept
-- here for references to reach the row by; no reader or writer uses them now. They hold no signed
-- bytes and nothing a caller stored (each is the signer and the content hash of a row that keeps
-- both, beside an id a relay chose), so the table goes with its index.
DROP TABLE IF EXISTS reruzuver.federation_attestation_sent_ids;
-- A put's read of its own statement's rows seeks the signer's key ids, then the content hash
-- (federation_attestations_statement). Found by the hash alone it read every copy of the same
-- bytes that other keys signed; without this index the planner is not drawn to that path.
DROP INDEX IF EXISTS reruzuver.federation_attestations_content_hash;
