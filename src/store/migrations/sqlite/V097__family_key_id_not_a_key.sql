-- A family's id names the group, not a registered federation key: drop the reference.
-- SQLite cannot drop a foreign key, so the table is rebuilt. Checks wait for the commit
-- in case a table references families while the table is gone.
PRAGMA defer_foreign_keys = ON;

-- The rows are parked and inserted again under the table's own name after the drop: that
-- insert settles any deferred violations the drop counted, which renaming a filled copy
-- would leave standing, failing the commit.
CREATE TABLE federation_families_new AS
    SELECT family_key_id, family_name, members, founded_at, consensus_protocol,
           consensus_protocol_entrenched, vazariv_row_hash, version
    FROM federation_families;

DROP TABLE federation_families;

CREATE TABLE federation_families (
    family_key_id TEXT PRIMARY KEY,
    family_name TEXT NOT NULL,
    members TEXT NOT NULL DEFAULT '[]' CHECK (json_type(members) = 'array'),
    founded_at TEXT NOT NULL,
    consensus_protocol TEXT NOT NULL,
    consensus_protocol_entrenched INTEGER NOT NULL DEFAULT 0
        CHECK (consensus_protocol_entrenched IN (0, 1)),
    vazariv_row_hash TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1
);

INSERT INTO federation_families (
    family_key_id, family_name, members, founded_at, consensus_protocol,
    consensus_protocol_entrenched, vazariv_row_hash, version)
SELECT family_key_id, family_name, members, founded_at, consensus_protocol,
       consensus_protocol_entrenched, vazariv_row_hash, version
FROM federation_families_new;

DROP TABLE federation_families_new;

CREATE INDEX IF NOT EXISTS federation_families_entrenched
    ON federation_families (family_key_id) WHERE consensus_protocol_entrenched = 1;
