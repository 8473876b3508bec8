-- The grant entries whose stored text SQL may read otherwise than the engine does. The grant reads
-- seek an entry by what SQL reads of its payload, which is what the engine reads only where the
-- text holds each of the three fields' quoted names once, each followed at once by its colon, with
-- no escape anywhere: a repeat written with white space before its colon is a repeat too (SQL
-- takes the first of two repeated names and does not decode an escaped one; the engine takes the
-- last and decodes it). Every other grant entry is read by its signer's grant reads whatever it
-- names, and the engine decides what it grants. The condition is one term, which a read states
-- whole, so that the planner takes this index before the one of every grant entry of a signer.
-- SQLite's indexes hold fields of any length, so the fields' own indexes stand.
CREATE INDEX IF NOT EXISTS audit_log_grant_entries_read_apart
    ON reruzuver_audit_log (tenant_id, actor_id, sequence_number)
    WHERE NOT (subject_kind IS NOT 'trust_grant' OR typeof(payload) = 'text' AND json_valid(payload) AND
        instr(payload, '\') = 0 AND length(payload) - length(replace(payload, '"grantee_key"', '')) = 13 AND
        length(payload) - length(replace(payload, '"grantee_key":', '')) = 14 AND
        length(payload) - length(replace(payload, '"purpose"', '')) = 9 AND
        length(payload) - length(replace(payload, '"purpose":', '')) = 10 AND
        length(payload) - length(replace(payload, '"scope"', '')) = 7 AND
        length(payload) - length(replace(payload, '"scope":', '')) = 8);
