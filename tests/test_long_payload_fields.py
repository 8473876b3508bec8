"""A payload is any JSON, stored as received: a field longer than a PostgreSQL btree entry holds
(about 2,700 bytes) under a name the grant reads seek is stored by the append on both back-ends,
and a store the release 5d0b3954 wrote with such entries upgrades, as does one that an upgrade
stopped on them, ending as a store that never stopped (stores/long_payload_fields.py)."""

import base64
import json

import psycopg
import pytest

import rodad_ovizara
from conftest import create_pg_database, pg_dsn
from schema_catalogue import PG_VERSIONS
from stores.long_payload_fields import HEX, LONG_SCOPE, STRANGER, STEMS, TENANT, chain
from test_audit import ZERO
from test_signer_key_ids import STORES, open_dump

GRANT = {"grantee_key": "grantee-key", "purpose": "technical", "rationale": ""}
LONG = [
    ("4,000 characters under a name no read seeks", {"note": HEX}, "trace"),
    ("20,000 characters that compress", {"scope": "s" * 20000}, "trace"),
    ("a trace entry's long scope", {"scope": HEX}, "trace"),
    ("a grant entry's long scope", dict(GRANT, scope=LONG_SCOPE), "trust_grant"),
    ("a grant entry's long grantee key", dict(GRANT, grantee_key=HEX, scope="c"), "trust_grant"),
]


def payloads(engine):
    items = json.loads(engine.audit_list_entries(json.dumps({"tenant_id": TENANT}), None, 100))["items"]
    return [(i["payload"], i["subject_kind"]) for i in sorted(items, key=lambda i: i["sequence_number"])]


def verified(engine):
    return json.loads(engine.audit_verify_chain(TENANT, 1, None))["outcome"]["outcome"]


def append(engine, seq, prev, payload, kind):
    e = STRANGER.entry(TENANT, seq, prev, payload=payload, subject_kind=kind, subject_id=f"subject-{seq}")
    engine.audit_record_entry(json.dumps(e))
    return e


@pytest.mark.parametrize("name, payload, kind", LONG, ids=[c[0] for c in LONG])
def test_an_entry_with_a_long_field_is_stored_and_reopens(db, name, payload, kind):
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    append(engine, 1, ZERO, payload, kind)
    assert payloads(engine) == [(payload, kind)]
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    assert payloads(engine) == [(payload, kind)] and verified(engine) == "ok"
    if kind == "trust_grant":
        # A signer the directory does not hold grants nothing, whatever its entry's length.
        assert json.loads(engine.lookup_trust_grant(payload["grantee_key"], "technical", payload["scope"])) == []


def history(dsn):
    with psycopg.connect(dsn) as conn:
        return [v for (v,) in conn.execute("SELECT version FROM rodad_ovizara_schema_history ORDER BY version")]


@pytest.mark.parametrize("stem", sorted(STEMS))
def test_a_store_the_older_release_wrote_with_long_fields_upgrades_and_takes_more(backend, request, tmp_path, stem):
    engine, dsn = open_dump(stem, backend, request, tmp_path)
    written = chain(STEMS[stem])
    assert payloads(engine) == [(e["payload"], e["subject_kind"]) for e in written]
    assert verified(engine) == "ok"
    more = append(engine, len(written) + 1, base64.b64decode(written[-1]["entry_hash"]),
                  dict(GRANT, scope=HEX), "trust_grant")
    assert payloads(engine)[-1] == (more["payload"], "trust_grant") and verified(engine) == "ok"
    if backend == "postgres":
        assert history(dsn)[-1] == PG_VERSIONS[-1]


def schema(dsn):
    """What a store's schema holds (every index, constraint and column of the engine's tables) and
    the versions its history records, with the grant entries' rows."""
    with psycopg.connect(dsn) as conn:
        return {
            "indexes": conn.execute("SELECT schemaname, tablename, indexname, indexdef FROM pg_indexes WHERE "
                                    "schemaname NOT IN ('pg_catalog', 'information_schema') ORDER BY 1, 2, 3").fetchall(),
            "constraints": conn.execute("SELECT conrelid::regclass::text, conname, pg_get_constraintdef(oid) FROM "
                                        "pg_constraint WHERE connamespace::regnamespace::text NOT IN ('pg_catalog', "
                                        "'information_schema') ORDER BY 1, 2").fetchall(),
            "columns": conn.execute("SELECT table_schema, table_name, column_name, data_type, is_nullable FROM "
                                    "information_schema.columns WHERE table_schema NOT IN ('pg_catalog', "
                                    "'information_schema') ORDER BY 1, 2, 3").fetchall(),
            "versions": history(dsn),
            "filed": conn.execute("SELECT tenant_id, actor_id, grantee_key, purpose, scope, sequence_number FROM "
                                  "reruzuver.audit_grant_entries ORDER BY 1, 6").fetchall(),
        }


# A store that an upgrade stopped on a long field (before the filing rows, or before the grant
# entries' own index), opened by this build, ends as one that never stopped: the same store opened
# by this build at once, and a store whose upgrade ran the steps' former texts, which this build
# brings to the same keys.
@pytest.mark.parametrize("backend", ["postgres"])
@pytest.mark.parametrize("stem, stopped_at", [("long_payload_fields_grant", 179), ("long_payload_fields_trace", 182)])
def test_a_store_an_upgrade_stopped_on_a_long_field_ends_as_one_that_never_stopped(backend, request, later_drops, stem,
                                                                                    stopped_at):
    stopped = (STORES / f"{stem}.stopped.postgres.sql").read_text()
    assert f"INSERT INTO public.rodad_ovizara_schema_history VALUES ({stopped_at}," in stopped
    assert f"INSERT INTO public.rodad_ovizara_schema_history VALUES ({stopped_at + 1}," not in stopped
    names = []
    request.addfinalizer(lambda: [later_drops.drop(n) for n in names])

    def opened(dump):
        # Each store in a database of its own, opened by this build.
        name = create_pg_database()
        names.append(name)
        with psycopg.connect(pg_dsn(name), autocommit=True) as conn:
            conn.execute("\n".join(line for line in (STORES / f"{dump}.postgres.sql").read_text().splitlines()
                                   if not line.startswith("\\")))
        return rodad_ovizara.Engine(pg_dsn(name), "test-key"), pg_dsn(name)

    engine, mended = opened(f"{stem}.stopped")
    assert payloads(engine) == [(e["payload"], e["subject_kind"]) for e in chain(STEMS[stem])]
    assert verified(engine) == "ok"
    rodad_ovizara.reset_engine()
    _, direct = opened(stem)
    rodad_ovizara.reset_engine()
    _, former = opened("long_payload_fields_none.stopped")
    rodad_ovizara.reset_engine()
    ends = schema(mended)
    assert ends == schema(direct)
    assert {k: v for k, v in ends.items() if k != "filed"} == {k: v for k, v in schema(former).items() if k != "filed"}


def grant_rows(db):
    return db.execute(f"SELECT grantee_key, scope, chain_event_id FROM "
                      f"{db.table('reruzuver', 'federation_trust_grants')} ORDER BY chain_event_id").fetchall()


# The scopes of a held signer's grant entries, each longer than a PostgreSQL btree entry holds: hex
# that does not compress, and a repeated character that does.
HELD_SCOPES = [("hex", LONG_SCOPE), ("compressible", "s" * 3000)]


@pytest.mark.parametrize("name, scope", HELD_SCOPES, ids=[c[0] for c in HELD_SCOPES])
def test_a_held_signers_grant_of_a_long_scope_is_filed_as_any_grant(store, name, scope):
    from test_audit import Actor, append_chain, grant_payload
    from test_schema import insert_key
    engine, db = store
    actor = Actor()
    insert_key(db, "actor-key", pubkey=base64.b64encode(actor.public).decode())
    insert_key(db, "grantee")
    kw = dict(subject_kind="trust_grant", action_type="trust_granted")
    entries = append_chain(engine, actor, TENANT, 1, payload=grant_payload("grantee", scope=scope), **kw)
    assert grant_rows(db) == [("grantee", scope, 1)]
    # One row per grant, however long its scope: the same grant again moves its row, and a scope
    # that differs in its last character alone is another grant.
    prev = base64.b64decode(entries[-1]["entry_hash"])
    entries += append_chain(engine, actor, TENANT, 1, start=2, prev=prev,
                            payload=grant_payload("grantee", scope=scope), **kw)
    assert grant_rows(db) == [("grantee", scope, 2)]
    prev = base64.b64decode(entries[-1]["entry_hash"])
    other = scope[:-1] + "!"
    append_chain(engine, actor, TENANT, 1, start=3, prev=prev, payload=grant_payload("grantee", scope=other), **kw)
    assert grant_rows(db) == [("grantee", scope, 2), ("grantee", other, 3)]
    assert verified(engine) == "ok"


def test_a_held_signers_grant_to_a_long_key_the_directory_does_not_hold_is_refused_for_good(store):
    from test_audit import Actor, grant_payload
    from test_schema import insert_key
    engine, db = store
    actor = Actor()
    insert_key(db, "actor-key", pubkey=base64.b64encode(actor.public).decode())
    e = actor.entry(TENANT, 1, ZERO, payload=grant_payload(HEX[:3000]), subject_kind="trust_grant")
    # As any grantee the directory does not hold: no retry mends it, and nothing is stored.
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        engine.audit_record_entry(json.dumps(e))
    assert str(exc.value).startswith("trust_grant: UPSERT federation_trust_grants: ")
    assert grant_rows(db) == []
    assert json.loads(engine.audit_next_chain_position(TENANT))["next_sequence_number"] == 1
