"""Detection: the host's perceptual-hash matcher, signed detection events, calibration bundles and
edge detection events, on both back-ends.

The blob store is what consults the matcher; until it lands, which object the engine holds shows in
its reference count: installing takes one reference, replacing or clearing gives it back.
"""

import base64
import json
import sys

import pytest
import rodad_ovizara as ro

from conftest import raises
from test_federation_keys import Key, record, text
from key_standing import IN_FORCE, STANDINGS, register_in_standing


class Matcher:
    def check(self, sha256_hex, body):
        return None


def test_none_without_a_matcher_changes_nothing(engine):
    assert engine.set_perceptual_hash_matcher(None) is None
    assert engine.set_perceptual_hash_matcher(matcher=None) is None


def test_the_last_object_installed_is_the_one_held(engine):
    a, b = Matcher(), Matcher()
    base_a, base_b = sys.getrefcount(a), sys.getrefcount(b)
    engine.set_perceptual_hash_matcher(a)
    assert sys.getrefcount(a) == base_a + 1
    engine.set_perceptual_hash_matcher(b)
    assert sys.getrefcount(a) == base_a  # calls do not stack
    assert sys.getrefcount(b) == base_b + 1
    engine.set_perceptual_hash_matcher(None)
    assert sys.getrefcount(b) == base_b


def test_any_object_is_accepted_unchecked(engine):
    no_check = object()
    base = sys.getrefcount(no_check)
    assert engine.set_perceptual_hash_matcher(no_check) is None
    assert sys.getrefcount(no_check) == base + 1
    engine.set_perceptual_hash_matcher(None)


def test_every_handle_of_the_engine_shares_the_matcher(make_engine):
    first, second = make_engine(), make_engine()
    a = Matcher()
    base = sys.getrefcount(a)
    first.set_perceptual_hash_matcher(a)
    second.set_perceptual_hash_matcher(None)  # clears what the first handle installed
    assert sys.getrefcount(a) == base


def test_argument_is_required(engine):
    with pytest.raises(TypeError):
        engine.set_perceptual_hash_matcher()


def test_a_closed_engine_refuses_and_keeps_nothing(make_engine):
    engine = make_engine()
    engine.close()
    c = Matcher()
    base = sys.getrefcount(c)
    with pytest.raises(ro.EngineClosed):
        engine.set_perceptual_hash_matcher(c)
    assert sys.getrefcount(c) == base  # the refused call holds no reference to it
    with pytest.raises(ro.EngineClosed):
        engine.set_perceptual_hash_matcher(None)


# ---- signed detection events ------------------------------------------------------------------
# Events are signed here with `cryptography`: the Ed25519 half over canonical_bytes, the ML-DSA-65
# half over canonical_bytes followed by the Ed25519 signature. canonical_bytes is the sorted,
# compact JSON object of the signed members.

SIGNER = Key(21, "detector-key")
STRANGER = Key(22, "stranger-key")
SUBJECT = Key(23, "suspect-key")


def canonical(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def register(engine, key=SIGNER, pqc=True):
    engine.put_public_key(text(record(key, pqc=pqc)))


def signed(content, key, extra=None):
    """The signed record: `content` plus canonical_bytes (content and `extra`) and both halves."""
    body = canonical(dict(content, **(extra or {})))
    ed = key.ed.sign(body)
    return dict(content, canonical_bytes=list(body), ed25519_sig=list(ed), ml_dsa_65_sig=list(key.ml.sign(body + ed)))


def event(n=1, key=SIGNER, extra=None, **content_changes):
    content = {
        "detection_id": f"00000000-0000-4000-8000-{n:012d}", "trace_id": "trace-1", "body_sha256": list(range(32)),
        "detector": "drift", "severity": "warning", "cohort_cell": {"deployment_type": "prod", "agent_role": "a"},
        "conformity_variant": "numeric", "conformity_payload": {"score": 0.75}, "vidi_core_version": "1.2.0",
        "ratchet_calibration_version": 3, "signing_key_id": key.key_id, "ts": "2026-03-01T12:00:00.5Z",
    }
    content.update(content_changes)
    return signed(content, key, extra)


def put(engine, rec):
    return engine.put_detection_event(json.dumps(rec))


def listed(engine, filt=None):
    return json.loads(engine.get_detection_events(None if filt is None else json.dumps(filt)))


def test_an_event_is_stored_once_and_listed_as_sent(engine):
    register(engine)
    e = event()
    assert put(engine, e) is None
    assert put(engine, e) is None  # the same bytes again change nothing
    [got] = listed(engine)
    assert list(got) == ["detection_id", "trace_id", "body_sha256", "detector", "severity", "cohort_cell",
                         "conformity_variant", "conformity_payload", "vidi_core_version",
                         "ratchet_calibration_version", "canonical_bytes", "ed25519_sig", "ml_dsa_65_sig",
                         "signing_key_id", "ts"]
    assert got == dict(e, ts="2026-03-01T12:00:00.500Z")
    text_out = engine.get_detection_events(None)
    assert ' ' not in text_out.replace('"1.2.0"', "")
    assert '"cohort_cell":{"agent_role":"a","deployment_type":"prod"}' in text_out
    assert '"conformity_payload":{"score":0.75}' in text_out


def test_other_bytes_under_a_stored_id_conflict_and_change_nothing(engine):
    register(engine)
    first = event()
    put(engine, first)
    raises(ValueError, "derived_conflict", put, engine, event(detector="other"))
    assert listed(engine)[0]["detector"] == "drift"


@pytest.mark.parametrize("make, message", [
    # A key the directory does not hold.
    (lambda: event(key=STRANGER), "verify_unknown_key"),
    # A signature over other bytes.
    (lambda: dict(event(), ed25519_sig=event(detector="x")["ed25519_sig"]), "verify_hybrid_crypto"),
    (lambda: dict(event(), ed25519_sig=event()["ed25519_sig"][:63]), "verify_hybrid_invalid_length"),
    # Stored fields that are not the signed ones: the signature alone would let them through.
    (lambda: dict(event(), severity="critical"), "derived_invalid_argument"),
    (lambda: dict(event(), trace_id="trace-2"), "derived_invalid_argument"),
    (lambda: dict(event(), ts="2026-03-01T12:00:01Z"), "derived_invalid_argument"),
    (lambda: dict(event(), cohort_cell={"agent_role": "b"}), "derived_invalid_argument"),
    (lambda: dict(event(), signing_key_id=STRANGER.key_id), "verify_unknown_key"),
    # Signed bytes that are no signed event at all.
    (lambda: signed_bytes(b"not json"), "derived_invalid_argument"),
    (lambda: signed_bytes(canonical({"detection_id": event()["detection_id"]})), "derived_invalid_argument"),
    (lambda: event(body_sha256=list(range(31))), "derived_invalid_argument"),
])
def test_refused_events_store_nothing(engine, make, message):
    register(engine)
    raises(ValueError, message, put, engine, make())
    assert listed(engine) == []


def signed_bytes(body):
    """An event whose signatures verify over `body`, whatever `body` holds."""
    e = event()
    ed = SIGNER.ed.sign(body)
    return dict(e, canonical_bytes=list(body), ed25519_sig=list(ed), ml_dsa_65_sig=list(SIGNER.ml.sign(body + ed)))


def test_a_key_without_its_ml_dsa_half_is_refused(engine):
    register(engine, pqc=False)
    raises(ValueError, "verify_hybrid_pqc_fields_mismatch", put, engine, event())


def test_refusal_is_logged_with_its_kind(engine, capfd):
    capfd.readouterr()
    raises(ValueError, "verify_unknown_key", put, engine, event())
    [line] = [l for l in capfd.readouterr().err.splitlines() if "hybrid verify rejected" in l]
    assert "put_detection_event: hybrid verify rejected" in line and line.endswith(" kind=verify_hybrid_crypto")


def test_canonical_bytes_beyond_the_table_bound_are_a_backend_failure(engine):
    register(engine)
    raises(RuntimeError, "derived_backend", put, engine, event(extra={"pad": "x" * 1048576}))
    assert listed(engine) == []


def test_decoding_and_argument_errors(make_engine):
    engine = make_engine()
    register(engine)
    for bad in ["", "{}", json.dumps(event()) + " x", json.dumps(dict(event(), severity="loud"))]:
        with pytest.raises(ValueError) as exc:
            engine.put_detection_event(bad)
        assert str(exc.value).startswith("DetectionEvent JSON decode: ")
    assert engine.put_detection_event(json.dumps(event()) + " \n\t") is None
    with pytest.raises(TypeError):
        engine.put_detection_event(b"{}")
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.put_detection_event("not json")


def test_listing_filters_and_order(engine):
    register(engine)
    put(engine, event(1, trace_id="t-a", detector="drift", ts="2026-03-01T10:00:00Z"))
    put(engine, event(2, trace_id="t-a", detector="leak", ts="2026-03-01T11:00:00Z"))
    put(engine, event(3, trace_id="t-b", detector="drift", ts="2026-03-01T12:00:00Z"))
    put(engine, event(4, trace_id="", detector="drift", ts="2026-03-01T09:00:00Z"))

    def ids(filt):
        return [int(e["detection_id"][-1]) for e in listed(engine, filt)]

    assert ids(None) == ids({}) == ids([None, None, None]) == [3, 2, 1, 4]
    assert ids({"trace_id": "t-a"}) == [2, 1]
    assert ids({"trace_id": ""}) == [4]
    assert ids({"detector": "drift", "other": [1, {"x": 2}]}) == [3, 1, 4]
    assert ids({"since": "2026-03-01T11:00:00Z"}) == [3, 2]  # at `since` is included
    assert ids({"since": "2026-03-01T13:00:00+02:00"}) == [3, 2]
    assert ids({"trace_id": "t-a", "since": "2026-03-01T10:30:00Z"}) == [2]
    assert ids({"detector": "none"}) == []


@pytest.mark.parametrize("bad", ["null", "[]", "[null, null]", "[null, null, null, null]", '{"trace_id": 5}',
                                 '{"since": "2026-03-01T11:00:00"}', '{"detector": "a", "detector": "b"}', "{} x"])
def test_filter_decoding_errors(engine, bad):
    with pytest.raises(ValueError) as exc:
        engine.get_detection_events(bad)
    assert str(exc.value).startswith("EventFilter JSON decode: ")


def test_erased_rows_leave_the_listing_and_their_ids_stay_taken(store):
    engine, db = store
    register(engine)
    put(engine, event(1, trace_id="gone"))
    put(engine, event(2, trace_id="kept"))
    t = db.table("dudaravid_aradevu", "detection_events")
    erased = "2026-03-02T00:00:00+00:00"
    db.execute(f"UPDATE {t} SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = NULL, erased_at = ? "
               f"WHERE trace_id = 'gone'", (erased,))
    assert [e["trace_id"] for e in listed(engine)] == ["kept"]
    raises(RuntimeError, "derived_backend", put, engine, event(1, trace_id="gone"))


@pytest.mark.long
def test_the_listing_stops_at_its_byte_bound(engine):
    register(engine)
    pad = "x" * 1048000  # about 1 MiB of signed bytes per event
    for n in range(1, 10):
        put(engine, event(n, ts=f"2026-03-01T10:00:0{n}Z", extra={"pad": pad}))
    got = listed(engine)
    # Eight rows hold about 8.4 MB: the ninth (the oldest) is left for a narrower query.
    assert [int(e["detection_id"][-1]) for e in got] == [9, 8, 7, 6, 5, 4, 3, 2]
    assert len(listed(engine, {"since": "2026-03-01T10:00:01Z", "detector": "drift"})) == 8
    assert len(listed(engine, {"since": "2026-03-01T10:00:08Z"})) == 2


def test_a_stored_time_that_does_not_parse_is_a_read_error(store):
    engine, db = store
    if db.kind != "sqlite":
        pytest.skip("PostgreSQL keeps its times typed")
    register(engine)
    put(engine, event())
    db.execute(f"UPDATE {db.table('dudaravid_aradevu', 'detection_events')} SET ts = 'yesterday'")
    raises(RuntimeError, "derived_backend", engine.get_detection_events, None)


# ---- calibration bundles ------------------------------------------------------------------------

def bundle(version, current=True, key=SIGNER, extra=None, **changes):
    content = {
        "ratchet_calibration_version": version, "projection_version": "p-1",
        "calibrated_at": "2026-03-01T12:00:00.123456Z", "calibration_corpus_sha256": "ab" * 32,
        "calibration_corpus_n": 500, "sample_size_gate": 30, "manifold_threshold_global": 0.75,
        "projection_metadata": {"b": 1.5, "a": [1, 2]}, "cohort_centroids": {"c": 12345678901234567890},
        "signing_key_id": key.key_id,
    }
    content.update(changes)
    rec = signed(content, key, extra)
    rec.update(is_current=current, inserted_at="2026-03-01T12:00:01Z")
    return rec


def put_bundle(engine, rec):
    return engine.put_calibration_bundle(json.dumps(rec))


def current(engine):
    got = engine.get_current_calibration_bundle()
    return None if got is None else json.loads(got)["ratchet_calibration_version"]


def test_bundles_and_the_current_flag(engine):
    register(engine)
    assert engine.get_current_calibration_bundle() is None
    assert engine.get_calibration_bundle_by_version(1) is None
    for v in (1, 2, 3):
        assert put_bundle(engine, bundle(v)) is None
    assert current(engine) == 3
    one = json.loads(engine.get_calibration_bundle_by_version(1))
    assert one["is_current"] is False
    put_bundle(engine, bundle(4, current=False))
    assert current(engine) == 3
    text_out = engine.get_current_calibration_bundle()
    got = json.loads(text_out)
    assert list(got)[0] == "ratchet_calibration_version" and list(got)[-1] == "inserted_at"
    assert got["calibrated_at"] == "2026-03-01T12:00:00.123456Z" and got["inserted_at"] == "2026-03-01T12:00:01Z"
    assert '"manifold_threshold_global":0.75,' in text_out
    assert '"projection_metadata":{"a":[1,2],"b":1.5},"cohort_centroids":{"c":12345678901234567890}' in text_out
    assert len(got["ed25519_sig"]) == 64 and " " not in text_out


def test_a_replay_of_the_current_bundle_keeps_it_current(engine):
    register(engine)
    b = bundle(1)
    put_bundle(engine, b)
    assert put_bundle(engine, b) is None
    assert current(engine) == 1
    put_bundle(engine, bundle(2))
    assert put_bundle(engine, b) is None  # an older replay does not take the flag back
    assert current(engine) == 2


def test_a_bundle_conflicting_with_a_stored_version_changes_nothing(engine):
    register(engine)
    put_bundle(engine, bundle(1))
    put_bundle(engine, bundle(2, current=False))
    raises(ValueError, "derived_conflict", put_bundle, engine, bundle(2, projection_version="p-2"))
    assert current(engine) == 1
    assert json.loads(engine.get_calibration_bundle_by_version(2))["projection_version"] == "p-1"


@pytest.mark.parametrize("make, cls, message", [
    (lambda: dict(bundle(1), projection_version="p-9"), ValueError, "derived_invalid_argument"),
    (lambda: dict(bundle(1), manifold_threshold_global=0.5), ValueError, "derived_invalid_argument"),
    (lambda: dict(bundle(1), calibrated_at="2026-03-01T12:00:00Z"), ValueError, "derived_invalid_argument"),
    (lambda: bundle(1, extra={"is_current": False}), ValueError, "derived_invalid_argument"),
    (lambda: bundle(1, manifold_threshold_global=1e39), ValueError, "derived_invalid_argument"),
    (lambda: bundle(1, key=STRANGER), ValueError, "verify_unknown_key"),
    (lambda: bundle(1, calibration_corpus_n=0), RuntimeError, "derived_backend"),
    (lambda: bundle(1, sample_size_gate=-1), RuntimeError, "derived_backend"),
    (lambda: bundle(1, manifold_threshold_global=0.0), RuntimeError, "derived_backend"),
])
def test_refused_bundles_store_nothing_and_keep_the_current_one(engine, make, cls, message):
    register(engine)
    put_bundle(engine, bundle(7))
    raises(cls, message, put_bundle, engine, make())
    assert engine.get_calibration_bundle_by_version(1) is None
    assert current(engine) == 7


def test_bundle_reads_and_their_arguments(make_engine):
    engine = make_engine()
    register(engine)
    put_bundle(engine, bundle(1, manifold_threshold_global=1))
    assert json.loads(engine.get_calibration_bundle_by_version(True))["ratchet_calibration_version"] == 1
    assert '"manifold_threshold_global":1.0,' in engine.get_calibration_bundle_by_version(version=1)
    for v in (0, -1, 2):
        assert engine.get_calibration_bundle_by_version(v) is None
    with pytest.raises(OverflowError):
        engine.get_calibration_bundle_by_version(2**31)
    for bad in ("1", 1.0):
        with pytest.raises(TypeError):
            engine.get_calibration_bundle_by_version(bad)
    for bad in ("", " ", json.dumps(bundle(2)) + "x"):
        with pytest.raises(ValueError) as exc:
            engine.put_calibration_bundle(bad)
        assert str(exc.value).startswith("CalibrationBundle JSON decode: ")
    engine.close()
    with pytest.raises(TypeError):
        engine.get_calibration_bundle_by_version("1")
    with pytest.raises(ro.EngineClosed):
        engine.get_calibration_bundle_by_version(1)


def test_stored_bundle_text_that_does_not_read_is_a_read_error(store):
    engine, db = store
    if db.kind != "sqlite":
        pytest.skip("PostgreSQL keeps its times and JSON typed")
    register(engine)
    put_bundle(engine, bundle(1))
    t = db.table("dudaravid_aradevu", "calibration_bundles")
    db.execute(f"UPDATE {t} SET calibrated_at = '2026-03-01T12:00:00+02:00'")
    assert json.loads(engine.get_current_calibration_bundle())["calibrated_at"] == "2026-03-01T10:00:00Z"
    db.execute(f"UPDATE {t} SET calibrated_at = 'not a time'")
    raises(RuntimeError, "derived_backend", engine.get_current_calibration_bundle)
    db.execute(f"UPDATE {t} SET calibrated_at = '2026-03-01T12:00:00Z', projection_metadata = '{{}} x'")
    raises(RuntimeError, "derived_backend", engine.get_calibration_bundle_by_version, 1)


# ---- edge detection events ----------------------------------------------------------------------

def edge(n=1, key=SIGNER, verified=False, forge=False, signed_at=None, **changes):
    """An edge event signed by `key` (by another key when `forge`); `signed_at` is observed_at in the
    engine's UTC form where the caller's text differs from it."""
    e = {
        "detection_id": f"00000000-0000-4000-8000-{n:012d}", "tenant_id": "tenant-a",
        "detector_kind": "excessive_recursion", "subject_key_id": SUBJECT.key_id,
        "observed_at": "2026-03-01T12:00:00Z", "evidence": {"depth": 40, "calls": [1, 2]}, "severity": "warn",
        "signing_key_id": key.key_id,
    }
    e.update(changes)
    body = dict(e, observed_at=signed_at or e["observed_at"])
    signer = STRANGER if forge else key
    e["signature"] = base64.b64encode(signer.ed.sign(canonical(body))).decode()
    e.update(signature_verified=verified, vazariv_row_hash=f"hash-{n}")
    return e


def put_edge(engine, e):
    return engine.put_edge_detection_event(json.dumps(e))


def edges(engine, filt=None):
    return json.loads(engine.get_edge_detection_events(None if filt is None else json.dumps(filt)))


@pytest.fixture
def edge_engine(engine):
    register(engine)
    register(engine, SUBJECT)
    return engine


def test_the_engine_records_its_own_verdict_on_the_signature(edge_engine):
    engine = edge_engine
    put_edge(engine, edge(1, verified=False))
    put_edge(engine, edge(2, verified=True, forge=True))
    put_edge(engine, edge(3, key=STRANGER, verified=True))  # a key the directory does not hold
    put_edge(engine, dict(edge(4, verified=True), signature="not base64!"))
    got = {int(e["detection_id"][-1]): e["signature_verified"] for e in edges(engine)}
    assert got == {1: True, 2: False, 3: False, 4: False}


@pytest.mark.parametrize("standing", STANDINGS)
def test_a_signer_out_of_force_verifies_no_edge_event(edge_engine, standing):
    engine = edge_engine
    # A key of its own: the subject's key, registered in force under its id, would keep this one in
    # force under any id its holder stands behind.
    signer = Key(24, "edge-signer")
    register_in_standing(engine, signer, standing)
    put_edge(engine, edge(1, key=signer, verified=True))
    (got,) = edges(engine)
    assert got["signature_verified"] is (standing == IN_FORCE)


def test_an_edge_event_reads_back_as_stored(edge_engine):
    engine = edge_engine
    put_edge(engine, edge(observed_at="2026-03-01T14:00:00.5+02:00", signed_at="2026-03-01T12:00:00.500Z",
                          evidence={"b": 2, "a": None}))
    raw = json.dumps(edge(2, observed_at="2026-03-01T13:00:00Z", evidence={"n": 1.5})).replace('"n": 1.5', '"n":   1.50')
    engine.put_edge_detection_event(raw)
    text_out = engine.get_edge_detection_events(None)
    first, second = json.loads(text_out)
    assert list(first) == ["detection_id", "tenant_id", "detector_kind", "subject_key_id", "observed_at",
                           "evidence", "severity", "signature", "signing_key_id", "signature_verified",
                           "vazariv_row_hash"]
    assert first["observed_at"] == "2026-03-01T12:00:00.500Z" and second["observed_at"] == "2026-03-01T13:00:00Z"
    assert '"evidence":{"a":null,"b":2}' in text_out and '"evidence":{"n":1.50}' in text_out
    assert first["signature_verified"] is True  # signed over the UTC form the engine reads back
    assert second["signature_verified"] is False  # signed over 1.5, not the 1.50 it carries


def test_edge_events_are_idempotent_under_their_row_hash(edge_engine):
    engine = edge_engine
    put_edge(engine, edge())
    assert put_edge(engine, dict(edge(), severity="block")) is None
    assert edges(engine)[0]["severity"] == "warn"
    raises(ValueError, "derived_conflict", put_edge, engine, dict(edge(), vazariv_row_hash="HASH-1"))


def test_an_edge_event_kept_under_another_spelling_of_its_id_is_answered_as_stored(store, backend):
    """An event SQLite kept under the caller's spelling of its id, with a word outside today's
    vocabularies, before both had one form: sent again under that text it is answered as any stored
    event sent again; a spelling nothing is stored under stays refused on both back-ends."""
    engine, db = store
    register(engine)
    register(engine, SUBJECT)
    canonical_id = "0f8fad5b-d9cb-469f-a165-70867728950e"
    stored_id, word = (canonical_id.upper(), "loud") if backend == "sqlite" else (canonical_id, "warn")
    assert put_edge(engine, edge(detection_id=canonical_id)) is None
    db.execute(f"UPDATE {db.table('reruzuver', 'edge_detection_events')} SET detection_id = ?, severity = ?",
               (stored_id, word))
    resent = edge(detection_id=stored_id, severity=word)
    assert put_edge(engine, resent) is None
    raises(ValueError, "derived_conflict", put_edge, engine, dict(resent, vazariv_row_hash="another"))
    raises(ValueError, "derived_invalid_argument", put_edge, engine, edge(detection_id="{" + stored_id + "}"))
    assert [(e["detection_id"], e["severity"]) for e in edges(engine)] == [(stored_id, word)]


# An id that is no UUID in the one form both back-ends give back, or a word outside the edge's
# vocabularies, is refused alike as invalid input; nothing is stored.
EDGE_ARGUMENT_REFUSALS = [
    ("detection_id short", dict(detection_id="short")),
    ("detection_id empty", dict(detection_id="")),
    ("detection_id a time", dict(detection_id="2026-03-01T12:00:00Z")),
    ("detection_id upper case", dict(detection_id="00000000-0000-4000-8000-00000000000A")),
    ("detection_id without hyphens", dict(detection_id="00000000000040008000000000000001")),
    ("severity", dict(severity="loud")),
    ("severity of the other vocabulary", dict(severity="warning")),
    ("detector_kind", dict(detector_kind="port_scan")),
]


@pytest.mark.parametrize("changes", [c[1] for c in EDGE_ARGUMENT_REFUSALS], ids=[c[0] for c in EDGE_ARGUMENT_REFUSALS])
def test_edge_event_arguments_are_refused_alike(edge_engine, changes):
    engine = edge_engine
    raises(ValueError, "derived_invalid_argument", put_edge, engine, edge(**changes))
    assert edges(engine) == []


@pytest.mark.parametrize("severity", ["info", "warn", "block"])
@pytest.mark.parametrize("kind", ["unconsented_external_probe", "excessive_recursion", "consent_gate_leak"])
def test_every_word_of_the_edge_vocabularies_is_stored(edge_engine, kind, severity):
    assert put_edge(edge_engine, edge(detector_kind=kind, severity=severity)) is None
    assert [(e["detector_kind"], e["severity"]) for e in edges(edge_engine)] == [(kind, severity)]


def test_edge_event_refusals(edge_engine):
    engine = edge_engine
    raises(RuntimeError, "derived_backend", put_edge, engine, edge(subject_key_id="nobody"))
    for bad in ["", json.dumps({k: v for k, v in edge().items() if k != "evidence"}),
                json.dumps(dict(edge(), signature_verified="true")), json.dumps(edge()) + "x"]:
        with pytest.raises(ValueError) as exc:
            engine.put_edge_detection_event(bad)
        assert str(exc.value).startswith("EdgeDetectionEvent JSON decode: ")
    assert put_edge(engine, edge(9, evidence=None)) is None
    [stored] = [e for e in edges(engine) if e["detection_id"] == edge(9)["detection_id"]]
    assert stored["evidence"] is None and stored["signature_verified"] is True


def test_edge_listing_filters(edge_engine):
    engine = edge_engine
    put_edge(engine, edge(1, tenant_id="b", observed_at="2026-03-01T10:00:00Z"))
    put_edge(engine, edge(2, tenant_id="a", observed_at="2026-03-01T11:00:00Z"))
    put_edge(engine, edge(3, tenant_id="a", observed_at="2026-03-01T10:00:00Z", detector_kind="consent_gate_leak"))
    put_edge(engine, edge(4, tenant_id="a", observed_at="2026-03-01T10:00:00Z"))

    def ids(filt):
        return [int(e["detection_id"][-1]) for e in edges(engine, filt)]

    assert ids(None) == ids({}) == [3, 4, 2, 1]
    assert ids({"tenant_id": "a"}) == [3, 4, 2]
    assert ids({"event_type": "consent_gate_leak"}) == [3]
    assert ids({"event_type": "unknown_kind"}) == []
    assert ids({"peer_key_id": SUBJECT.key_id}) == [3, 4, 2, 1]
    assert ids({"peer_key_id": SIGNER.key_id}) == []  # the signer is not the subject
    assert ids({"recorded_after": "2026-03-01T10:00:00Z"}) == [2]  # strictly later
    assert ids({"recorded_after": "2026-03-01T11:00:00+02:00"}) == [3, 4, 2, 1]
    assert ids({"limit": 0}) == [] and ids({"limit": 2}) == [3, 4] and ids({"limit": None}) == [3, 4, 2, 1]
    assert ids({"limit": 18446744073709551615, "tenant_id": "b"}) == [1]
    assert ids([None, None, None, None, 1]) == [3]
    for bad in ["null", "[]", "", '{"limit": -1}', '{"limit": 2.5}', '{"limit": "5"}', '{"tenant_id": 1}', "{} x",
                '{"tenant_id": "a", "tenant_id": "b"}']:
        with pytest.raises(ValueError) as exc:
            engine.get_edge_detection_events(bad)
        assert str(exc.value).startswith("EdgeEventFilter JSON decode: ")


RACING_BUNDLES = """
import json, sys
import rodad_ovizara as ro
dsn, path = sys.argv[3], sys.argv[4]
engine = ro.Engine(dsn, "k")
bundles = [json.dumps(rec) for rec in json.load(open(path))]
start_together()
failed = []
for text in bundles:
    try:
        engine.put_calibration_bundle(text)
    except Exception as e:
        failed.append(f"{type(e).__name__}: {e}")
print(json.dumps(failed))
"""


def test_current_bundles_put_from_several_processes_at_once_are_all_stored(store, tmp_path):
    """Distinct bundles, each marked current, put from three processes at once: every put is stored, as
    one after the other, and one bundle is current."""
    import racing

    engine, db = store
    register(engine)
    argvs = []
    for p in range(3):
        path = tmp_path / f"bundles-{p}.json"
        path.write_text(json.dumps([bundle(p * 100 + n + 1) for n in range(15)]))
        argvs.append([db.dsn, str(path)])
    runs = racing.in_processes(RACING_BUNDLES, argvs, tmp_path / "r")
    assert [rc for rc, _, _ in runs] == [0, 0, 0], [err for _, _, err in runs]
    assert [json.loads(out) for _, out, _ in runs] == [[], [], []]
    table = db.table("dudaravid_aradevu", "calibration_bundles")
    assert db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0] == 45
    assert db.execute(f"SELECT COUNT(*) FROM {table} WHERE is_current = ?", (True,)).fetchone()[0] == 1
    assert current(engine) is not None
