-- Consumers ask which keys hold a given role; keys without one stay out of the index.
CREATE INDEX IF NOT EXISTS federation_keys_consent_role
    ON reruzuver.federation_keys (consent_role) WHERE consent_role <> 'unregistered';

COMMENT ON COLUMN reruzuver.federation_keys.consent_role IS
    'One of unregistered, temporary, partnered, anonymous, authorized_review, peer; unregistered means no role assigned. Overwritten on revocation; excluded from vazariv_row_hash.';
