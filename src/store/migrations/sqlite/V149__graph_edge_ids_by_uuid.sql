-- An edge may be stored under any spelling of its UUID (written before ids had one spelling, or
-- beside the engine); an upsert looks the UUID's 32 digits up here before it writes the lower-case
-- spelling, so it finds the stored edge instead of adding a second row. The expression is the one
-- the graph store's lookup states; the store confirms each candidate is a spelling of the UUID.
CREATE INDEX IF NOT EXISTS nuvragraph_edges_uuid_digits ON nuvragraph_edges (
    lower(replace(replace(replace(replace(edge_id, 'urn:uuid:', ''), '{', ''), '}', ''), '-', '')));
