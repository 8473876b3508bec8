-- A metric_id is a UUID, which SQLite keeps as the text it was recorded under (upper case, bare
-- digits, braces or the urn:uuid: prefix): rows of one UUID in several spellings are one id, as
-- they are on PostgreSQL. Where such rows are the same observation (name, tenant, value, labels
-- and both times) the first written stays and its copies go; rows that differ stay as they were
-- stored, each under its own spelling. A value that is a zero double is never taken for another
-- (SQL cannot tell -0.0 from 0.0), so such rows stay too. A new metric_id is looked up by its
-- digits through the index below before it is written.
CREATE TABLE nuvragraph_telemetry_metrics_v171_ids AS
WITH bodies AS (
    SELECT rowid AS rid,
           CASE
               WHEN length(metric_id) = 45 AND substr(metric_id, 1, 9) = 'urn:uuid:' THEN substr(metric_id, 10)
               WHEN length(metric_id) = 38 AND substr(metric_id, 1, 1) = '{' AND substr(metric_id, 38, 1) = '}'
                   THEN substr(metric_id, 2, 36)
               WHEN length(metric_id) IN (32, 36) THEN metric_id
           END AS body
    FROM nuvragraph_telemetry_metrics
    WHERE typeof(metric_id) = 'text'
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

DELETE FROM nuvragraph_telemetry_metrics WHERE rowid IN (
    SELECT rid FROM (
        SELECT i.rid, row_number() OVER (PARTITION BY i.digits, m.metric_name, m.tenant_id, typeof(m.value), m.value,
                                                      m.labels, m.observed_at, m.expires_at
                                         ORDER BY i.rid) AS place
        FROM nuvragraph_telemetry_metrics_v171_ids i JOIN nuvragraph_telemetry_metrics m ON m.rowid = i.rid
        WHERE NOT (typeof(m.value) = 'real' AND m.value = 0)
    ) WHERE place > 1
);

DROP TABLE nuvragraph_telemetry_metrics_v171_ids;

CREATE INDEX IF NOT EXISTS telemetry_metric_uuid_digits ON nuvragraph_telemetry_metrics (
    lower(replace(replace(replace(replace(metric_id, 'urn:uuid:', ''), '{', ''), '}', ''), '-', '')));
