-- Coarse location claims of keys, read when a geographic community admits its members.
-- The column admits any H3 resolution; the writer refuses anything finer than 7.
CREATE TABLE IF NOT EXISTS reruzuver.federation_location_proofs (
    subject_key_id TEXT NOT NULL REFERENCES reruzuver.federation_keys (key_id),
    cell_id TEXT NOT NULL,
    cell_resolution SMALLINT NOT NULL CHECK (cell_resolution BETWEEN 0 AND 15),
    asserted_at TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    attestation_evidence BYTEA,
    withdrawn_at TIMESTAMPTZ,
    vazariv_row_hash TEXT NOT NULL,
    PRIMARY KEY (subject_key_id, asserted_at)
);

CREATE INDEX IF NOT EXISTS federation_location_proofs_by_subject_live
    ON reruzuver.federation_location_proofs (subject_key_id) WHERE withdrawn_at IS NULL;
CREATE INDEX IF NOT EXISTS federation_location_proofs_by_cell
    ON reruzuver.federation_location_proofs (cell_id);
