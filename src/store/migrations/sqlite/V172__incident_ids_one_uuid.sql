-- An incident_id is a UUID, which SQLite keeps as the text it was recorded under (upper case,
-- bare digits, braces or the urn:uuid: prefix): rows of one UUID in several spellings are one id,
-- as they are on PostgreSQL. Where such rows are the same incident (every column but the id, the
-- row hash that repeats it and the time the row was written) the first written stays and its
-- copies go, their correlation keys with them; incidents that differ stay as they were stored,
-- each under its own spelling. A new or transitioned incident_id is looked up by its digits
-- through the index below.
CREATE TABLE reruzuver_incident_records_v172_ids AS
WITH bodies AS (
    SELECT rowid AS rid,
           CASE
               WHEN length(incident_id) = 45 AND substr(incident_id, 1, 9) = 'urn:uuid:' THEN substr(incident_id, 10)
               WHEN length(incident_id) = 38 AND substr(incident_id, 1, 1) = '{' AND substr(incident_id, 38, 1) = '}'
                   THEN substr(incident_id, 2, 36)
               WHEN length(incident_id) IN (32, 36) THEN incident_id
           END AS body
    FROM reruzuver_incident_records
    WHERE typeof(incident_id) = 'text'
),
hex AS (
    SELECT rid,
           CASE
               WHEN length(body) = 32 THEN lower(body)
               WHEN length(body) = 36 AND substr(body, 9, 1) = '-' AND substr(body, 14, 1) = '-'
                    AND substr(body, 19, 1) = '-' AND substr(body, 24, 1) = '-'
                   THEN lower(replace(body, '-', ''))
           END AS digits
    FROM bodies
)
SELECT rid, digits
FROM hex
WHERE length(digits) = 32 AND digits NOT GLOB '*[^0-9a-f]*';

DELETE FROM reruzuver_incident_records WHERE rowid IN (
    SELECT rid FROM (
        SELECT i.rid, row_number() OVER (PARTITION BY i.digits, r.tenant_id, r.severity, r.category, r.title,
                                                      r.description, r.correlation_keys, r.state, r.first_seen_at,
                                                      r.last_seen_at, r.resolved_at, r.resolution_notes,
                                                      r.occurrences, r.signature, r.signing_key_id,
                                                      r.signature_verified, r.incident_type, r.source_component,
                                                      r.handler_name, r.exception_type, r.stack_trace, r.filename,
                                                      r.line_number, r.function_name, r.impact, r.urgency,
                                                      r.detection_method
                                         ORDER BY i.rid) AS place
        FROM reruzuver_incident_records_v172_ids i JOIN reruzuver_incident_records r ON r.rowid = i.rid
    ) WHERE place > 1
);

DROP TABLE reruzuver_incident_records_v172_ids;

CREATE INDEX IF NOT EXISTS incident_uuid_digits ON reruzuver_incident_records (
    lower(replace(replace(replace(replace(incident_id, 'urn:uuid:', ''), '{', ''), '}', ''), '-', '')));
