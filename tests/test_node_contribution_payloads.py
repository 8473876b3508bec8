"""Node-governance contributions on both back-ends: the signed JSON is stored as signed (number text
and all), witness sets are stored marked unverified, takedown notices and key grants are checked
and fill their index columns, and stored rows decode by each dialect's rules."""

import base64
import json
import uuid

import pytest

import rodad_ovizara
from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import record, text  # noqa: E402
from test_node_contributions import ALICE, T0, TAKEDOWN, envelope, page, put, reverify, takedown  # noqa: E402


class RawNumber(str):
    """A JSON number kept as the text it was written with."""


def load_raw(raw):
    return json.loads(raw, parse_float=RawNumber, parse_int=RawNumber)


def dump_raw(value, sort=False):
    """Compact JSON with numbers as written; keys sorted for the signed form, else as given."""
    if isinstance(value, RawNumber):
        return str(value)
    if isinstance(value, dict):
        keys = sorted(value) if sort else list(value)
        return "{" + ",".join(json.dumps(k) + ":" + dump_raw(value[k], sort) for k in keys) + "}"
    if isinstance(value, list):
        return "[" + ",".join(dump_raw(v, sort) for v in value) + "]"
    return json.dumps(value)


def signed_raw(record_, key):
    """`record_` signed by `key` over its sorted form, as the text sent (keys as given)."""
    signature = key.ed.sign(dump_raw(record_, sort=True).encode())
    record_["signature"] = {"ed25519": base64.b64encode(signature).decode(), "ml_dsa_65": None, "signed_at": T0}
    return dump_raw(record_)


def only_item_verifies(raw, key):
    """The one listed item verifies under `key` from the listed text alone, number text included."""
    [item] = load_raw(raw)["items"]
    body = {k: v for k, v in item.items() if k != "signature"}
    key.ed.public_key().verify(base64.b64decode(item["signature"]["ed25519"]), dump_raw(body, sort=True).encode())


@pytest.fixture
def engine(make_engine):
    e = make_engine()
    e.put_public_key(text(record(ALICE)))
    return e


@pytest.fixture
def stored(store):
    engine, db = store
    engine.put_public_key(text(record(ALICE)))
    return engine, db


# Number texts a re-rendering store would change (1000, 100, 0.0), keys out of order.
PAYLOAD_TEXT = '{"z":{"y":1.0e3,"x":[1E2,-0.0,2.50]},"a":"k"}'


@pytest.mark.parametrize("payload_text, listed", [
    (PAYLOAD_TEXT, '{"a":"k","z":{"x":[1E2,-0.0,2.50],"y":1.0e3}}'),
    # Integer texts within 64 bits, `-0` among them, keep their digits too.
    ('{"n":-0,"m":[-0,0,-1,9223372036854775807,18446744073709551615]}',
     '{"m":[-0,0,-1,9223372036854775807,18446744073709551615],"n":-0}'),
])
def test_signed_number_text_is_stored_verbatim_and_verifies_again(engine, payload_text, listed):
    env = {"contribution_id": str(uuid.uuid4()), "contribution_type": "proposal", "author_id": ALICE.ed_pub,
           "subject": {"domain": "d", "language": "l", "subject": "s"}, "payload": load_raw(payload_text),
           "witness_set": None, "submitted_at": T0}
    assert engine.nuvranode_put_contribution(signed_raw(env, ALICE)) is None
    raw = engine.nuvranode_list_contributions("{}", None, 10)
    assert '"payload":' + listed in raw
    only_item_verifies(raw, ALICE)


WITNESS_SET = {
    "witnesses": [{"witness_id": "w1", "jurisdiction": "ch", "operator": "op", "software_stack": "s",
                   "cell_expertise": 0.75, "signature": {"ed25519": "AA==", "ml_dsa_65": None,
                                                         "signed_at": "2026-03-01T12:00:00Z"}}],
    "diversity_proof": {"jurisdictions": ["ch"], "operators_distinct": 1, "software_stacks_distinct": 1,
                        "cell_expertise_floor_met": True}}


@pytest.mark.parametrize("witness_set", [WITNESS_SET, None])
def test_witness_set_is_stored_unverified(stored, witness_set):
    engine, db = stored
    put(engine, envelope(witness_set=witness_set))
    t = db.table("nuvranode", "contributions")
    (signature_verified, witness_verified), = db.execute(
        f"SELECT signature_verified, witness_set_verified FROM {t}").fetchall()
    # The author's signature is checked; the witnesses' are not, so the set is not marked verified.
    assert bool(signature_verified) is True and bool(witness_verified) is False
    [item] = page(engine)["items"]
    assert item["witness_set"] == witness_set
    reverify(item)


INVALID = "invalid argument: "


@pytest.mark.parametrize("payload, message", [
    ({}, None),
    ("text", None),
    (takedown(legal_basis="DMCA_512"), None),
    (takedown(content_holder_key_ids=None), None),
    (takedown(asserted_at=...), None),
    (takedown(content_sha256="ab" * 31 + "a"), "content_sha256 must be 64 lowercase-hex chars (got len=63)"),
    (takedown(content_sha256="g" + "a" * 63), "content_sha256 must be 64 lowercase-hex chars (got len=64)"),
    (takedown(content_sha256="AB" * 32), "content_sha256 must be lowercase hex"),
    # The hash is checked before the texts, and the texts in a fixed order.
    (takedown(content_sha256="AB" * 32, claimant_key_id=""), "content_sha256 must be lowercase hex"),
    (takedown(claimant_key_id="", claim_text=""), "claimant_key_id is empty"),
    (takedown(jurisdiction="", claim_text=""), "jurisdiction is empty"),
    (takedown(claim_text="", good_faith_statement=""), "claim_text is empty"),
    (takedown(good_faith_statement=""), "good_faith_statement is empty"),
    # The same instant written with another offset is not later.
    (takedown(asserted_at="2026-01-01T00:00:00Z", expires_at="2026-01-01T01:00:00+01:00"),
     "takedown_notice: expires_at must be after asserted_at"),
    (takedown(expires_at="2025-12-31T23:59:59Z"), "takedown_notice: expires_at must be after asserted_at"),
])
def test_takedown_payload_refused_before_the_duty_gate(engine, payload, message):
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        put(engine, envelope(subject=TAKEDOWN, payload=payload))
    if message is None:
        assert str(exc.value).startswith(INVALID + "takedown_notice payload shape: "), str(exc.value)
    else:
        assert str(exc.value) == INVALID + message
    assert page(engine)["items"] == []


def test_takedown_check_needs_the_exact_subject_kind(engine):
    # A near name is another subject kind: its payload is not read as a takedown notice.
    put(engine, envelope(subject={**TAKEDOWN, "subject": "takedown_notice "}, payload="anything"))
    assert len(page(engine)["items"]) == 1


KEY_GRANT = {"domain": "media", "language": "en", "subject": "key_grant"}
WINDOW = {"not_before": "2026-01-01T00:00:00Z", "not_after": "2026-02-01T00:00:00Z"}
V1, V2 = "hpke_rfc9180_base_x25519_aes_gcm", "x25519_mlkem768_aes256_gcm_hkdf_sha256"


def grant(**changes):
    """A content-addressed key grant that passes every check."""
    g = {"recipient_key_id": "recipient", "content_sha256": "cd" * 32, "wrapped_dek_base64": "QUJD",
         "wrap_algorithm": V1, "ratchet_version": 1, "key_validity_window": WINDOW, "scope": "single_content",
         "scope_id": "scope"}
    g.update(changes)
    return {k: v for k, v in g.items() if v is not ...}


def stream_grant(**changes):
    return grant(**{"content_sha256": ..., "stream_id": "stream-1", "stream_epoch": 7, "wrap_algorithm": V2,
                    "scope": "stream_epoch", **changes})


EXCLUSIVE = ("key_grant: content_sha256 and stream_id/stream_epoch are mutually exclusive (exactly one addressing "
             "mode; ZDT \u00a710.5.3 RC1-1c)")


@pytest.mark.parametrize("payload, message", [
    ("text", None),
    (grant(scope_id=...), None),
    (grant(wrap_algorithm="v1"), None),
    (grant(recipient_key_id=""), "recipient_key_id is empty"),
    # Step order: the empty recipient is reported before the inverted window.
    (grant(recipient_key_id="", key_validity_window={"not_before": WINDOW["not_after"],
                                                     "not_after": WINDOW["not_before"]}), "recipient_key_id is empty"),
    (grant(scope_id=""), "scope_id is empty"),
    (grant(wrapped_dek_base64="abc"), "wrapped_dek_base64 not valid base64: "),
    (grant(wrapped_dek_base64="ab-_"), "wrapped_dek_base64 not valid base64: "),
    (grant(key_validity_window={"not_before": "2026-01-01T00:00:00Z", "not_after": "2026-01-01T01:00:00+01:00"}),
     "key_grant: key_validity_window.not_after must be after not_before"),
    (grant(content_sha256=...), "key_grant: must be addressed \u2014 set content_sha256 (content) OR stream_id + "
                                "stream_epoch (streaming epoch)"),
    (grant(content_sha256=..., stream_epoch=0), "stream_id is empty"),
    (grant(stream_epoch=3), EXCLUSIVE),
    (grant(stream_id="s"), EXCLUSIVE),
    (grant(content_sha256="CD" * 32), "content_sha256 must be lowercase hex"),
    (grant(content_sha256="cd"), "content_sha256 must be 64 lowercase-hex chars (got len=2)"),
    (stream_grant(stream_id=""), "stream_id is empty"),
    (stream_grant(stream_epoch=...), "key_grant: stream/epoch-addressed grant requires stream_epoch"),
    # The wrap algorithm is reported before the scope.
    (stream_grant(wrap_algorithm=V1, scope="single_content"),
     f"key_grant: streaming epoch grant MUST use wrap_algorithm v2 ({V2}), got {V1} \u2014 ZDT \u00a710.5.3 rejects "
     "wrap_algorithm: v1 on a streaming epoch grant"),
    (stream_grant(scope="group_member"),
     "key_grant: stream/epoch-addressed grant requires scope=stream_epoch, got group_member"),
])
def test_key_grant_payload_refused(engine, payload, message):
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        put(engine, envelope(subject=KEY_GRANT, payload=payload))
    if message is None:
        assert str(exc.value).startswith(INVALID + "key_grant payload shape: "), str(exc.value)
    elif message.endswith(": "):
        assert str(exc.value).startswith(INVALID + message), str(exc.value)
    else:
        assert str(exc.value) == INVALID + message
    assert page(engine)["items"] == []


def grant_columns(db):
    t = db.table("nuvranode", "contributions")
    return db.execute(f"SELECT key_grant_recipient_key_id, media_content_sha256, key_grant_stream_id, "
                      f"key_grant_stream_epoch, takedown_legal_basis FROM {t}").fetchall()


@pytest.mark.parametrize("payload, columns", [
    (grant(), ("recipient", "cd" * 32, None, None, None)),
    # A content grant takes any wrap and scope; an empty wrapped key is valid base64.
    (grant(wrap_algorithm=V2, scope="stream_epoch", wrapped_dek_base64="", stream_epoch=None),
     ("recipient", "cd" * 32, None, None, None)),
    (stream_grant(stream_epoch=0), ("recipient", None, "stream-1", 0, None)),
    (stream_grant(stream_epoch=2 ** 63 - 1), ("recipient", None, "stream-1", 2 ** 63 - 1, None)),
])
def test_admitted_key_grant_fills_its_columns(stored, payload, columns):
    engine, db = stored
    env = envelope(subject=KEY_GRANT, payload=payload)
    assert put(engine, env) is None
    assert grant_columns(db) == [columns]
    [item] = page(engine)["items"]
    assert item["payload"] == payload
    reverify(item)


@pytest.mark.parametrize("epoch", [2 ** 63, 2 ** 64 - 1])
def test_stream_epoch_beyond_the_signed_column_is_refused(stored, backend, epoch):
    engine, db = stored
    column = "INTEGER" if backend == "sqlite" else "BIGINT"
    raises(rodad_ovizara.Permanent,
           f"{INVALID}key_grant: stream_epoch exceeds i64 \u2014 key_grant_stream_epoch is {column}",
           put, engine, envelope(subject=KEY_GRANT, payload=stream_grant(stream_epoch=epoch)))
    assert grant_columns(db) == []


def test_stored_witness_set_decodes_by_the_dialects_rule(stored, backend):
    engine, db = stored
    put(engine, envelope())
    t = db.table("nuvranode", "contributions")
    if backend == "sqlite":
        # SQLite keeps "no witness set" as SQL NULL: the text null is a damaged row.
        db.execute(f"UPDATE {t} SET witness_set = 'null'")
        with pytest.raises(rodad_ovizara.Transient) as exc:
            page(engine)
        assert str(exc.value).startswith("backend: witness_set decode: "), str(exc.value)
    else:
        db.execute(f"UPDATE {t} SET witness_set = 'null'::json")
        assert page(engine)["items"][0]["witness_set"] is None
        db.execute(f"UPDATE {t} SET witness_set = '{{\"witnesses\": []}}'::json")
        with pytest.raises(rodad_ovizara.Permanent) as exc:
            page(engine)
        assert str(exc.value).startswith("internal: ") and "diversity_proof" in str(exc.value), str(exc.value)


@pytest.mark.parametrize("score_text, listed", [
    ('{"b":1.0e3,"a":1E2}', '{"a":1E2,"b":1.0e3}'),
    ("-0", "-0"),
])
def test_vote_score_number_text_is_stored_verbatim_and_verifies_again(db, make_engine, score_text, listed):
    from test_node_votes import VOTER
    engine = make_engine(dsn=db.dsn)
    engine.put_public_key(text(record(VOTER)))
    vote = {"vote_id": str(uuid.uuid4()), "voter_id": VOTER.ed_pub, "contribution_id": None,
            "cell": {"domain": "med", "language": "en", "subject": None}, "score": load_raw(score_text),
            "rationale": None, "cast_at": T0}
    assert engine.nuvranode_cast_vote(signed_raw(vote, VOTER)) is None
    raw = engine.nuvranode_list_votes("{}", None, 10)
    assert '"score":' + listed in raw
    only_item_verifies(raw, VOTER)
