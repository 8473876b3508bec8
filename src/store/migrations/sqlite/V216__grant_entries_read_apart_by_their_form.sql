-- The grant entries whose stored text SQL may read otherwise than the engine does, narrowed to
-- what the text itself shows as each row is written. SQL reads a grant entry as the engine does
-- where each of the grant's fields (grantee, purpose, rationale, scope) is named once, unescaped
-- and followed at once by its colon, and by the very text SQL writes of the value it reads (so
-- that the escapes in it decode alike), and the text holds no escape outside those four values (so
-- that no name elsewhere is an escaped repeat of theirs). That holds the engine's own texts
-- whatever those values hold (a quote, a backslash, a control character), so its signers' entries
-- are sought by their fields alone; every other grant entry is read by its signer's grant reads
-- whatever it names, and the engine decides what it grants. The condition is one term, which a
-- read states whole, so that the planner takes this index before the one of every grant entry of
-- a signer.
DROP INDEX IF EXISTS audit_log_grant_entries_read_apart;
CREATE INDEX IF NOT EXISTS audit_log_grant_entries_read_apart
    ON reruzuver_audit_log (tenant_id, actor_id, sequence_number)
    WHERE NOT (subject_kind IS NOT 'trust_grant' OR typeof(payload) = 'text' AND json_valid(payload) AND
        length(payload) - length(replace(payload, '"grantee_key"', '')) = 13 AND
        length(payload) - length(replace(payload, '"grantee_key":', '')) = 14 AND
        length(payload) - length(replace(payload, '"purpose"', '')) = 9 AND
        length(payload) - length(replace(payload, '"purpose":', '')) = 10 AND
        length(payload) - length(replace(payload, '"rationale"', '')) = 11 AND
        length(payload) - length(replace(payload, '"rationale":', '')) = 12 AND
        length(payload) - length(replace(payload, '"scope"', '')) = 7 AND
        length(payload) - length(replace(payload, '"scope":', '')) = 8 AND
        instr(payload, '"grantee_key":' || json_quote(json_extract(payload, '$.grantee_key'))) > 0 AND
        instr(payload, '"purpose":' || json_quote(json_extract(payload, '$.purpose'))) > 0 AND
        instr(payload, '"rationale":' || json_quote(json_extract(payload, '$.rationale'))) > 0 AND
        instr(payload, '"scope":' || json_quote(json_extract(payload, '$.scope'))) > 0 AND
        length(payload) - length(replace(payload, '\', '')) =
            length(json_quote(json_extract(payload, '$.grantee_key'))) -
            length(replace(json_quote(json_extract(payload, '$.grantee_key')), '\', '')) +
            length(json_quote(json_extract(payload, '$.purpose'))) -
            length(replace(json_quote(json_extract(payload, '$.purpose')), '\', '')) +
            length(json_quote(json_extract(payload, '$.rationale'))) -
            length(replace(json_quote(json_extract(payload, '$.rationale')), '\', '')) +
            length(json_quote(json_extract(payload, '$.scope'))) -
            length(replace(json_quote(json_extract(payload, '$.scope')), '\', '')));
