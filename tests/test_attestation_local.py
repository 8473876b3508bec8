"""Attestations: the local-tier writes, the filtered listing and promotion, on both back-ends.

Federation-tier rows are written through put_attestation with records signed here; local rows
through the local writes. Local rows are private to their producer, so the tests read them from
the database beside the engine.
"""

import base64
import datetime
import hashlib
import json
import threading

import pytest

from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from cryptography.hazmat.primitives.asymmetric import mldsa  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from test_attestations import ATTESTER, IDS, OTHER, SUBJECT, attestation, directory, put  # noqa: E402,F401
from test_federation_keys import canonical, expected_row_hash, record, text  # noqa: E402


class Named:
    def __init__(self, key_id):
        self.key_id = key_id


def local(envelope=None, by=ATTESTER, type_="scores", **more):
    rec = {"attesting_key_id": by.key_id, "attestation_type": type_,
           "attestation_envelope": {"dimension": "memory:v1"} if envelope is None else envelope}
    rec.update(more)
    return rec


def page(engine, filt=None, cursor=None, limit=100, caller=None):
    return json.loads(engine.list_attestations(json.dumps({} if filt is None else filt), cursor, limit, caller))


@pytest.fixture
def stored(db, make_engine):
    """An engine and a direct connection on one database, with the three test keys registered."""
    engine = make_engine(dsn=db.dsn)
    for key in (ATTESTER, SUBJECT, OTHER):
        engine.put_public_key(text(record(key)))
    return engine, db


def as_time(value):
    if value is None or isinstance(value, datetime.datetime):
        return value
    return datetime.datetime.fromisoformat(value)


def as_json(value):
    return json.loads(value) if isinstance(value, str) else value


def rows_of(db, key=ATTESTER):
    """Every row the key attested, oldest first, as stored."""
    columns = ("attestation_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
               "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
               "scrub_key_id, scrub_timestamp, pqc_completed_at, vazariv_row_hash, subject_key_ids, cohort_scope, "
               "tier, promoted_at")
    cur = db.execute(f"SELECT {db.as_text('attestation_id')}, {columns[len('attestation_id, '):]} FROM "
                     f"{db.table('reruzuver', 'federation_attestations')} WHERE attesting_key_id = ? "
                     "ORDER BY asserted_at, attestation_id", (key.key_id,))
    names = [c.strip() for c in columns.split(",")]
    out = []
    for values in cur.fetchall():
        row = dict(zip(names, values))
        for t in ("asserted_at", "expires_at", "scrub_timestamp", "pqc_completed_at", "promoted_at"):
            row[t] = as_time(row[t])
        row["attestation_envelope"] = as_json(row["attestation_envelope"])
        row["subject_key_ids"] = as_json(row["subject_key_ids"])
        row["weight"] = None if row["weight"] is None else float(row["weight"])
        row["original_content_hash"] = bytes(row["original_content_hash"]).hex()
        out.append(row)
    return out


# --- Local writes -----------------------------------------------------------------------------------

UTC = datetime.timezone.utc


def test_a_local_row_is_private_and_deferred(stored):
    engine, db = stored
    envelope = {"dimension": "memory:v1", "note": "x"}
    attestation_id = engine.attestation_insert_local(json.dumps(local(
        envelope, weight=3, expires_at="2030-01-01T02:00:00+02:00", subject_key_ids=[SUBJECT.key_id],
        scrub_signature_classical="ignored", scrub_signature_pqc="ignored")))
    assert len(attestation_id) == 36 and attestation_id[14] == "4" and attestation_id == attestation_id.lower()
    [row] = rows_of(db)
    assert row["attestation_id"] == attestation_id
    assert row["attested_key_id"] == row["scrub_key_id"] == ATTESTER.key_id
    assert row["attestation_type"] == "scores"
    assert row["tier"] == "local" and row["cohort_scope"] == "self"
    assert row["weight"] == 3.0 and row["expires_at"] == datetime.datetime(2030, 1, 1, tzinfo=UTC)
    assert row["attestation_envelope"] == envelope and row["subject_key_ids"] == [SUBJECT.key_id]
    # The signature is deferred: whatever the input carried is not stored.
    assert row["original_content_hash"] == "" and row["scrub_signature_classical"] == ""
    assert row["scrub_signature_pqc"] is None and row["pqc_completed_at"] is None and row["promoted_at"] is None
    assert row["asserted_at"] == row["scrub_timestamp"]
    assert abs(row["asserted_at"] - datetime.datetime.now(UTC)) < datetime.timedelta(minutes=5)
    assert len(row["vazariv_row_hash"]) == 64
    # Nobody else reads it.
    assert page(engine)["items"] == []
    assert json.loads(engine.list_attestations_by(ATTESTER.key_id)) == []


def test_the_subject_defaults_to_the_attester_and_both_must_be_registered(stored):
    engine, db = stored
    engine.attestation_insert_local(json.dumps(local(attested_key_id=SUBJECT.key_id)))
    assert [r["attested_key_id"] for r in rows_of(db)] == [SUBJECT.key_id]
    raises(ValueError, "federation_invalid_argument", engine.attestation_insert_local,
           json.dumps(local(attested_key_id="nobody")))
    raises(ValueError, "federation_invalid_argument", engine.attestation_upsert_local,
           json.dumps(local(by=Named("nobody"))))
    assert len(rows_of(db)) == 1 and rows_of(db, Named("nobody")) == []


@pytest.mark.parametrize("changes, kind", [
    ({"cohort_scope": "family"}, "federation_invalid_argument"),
    ({"cohort_scope": ""}, "federation_invalid_argument"),
    ({"cohort_scope": "Self"}, "federation_invalid_argument"),
    ({"attestation_envelope": {"dim": "memory:v1"}}, "federation_invalid_argument"),
    ({"attestation_envelope": {"dimension": 5}}, "federation_invalid_argument"),
    ({"attestation_envelope": ["dimension", "memory:v1"]}, "federation_invalid_argument"),
    ({"attestation_envelope": {"dimension": "capacity:care:v1"}}, "federation_invalid_argument"),
    ({"attestation_envelope": {"dimension": "capacity:care:v1"}, "attestation_type": "notes"},
     "federation_invalid_argument"),
    ({"attestation_envelope": {"dimension": "Harmony:x:v1"}}, "federation_dimension_rejected"),
    ({"attestation_envelope": {"dimension": "quality:latency"}}, "federation_dimension_rejected"),
    ({"attestation_envelope": {"dimension": "system:clock:v1"}}, "federation_reserved_prefix_emitter_mismatch"),
    ({"attestation_envelope": {"dimension": "accord:quorum:v1"}}, "federation_accord_dimension_requires_accord_holder"),
    ({"expires_at": "2030-01-01T00:00:00.0000001Z"}, "federation_invalid_argument"),
])
def test_refused_local_writes_store_nothing(stored, changes, kind):
    engine, db = stored
    for write in (engine.attestation_insert_local, engine.attestation_upsert_local):
        raises(ValueError, kind, write, json.dumps(local(**changes)))
    assert rows_of(db) == []


@pytest.mark.parametrize("envelope, type_", [
    ({"dimension": "capacity"}, "notes"),  # only the "capacity:" prefix is refused
    ({"dimension": "capacity_rating:v1"}, "scores"),
    ({"dimension": "Harmony:x:v1"}, "notes"),  # the grammar binds "scores" only
    ({"dimension": "quality:latency"}, "notes"),
])
def test_the_dimension_grammar_binds_scores_only(stored, envelope, type_):
    engine, db = stored
    engine.attestation_insert_local(json.dumps(local(envelope, type_=type_)))
    assert [r["attestation_envelope"] for r in rows_of(db)] == [envelope]


def test_a_local_write_is_refused_for_its_scope_before_its_dimension(directory, capfd):
    capfd.readouterr()
    raises(ValueError, "federation_invalid_argument", directory.attestation_insert_local,
           json.dumps(local({"dimension": "capacity:care:v1"}, cohort_scope="federation")))
    logged = capfd.readouterr().err
    assert "local-tier attestations must be cohort_scope='self'" in logged and "got 'federation'" in logged
    assert "capacity:* attestations" not in logged


def test_upsert_replaces_the_producers_local_rows_of_the_dimension(stored):
    engine, db = stored
    assert put(engine, attestation(0, attested_key_id=ATTESTER.key_id,
                                   envelope={"dimension": "memory:v1", "n": 0})) is None
    first, second = (engine.attestation_insert_local(json.dumps(local({"dimension": "memory:v1", "n": n})))
                     for n in (1, 2))
    kept = engine.attestation_insert_local(json.dumps(local({"dimension": "memory:v2"})))
    other = engine.attestation_insert_local(json.dumps(local(by=SUBJECT)))
    assert first != second and len(rows_of(db)) == 4
    upserted = engine.attestation_upsert_local(json.dumps(local({"dimension": "memory:v1", "n": 3}, type_="notes",
                                                                attested_key_id=SUBJECT.key_id)))
    # Both local rows of the pair went; the federation row, the other dimension and the other
    # producer's row stayed.
    mine = {r["attestation_id"]: r for r in rows_of(db)}
    assert set(mine) == {IDS[0], kept, upserted}
    assert mine[IDS[0]]["tier"] == "federation" and mine[upserted]["attestation_envelope"]["n"] == 3
    assert [r["attestation_id"] for r in rows_of(db, SUBJECT)] == [other]
    again = engine.attestation_upsert_local(json.dumps(local({"dimension": "memory:v1", "n": 4})))
    assert {r["attestation_id"] for r in rows_of(db)} == {IDS[0], kept, again}


def test_concurrent_upserts_of_one_pair_leave_one_row(stored):
    engine, db = stored
    errors = []

    def upsert(n):
        try:
            for i in range(8):
                engine.attestation_upsert_local(json.dumps(local({"dimension": "race:v1", "n": n * 100 + i})))
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=upsert, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(rows_of(db)) == 1


def withdrawal(signer=ATTESTER, signed=True, pqc=True, subjects=None):
    envelope = {"dimension": "consent:state:revoked:v1", "references_attestation_id": IDS[0]}
    rec = local(envelope, type_="withdraws", subject_key_ids=[ATTESTER.key_id] if subjects is None else subjects)
    if signed:
        ed, ml = signer.sign(canonical(envelope), pqc)
        rec["scrub_signature_classical"] = ed
        if ml is not None:
            rec["scrub_signature_pqc"] = ml
    return rec, envelope


def test_a_subject_side_revocation_must_carry_a_verified_signature(stored):
    engine, db = stored
    unsigned, _ = withdrawal(signed=False)
    raises(ValueError, "federation_invalid_argument", engine.attestation_insert_local, json.dumps(unsigned))
    for bad in (withdrawal(signer=OTHER)[0], withdrawal(pqc=False)[0]):
        raises(ValueError, "federation_federation_tier_unverified", engine.attestation_insert_local, json.dumps(bad))
    assert rows_of(db) == []
    good, envelope = withdrawal()
    attestation_id = engine.attestation_insert_local(json.dumps(good))
    [row] = rows_of(db)
    assert row["attestation_id"] == attestation_id and row["tier"] == "local"
    assert row["original_content_hash"] == hashlib.sha256(canonical(envelope)).hexdigest()
    assert row["scrub_signature_classical"] == good["scrub_signature_classical"]
    assert row["scrub_signature_pqc"] == good["scrub_signature_pqc"]
    assert row["pqc_completed_at"] == row["asserted_at"]
    # Not the attester's own revocation: an ordinary deferred row.
    other, _ = withdrawal(signed=False, subjects=[SUBJECT.key_id])
    engine.attestation_insert_local(json.dumps(other))
    assert sorted(r["scrub_signature_classical"] for r in rows_of(db)) == ["", good["scrub_signature_classical"]]


def test_batches_stop_at_the_first_refusal_and_keep_what_came_before(stored):
    engine, db = stored
    for write in (engine.attestation_insert_local_many, engine.attestation_upsert_local_many):
        assert write("[]") == "[]"
    assert rows_of(db) == []
    inputs = [local({"dimension": "batch:v%d" % n}) for n in range(4)]
    result = engine.attestation_insert_local_many(json.dumps(inputs[:2]))
    assert isinstance(result, str) and result == json.dumps(json.loads(result), separators=(",", ":"))
    assert sorted(json.loads(result)) == sorted(r["attestation_id"] for r in rows_of(db))
    inputs[2]["cohort_scope"] = "family"
    raises(ValueError, "federation_invalid_argument", engine.attestation_upsert_local_many, json.dumps(inputs))
    # The first two were upserted over themselves; the third was refused, the fourth never tried.
    rows = rows_of(db)
    assert sorted(r["attestation_envelope"]["dimension"] for r in rows) == ["batch:v0", "batch:v1"]
    assert not {r["attestation_id"] for r in rows} & set(json.loads(result))
    ids = json.loads(engine.attestation_upsert_local_many(json.dumps([inputs[3], inputs[0]])))
    by_dimension = {r["attestation_envelope"]["dimension"]: r["attestation_id"] for r in rows_of(db)}
    assert ids == [by_dimension["batch:v3"], by_dimension["batch:v0"]]


def test_a_batch_applies_its_records_in_order(stored):
    engine, db = stored
    same = [local({"dimension": "batch:v9", "n": n}) for n in range(2)]
    inserted = json.loads(engine.attestation_insert_local_many(json.dumps(same)))
    assert len(set(inserted)) == 2 and sorted(inserted) == sorted(r["attestation_id"] for r in rows_of(db))
    upserted = json.loads(engine.attestation_upsert_local_many(json.dumps(same)))
    assert len(set(upserted)) == 2 and not set(upserted) & set(inserted)
    # The later record replaced the earlier one of its dimension, inside the batch too.
    [row] = rows_of(db)
    assert row["attestation_id"] == upserted[1] and row["attestation_envelope"] == same[1]["attestation_envelope"]


@pytest.mark.parametrize("method, prefix", [
    ("attestation_insert_local", "LocalAttestationInput JSON decode: "),
    ("attestation_upsert_local", "LocalAttestationInput JSON decode: "),
    ("attestation_insert_local_many", "Vec<LocalAttestationInput> JSON decode: "),
    ("attestation_upsert_local_many", "Vec<LocalAttestationInput> JSON decode: "),
])
def test_local_write_decode_errors_write_nothing(stored, method, prefix):
    engine, db = stored
    good = local()
    many = method.endswith("_many")
    bad_texts = ["not json", json.dumps({"attesting_key_id": ATTESTER.key_id}),
                 json.dumps(dict(good, subject_key_ids=None)), json.dumps(dict(good, cohort_scope=None)),
                 json.dumps(dict(good, cohort_scope="self", attestation_type="t", attesting_key_id="x"))[:-1]
                 + ', "cohort_scope": "self"}']
    for bad in bad_texts:
        with pytest.raises(ValueError) as exc:
            getattr(engine, method)("[%s, %s]" % (json.dumps(good), bad) if many else bad)
        assert str(exc.value).startswith(prefix), str(exc.value)
    with pytest.raises(ValueError) as exc:
        getattr(engine, method)(("[%s]" if many else "%s") % json.dumps(good) + " x")
    assert str(exc.value).startswith(prefix)
    with pytest.raises(TypeError):
        getattr(engine, method)(None)
    assert rows_of(db) == []


def test_the_positional_form_follows_the_declared_order(stored):
    engine, db = stored
    engine.attestation_insert_local(json.dumps(
        [ATTESTER.key_id, "scores", {"dimension": "memory:v1"}, None, None, None, SUBJECT.key_id, 0.25]))
    [row] = rows_of(db)
    assert row["attested_key_id"] == SUBJECT.key_id and row["weight"] == 0.25


# --- Listing ----------------------------------------------------------------------------------------

DIMENSIONS = ["a_bc:v1", "aXbc:v1", "50%x:v1", "500:v1", "back\\slash:v1", "Quality:v1", None, "other:v1"]
WEIGHTS = [0.9, None, 0.5, 0.4, 0.1, 0.2, None, 0.3]


@pytest.fixture
def listed(directory):
    """Eight federation rows, IDS[n] asserted on 2026-01-(n+1): the first expires on 2026-01-05, the
    fourth is hybrid-pending, the seventh envelope has no dimension (type "vouches"), the eighth
    row is OTHER's about ATTESTER."""
    for n, (dimension, weight) in enumerate(zip(DIMENSIONS, WEIGHTS)):
        changes = {"asserted_at": "2026-01-%02dT00:00:00Z" % (n + 1)}
        envelope = {"n": n} if dimension is None else {"dimension": dimension, "n": n}
        if weight is not None:
            changes["weight"] = weight
        if n == 0:
            changes.update(expires_at="2026-01-05T00:00:00Z", subject_key_ids=[SUBJECT.key_id, "not-a-key"])
        if n == 3:
            changes["pqc_completed_at"] = None
        if dimension is None:
            changes["attestation_type"] = "vouches"
        signer = OTHER if n == 7 else ATTESTER
        if n == 7:
            changes.update(attesting_key_id=OTHER.key_id, scrub_key_id=OTHER.key_id, attested_key_id=ATTESTER.key_id)
        assert put(directory, attestation(n, signer=signer, envelope=envelope, **changes)) is None
    return directory


def listed_ids(engine, filt):
    return sorted(int(r["attestation_id"][-1]) - 1 for r in page(engine, filt)["items"])


@pytest.mark.parametrize("filt, expected", [
    ({}, list(range(8))),
    ({"dimension_prefixes": []}, list(range(8))),
    ({"dimension_prefixes": [""]}, [0, 1, 2, 3, 4, 5, 7]),  # every row that has a dimension
    ({"dimension_prefixes": ["a_b"]}, [0]),  # "_" is no wildcard
    ({"dimension_prefixes": ["50%"]}, [2]),  # nor is "%"
    ({"dimension_prefixes": ["back\\"]}, [4]),
    ({"dimension_prefixes": ["back%"]}, []),
    ({"dimension_prefixes": ["quality"]}, []),  # letter case counts on both back-ends
    ({"dimension_prefixes": ["Quality"]}, [5]),
    ({"dimension_prefixes": ["a_b", "50%"]}, [0, 2]),
    ({"dimension_prefix": ["a_b"]}, list(range(8))),  # an unknown key, ignored
    ({"attesting_key_id": OTHER.key_id}, [7]),
    ({"attested_key_id": ATTESTER.key_id}, [7]),
    ({"attestation_type": "vouches"}, [6]),
    ({"attestation_type": "Vouches"}, []),
    ({"pqc_completed": True}, [0, 1, 2, 4, 5, 6, 7]),
    ({"pqc_completed": False}, [3]),
    ({"confidence_floor": 0.5}, [0, 2]),
    ({"confidence_floor": 0}, [0, 2, 3, 4, 5, 7]),  # rows without a weight never pass
    ({"confidence_floor": -1.5}, [0, 2, 3, 4, 5, 7]),
    ({"subject_key_id": SUBJECT.key_id}, [0]),
    ({"subject_key_id": "not-a-key"}, [0]),
    ({"subject_key_id": "subject"}, []),
    ({"valid_at": "2026-01-01T00:00:00Z"}, [0]),  # asserted at that instant
    ({"valid_at": "2026-01-04T23:59:59.999999Z"}, [0, 1, 2, 3]),
    ({"valid_at": "2026-01-05T00:00:00Z"}, [1, 2, 3, 4]),  # the first expires at that instant
    ({"valid_at": "2026-01-05T02:00:00+02:00"}, [1, 2, 3, 4]),
    ({"attesting_key_id": None, "valid_at": None, "confidence_floor": None}, list(range(8))),
    ({"dimension_prefixes": ["a", "5"], "confidence_floor": 0.45, "valid_at": "2026-01-04T00:00:00Z"}, [0, 2]),
    ({"dimension_prefixes": ["a", "5"], "confidence_floor": 0.45, "valid_at": "2026-01-10T00:00:00Z"}, [2]),
])
def test_list_filters(listed, filt, expected):
    assert listed_ids(listed, filt) == expected


def test_an_unauthenticated_listing_sees_the_broad_scopes_only(stored):
    engine, db = stored
    for n, scope in enumerate(["self", "species", "biosphere", "affiliations", "federation"]):
        assert put(engine, attestation(n, cohort_scope=scope, asserted_at="2026-01-%02dT00:00:00Z" % (n + 1),
                                       envelope={"dimension": "helpfulness:v2", "score": n})) is None
    engine.attestation_insert_local(json.dumps(local(attested_key_id=SUBJECT.key_id)))
    assert [r["attestation_id"] for r in page(engine)["items"]] == [IDS[4], IDS[3], IDS[2], IDS[1]]
    # The limit counts readable rows only.
    assert [r["attestation_id"] for r in page(engine, limit=1)["items"]] == [IDS[4]]


def test_list_pages_under_ties(directory):
    times = ["2026-01-02T00:00:00Z"] * 3 + ["2026-01-03T00:00:00.5Z", "2026-01-01T00:00:00.123456Z"]
    for n, at in enumerate(times):
        assert put(directory, attestation(n, asserted_at=at, envelope={"dimension": "helpfulness:v2", "score": n})) is None
    expected = [IDS[3], IDS[2], IDS[1], IDS[0], IDS[4]]
    for limit in (1, 2, 5):
        seen, cursor = [], None
        while True:
            got = page(directory, cursor=cursor, limit=limit)
            seen += [r["attestation_id"] for r in got["items"]]
            if got["next_cursor"] is None:
                break
            assert list(got["next_cursor"]) == ["version", "last_asserted_at", "last_attestation_id"]
            assert got["next_cursor"]["version"] == "v1" and len(got["items"]) == limit
            cursor = json.dumps(got["next_cursor"])
        assert seen == expected
    # A full last page hands out a cursor whose page is empty.
    full = page(directory, limit=5)
    assert page(directory, cursor=json.dumps(full["next_cursor"]), limit=5) == {"items": [], "next_cursor": None}
    assert directory.list_attestations("{}", None, 10, None).startswith('{"items":[{"attestation_id":"%s"' % IDS[3])
    assert directory.list_attestations('{"attestation_type":"none"}', None, 10, None) == '{"items":[],"next_cursor":null}'


def test_list_limits_and_cursor_versions(directory):
    for limit in (0, -1, 10001):
        raises(ValueError, "read_invalid_argument", directory.list_attestations, "{}", None, limit, None)
    for limit in (1, 10000):
        assert page(directory, limit=limit) == {"items": [], "next_cursor": None}
    for version in ("V1", "v1 ", "v2", ""):
        cursor = json.dumps({"version": version, "last_asserted_at": "2026-01-01T00:00:00Z",
                             "last_attestation_id": IDS[0]})
        raises(ValueError, "read_invalid_cursor", directory.list_attestations, "{}", cursor, 10, None)


@pytest.mark.parametrize("filter_json, cursor_json, prefix", [
    ("not json", None, "AttestationFilter JSON decode: "),
    ("[1]", None, "AttestationFilter JSON decode: "),
    ('{"attested_key_id": "a", "attested_key_id": "b"}', None, "AttestationFilter JSON decode: "),
    ('{"dimension_prefixes": null}', None, "AttestationFilter JSON decode: "),
    ('{"dimension_prefixes": [1]}', None, "AttestationFilter JSON decode: "),
    ('{"attestation_type": 5}', None, "AttestationFilter JSON decode: "),
    ('{"valid_at": "yesterday"}', None, "AttestationFilter JSON decode: "),
    ('{"pqc_completed": "yes"}', None, "AttestationFilter JSON decode: "),
    ("{} {}", None, "AttestationFilter JSON decode: "),
    ("{}", "null", "AttestationCursor JSON decode: "),
    ("{}", '{"version": 1, "last_asserted_at": "2026-01-01T00:00:00Z", "last_attestation_id": "x"}',
     "AttestationCursor JSON decode: "),
    ("{}", '{"version": "v1", "last_attestation_id": "x"}', "AttestationCursor JSON decode: "),
])
def test_list_decode_errors(directory, filter_json, cursor_json, prefix):
    with pytest.raises(ValueError) as exc:
        directory.list_attestations(filter_json, cursor_json, 0, None)  # the limit is checked later
    assert str(exc.value).startswith(prefix), str(exc.value)
    if "attested_key_id" in filter_json:
        assert "duplicate field `attested_key_id`" in str(exc.value)


def test_list_arguments(directory):
    with pytest.raises(TypeError):
        directory.list_attestations("{}")  # every argument is required
    with pytest.raises(TypeError):
        directory.list_attestations(None, None, 10, None)
    with pytest.raises(TypeError):
        directory.list_attestations("{}", None, "10", None)
    directory.close()
    with pytest.raises(Exception) as exc:
        directory.list_attestations("not json", None, 0, None)
    assert type(exc.value).__name__ == "EngineClosed"


# --- Promotion --------------------------------------------------------------------------------------

ED_SEED = bytes(range(32))
PQC_SEED = b"\x11" * 32


@pytest.fixture
def promoter(db, make_engine, tmp_path):
    """An engine whose local identity has both halves and is registered in its own directory, and
    a direct connection to its database."""
    seed = tmp_path / "ed.seed"
    seed.write_bytes(ED_SEED)
    seed.chmod(0o600)
    pqc = tmp_path / "pqc.seed"
    pqc.write_bytes(PQC_SEED)
    pqc.chmod(0o600)
    engine = make_engine(dsn=db.dsn, local_key_id="lk", local_key_path=str(seed), local_pqc_key_id="pk",
                         local_pqc_key_path=str(pqc))
    me = Named(engine.register_self_federation_key("agent", "self"))
    for key in (ATTESTER, SUBJECT):
        engine.put_public_key(text(record(key)))
    return engine, db, me


def test_promotion_signs_and_moves_the_row_once(promoter):
    engine, db, me = promoter
    envelope_text = '{"z": 1, "dimension": "memory:v1", "a": [true, "x"]}'
    attestation_id = engine.attestation_insert_local(
        '{"attesting_key_id": "%s", "attestation_type": "scores", "attestation_envelope": %s, "weight": 0.5}'
        % (me.key_id, envelope_text))
    assert engine.attestation_promote(attestation_id) is True
    [row] = json.loads(engine.list_attestations_by(me.key_id))  # a federation-tier row now
    body = canonical(json.loads(envelope_text))
    assert row["attestation_id"] == attestation_id and "tier" not in row
    assert row["scrub_key_id"] == row["attesting_key_id"] == me.key_id
    assert row["original_content_hash"] == hashlib.sha256(body).hexdigest()
    assert row["scrub_timestamp"] == row["pqc_completed_at"] == row["promoted_at"]
    assert row["weight"] == 0.5 and row["cohort_scope"] == "self"
    assert len(row["scrub_signature_classical"]) == 88
    ed_sig = base64.b64decode(row["scrub_signature_classical"])
    Ed25519PrivateKey.from_private_bytes(ED_SEED).public_key().verify(ed_sig, body)
    ml_sig = base64.b64decode(row["scrub_signature_pqc"])
    assert len(ml_sig) == 3309
    mldsa.MLDSA65PrivateKey.from_seed_bytes(PQC_SEED).public_key().verify(ml_sig, body + ed_sig)
    # The stored hash describes the row as it now reads back.
    assert row["vazariv_row_hash"] == expected_row_hash(row)
    [stored_row] = rows_of(db, me)
    assert stored_row["tier"] == "federation" and stored_row["vazariv_row_hash"] == row["vazariv_row_hash"]
    # A second promotion signs nothing and changes nothing.
    assert engine.attestation_promote(attestation_id) is False
    assert rows_of(db, me) == [stored_row]


def test_promotion_refusals_leave_the_row_local(promoter):
    engine, db, me = promoter
    foreign = engine.attestation_insert_local(json.dumps(local()))
    # Not one of the engine's identities: the engine does not sign another key's statement.
    raises(ValueError, "federation_invalid_argument", engine.attestation_promote, foreign)
    self_capacity = engine.attestation_insert_local(json.dumps(local(by=me, type_="capacity:care:v1")))
    raises(ValueError, "federation_capacity_self_emission_rejected", engine.attestation_promote, self_capacity)
    consent = engine.attestation_insert_local(json.dumps(local(
        {"dimension": "consent:v1", "subject_kind": "consent_record", "subject_key_id": "s", "stance": "expired",
         "asserted_at": "t"}, by=me)))
    raises(ValueError, "federation_invalid_argument", engine.attestation_promote, consent)
    rows = rows_of(db) + rows_of(db, me)
    assert len(rows) == 3
    assert {r["tier"] for r in rows} == {"local"} and {r["scrub_signature_classical"] for r in rows} == {""}
    for unknown in (IDS[0], "not-a-uuid"):
        raises(ValueError, "federation_invalid_argument", engine.attestation_promote, unknown)
    with pytest.raises(TypeError):
        engine.attestation_promote(None)


# Local rows whose bytes are another kind of statement than their type: the engine's key would sign
# them as they stand (the member naming the engine's own key is filled in by the test).
MISTYPED_LOCAL_ROWS = {
    "revocation-of-itself": ({"dimension": "memory:v1", "revoked_key_id": None}, "scores"),
    "registration-of-itself": ({"dimension": "memory:v1", "key_id": None}, "scores"),
    "delegation-as-scores": ({"kind": "delegates_to", "dimension": "self:delegates_to:v1",
                              "delegate_key_id": "kinds-subject", "scope": ["s"]}, "scores"),
    "score-as-withdraws": ({"dimension": "memory:v1", "score": 1}, "withdraws"),
    "vote-as-scores": ({"dimension": "memory:v1", "vote_id": "v", "voter_id": "x"}, "scores"),
}


@pytest.mark.parametrize("case", list(MISTYPED_LOCAL_ROWS))
def test_promotion_signs_no_statement_of_another_kind(promoter, case):
    engine, db, me = promoter
    envelope, type_ = MISTYPED_LOCAL_ROWS[case]
    envelope = {k: me.key_id if v is None else v for k, v in envelope.items()}
    attestation_id = engine.attestation_insert_local(json.dumps(local(envelope, by=me, type_=type_)))
    raises(ValueError, "federation_invalid_argument", engine.attestation_promote, attestation_id)
    [row] = rows_of(db, me)
    assert row["tier"] == "local" and row["scrub_signature_classical"] == ""
    # The honest local statement of the same signer is still promoted.
    honest = engine.attestation_insert_local(json.dumps(local({"dimension": "memory:v1", "score": 1}, by=me)))
    assert engine.attestation_promote(honest) is True


def test_concurrent_promotions_promote_once(promoter):
    engine, db, me = promoter
    attestation_id = engine.attestation_insert_local(json.dumps(local(by=me)))
    answers = []

    def promote():
        try:
            answers.append(engine.attestation_promote(attestation_id))
        except ValueError as exc:
            answers.append(str(exc))

    threads = [threading.Thread(target=promote) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers.count(True) == 1
    assert set(answers) <= {True, False, "federation_conflict"}
    assert [r["tier"] for r in rows_of(db, me)] == ["federation"]


@pytest.mark.parametrize("local_identity", ["none", "classical only"])
def test_promotion_needs_a_hybrid_local_identity(db, make_engine, tmp_path, local_identity):
    if local_identity == "none":
        # The deployment key is no Ed25519 key, so no federation key is the engine's own: the
        # row is refused as another key's before anything is signed.
        engine = make_engine(dsn=db.dsn)
        engine.put_public_key(text(record(ATTESTER)))
        me, kind = ATTESTER, (ValueError, "federation_invalid_argument")
    else:
        seed = tmp_path / "ed.seed"
        seed.write_bytes(ED_SEED)
        seed.chmod(0o600)
        engine = make_engine(dsn=db.dsn, local_key_id="lk", local_key_path=str(seed))
        me, kind = Named(engine.register_self_federation_key("agent", "self")), (RuntimeError, "federation_backend")
    attestation_id = engine.attestation_insert_local(json.dumps(local(by=me)))
    raises(*kind, engine.attestation_promote, attestation_id)
    assert [r["tier"] for r in rows_of(db, me)] == ["local"]
    # A federation-tier row still answers False, signer or not.
    emitted = engine.attestation_insert_local(json.dumps(local({"dimension": "memory:v2"}, by=me)))
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_attestations')} SET tier = 'federation', "
               f"scrub_signature_classical = 'x' WHERE {db.as_text('attestation_id')} = ?", (emitted,))
    assert engine.attestation_promote(emitted) is False
