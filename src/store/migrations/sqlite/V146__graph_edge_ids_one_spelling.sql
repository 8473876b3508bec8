-- Edge ids are written in one spelling, the lower-case hyphenated UUID that PostgreSQL gives
-- back. Edges stored before in another spelling of a UUID (upper case, bare hex, braces or the
-- urn:uuid: prefix) take that spelling here, else upserting the same edge again would add a second
-- row; where several spellings name one edge, the most recently created row is kept. An id that
-- is no UUID at all is left as it stands.
CREATE TABLE nuvragraph_edges_v146_ids AS
WITH bodies AS (
    SELECT rowid AS rid, created_at,
           CASE
               WHEN length(edge_id) = 45 AND substr(edge_id, 1, 9) = 'urn:uuid:' THEN substr(edge_id, 10)
               WHEN length(edge_id) = 38 AND substr(edge_id, 1, 1) = '{' AND substr(edge_id, 38, 1) = '}'
                   THEN substr(edge_id, 2, 36)
               WHEN length(edge_id) IN (32, 36) THEN edge_id
           END AS body
    FROM nuvragraph_edges
),
hex AS (
    SELECT rid, created_at,
           CASE
               WHEN length(body) = 32 THEN lower(body)
               WHEN length(body) = 36 AND substr(body, 9, 1) = '-' AND substr(body, 14, 1) = '-'
                    AND substr(body, 19, 1) = '-' AND substr(body, 24, 1) = '-'
                   THEN lower(replace(body, '-', ''))
           END AS digits
    FROM bodies
)
SELECT rid, created_at,
       substr(digits, 1, 8) || '-' || substr(digits, 9, 4) || '-' || substr(digits, 13, 4) || '-' ||
       substr(digits, 17, 4) || '-' || substr(digits, 21, 12) AS canonical
FROM hex
WHERE length(digits) = 32 AND digits NOT GLOB '*[^0-9a-f]*';

DELETE FROM nuvragraph_edges WHERE rowid IN (
    SELECT rid FROM (
        SELECT rid, row_number() OVER (PARTITION BY canonical
                                       ORDER BY julianday(created_at) DESC, rid DESC) AS place
        FROM nuvragraph_edges_v146_ids
    ) WHERE place > 1
);

UPDATE nuvragraph_edges
SET edge_id = (SELECT canonical FROM nuvragraph_edges_v146_ids WHERE rid = nuvragraph_edges.rowid)
WHERE rowid IN (SELECT rid FROM nuvragraph_edges_v146_ids);

DROP TABLE nuvragraph_edges_v146_ids;
