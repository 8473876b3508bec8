-- 'rooted': the key was verified against the key directory; 'advisory': a self-consistent
-- announcement, a routing hint only. Rows written before this column were all rooted.
-- No CHECK: readers take any text but 'advisory' as rooted.
ALTER TABLE transport_destinations ADD COLUMN binding_provenance TEXT NOT NULL DEFAULT 'rooted';
