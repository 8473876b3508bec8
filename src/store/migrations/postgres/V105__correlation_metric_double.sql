-- Metric points keep the precision they were recorded with: REAL would return 0.1 as
-- 0.10000000149011612.
ALTER TABLE reruzuver.service_correlations ALTER COLUMN metric_value TYPE DOUBLE PRECISION;
