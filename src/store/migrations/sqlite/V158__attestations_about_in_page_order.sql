-- A page of the public statements about a key is read in the order it is given (newest assertion
-- first, ties by the id), so that the first rows of the index are the page: the index of (key,
-- time) alone leaves every row of one instant to be sorted, and a stranger may date all its rows
-- alike. The condition is the scope of a caller who names no occurrence, word for word as the
-- reads state it, so that the reads that state it can use the index.
CREATE INDEX IF NOT EXISTS federation_attestations_about_in_page_order
    ON federation_attestations (attested_key_id, asserted_at DESC, attestation_id DESC)
    WHERE cohort_scope IN ('affiliations','species','biosphere','federation');
