-- The signed governance records keep the text that was signed, as contributions and votes do
-- since V111: JSONB re-renders numbers (1E+2 comes back as 100) and drops repeated keys, so a row
-- stored as verified would no longer verify from its own payload. JSON keeps the text and still
-- refuses what is not JSON. Rows written before keep the JSONB rendering they already have.
ALTER TABLE nuvranode.moderation_events ALTER COLUMN payload TYPE JSON USING payload::json;
ALTER TABLE nuvranode.slashing_attestations ALTER COLUMN payload TYPE JSON USING payload::json;
ALTER TABLE nuvranode.reconsideration_requests ALTER COLUMN payload TYPE JSON USING payload::json;
ALTER TABLE nuvranode.reconsideration_attestations ALTER COLUMN payload TYPE JSON USING payload::json;
ALTER TABLE nuvranode.promotion_attestations ALTER COLUMN aggregate_evidence TYPE JSON USING aggregate_evidence::json;
