-- A page of the public statements about a key is read in the order it is given (newest assertion
-- first, ties by the id's text byte by byte), so that the first rows of the index are the page.
-- Without statistics (a store not analysed yet) the planner otherwise takes the index of (key,
-- scope), which cannot give that order, and sorts every row about the key. The condition is the
-- scope of a caller who names no occurrence, word for word as the reads state it, which is what
-- lets the planner take this index whatever it knows of the table.
CREATE INDEX IF NOT EXISTS federation_attestations_about_in_page_order
    ON reruzuver.federation_attestations (attested_key_id, asserted_at DESC, (attestation_id::text) COLLATE "C" DESC)
    WHERE cohort_scope IN ('affiliations','species','biosphere','federation');
