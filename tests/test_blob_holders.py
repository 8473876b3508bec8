"""Blob holders and eviction on both back-ends: the holder queries in both directions, actor
eviction with its signed withdrawals, the eviction sweep and its background loop, serving blobs to
peers under disk pressure, and the blob storage capsule.

Claims of other nodes are signed here with `cryptography` keys registered in the key directory and
stored through put_attestation; the engine's own claims come from put_blob_signing under its local
identity. Withdrawals are checked against an RFC 8785 form and signatures verified from outside."""

import base64
import ctypes
import datetime
import hashlib
import json
import os
import time
import uuid

import psycopg
import pytest

import rodad_ovizara as ro
from capsule_abi import api
from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_attestations import Key, attestation, second_dsn  # noqa: E402,F401
from test_federation_keys import b64, record, text  # noqa: E402
from timetext import STORED_FORMS, sqlite_form  # noqa: E402

A = Key(61, "holder-a")
B = Key(62, "holder-b")
U64_MAX = 2**64 - 1
SEED = bytes(range(32))
STOP = {"warn_free_bytes": 0, "crit_free_bytes": 0, "stop_free_bytes": "16 PiB", "host_at_risk_bytes": 0}
HOST_AT_RISK = {"warn_free_bytes": 0, "crit_free_bytes": 0, "stop_free_bytes": 0, "host_at_risk_bytes": "16 PiB"}


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def iso(seconds_ago):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds_ago)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def tag_of(address):
    return "holds_bytes:sha256:" + address[:8].lower()


def claim_record(key, address_refs, seconds_ago=60, att_type=None, att_id=None, signs_time=False):
    """A federation-tier holds_bytes claim of `key` whose evidence_refs are `address_refs`; with
    `signs_time` its envelope signs its assertion time as well."""
    refs = address_refs if isinstance(address_refs, list) else [address_refs]
    at = iso(seconds_ago)
    envelope = {"evidence_refs": refs, "kind": "holds_bytes"}
    if signs_time:
        envelope["asserted_at"] = at
    return attestation(signer=key, envelope=envelope, attestation_id=att_id or str(uuid.uuid4()),
                       attesting_key_id=key.key_id, attested_key_id=key.key_id, scrub_key_id=key.key_id,
                       attestation_type=att_type or "holds_bytes:sha256:" + refs[0][:8].lower(),
                       asserted_at=at, scrub_timestamp=at, pqc_completed_at=at)


def claim(engine, key, address_refs, **changes):
    rec = claim_record(key, address_refs, **changes)
    engine.put_attestation(json.dumps({"attestation": rec}))
    return rec["attestation_id"]


def claim_row(db, key, address_refs, att_type):
    """A holds_bytes row of `key` as a store written before every door checked a claim's tag against
    its evidence may hold it: no door admits a claim filed under a tag its evidence does not name."""
    refs = address_refs if isinstance(address_refs, list) else [address_refs]
    at = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=60)
    stored_at = at.isoformat() if db.kind == "sqlite" else at
    db.execute(
        f"INSERT INTO {db.table('reruzuver', 'federation_attestations')} (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, asserted_at, attestation_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash, tier) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 's', ?, ?, 'h', 'federation')",
        (str(uuid.uuid4()), key.key_id, key.key_id, att_type, stored_at,
         json.dumps({"evidence_refs": refs, "kind": "holds_bytes"}), os.urandom(32), key.key_id, stored_at))


def withdraw(engine, key, claim_id, claim_type=None, holder=None, seconds_ago=None):
    """`key` withdraws the claim of `holder` (itself by default): the withdrawal names the claim's
    subject, and its reference the claim's type, the tag of STORED unless another is given."""
    claim_type = claim_type or tag_of(STORED)
    env = {"kind": "withdraws", "references_attestation_id": claim_id, "references_attestation_type": claim_type}
    times = {} if seconds_ago is None else {"asserted_at": iso(seconds_ago), "scrub_timestamp": iso(seconds_ago)}
    rec = attestation(signer=key, envelope=env, attestation_id=str(uuid.uuid4()), attesting_key_id=key.key_id,
                      attested_key_id=(holder or key).key_id, scrub_key_id=key.key_id, attestation_type="withdraws",
                      **times)
    engine.put_attestation(json.dumps({"attestation": rec}))


def store_external(engine, address, size=10, media_type=None):
    body = {"external": {"uri": "s3://b/" + address[:6], "size_bytes": size}}
    payload = {"sha256": address, "body": body}
    if media_type:
        payload["media_type"] = media_type
    engine.store_blob_local_json(json.dumps(payload))


def store_inline(engine, data, media_type=None):
    payload = {"sha256": sha(data), "body": {"inline": b64(data)}}
    if media_type:
        payload["media_type"] = media_type
    engine.store_blob_local_json(json.dumps(payload))
    return sha(data)


def holders(engine, address):
    return json.loads(engine.list_holders_json(address)), json.loads(engine.list_local_holders_json(address))


def blobs_table(db):
    return db.table("reruzuver", "federation_blobs")


def stored_hashes(db):
    return {bytes(r[0]).hex() for r in db.execute(f"SELECT sha256 FROM {blobs_table(db)}").fetchall()}


def usage(db):
    return db.execute(f"SELECT COALESCE(SUM(size_bytes), 0) FROM {blobs_table(db)}").fetchone()[0]


def set_access(db, address, seconds_ago, count):
    t = iso(seconds_ago) if db.kind == "postgres" else iso(seconds_ago).replace("Z", "+00:00")
    db.execute(f"UPDATE {blobs_table(db)} SET last_accessed_at = ?, access_count = ? WHERE sha256 = ?",
               (t, count, bytes.fromhex(address)))


class refusing:
    """While open, the store refuses `event` ("INSERT" or "DELETE") on the table, for rows matching
    `when` (PostgreSQL; SQLite refuses every such statement): a trigger reading a table that does
    not exist, so the statement fails in the store before anything is written."""

    def __init__(self, db, table, event, when=None):
        self.db, self.table, self.event, self.when = db, table, event, when

    def __enter__(self):
        db = self.db
        if db.kind == "sqlite":
            db.execute(f"CREATE TRIGGER refusing BEFORE {self.event} ON {self.table} "
                       "BEGIN SELECT * FROM no_such_table; END")
        else:
            db.execute("CREATE FUNCTION reruzuver.refusing() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$ BEGIN PERFORM 1 FROM no_such_table; RETURN NULL; END $$")
            when = f" WHEN ({self.when})" if self.when else ""
            db.execute(f"CREATE TRIGGER refusing BEFORE {self.event} ON reruzuver.{self.table} FOR EACH ROW{when} "
                       "EXECUTE FUNCTION reruzuver.refusing()")
        return self

    def __exit__(self, *exc):
        if self.db.kind == "sqlite":
            self.db.execute("DROP TRIGGER refusing")
        else:
            self.db.execute(f"DROP TRIGGER refusing ON reruzuver.{self.table}")
            self.db.execute("DROP FUNCTION reruzuver.refusing()")


@pytest.fixture
def make_node(db, tmp_path):
    """An engine on the test's database with a hybrid local identity registered as a federation key,
    and the two holder keys registered; (engine, db, own key id)."""

    def make(pqc=True, local=True, **kwargs):
        seed = tmp_path / "ed.seed"
        seed.write_bytes(SEED)
        seed.chmod(0o600)
        pqc_seed = tmp_path / "pqc.seed"
        pqc_seed.write_bytes(b"\x33" * 32)
        pqc_seed.chmod(0o600)
        if local:
            kwargs.update(local_key_id="lk", local_key_path=str(seed))
        if local and pqc:
            kwargs.update(local_pqc_key_id="pk", local_pqc_key_path=str(pqc_seed))
        engine = ro.Engine(db.dsn, "deployment", **kwargs)
        own = engine.register_self_federation_key("node", "node-1") if local else None
        for key in (A, B):
            engine.put_public_key(text(record(key)))
        return engine, db, own

    return make


@pytest.fixture
def node(make_node):
    return make_node()


def own_put(engine, own, data, n=None, media_type=None, now_iso=None):
    """Stores inline bytes with the engine's own signed claim; returns the address."""
    now_iso = now_iso or iso(0)
    engine.put_blob_signing(sha(data), b64(data), None, media_type, own, now_iso, str(n or uuid.uuid4()))
    return sha(data)


# ---------------------------------------------------------------------------------------------
# Holder queries

STORED = "aabbccdd" + "11" * 28
TWIN = "aabbccdd" + "22" * 28  # the same tag as STORED


def case_stored_old_claim(e):
    store_external(e, STORED)
    claim(e, A, STORED, seconds_ago=365 * 86400)
    return [A.key_id], [A.key_id]


def case_absent_fresh_claim(e):
    claim(e, A, STORED, seconds_ago=60)
    return [A.key_id], []


def case_absent_day_old_claim(e):
    claim(e, A, STORED, seconds_ago=86400 + 5)
    claim(e, B, STORED, seconds_ago=86400 - 60)
    return [B.key_id], []


def case_withdrawn_by_its_own_key(e):
    store_external(e, STORED)
    withdraw(e, A, claim(e, A, STORED))
    return [], []


def case_withdrawn_by_another_key(e):
    store_external(e, STORED)
    withdraw(e, B, claim(e, A, STORED), holder=A)
    return [A.key_id], [A.key_id]


def case_withdrawn_then_claimed_again(e):
    # The claim's bytes and signature are those of the withdrawn one: sent again under a new id it
    # is the same statement, answered as the withdrawn row, and the holder stays withdrawn.
    store_external(e, STORED)
    withdraw(e, A, claim(e, A, STORED, seconds_ago=120))
    assert e.put_attestation(json.dumps({"attestation": claim_record(A, STORED)})) is None
    return [], []


def withdrawn_first(e, by, holder):
    """`by` withdraws, naming `holder` as its subject, a claim of A this node has not received yet;
    then the claim arrives."""
    store_external(e, STORED)
    claim_id = str(uuid.uuid4())
    withdraw(e, by, claim_id, holder=holder)
    claim(e, A, STORED, att_id=claim_id)


def case_withdrawn_before_the_claim_arrived(e):
    # The withdrawal of a claim this node never received is kept until the claim comes.
    withdrawn_first(e, A, A)
    return [], []


def case_withdrawn_first_by_another_key(e):
    withdrawn_first(e, B, A)
    return [A.key_id], [A.key_id]


def case_withdrawn_first_naming_another_subject(e):
    # The subject beside the withdrawal's signature is a sender's word: A withdrew its own claim.
    withdrawn_first(e, A, B)
    return [], []


def case_claimed_again_signing_a_later_time(e):
    # A holder comes back with a claim whose signature covers a time after its withdrawal.
    store_external(e, STORED)
    withdraw(e, A, claim(e, A, STORED, seconds_ago=120), seconds_ago=90)
    claim(e, A, STORED, seconds_ago=30, signs_time=True)
    return [A.key_id], [A.key_id]


def case_claimed_again_signing_an_earlier_time(e):
    # An older signed claim under an id the withdrawal does not name: a relay cannot list it.
    store_external(e, STORED)
    withdraw(e, A, claim(e, A, STORED, seconds_ago=120), seconds_ago=90)
    raises(ValueError, "federation_conflict", claim, e, A, STORED, seconds_ago=100, signs_time=True)
    return [], []


def case_two_claims_of_one_key(e):
    store_external(e, STORED)
    claim(e, A, STORED, seconds_ago=30)
    claim(e, A, [TWIN, STORED], seconds_ago=20)
    return [A.key_id], [A.key_id]


def case_tag_shared_with_another_blob(e):
    store_external(e, STORED)
    store_external(e, TWIN)
    claim(e, A, TWIN)
    claim(e, B, STORED)
    return [B.key_id], [B.key_id]


def case_uppercase_evidence(e):
    store_external(e, STORED)
    claim(e, A, STORED.upper())
    return [], []


@pytest.mark.parametrize("case", [case_stored_old_claim, case_absent_fresh_claim, case_absent_day_old_claim,
                                  case_withdrawn_by_its_own_key, case_withdrawn_by_another_key,
                                  case_withdrawn_then_claimed_again, case_withdrawn_before_the_claim_arrived,
                                  case_withdrawn_first_by_another_key, case_withdrawn_first_naming_another_subject,
                                  case_claimed_again_signing_a_later_time, case_claimed_again_signing_an_earlier_time,
                                  case_two_claims_of_one_key,
                                  case_tag_shared_with_another_blob, case_uppercase_evidence])
def test_the_holder_claim_table(node, case):
    engine, _, _ = node
    expected = case(engine)
    assert holders(engine, STORED) == expected
    assert holders(engine, STORED.upper()) == expected


def test_two_holders_are_both_listed_once(node):
    engine, _, _ = node
    store_external(engine, STORED)
    for key in (A, B):
        claim(engine, key, STORED)
    # A's claim once more, under another id: answered as its row.
    assert engine.put_attestation(json.dumps({"attestation": claim_record(A, STORED)})) is None
    listed, local = holders(engine, STORED)
    assert sorted(listed) == sorted(local) == sorted([A.key_id, B.key_id])
    assert engine.list_holders_json("ff" * 32) == engine.list_local_holders_json("ff" * 32) == "[]"


def a_minute_ago():
    at = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=60)
    return sqlite_form(at), at


def set_claim_time(db, claim_id, sqlite_text, pg_value):
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_attestations')} SET asserted_at = ? "
               "WHERE attestation_id = ?", (sqlite_text if db.kind == "sqlite" else pg_value, claim_id))


# (the claim time as stored, whether the blob is stored, whether the claim is in the holder window)
@pytest.mark.parametrize("stored, present, recent", [
    (lambda: STORED_FORMS[0][:2], False, True),
    (lambda: STORED_FORMS[1][:2], True, False),  # out of the window: listed only while the blob is stored
    (a_minute_ago, False, True),
])
def test_a_claim_time_in_every_stored_form_reads_back(node, stored, present, recent):
    engine, db, _ = node
    if present:
        store_external(engine, STORED)
    set_claim_time(db, claim(engine, A, STORED), *stored())
    assert holders(engine, STORED) == ([A.key_id], [A.key_id] if present else [])
    assert json.loads(engine.list_held_by_json(A.key_id)) == ([STORED] if recent else [])


HELD_1 = "0123456789abcdef" * 4
HELD_2 = "fedcba9876543210" * 4


def test_list_held_by_normalises_and_filters(node):
    engine, db, _ = node
    claim_row(db, A, HELD_1.upper(), "holds_bytes:sha256:ffffffff")  # the type's digits play no part
    claim(engine, A, HELD_1)  # the same hash again: one entry
    claim_row(db, A, [HELD_2[:63], HELD_1], "holds_bytes:sha256:fedcba98")  # only the first element counts
    claim_row(db, A, [HELD_2 + "0"], "holds_bytes:sha256:fedcba98")
    claim(engine, A, [5, HELD_2], att_type="holds_bytes:sha256:fedcba98")
    claim_row(db, A, HELD_2[:63] + "g", "holds_bytes:sha256:fedcba98")
    claim(engine, A, HELD_2, seconds_ago=86400 + 5)  # outside the window, though unwithdrawn
    withdraw(engine, A, claim(engine, A, "ab" * 32), tag_of("ab" * 32))
    withdrawn_by_other = claim(engine, A, "cd" * 32)
    withdraw(engine, B, withdrawn_by_other, tag_of("cd" * 32), holder=A)
    # No door files a claim under a tag its evidence does not name.
    for refs, tag in ((HELD_1.upper(), "ffffffff"), ([HELD_2[:63], HELD_1], "fedcba98"), ([HELD_2 + "0"], "fedcba98"),
                      (HELD_2[:63] + "g", "fedcba98"), ("cd" * 32, "")):
        raises(ValueError, "federation_invalid_argument", claim, engine, A, refs, att_type="holds_bytes:sha256:" + tag)
    assert sorted(json.loads(engine.list_held_by_json(A.key_id))) == sorted([HELD_1, "cd" * 32])
    assert engine.list_held_by_json(B.key_id) == "[]"
    assert engine.list_held_by_json("") == "[]"
    with pytest.raises(TypeError):
        engine.list_held_by_json(None)


@pytest.mark.parametrize("call", [
    lambda e, h: e.list_holders_json(h),
    lambda e, h: e.list_local_holders_json(h),
    lambda e, h: e.serve_blob_to_peer_json(h, "peer"),
])
def test_hash_arguments(node, call):
    engine, _, _ = node
    raises(ValueError, "sha256 must be 32 bytes (64 hex chars), got 31 bytes", call, engine, "0" * 62)
    raises(ValueError, "sha256 hex decode: Invalid character 'g' at position 0", call, engine, "g" * 64)
    raises(ValueError, "sha256 hex decode: Odd number of digits", call, engine, "0" * 63)
    with pytest.raises(TypeError):
        call(engine, b"00" * 32)
    engine.close()
    with pytest.raises(ro.EngineClosed):
        call(engine, "zz")


def blob_payload(key, data, att_id):
    """put_blob_json's payload: the bytes with `key`'s claim of them, signed over the claim's text."""
    body = ('{"evidence_refs":["%s"],"kind":"holds_bytes"}' % sha(data)).encode()
    ed = key.ed.sign(body)
    return json.dumps({"sha256": sha(data), "body": {"inline": b64(data)}, "attestation": {
        "attesting_key_id": key.key_id, "attestation_id": att_id, "original_content_hash_hex": sha(body),
        "scrub_signature_classical": b64(ed), "scrub_signature_pqc": b64(key.ml.sign(body + ed)),
        "scrub_key_id": key.key_id, "scrub_timestamp": iso(60)}})


def claim_rows(db, key_id):
    return db.execute(f"SELECT {db.as_text('attestation_id')} FROM {db.table('reruzuver', 'federation_attestations')} "
                      "WHERE attesting_key_id = ? AND attestation_type LIKE ?", (key_id, "holds_bytes:%")).fetchall()


def test_a_withdrawal_kept_before_its_claim_applies_to_the_claim_on_the_blob_path(node):
    engine, db, _ = node
    data = b"withdrawn before it came"
    claim_id = str(uuid.uuid4())
    withdraw(engine, A, claim_id, tag_of(sha(data)))
    withdraw(engine, B, str(uuid.uuid4()), tag_of(sha(data)), holder=B)  # B's, of a claim that never comes
    assert engine.put_blob_json(blob_payload(A, data, claim_id)) is None
    assert engine.put_blob_json(blob_payload(B, data, str(uuid.uuid4()))) is None
    assert holders(engine, sha(data)) == ([B.key_id], [B.key_id])
    assert json.loads(engine.list_held_by_json(A.key_id)) == []


def test_a_claim_sent_again_under_another_key_id_of_its_holder_is_one_statement(node):
    engine, db, _ = node
    alias = Key(61, "holder-a-alias")  # A's key, registered by its holder under another id
    engine.put_public_key(text(record(alias)))
    data = b"held by one key"
    first = str(uuid.uuid4())
    assert engine.put_blob_json(blob_payload(A, data, first)) is None
    again = str(uuid.uuid4())
    # Answered as the stored claim: one row, under the key id it came under first.
    assert engine.put_blob_json(blob_payload(alias, data, again)) is None
    assert claim_rows(db, alias.key_id) == [] and json.loads(engine.list_held_by_json(alias.key_id)) == []
    # Another holder's claim of the bytes is its own statement.
    assert engine.put_blob_json(blob_payload(B, data, str(uuid.uuid4()))) is None
    assert holders(engine, sha(data)) == (sorted([A.key_id, B.key_id]), sorted([A.key_id, B.key_id]))


ALIAS_OF_A = Key(61, "holder-a-alias")  # A's key under a second key id, registered by its holder


def older_claim_on(door, engine, key, data):
    """`key`'s claim of `data` that is not signed as made after its withdrawal: on put_attestation
    one that signs an earlier time, on put_blob_json the door's fixed claim text, which signs none.
    Its answer: refused on the first door; on the second the bytes land and the claim counts not."""
    if door == "put_attestation":
        raises(ValueError, "federation_conflict", claim, engine, key, sha(data), seconds_ago=100, signs_time=True)
    else:
        assert engine.put_blob_json(blob_payload(key, data, str(uuid.uuid4()))) is None


# Where the holder's claim, its withdrawal and a later claim of its that is older than the
# withdrawal are each filed: under its own key id or its self-signed alias. The withdrawal meets
# the claim through the signer, never the key id either names, so the older claim lists no one
# whichever ids the three carry, on either door; a claim signing a time after the withdrawal
# lists the holder again under the key id it came under.
@pytest.mark.parametrize("door", ["put_attestation", "put_blob_json"])
@pytest.mark.parametrize("claimed, withdrawn, again", [
    ("own", "own", "own"), ("own", "alias", "own"), ("alias", "own", "own"), ("own", "own", "alias"),
    ("alias", "alias", "own"), ("alias", "own", "alias"), ("own", "alias", "alias"), ("alias", "alias", "alias"),
])
def test_an_older_claim_lists_no_holder_after_its_withdrawal_under_any_of_its_key_ids(node, door, claimed,
                                                                                     withdrawn, again):
    engine, _, _ = node
    assert engine.put_public_key(text(record(ALIAS_OF_A))) is None
    key = {"own": A, "alias": ALIAS_OF_A}
    data = b"claimed, withdrawn, claimed again"
    address = store_inline(engine, data)
    # On put_blob_json the older claim is the door's fixed text, so the withdrawn one signs its time.
    claim_id = claim(engine, key[claimed], address, seconds_ago=120, signs_time=door == "put_blob_json")
    assert holders(engine, address) == ([key[claimed].key_id], [key[claimed].key_id])
    withdraw(engine, key[withdrawn], claim_id, tag_of(address), holder=key[claimed], seconds_ago=90)
    assert holders(engine, address) == ([], [])
    older_claim_on(door, engine, key[again], data)
    assert holders(engine, address) == ([], [])
    assert json.loads(engine.list_held_by_json(key[again].key_id)) == []
    claim(engine, key[again], address, seconds_ago=30, signs_time=True)
    assert holders(engine, address) == ([key[again].key_id], [key[again].key_id])


def test_one_claim_sent_on_both_paths_at_once_is_one_row(node):
    from racing import in_threads_held, write_lock

    engine, db, _ = node
    lock = write_lock(db.dsn, "reruzuver.federation_attestations")
    rounds, overlapped = 30, 0
    for i in range(rounds):
        data = b"raced-%d" % i
        rec = claim_record(A, sha(data))
        payload_id = str(uuid.uuid4())
        payload = blob_payload(A, data, payload_id)
        spans = {}

        def timed(name, call):
            start = time.perf_counter()
            try:
                return call()
            finally:
                spans[name] = (start, time.perf_counter())

        # Released together from inside the engine, where the two writes wait for the database.
        results, at_once = in_threads_held(
            [lambda: timed("blob", lambda: engine.put_blob_json(payload)),
             lambda: timed("attestation", lambda: engine.put_attestation(json.dumps({"attestation": rec})))],
            lock, reader=lambda: engine.list_holders_json(sha(data)))
        assert at_once, f"round {i}: the two writes never ran at the same time"
        (b0, b1), (a0, a1) = spans["blob"], spans["attestation"]
        overlapped += b0 < a1 and a0 < b1
        # The second of the two is answered as the row of the first, whichever path it took.
        assert results == [None, None], results
        assert len(claim_rows(db, A.key_id)) == i + 1
        assert json.loads(engine.list_holders_json(sha(data))) == [A.key_id]
    # The two writes were in flight together, so the count above met real races.
    assert overlapped > 0


def test_the_engine_lists_itself_again_when_it_stores_an_evicted_blob_again(node):
    engine, db, own = node
    data = b"evicted, then stored again"
    address = own_put(engine, own, data)
    [stored] = [a for a in json.loads(engine.list_attestations_by(own)) if a["attestation_type"].startswith("holds")]
    engine.evict_actor_json(own, iso(0))
    assert holders(engine, address) == ([], [])
    # A relay's copy of the withdrawn claim under a new id, stripped of its ML-DSA-65 half, is
    # refused: it carries the Ed25519 half alone of a key whose row holds an ML-DSA-65 key. It lands
    # no bytes and lists no one.
    before = stored_hashes(db)
    relayed_id = str(uuid.uuid4())
    relayed = json.dumps({"sha256": address, "body": {"inline": b64(data)}, "attestation": {
        "attesting_key_id": own, "attestation_id": relayed_id,
        "original_content_hash_hex": stored["original_content_hash"],
        "scrub_signature_classical": stored["scrub_signature_classical"], "scrub_key_id": stored["scrub_key_id"],
        "scrub_timestamp": stored["scrub_timestamp"]}})
    raises(ValueError, "blob_invalid_argument", engine.put_blob_json, relayed)
    assert stored_hashes(db) == before
    assert holders(engine, address) == ([], []) and engine.list_held_by_json(own) == "[]"
    # The engine's own put is a new act: listed again in both directions.
    assert own_put(engine, own, data) == address
    assert holders(engine, address) == ([own], [own])
    assert json.loads(engine.list_held_by_json(own)) == [address]
    own_put(engine, own, data)  # while listed, a further put adds no row
    assert len(claim_rows(db, own)) == 2


def relayed_claim(address, data, row, **changes):
    """The put_blob_json payload a relay makes of a stored holder row."""
    wire = {"attesting_key_id": row["attesting_key_id"], "attestation_id": row["attestation_id"],
            "original_content_hash_hex": row["original_content_hash"],
            "scrub_signature_classical": row["scrub_signature_classical"], "scrub_key_id": row["scrub_key_id"],
            "scrub_timestamp": row["scrub_timestamp"]}
    if "scrub_signature_pqc" in row:
        wire["scrub_signature_pqc"] = row["scrub_signature_pqc"]
    wire.update(changes)
    return json.dumps({"sha256": address, "body": {"inline": b64(data)},
                       "attestation": {k: v for k, v in wire.items() if v is not None}})


# The engine's own claim travels to a peer as it was written: with both halves where the engine's
# key row holds its ML-DSA-65 key, so nothing waits for a sweep; with the Ed25519 half alone where
# the engine has no ML-DSA-65 key, as its key row there holds none either.
@pytest.mark.parametrize("pqc", [True, False], ids=["hybrid-identity", "ed25519-identity"])
def test_the_engines_own_claim_is_taken_by_a_peer_as_written(make_node, second_dsn, capfd, pqc):
    from cryptography.hazmat.primitives.asymmetric import mldsa

    engine, db, own = make_node(pqc=pqc)
    data = b"claimed where it was stored"
    address = own_put(engine, own, data)
    [row] = [a for a in json.loads(engine.list_attestations_by(own)) if a["attestation_type"].startswith("holds")]
    key_row = json.loads(engine.lookup_public_key(own))
    if pqc:
        claim_bytes = ('{"evidence_refs":["%s"],"kind":"holds_bytes"}' % address).encode()
        mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(key_row["pubkey_ml_dsa_65_base64"])).verify(
            base64.b64decode(row["scrub_signature_pqc"]), claim_bytes + base64.b64decode(row["scrub_signature_classical"]))
        assert "pqc_completed_at" in row
        assert engine.run_pqc_sweep()["by_table"]["federation_attestations"] == {"scanned": 0, "signed": 0, "failed": 0}
    else:
        assert "scrub_signature_pqc" not in row and "pqc_completed_at" not in row
    ro.reset_engine()
    peer = ro.Engine(second_dsn, "peer-key")
    peer.put_public_key(json.dumps({"record": key_row}))
    if pqc:
        # A copy without the ML-DSA-65 half of a key whose row holds one is refused, and the refusal
        # says which half is missing.
        capfd.readouterr()
        raises(ValueError, "blob_invalid_argument", peer.put_blob_json,
               relayed_claim(address, data, row, scrub_signature_pqc=None))
        assert "the claim carries no ML-DSA-65 half (scrub_signature_pqc)" in capfd.readouterr().err
        assert peer.get_blob_json(address) is None
    assert peer.put_blob_json(relayed_claim(address, data, row)) is None
    assert json.loads(peer.list_holders_json(address)) == [own]
    [at_peer] = json.loads(peer.list_attestations_by(own))
    assert at_peer.get("scrub_signature_pqc") == row.get("scrub_signature_pqc")
    assert at_peer["scrub_signature_classical"] == row["scrub_signature_classical"]


def flood(db, key, address, count, first=0):
    """`count` holds_bytes claims of `key` on one blob, each another signed statement of the same
    holder, written straight into the table: signing that many claims would take most of a minute."""
    at = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=60)
    stored_at = at.isoformat() if db.kind == "sqlite" else at
    rows = [(str(uuid.uuid4()), key.key_id, key.key_id, "holds_bytes:sha256:" + address[:8], stored_at,
             json.dumps({"evidence_refs": [address], "kind": "holds_bytes", "n": n}), os.urandom(32), key.key_id,
             stored_at) for n in range(first, first + count)]
    sql = (f"INSERT INTO {db.table('reruzuver', 'federation_attestations')} (attestation_id, attesting_key_id, "
           "attested_key_id, attestation_type, asserted_at, attestation_envelope, original_content_hash, "
           "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash, tier) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, 's', ?, ?, 'h', 'federation')")
    db.insert_many(sql, rows)


def fastest(call, times=5, batch=1):
    """The least of a few timings of `batch` calls each: a loaded machine only ever adds to a call's
    time, and a batch outlasts the scheduler's slices of a short call."""
    best = float("inf")
    for _ in range(times):
        start = time.perf_counter()
        for _ in range(batch):
            call()
        best = min(best, time.perf_counter() - start)
    return best


def test_a_holders_claims_on_one_blob_cost_the_same_however_many_it_filed(node):
    engine, db, own = node
    address = store_inline(engine, b"claimed over and over")
    sent = iter(range(10**6))

    def claim_again(key):
        # Each claim another statement: its evidence names one more (unstored) blob beside this one.
        return lambda: claim(engine, key, [address, sha(b"%d" % next(sent))])

    first = fastest(claim_again(A))
    honest_first = fastest(claim_again(B))
    flood(db, A, address, 2000)
    # The flooding key's own next claim, and an honest holder's beside it, cost what a first one did
    # (before, each claim read every earlier claim of its key against every withdrawal of that key).
    assert fastest(claim_again(A)) < 5 * first
    assert fastest(claim_again(B)) < 5 * honest_first
    # Every claim still counts: the holders are both keys, each once.
    assert sorted(json.loads(engine.list_holders_json(address))) == sorted([A.key_id, B.key_id])


def rows_read(db, call, table="federation_attestations"):
    """The rows of `table` PostgreSQL read by scans and index fetches while `call` ran. A session
    reports its counts as it goes idle, but no more often than once a second: what it read within a
    second of its last report waits for the next, or for a timer ten seconds on. So the counts are
    read once every session has been idle past that timer, before the call and after it: the rows
    read just before the call are not the call's, and those of its later statements are."""
    def counted():
        time.sleep(11)
        db.execute("SELECT pg_stat_clear_snapshot()")
        [(rows,)] = db.execute(
            "SELECT coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0) FROM pg_stat_user_tables "
            "WHERE schemaname = 'reruzuver' AND relname = ?", (table,)).fetchall()
        return rows
    before = counted()
    call()
    return counted() - before


# The count is the call's, whatever the sessions read just before it and however many statements
# the call runs within a second (on a session that had just reported, the later ones' counts wait
# ten seconds for the next report).
def test_the_rows_read_are_every_statement_of_the_call_and_only_its(db):
    if db.kind != "postgres":
        pytest.skip("PostgreSQL's statistics")
    table = db.table("reruzuver", "rows_read_probe")
    db.execute(f"CREATE TABLE {table} AS SELECT generate_series(1, 100) AS n")
    with psycopg.connect(db.dsn, autocommit=True) as other:
        read = lambda: other.execute(f"SELECT count(*) FROM {table}").fetchall()
        time.sleep(1.5)
        for _ in range(3):  # the session reports the first read and holds the next two
            read()
        assert rows_read(db, lambda: [read() for _ in range(4)], "rows_read_probe") == 400


def test_a_blobs_holders_are_read_at_a_cost_that_a_holders_flood_does_not_multiply(node):
    from test_signer_key_ids import fastest_under

    engine, db, own = node
    address = store_inline(engine, b"listed")
    claim(engine, B, address)
    if db.kind == "postgres":
        # The server's own analysis of the growing table would change the plans between the counts.
        db.execute("ALTER TABLE reruzuver.federation_attestations SET (autovacuum_enabled = false)")
    flood(db, A, address, 250)
    read = lambda: engine.list_holders_json(address)
    few = fastest(read, batch=10)
    few_rows = rows_read(db, read) if db.kind == "postgres" else 0
    flood(db, A, address, 1750, first=250)
    # Eight times the claims: reading them costs at most eight times as much, where reading each
    # claim's withdrawals through every row of its key cost sixty-four times as much. SQLite's one
    # connection serves every caller, so there a key's further claims are not read at all. Timed
    # over windows a pause apart until one comes under the bound: a busy spell of a shared machine
    # covered one window whole (a cost that grew is over it in every window).
    bound = (4 if db.kind == "sqlite" else 8) * few
    many = fastest_under(bound, lambda: fastest(read, batch=10))
    many_rows = rows_read(db, read) if db.kind == "postgres" else 0
    assert many < bound, (few, many)
    # Nor on PostgreSQL: once a key's live claim is found its further claims are passed over, where
    # a read of each cost a row for each.
    assert many_rows <= few_rows + 10, (few_rows, many_rows)
    assert sorted(json.loads(engine.list_local_holders_json(address))) == sorted([A.key_id, B.key_id])


# ---------------------------------------------------------------------------------------------
# Actor eviction


def jcs_withdraws(claim_id, claim_type):
    return ('{"kind":"withdraws","references_attestation_id":"%s","references_attestation_type":"%s"}'
            % (claim_id, claim_type)).encode()


def test_evicting_the_own_key_withdraws_and_deletes(node):
    from cryptography.hazmat.primitives.asymmetric import mldsa
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    engine, db, own = node
    ids = {own_put(engine, own, b"blob-%d" % i, n=uuid.UUID(int=i + 1)): str(uuid.UUID(int=i + 1)) for i in range(3)}
    kept = store_inline(engine, b"unclaimed")
    assert sorted(json.loads(engine.list_held_by_json(own))) == sorted(ids)
    report = engine.evict_actor_json(own, "2026-03-01 12:00:00+02:00")
    assert report == '{"blobs_evicted":3,"withdraws_emitted":3,"withdraws_failed":0}'
    assert stored_hashes(db) == {kept}
    withdrawals = [a for a in json.loads(engine.list_attestations_by(own)) if a["attestation_type"] == "withdraws"]
    assert len(withdrawals) == 3 and len({w["attestation_id"] for w in withdrawals}) == 3
    ed_pub = Ed25519PrivateKey.from_private_bytes(SEED).public_key()
    ml_pub = mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(engine.local_pqc_public_key_b64()))
    for w in withdrawals:
        env = w["attestation_envelope"]
        address = next(a for a, i in ids.items() if i == env["references_attestation_id"])
        body = jcs_withdraws(ids[address], "holds_bytes:sha256:" + address[:8])
        assert w["original_content_hash"] == hashlib.sha256(body).hexdigest()
        assert w["attesting_key_id"] == w["attested_key_id"] == w["scrub_key_id"] == own
        assert w["asserted_at"] == w["scrub_timestamp"] == w["pqc_completed_at"] == "2026-03-01T10:00:00Z"
        assert w.get("subject_key_ids", []) == [] and w.get("cohort_scope", "federation") == "federation"
        assert "weight" not in w or w["weight"] is None
        ed_sig = base64.b64decode(w["scrub_signature_classical"])
        ed_pub.verify(ed_sig, body)  # raises on a wrong signature
        ml_pub.verify(base64.b64decode(w["scrub_signature_pqc"]), body + ed_sig)
        # The engine's own claim is retracted: its holders no longer name it.
        assert holders(engine, address) == ([], [])
    assert engine.list_held_by_json(own) == "[]"
    # Nothing left to evict; the withdrawals are acted on again, the rows are already gone.
    assert json.loads(engine.evict_actor_json(own, "2026-03-01T12:00:00Z")) == {
        "blobs_evicted": 0, "withdraws_emitted": 3, "withdraws_failed": 0}


def test_evicting_another_actor(node):
    engine, db, own = node
    address = store_inline(engine, b"of a")
    claim(engine, A, address)
    claim(engine, A, [address, address])  # two candidates for one blob: deleted once
    claim_row(db, A, [address[:63]], "holds_bytes:sha256:" + address[:8])  # no blob hash: no count
    other = store_inline(engine, b"of b")
    claim(engine, B, other)
    report = json.loads(engine.evict_actor_json(A.key_id, "2026-03-01T00:00:00Z"))
    assert report == {"blobs_evicted": 1, "withdraws_emitted": 2, "withdraws_failed": 0}
    assert stored_hashes(db) == {other}
    # The engine's withdrawals of A's claims end them in the discovery answer too.
    assert holders(engine, address) == ([], [])
    assert engine.list_held_by_json(A.key_id) == "[]"
    assert json.loads(engine.evict_actor_json("nobody", "2026-03-01T00:00:00Z")) == {
        "blobs_evicted": 0, "withdraws_emitted": 0, "withdraws_failed": 0}


# Another key filed a row of its own first under the id of the claim being evicted (its bytes
# stating that id or not): eviction's withdrawal by that id still ends the claim, the engine's own
# or another actor's, and leaves the other key's row where it was.
@pytest.mark.parametrize("states_id", [False, True], ids=["unstated", "stated"])
@pytest.mark.parametrize("evicted", ["own", "a"])
def test_eviction_ends_a_claim_under_an_id_another_key_took(node, evicted, states_id):
    engine, db, own = node
    taken = str(uuid.uuid4())
    envelope = {"dimension": "helpfulness:v2", "score": 1}
    if states_id:
        envelope["attestation_id"] = taken
    junk = attestation(signer=B, envelope=envelope, attestation_id=taken, attesting_key_id=B.key_id,
                       attested_key_id=B.key_id, scrub_key_id=B.key_id)
    assert engine.put_attestation(json.dumps({"attestation": junk})) is None
    if evicted == "own":
        address, actor = own_put(engine, own, b"held under a taken id", n=uuid.UUID(taken)), own
    else:
        address, actor = store_inline(engine, b"held under a taken id"), A.key_id
        claim(engine, A, address, att_id=taken)
    assert holders(engine, address) != ([], [])
    assert json.loads(engine.list_held_by_json(actor)) == [address]
    report = json.loads(engine.evict_actor_json(actor, "2026-03-01T00:00:00Z"))
    assert report["withdraws_failed"] == 0 and report["withdraws_emitted"] == 1
    assert holders(engine, address) == ([], [])
    assert engine.list_held_by_json(actor) == "[]"
    [row] = json.loads(engine.list_attestations_by(B.key_id))
    assert row["attestation_id"] == taken


def test_evicting_a_holder_that_filed_its_claim_under_the_engines_own_claim_id_keeps_the_engines(node):
    # A's claim on the blob is filed under the id of the engine's own claim on it: the eviction's
    # withdrawal names that id, and ends A's claim only, never the engine's.
    engine, db, own = node
    shared = uuid.uuid4()
    address = own_put(engine, own, b"held by the engine and by a", n=shared)
    claim(engine, A, address, att_id=str(shared))
    assert holders(engine, address) == (sorted([own, A.key_id]), sorted([own, A.key_id]))
    report = json.loads(engine.evict_actor_json(A.key_id, "2026-03-01T00:00:00Z"))
    assert report == {"blobs_evicted": 0, "withdraws_emitted": 1, "withdraws_failed": 0}
    assert holders(engine, address) == ([own], [own])
    assert json.loads(engine.list_held_by_json(own)) == [address]
    assert engine.list_held_by_json(A.key_id) == "[]"
    assert stored_hashes(db) == {address}


@pytest.mark.parametrize("evicted,others", [
    pytest.param("a", ("own", "b"), id="the-engine-and-an-honest-holder-hold-it-too"),
    pytest.param("a", ("own",), id="the-engine-holds-it-too"),
    pytest.param("a", ("b",), id="an-honest-holder-holds-it-too"),
    pytest.param("own", ("b",), id="the-engine-evicts-itself-beside-an-honest-holder"),
])
def test_evicting_one_holder_keeps_the_bytes_others_hold(node, evicted, others):
    engine, db, own = node
    keys = {"own": own, "a": A.key_id, "b": B.key_id}
    data = b"held by more than one"
    address = sha(data)
    if "own" in others or evicted == "own":
        own_put(engine, own, data)
    else:
        store_inline(engine, data)
    for name in ("a", "b"):
        if name in others or name == evicted:
            claim(engine, {"a": A, "b": B}[name], address)
    alone = b"held by the evicted key alone"
    if evicted == "own":
        own_put(engine, own, alone)
    else:
        claim(engine, A, store_inline(engine, alone))
    report = json.loads(engine.evict_actor_json(keys[evicted], iso(0)))
    # Both claims of the evicted key are retracted; only the blob no one else claims goes.
    assert report == {"blobs_evicted": 1, "withdraws_emitted": 2, "withdraws_failed": 0}
    assert stored_hashes(db) == {address}
    listed, local = holders(engine, address)
    assert {keys[o] for o in others} <= set(local) and set(local) <= set(listed)
    assert json.loads(engine.get_blob_json(address)) == {"inline": b64(data)}
    assert engine.get_blob_json(sha(alone)) is None


def test_evicting_every_holder_of_a_shared_blob_deletes_it(node):
    engine, db, own = node
    address = store_inline(engine, b"held by a and b")
    claim(engine, A, address)
    claim(engine, B, address)
    assert json.loads(engine.evict_actor_json(A.key_id, iso(0))) == {
        "blobs_evicted": 0, "withdraws_emitted": 1, "withdraws_failed": 0}
    # B still holds the bytes; A, evicted, is no holder in any read.
    assert stored_hashes(db) == {address}
    assert holders(engine, address) == ([B.key_id], [B.key_id])
    assert engine.list_held_by_json(A.key_id) == "[]"
    assert json.loads(engine.list_held_by_json(B.key_id)) == [address]
    # The last holder evicted, the bytes go.
    assert json.loads(engine.evict_actor_json(B.key_id, iso(0))) == {
        "blobs_evicted": 1, "withdraws_emitted": 1, "withdraws_failed": 0}
    assert stored_hashes(db) == set()
    assert holders(engine, address) == ([], [])
    assert engine.list_held_by_json(B.key_id) == "[]"


def test_a_local_identity_without_its_pqc_half_still_deletes(make_node, capfd):
    engine, db, own = make_node(pqc=False)
    address = store_inline(engine, b"x")
    claim(engine, A, address)
    assert json.loads(engine.evict_actor_json(A.key_id, "2026-03-01T00:00:00Z")) == {
        "blobs_evicted": 1, "withdraws_emitted": 0, "withdraws_failed": 1}
    assert stored_hashes(db) == set()
    err = capfd.readouterr().err
    assert "evict_actor: withdraws emission failed" in err and address[:16] in err
    assert "PQC local not configured" in err


def test_evict_actor_refusals(make_node):
    engine, db, _ = make_node(local=False)
    address = store_inline(engine, b"y")
    claim(engine, A, address)
    message = ("evict_actor requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign federation-tier withdraws "
               "(VZ 5.3.2.4.3.1); none is configured on this engine")
    raises(ValueError, message, engine.evict_actor_json, A.key_id, "2026-03-01T00:00:00Z")
    for bad in ("2026-03-01T00:00:00", "yesterday"):
        with pytest.raises(ValueError) as exc:
            engine.evict_actor_json(A.key_id, bad)
        assert str(exc.value).startswith("evict_actor now_iso parse: ")
    assert stored_hashes(db) == {address}
    with pytest.raises(TypeError):
        engine.evict_actor_json(A.key_id, None)
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.evict_actor_json(A.key_id, "bad")


def stream_fixture(engine, db):
    """Two chunks of a sealed live stream and a chunked put; their addresses, manifest last."""
    chunks = [bytes([i]) * 200 for i in range(1, 5)]
    engine.put_blob_chunk("s", 0, b64(chunks[0]), 0)
    engine.put_blob_chunk("s", 1, b64(chunks[1]), 0)
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_stream_chunks')} SET sealed_at = ?",
               ("2026-03-01T00:00:00+00:00",))
    manifest = {"v": 1, "total_size": 400, "chunks": [{"sha": sha(c), "size": 200} for c in chunks[2:]]}
    engine.put_blob_chunks_json(json.dumps({"manifest": manifest, "chunks": [
        {"sha": sha(c), "body": {"inline": b64(c)}} for c in chunks[2:]]}))
    text_ = '{"chunks":[%s],"total_size":400,"v":1}' % ",".join(
        '{"sha":"%s","size":200}' % sha(c) for c in chunks[2:])
    return [sha(c) for c in chunks] + [sha(text_.encode())]


def test_actor_eviction_keeps_stream_content(node):
    engine, db, _ = node
    stream = stream_fixture(engine, db)
    plain = store_inline(engine, b"plain")
    for address in stream + [plain]:
        claim(engine, A, address)
    report = json.loads(engine.evict_actor_json(A.key_id, "2026-03-01T00:00:00Z"))
    assert report == {"blobs_evicted": 1, "withdraws_emitted": 1, "withdraws_failed": 0}
    assert stored_hashes(db) == set(stream)
    assert engine.get_blob_range(stream[-1], 0, 399) == bytes([3]) * 200 + bytes([4]) * 200


# ---------------------------------------------------------------------------------------------
# Eviction sweep


def four_blobs(engine, db, size=200):
    addresses = [store_inline(engine, bytes([i]) * size) for i in range(4)]
    for i, address in enumerate(addresses):
        set_access(db, address, 3600 * (4 - i), 0)  # the first is the oldest
    return addresses


def test_an_access_time_in_sqlites_own_form_orders_the_sweep(make_node):
    """Blobs stored before reads were tracked took their first write's time, in the form SQLite's
    column default wrote it, as their last access."""
    engine, db, _ = make_node(cache_mode="proxy", replication_sweeper_enabled=False)
    addresses = four_blobs(engine, db)
    long_ago = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
    db.execute(f"UPDATE {blobs_table(db)} SET last_accessed_at = ? WHERE sha256 = ?",
               (sqlite_form(long_ago) if db.kind == "sqlite" else long_ago, bytes.fromhex(addresses[3])))
    engine.set_storage_budget_bytes(1000)
    assert engine.sweep_evictions_once() == 2
    assert stored_hashes(db) == {addresses[1], addresses[2]}


def unreadable_claim_time(engine, db):
    set_claim_time(db, claim(engine, A, STORED), "garbage", "garbage")
    return "asserted_at", [lambda: engine.list_holders_json(STORED), lambda: engine.list_held_by_json(A.key_id)]


def unreadable_access_time(engine, db):
    address = store_inline(engine, b"x" * 300)
    db.execute(f"UPDATE {blobs_table(db)} SET last_accessed_at = ? WHERE sha256 = ?",
               ("garbage", bytes.fromhex(address)))
    engine.set_storage_budget_bytes(100)
    return "last_accessed_at", [engine.sweep_evictions_once]


@pytest.mark.parametrize("unreadable", [unreadable_claim_time, unreadable_access_time])
def test_a_stored_time_that_does_not_parse_fails_the_read(make_node, capfd, unreadable):
    """Never skipped, never read as the time of the read: the read fails naming the column. A
    PostgreSQL column holds no such text at all."""
    engine, db, _ = make_node(cache_mode="proxy", replication_sweeper_enabled=False)
    if db.kind == "postgres":
        with pytest.raises(psycopg.errors.InvalidDatetimeFormat):
            unreadable(engine, db)
        return
    column, reads = unreadable(engine, db)
    for read in reads:
        capfd.readouterr()
        raises(RuntimeError, "blob_backend", read)
        logged = [line for line in capfd.readouterr().err.splitlines() if "kind=blob_backend" in line]
        assert len(logged) == 1 and (f"{column} parse: datetime parse: input contains invalid characters "
                                     "(raw=garbage)") in logged[0], logged
    assert usage(db) == (0 if column == "asserted_at" else 300)  # the sweep deleted nothing


def test_no_budget_no_sweep(node):
    engine, db, _ = node
    four_blobs(engine, db)
    assert engine.cache_budget_bytes() == U64_MAX
    assert engine.sweep_evictions_once() == 0
    assert engine.cache_usage_bytes() == 800
    engine.set_storage_budget_bytes(1000)
    assert engine.sweep_evictions_once() == 0  # 800 is under 1000 × 0.92
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.sweep_evictions_once()


@pytest.mark.parametrize("budget, evicted, left", [(1000, 2, 400), (1001, 2, 400), (1600, 0, 800), (0, 4, 0)])
def test_the_sweep_frees_down_to_half_the_budget_oldest_first(make_node, budget, evicted, left):
    engine, db, _ = make_node(cache_mode="proxy", replication_sweeper_enabled=False)
    addresses = four_blobs(engine, db)
    engine.set_storage_budget_bytes(budget)
    assert engine.sweep_evictions_once() == evicted
    assert engine.cache_usage_bytes() == usage(db) == left
    assert stored_hashes(db) == set(addresses[evicted:])


def test_decayed_use_orders_the_sweep(make_node):
    engine, db, _ = make_node(cache_mode="proxy", replication_sweeper_enabled=False)
    once, thrice = store_inline(engine, b"a" * 300), store_inline(engine, b"b" * 300)
    set_access(db, once, 43200, 0)  # score 0.5
    set_access(db, thrice, 86400, 3)  # older, but score 1.0
    ancient = store_inline(engine, b"c" * 10)
    set_access(db, ancient, 3 * 365 * 86400, 1000)  # decays to nothing: evicted first
    engine.set_storage_budget_bytes(800)  # watermark 400: 210 to free
    assert engine.sweep_evictions_once() == 2
    assert stored_hashes(db) == {thrice}


def test_pinned_media_types_go_last_and_keep_their_reserve(make_node):
    from test_storage_budgets import OWNER, install, signed_budget

    engine, db, _ = make_node(cache_mode="proxy", replication_sweeper_enabled=False)
    engine.put_public_key(text(record(OWNER)))
    install(engine, signed_budget(pinned=("video/mp4",), scopes=[
        {"cohort_scope": "community", "budget_bytes": 1000, "pin_reserve_bytes": 250},
        {"cohort_scope": "federation", "budget_bytes": 1000, "pin_reserve_bytes": 250}]))
    pinned_old = store_inline(engine, b"p" * 300, media_type="video/mp4")
    pinned_new = store_inline(engine, b"q" * 300, media_type="video/mp4")
    cased = store_inline(engine, b"r" * 100, media_type="Video/MP4")
    plain = store_inline(engine, b"s" * 100)
    set_access(db, pinned_old, 7200, 0)
    set_access(db, pinned_new, 3600, 0)
    set_access(db, cased, 60, 5)
    set_access(db, plain, 30, 5)
    engine.set_storage_budget_bytes(1000)  # 800 stored, 300 to free
    # Both unpinned go first (200); a pinned one would leave 300 < 500 of reserve: none goes.
    assert engine.sweep_evictions_once() == 2
    assert stored_hashes(db) == {pinned_old, pinned_new}
    engine.set_storage_budget_bytes(0)
    assert engine.sweep_evictions_once() == 0


def test_sealed_stream_content_survives_the_sweep(make_node):
    engine, db, _ = make_node(cache_mode="proxy", replication_sweeper_enabled=False)
    stream = stream_fixture(engine, db)
    others = [store_inline(engine, bytes([9, i]) * 100) for i in range(2)]
    engine.set_storage_budget_bytes(0)
    assert engine.sweep_evictions_once() == 2
    assert stored_hashes(db) == set(stream)
    assert engine.get_blob_range(stream[-1], 0, 399) == bytes([3]) * 200 + bytes([4]) * 200
    assert engine.sweep_evictions_once() == 0


def test_the_sweep_withdraws_the_engines_own_claims(make_node):
    engine, db, own = make_node(cache_mode="proxy", replication_sweeper_enabled=False)
    mine = own_put(engine, own, b"m" * 300)
    theirs = store_inline(engine, b"t" * 300)
    claim(engine, A, theirs)
    set_access(db, mine, 7200, 0)
    set_access(db, theirs, 3600, 0)
    assert holders(engine, mine) == ([own], [own])
    engine.set_storage_budget_bytes(0)
    assert engine.sweep_evictions_once() == 2
    withdrawals = [a for a in json.loads(engine.list_attestations_by(own)) if a["attestation_type"] == "withdraws"]
    assert [w["attestation_envelope"]["references_attestation_type"] for w in withdrawals] == [
        "holds_bytes:sha256:" + mine[:8]]
    assert holders(engine, mine) == ([], [])
    assert holders(engine, theirs) == ([A.key_id], [])


def test_a_claim_whose_withdrawal_failed_keeps_its_bytes_until_a_later_pass_withdraws_it(make_node, capfd):
    # The withdrawal fails in the store before its commit: deleting the bytes then would leave the
    # claim listed with nothing for a later pass to come back to.
    engine, db, own = make_node(cache_mode="proxy", replication_sweeper_enabled=False)
    mine = own_put(engine, own, b"m" * 300)
    engine.set_storage_budget_bytes(0)
    with refusing(db, "federation_attestations", "INSERT", "NEW.attestation_type = 'withdraws'"):
        capfd.readouterr()
        assert engine.sweep_evictions_once() == 0
        assert "sweeper: withdraws emission failed" in capfd.readouterr().err
    assert stored_hashes(db) == {mine}
    assert holders(engine, mine) == ([own], [own])

    def withdrawals():
        return [a for a in json.loads(engine.list_attestations_by(own)) if a["attestation_type"] == "withdraws"]

    assert withdrawals() == []
    assert engine.sweep_evictions_once() == 1
    [withdrawal] = withdrawals()
    assert withdrawal["attestation_envelope"]["references_attestation_type"] == tag_of(mine)
    assert stored_hashes(db) == set()
    assert holders(engine, mine) == ([], [])


def test_the_sweep_without_a_local_identity_still_deletes(make_node):
    engine, db, _ = make_node(local=False, cache_mode="proxy", replication_sweeper_enabled=False)
    store_inline(engine, b"d" * 100)
    engine.set_storage_budget_bytes(0)
    assert engine.sweep_evictions_once() == 1
    assert stored_hashes(db) == set()


def test_the_background_sweeper_runs_until_close(make_node):
    engine, db, _ = make_node(cache_mode="proxy", cache_ttl_seconds=1)
    four_blobs(engine, db)
    engine.set_storage_budget_bytes(1000)  # restarts the loop: one pass a second
    deadline = time.monotonic() + 10
    while engine.cache_usage_bytes() != 400 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert engine.cache_usage_bytes() == 400
    engine.close()
    for i in range(4):
        db.execute(f"INSERT INTO {blobs_table(db)} (sha256, storage_kind, bytes_inline, size_bytes) VALUES (?, ?, ?, ?)",
                   (hashlib.sha256(b"late%d" % i).digest(), "inline", b"x", 300))
    time.sleep(2.5)
    assert usage(db) == 1600


# ---------------------------------------------------------------------------------------------
# Serving to peers


def test_serving_below_the_stop_tier(node):
    engine, db, _ = node
    address = store_inline(engine, b"served")
    claim(engine, A, address)
    expected = engine.get_blob_json(address)
    assert engine.serve_blob_to_peer_json(address.upper(), "") == expected
    assert engine.serve_blob_to_peer_json(address, B.key_id) == expected
    count = db.execute(f"SELECT access_count FROM {blobs_table(db)}").fetchone()[0]
    assert count == 3
    raises(ValueError, "blob_not_held", engine.serve_blob_to_peer_json, "ee" * 32, "peer")


def own_claim(engine, address):
    """The engine's own holds_bytes claim, emitted under its local identity; its id."""
    return engine.emit_attestation(json.dumps({"attestation_type": "holds_bytes:sha256:" + address[:8],
                                               "attestation_envelope": {"evidence_refs": [address],
                                                                        "kind": "holds_bytes"}}))


@pytest.mark.parametrize("tier", [STOP, HOST_AT_RISK])
def test_serving_from_the_stop_tier_on(make_node, tmp_path, tier, capfd):
    engine, db, own = make_node(disk_pressure={**tier, "monitor_path": str(tmp_path)})
    mine = store_inline(engine, b"mine")
    own_claim(engine, mine)
    theirs = store_inline(engine, b"theirs")
    claim(engine, A, theirs)
    withdrawn = store_inline(engine, b"withdrawn")
    engine.emit_attestation(json.dumps({"attestation_type": "withdraws", "attestation_envelope": {
        "kind": "withdraws", "references_attestation_id": own_claim(engine, withdrawn),
        "references_attestation_type": "holds_bytes:sha256:" + withdrawn[:8]}}))
    assert engine.serve_blob_to_peer_json(mine, "peer") == engine.get_blob_json(mine)
    for address in (theirs, withdrawn, "ee" * 32):
        for peer in ("peer", "", own):
            raises(ValueError, "blob_disk_pressure_proxy_refused", engine.serve_blob_to_peer_json, address, peer)
    name = "stop" if tier is STOP else "host_at_risk"
    assert f"disk pressure ({name}): refusing to serve federation-proxied content" in capfd.readouterr().err


# ---------------------------------------------------------------------------------------------
# The blob storage capsule

NAME = b"rodad_ovizara::blob_storage"


def open_files(path):
    fd_dir = "/proc/self/fd"
    return sum(1 for fd in os.listdir(fd_dir) if os.path.realpath(os.path.join(fd_dir, fd)) == str(path))


def live_store_connections(db):
    """What keeps the engine's store open: its SQLite file descriptors, or its server sessions."""
    if db.kind == "sqlite":
        return open_files(db.dsn[len("sqlite:///"):])
    # The server's own workers (autovacuum) visit a database too: only client sessions are the engine's.
    return db.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND pid <> pg_backend_pid() AND backend_type = 'client backend'").fetchone()[0]


def test_the_capsule_carries_the_kind_and_the_store(store, backend):
    engine, db = store
    capsule = engine.blob_storage_capsule()
    assert api.PyCapsule_GetName(capsule) == NAME
    words = ctypes.cast(api.PyCapsule_GetPointer(capsule, NAME), ctypes.POINTER(ctypes.c_uint64 * 2)).contents
    assert words[0] == (1 if backend == "sqlite" else 0)
    queue = engine.outbound_queue_capsule()
    queue_words = ctypes.cast(api.PyCapsule_GetPointer(queue, b"rodad_ovizara::outbound_queue"),
                              ctypes.POINTER(ctypes.c_uint64 * 2)).contents
    assert words[1] == queue_words[1] != 0  # the engine's own store
    other = engine.blob_storage_capsule()
    assert other is not capsule
    with pytest.raises(ValueError):
        api.PyCapsule_GetPointer(capsule, b"rodad_ovizara::blob_storage_v1")
    with pytest.raises(TypeError):
        engine.blob_storage_capsule(1)
    engine.close()
    assert api.PyCapsule_GetName(engine.blob_storage_capsule()) == NAME


def test_the_capsule_keeps_the_store_open_until_it_goes(db):
    if db.kind == "sqlite":
        db.conn.close()  # only the engine's own descriptors count
    engine = ro.Engine(db.dsn, "test-key")
    engine.cache_usage_bytes()  # the store is open and in use
    capsule = engine.blob_storage_capsule()
    del engine
    ro.reset_engine()
    assert live_store_connections(db) > 0
    del capsule
    deadline = time.monotonic() + 30  # a loaded server may take seconds to end a closed session
    while live_store_connections(db) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert live_store_connections(db) == 0


@pytest.mark.parametrize("call, step", [
    (lambda e: e.list_holders_json("ab" * 32), "list_holders"),
    (lambda e: e.list_local_holders_json("ab" * 32), "list_local_holders"),
    (lambda e: e.sweep_evictions_once(), "federation_blob_bytes"),
    (lambda e: e.cache_usage_bytes(), "federation_blob_bytes"),
    (lambda e: e.serve_blob_to_peer_json("ab" * 32, "peer"), "get_blob"),
])
def test_store_failures_raise_the_backend_token(make_node, call, step, capfd):
    engine, db, _ = make_node(cache_mode="proxy", replication_sweeper_enabled=False)
    db.execute(f"DROP TABLE {blobs_table(db)}")
    raises(RuntimeError, "blob_backend", call, engine)
    err = capfd.readouterr().err
    assert "blob storage error" in err and f"backend: {step}" in err
