-- The signed form of an occurrence: who signed it, the exact envelope that was signed,
-- the detached hybrid signature, and the occurrence's transport binding. A replicator
-- hands the signed material to peers unchanged, since it cannot be derived again.
ALTER TABLE federation_identity_occurrences ADD COLUMN attesting_key_id TEXT;
ALTER TABLE federation_identity_occurrences ADD COLUMN signed_envelope TEXT;
ALTER TABLE federation_identity_occurrences ADD COLUMN signature TEXT;
ALTER TABLE federation_identity_occurrences ADD COLUMN transport_binding TEXT;
