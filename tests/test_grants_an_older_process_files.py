"""A process of the release 0b9d4121 still running beside a store this build upgraded files its grant
rows with its own upsert, sent here as it sends it: each grant and revocation lands in the row this
build reads, as it did before the upgrade, on both back-ends; and a grant whose fields no PostgreSQL
btree entry holds is still filed, by either build, once."""

import pytest

from dbaccess import connect
from test_signer_key_ids import open_dump

# The release's upsert of a grant's row, word for word, and the types it binds on PostgreSQL.
OLDER_UPSERT = {
    "postgres": (
        "INSERT INTO reruzuver.federation_trust_grants (grantee_key, granter_key, purpose, scope, granted_at, "
        "expires_at, chain_event_id, chain_event_hash, tenant_id, revoked_at, revoked_by) VALUES ($1, $2, $3, $4, "
        "$5, $6, $7, $8, $9, $10, $11) ON CONFLICT (tenant_id, grantee_key, granter_key, purpose, scope) DO UPDATE "
        "SET granted_at = EXCLUDED.granted_at, expires_at = EXCLUDED.expires_at, chain_event_id = "
        "EXCLUDED.chain_event_id, chain_event_hash = EXCLUDED.chain_event_hash, revoked_at = EXCLUDED.revoked_at, "
        "revoked_by = EXCLUDED.revoked_by"),
    "sqlite": (
        "INSERT INTO federation_trust_grants (grant_id, grantee_key, granter_key, purpose, scope, granted_at, "
        "expires_at, revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT (tenant_id, grantee_key, granter_key, purpose, scope) DO "
        "UPDATE SET granted_at = excluded.granted_at, expires_at = excluded.expires_at, chain_event_id = "
        "excluded.chain_event_id, chain_event_hash = excluded.chain_event_hash, revoked_at = excluded.revoked_at, "
        "revoked_by = excluded.revoked_by"),
}
TEXT, TIMESTAMPTZ, INT8, BYTEA = 25, 1184, 20, 17
TENANT, GRANTER, GRANTEE = "older-tenant", "older-granter", "older-grantee"
GRANTED, REVOKED = "2026-03-01T00:00:00.000000Z", "2026-04-01T00:00:00.000000Z"
# Past a btree entry's third of a page, and not compressible.
LONG_SCOPE = "".join(f"{i:08x}" for i in range(400))


def older_upsert(dsn, kind, scope, event, revoked_at=None):
    """The release's projection of one grant entry, bound as it binds it."""
    import uuid

    import psycopg

    chain_hash = bytes([event]) * 32
    if kind == "postgres":
        with psycopg.connect(dsn, autocommit=True) as conn:
            values = [GRANTEE, GRANTER, "technical", scope, GRANTED, None, str(event), "\\x" + chain_hash.hex(),
                      TENANT, revoked_at, GRANTER if revoked_at else None]
            result = conn.pgconn.exec_params(OLDER_UPSERT[kind].encode(),
                                             [None if v is None else v.encode() for v in values],
                                             [TEXT, TEXT, TEXT, TEXT, TIMESTAMPTZ, TIMESTAMPTZ, INT8, BYTEA, TEXT,
                                              TIMESTAMPTZ, TEXT])
            assert result.status == psycopg.pq.ExecStatus.COMMAND_OK, result.error_message.decode()
        return
    db = connect(dsn)
    db.conn.execute(OLDER_UPSERT[kind], (str(uuid.uuid4()), GRANTEE, GRANTER, "technical", scope,
                                         GRANTED.replace("Z", "+00:00").replace(".000000", ""), None,
                                         revoked_at and revoked_at.replace("Z", "+00:00").replace(".000000", ""),
                                         GRANTER if revoked_at else None, event, chain_hash, TENANT))


def with_the_keys(dsn):
    from test_schema import insert_key

    db = connect(dsn)
    for key_id in (GRANTER, GRANTEE):
        insert_key(db, key_id)


def grant_rows(dsn):
    """The rows this build's grant reads select, as they select them."""
    db = connect(dsn)
    rows = db.execute(f"SELECT grantee_key, granter_key, scope, chain_event_id, revoked_at IS NOT NULL, revoked_by "
                      f"FROM {db.table('reruzuver', 'federation_trust_grants')} WHERE tenant_id = ? "
                      f"ORDER BY chain_event_id", (TENANT,)).fetchall()
    return [tuple(r) for r in rows]


def older_process_grants_and_revokes(dsn, kind, scope):
    older_upsert(dsn, kind, scope, 1)
    older_upsert(dsn, kind, scope, 2)
    granted = grant_rows(dsn)
    older_upsert(dsn, kind, scope, 3, revoked_at=REVOKED)
    return granted, grant_rows(dsn)


# The older process's grant, filed again, then revoked: before the upgrade (the control) and after
# this build's open, one row of the grant that moves with each entry, its revocation read as such.
@pytest.mark.parametrize("when", ["before the upgrade", "after the upgrade"])
def test_an_older_processs_grants_and_revocations_land_as_this_build_reads_them(backend, request, tmp_path, when):
    outcome = {}

    def before_open(dsn):
        with_the_keys(dsn)
        if when == "before the upgrade":
            outcome["rows"] = older_process_grants_and_revokes(dsn, backend, "older-scope")

    engine, dsn = open_dump("grants_copied_under_an_alias", backend, request, tmp_path, before_open=before_open)
    if when == "after the upgrade":
        outcome["rows"] = older_process_grants_and_revokes(dsn, backend, "older-scope")
    granted, revoked = outcome["rows"]
    assert granted == [(GRANTEE, GRANTER, "older-scope", 2, False, None)]
    assert revoked == [(GRANTEE, GRANTER, "older-scope", 3, True, GRANTER)]
    assert grant_rows(dsn) == revoked


# A grant of a scope longer than a btree entry holds, filed by this build and then by the older
# process (which before the upgrade could not file it on PostgreSQL): one row, moved by each.
def test_a_grant_of_a_long_scope_is_one_row_whichever_build_files_it(store):
    import base64

    from test_audit import Actor, append_chain, grant_payload
    from test_schema import insert_key

    engine, db = store
    actor = Actor()
    insert_key(db, "actor-key", pubkey=base64.b64encode(actor.public).decode())
    insert_key(db, GRANTEE)
    append_chain(engine, actor, TENANT, 1, payload=grant_payload(GRANTEE, scope=LONG_SCOPE),
                 subject_kind="trust_grant", action_type="trust_granted")
    table = db.table("reruzuver", "federation_trust_grants")
    by_this_build = db.execute(f"SELECT granter_key, scope, chain_event_id FROM {table}").fetchall()
    assert [tuple(r) for r in by_this_build] == [("actor-key", LONG_SCOPE, 1)]
    global GRANTER
    kept, GRANTER = GRANTER, "actor-key"
    try:
        older_upsert(db.dsn, db.kind, LONG_SCOPE, 2)
        older_upsert(db.dsn, db.kind, LONG_SCOPE, 3, revoked_at=REVOKED)
    finally:
        GRANTER = kept
    rows = db.execute(f"SELECT granter_key, scope, chain_event_id, revoked_by FROM {table}").fetchall()
    assert [tuple(r) for r in rows] == [("actor-key", LONG_SCOPE, 3, "actor-key")]
