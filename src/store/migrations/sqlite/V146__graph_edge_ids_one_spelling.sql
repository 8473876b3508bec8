-- Edge ids are written in one spelling, the lower-case hyphenated UUID that PostgreSQL gives
-- back. Edges stored before in another spelling of a UUID (upper case, bare hex, braces or the
-- urn:uuid: prefix) are one edge only where they are the same edge: rows of one UUID with the same
-- endpoints, scope and relationship merge into the first written. A UUID left with one row takes
-- the lower-case spelling; where its spellings still hold different edges, each keeps the spelling
-- it was stored under (an upsert finds a stored spelling before it writes the lower-case one). An
-- id that is no UUID at all is left as it stands.
--
-- Stores that ran this step before it merged only same edges recorded the checksum of that former
-- text, which the migration runner accepts for this version.
CREATE TABLE nuvragraph_edges_v146_ids AS
WITH bodies AS (
    SELECT rowid AS rid,
           CASE
               WHEN length(edge_id) = 45 AND substr(edge_id, 1, 9) = 'urn:uuid:' THEN substr(edge_id, 10)
               WHEN length(edge_id) = 38 AND substr(edge_id, 1, 1) = '{' AND substr(edge_id, 38, 1) = '}'
                   THEN substr(edge_id, 2, 36)
               WHEN length(edge_id) IN (32, 36) THEN edge_id
           END AS body
    FROM nuvragraph_edges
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
SELECT rid,
       substr(digits, 1, 8) || '-' || substr(digits, 9, 4) || '-' || substr(digits, 13, 4) || '-' ||
       substr(digits, 17, 4) || '-' || substr(digits, 21, 12) AS canonical
FROM hex
WHERE length(digits) = 32 AND digits NOT GLOB '*[^0-9a-f]*';

DELETE FROM nuvragraph_edges WHERE rowid IN (
    SELECT rid FROM (
        SELECT i.rid, row_number() OVER (PARTITION BY i.canonical, e.source_node_id, e.target_node_id, e.scope,
                                                      e.relationship
                                         ORDER BY i.rid) AS place
        FROM nuvragraph_edges_v146_ids i JOIN nuvragraph_edges e ON e.rowid = i.rid
    ) WHERE place > 1
);

DELETE FROM nuvragraph_edges_v146_ids WHERE rid NOT IN (SELECT rowid FROM nuvragraph_edges);

UPDATE nuvragraph_edges
SET edge_id = (SELECT canonical FROM nuvragraph_edges_v146_ids WHERE rid = nuvragraph_edges.rowid)
WHERE rowid IN (
    SELECT rid FROM nuvragraph_edges_v146_ids
    WHERE canonical IN (SELECT canonical FROM nuvragraph_edges_v146_ids GROUP BY canonical HAVING COUNT(*) = 1)
);

DROP TABLE nuvragraph_edges_v146_ids;
