-- Provenance of each composite of the aggregation pyramid: which kind of items it folds, at
-- which level, and a commitment to their content ids. The composite itself is fountain content.
CREATE TABLE IF NOT EXISTS reruzuver.content_aggregation (
    aggregate_content_id TEXT NOT NULL PRIMARY KEY,
    source_corpus_kind TEXT NOT NULL,
    aggregation_level BIGINT NOT NULL,
    fan_in BIGINT NOT NULL,
    member_commitment TEXT NOT NULL,
    aggregation_meta BYTEA NOT NULL,
    aggregated_at_unix_ms BIGINT NOT NULL
);

CREATE INDEX IF NOT EXISTS content_aggregation_level_recency
    ON reruzuver.content_aggregation (aggregation_level, aggregated_at_unix_ms);
