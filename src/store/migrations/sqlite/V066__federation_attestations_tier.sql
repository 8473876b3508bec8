-- Local rows are a producer's own attestations, possibly not yet signed; promotion turns
-- them into federation rows. Rows written before this are federation rows.
ALTER TABLE federation_attestations ADD COLUMN tier TEXT NOT NULL DEFAULT 'federation'
    CHECK (tier IN ('local', 'federation'));
ALTER TABLE federation_attestations ADD COLUMN promoted_at TEXT;

-- Whatever the federation sees is signed.
DROP TRIGGER IF EXISTS federation_attestations_federation_tier_signed_ins;
DROP TRIGGER IF EXISTS federation_attestations_federation_tier_signed_upd;

CREATE TRIGGER federation_attestations_federation_tier_signed_ins
BEFORE INSERT ON federation_attestations
FOR EACH ROW
WHEN NEW.tier = 'federation' AND NEW.scrub_signature_classical = ''
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: tier=federation requires a non-empty scrub_signature_classical (federation ⟹ signed; ZDT §10.1.5 AV-60). A deferred-signature row must be tier=local.');
END;

CREATE TRIGGER federation_attestations_federation_tier_signed_upd
BEFORE UPDATE ON federation_attestations
FOR EACH ROW
WHEN NEW.tier = 'federation' AND NEW.scrub_signature_classical = ''
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: tier=federation requires a non-empty scrub_signature_classical (federation ⟹ signed; ZDT §10.1.5 AV-60). A deferred-signature row must be tier=local.');
END;

CREATE INDEX IF NOT EXISTS federation_attestations_local_tier
    ON federation_attestations (tier) WHERE tier = 'local';
