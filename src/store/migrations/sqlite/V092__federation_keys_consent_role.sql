-- Consumers ask which keys hold a given role; keys without one stay out of the index.
CREATE INDEX IF NOT EXISTS federation_keys_consent_role
    ON federation_keys (consent_role) WHERE consent_role <> 'unregistered';
