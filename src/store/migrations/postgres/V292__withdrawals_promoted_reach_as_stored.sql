-- A withdrawal the engine wrote at its local tier and promoted later becomes the signer's
-- statement as it is promoted, an update of its tier that the insert's trigger (V290) never sees:
-- what it reaches through a copy's id is recorded then, by the same rule, as for one stored at
-- the federation tier at once.
DROP TRIGGER IF EXISTS federation_attestations_withdrawn_ids_promoted ON reruzuver.federation_attestations;
CREATE TRIGGER federation_attestations_withdrawn_ids_promoted
AFTER UPDATE OF tier ON reruzuver.federation_attestations
FOR EACH ROW WHEN (OLD.tier IS DISTINCT FROM 'federation' AND NEW.attestation_type = 'withdraws' AND NEW.tier = 'federation')
EXECUTE FUNCTION reruzuver.federation_attestations_withdrawn_ids();
