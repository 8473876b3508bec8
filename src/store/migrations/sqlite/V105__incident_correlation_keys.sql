-- One row per incident and correlation key, so that the dedup probe and the lookup by key reach
-- their incidents through an index instead of expanding every stored key array. The triggers
-- keep it in step with the incident table whoever writes there (the retention sweep included);
-- a key array that is not valid JSON contributes no keys.
CREATE TABLE reruzuver_incident_correlation_keys (
    incident_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    correlation_key TEXT NOT NULL,
    PRIMARY KEY (incident_id, correlation_key)
) WITHOUT ROWID;

CREATE INDEX incident_correlation_keys_lookup
    ON reruzuver_incident_correlation_keys (tenant_id, correlation_key);

INSERT OR IGNORE INTO reruzuver_incident_correlation_keys (incident_id, tenant_id, correlation_key)
SELECT ir.incident_id, ir.tenant_id, k.value
FROM reruzuver_incident_records ir,
     json_each(CASE WHEN NOT json_valid(ir.correlation_keys) THEN '[]'
                    WHEN json_type(ir.correlation_keys) = 'array' THEN ir.correlation_keys ELSE '[]' END) AS k
WHERE k.type = 'text';

CREATE TRIGGER incident_correlation_keys_insert AFTER INSERT ON reruzuver_incident_records
BEGIN
    INSERT OR IGNORE INTO reruzuver_incident_correlation_keys (incident_id, tenant_id, correlation_key)
    SELECT NEW.incident_id, NEW.tenant_id, k.value
    FROM json_each(CASE WHEN NOT json_valid(NEW.correlation_keys) THEN '[]'
                        WHEN json_type(NEW.correlation_keys) = 'array' THEN NEW.correlation_keys ELSE '[]' END) AS k
    WHERE k.type = 'text';
END;

CREATE TRIGGER incident_correlation_keys_update
AFTER UPDATE OF incident_id, tenant_id, correlation_keys ON reruzuver_incident_records
BEGIN
    DELETE FROM reruzuver_incident_correlation_keys WHERE incident_id = OLD.incident_id;
    INSERT OR IGNORE INTO reruzuver_incident_correlation_keys (incident_id, tenant_id, correlation_key)
    SELECT NEW.incident_id, NEW.tenant_id, k.value
    FROM json_each(CASE WHEN NOT json_valid(NEW.correlation_keys) THEN '[]'
                        WHEN json_type(NEW.correlation_keys) = 'array' THEN NEW.correlation_keys ELSE '[]' END) AS k
    WHERE k.type = 'text';
END;

CREATE TRIGGER incident_correlation_keys_delete AFTER DELETE ON reruzuver_incident_records
BEGIN
    DELETE FROM reruzuver_incident_correlation_keys WHERE incident_id = OLD.incident_id;
END;
