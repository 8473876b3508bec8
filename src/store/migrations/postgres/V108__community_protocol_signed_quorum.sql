-- The writer admits a quorum written with leading plus signs ("quorum:+2/3"), and so does
-- SQLite's pattern; PostgreSQL's refused it, so the same community stored on one back-end only.
ALTER TABLE reruzuver.federation_communities
    DROP CONSTRAINT IF EXISTS federation_communities_consensus_protocol_form;
ALTER TABLE reruzuver.federation_communities
    ADD CONSTRAINT federation_communities_consensus_protocol_form
    CHECK (consensus_protocol ~ '^(founder_only|unanimous|majority|quorum:\+?[0-9]+/\+?[0-9]+|weighted:.+|custom:.+)$');
