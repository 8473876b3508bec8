-- An attestation's weight is a double on the wire and on SQLite: NUMERIC took it through
-- float8_numeric, which keeps 15 significant digits, so 1/3 read back as 0.333333333333333.
ALTER TABLE reruzuver.federation_attestations ALTER COLUMN weight TYPE DOUBLE PRECISION;
