-- An id a statement's signed bytes do not state is its sender's word: a copy of a stored statement
-- under another id is that row and leaves nothing behind. The ids copies arrived under were kept
-- here for references to reach the row by; no reader or writer uses them now. They hold no signed
-- bytes and nothing a caller stored (each is the signer and the content hash of a row that keeps
-- both, beside an id a relay chose), so the table goes with its index.
DROP TABLE IF EXISTS federation_attestation_sent_ids;
