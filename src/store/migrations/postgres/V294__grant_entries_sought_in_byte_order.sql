-- A read of a signer's entries of one grant in its tenant sought them by the grant's digests, tenant
-- and signer, newest first; the tenant's key orders its entries newest first as well. Before the
-- server's analysis of the table its estimates told the two apart by nothing but the size of the
-- key, so it walked every entry of the tenant back to the grant's (every grant and revocation of
-- the tenant, by anyone, read on each lookup and each emit). The grant's key holds the tenant and
-- signer in byte order now, as the read names them and as the log's own grant index does, which the
-- tenant's key cannot serve: the grant's seek is the one left for the read.
DROP INDEX IF EXISTS reruzuver.audit_grant_entries_by_grant;
CREATE INDEX audit_grant_entries_by_grant
    ON reruzuver.audit_grant_entries (md5(grantee_key), md5(purpose), md5(scope), tenant_id COLLATE "C",
                                      actor_id COLLATE "C", sequence_number);
