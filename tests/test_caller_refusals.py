"""A caller's mistake is refused as the caller's: the class a method's family raises for invalid
input (ValueError, or the record stores' Permanent), never VidiQueryError (a fault inside the
engine) nor RuntimeError (the engine's side). Within a family one form holds whichever check meets
the mistake: the family's kind token, or its text, is the first argument; a second argument, where
there is one, names what was wrong."""

import json

import pytest

import rodad_ovizara as ro
from test_storage_budgets import identity  # noqa: F401  (an engine with a local identity of both halves)

N = "a\0b"
LONG = "x" * 513
REVOCATION = json.dumps({"kind": "key_revocation", "revoked_key_id": "k"}).encode()
REVOCATION_REFUSAL = ("refused: the bytes are a statement that bears power (it carries `revoked_key_id`, the mark of a "
                      "revocation); raw signing does not make the engine's registrations, revocations or attestations "
                      "of such types")
MALFORMED = "storage-contention: malformed JSON (expected ident at line 1 column 2) (kind=storage_contention_malformed_json)"


def enqueue(e, sender="s", destination="d"):
    return e.enqueue_outbound(sender, destination, "m", "1", b"x", b"\0" * 32, 1, False, 3, 60,
                              "2026-01-01T00:00:00Z", None)


# (case, call, class, the exception's arguments)
CASES = [
    # Wires and payloads of storage budgets and corpus wants that do not read: the text names the kind.
    ("build_storage_budget_v1", lambda e: e.build_storage_budget_v1("nope"), ValueError, (MALFORMED,)),
    ("build_corpus_want_v1", lambda e: e.build_corpus_want_v1("nope"), ValueError, (MALFORMED,)),
    ("verify_storage_budget_v1", lambda e: e.verify_storage_budget_v1("nope", "AAAA", "AAAA"), ValueError,
     (MALFORMED,)),
    ("verify_corpus_want_v1", lambda e: e.verify_corpus_want_v1("nope", "AAAA", "AAAA"), ValueError, (MALFORMED,)),
    ("storage_budget_supersedes", lambda e: e.storage_budget_supersedes("nope", "nope"), ValueError, (MALFORMED,)),
    ("corpus_want_admits", lambda e: e.corpus_want_admits("nope", "x", 1), ValueError, (MALFORMED,)),
    # A key the directory does not hold.
    ("provenance_chain", lambda e: e.provenance_chain("nobody"), ValueError,
     ("provenance_chain: rooting_unknown_key_id",)),
    # Statement-shaped bytes at the raw signing doors.
    ("sign", lambda e: e.sign(REVOCATION), ValueError, ("sign: " + REVOCATION_REFUSAL,)),
    ("local_sign", lambda e: e.local_sign(REVOCATION), ValueError,
     ("classical (Ed25519) sign: " + REVOCATION_REFUSAL,)),
    ("local_pqc_sign", lambda e: e.local_pqc_sign(REVOCATION), ValueError, ("PQC sign: " + REVOCATION_REFUSAL,)),
    # The outbound and blob families answer their kind for a NUL or an over-long id too, as for
    # their other invalid arguments.
    ("enqueue_outbound NUL sender", lambda e: enqueue(e, sender=N), ValueError,
     ("outbound_invalid_argument", "sender_key_id holds a NUL byte")),
    ("enqueue_outbound long destination", lambda e: enqueue(e, destination=LONG), ValueError,
     ("outbound_invalid_argument", "destination_key_id is longer than 512 bytes")),
    ("list_outbound NUL sender", lambda e: e.list_outbound(10, None, None, N), ValueError,
     ("outbound_invalid_argument", "sender_key_id holds a NUL byte")),
    ("outbound_status NUL", lambda e: e.outbound_status(N), ValueError,
     ("outbound_invalid_argument", "queue_id holds a NUL byte")),
    ("get_blob_json NUL", lambda e: e.get_blob_json(N), ValueError,
     ("blob_invalid_argument", "sha256_hex holds a NUL byte")),
    ("put_blob_chunk long stream", lambda e: e.put_blob_chunk(LONG, 0, "AAAA", 0), ValueError,
     ("blob_invalid_argument", "stream_id is longer than 512 bytes")),
    ("seal_stream NUL", lambda e: e.seal_stream(N), ValueError,
     ("blob_invalid_argument", "stream_id holds a NUL byte")),
    # The audit methods that answer their kind do so for an empty tenant and a NUL one alike; those
    # that answer the record stores' text do so too.
    ("audit_next_chain_position empty", lambda e: e.audit_next_chain_position(""), ValueError,
     ("audit_invalid_argument",)),
    ("audit_next_chain_position NUL", lambda e: e.audit_next_chain_position(N), ValueError,
     ("audit_invalid_argument", "tenant_id holds a NUL byte")),
    ("audit_verify_chain NUL", lambda e: e.audit_verify_chain(N, 0, 1), ro.Permanent,
     ("invalid argument: tenant_id holds a NUL byte",)),
]


@pytest.mark.parametrize("name, call, cls, args", CASES, ids=[c[0] for c in CASES])
def test_a_callers_mistake_is_refused_as_the_callers(make_engine, identity, name, call, cls, args):
    engine = make_engine(**identity)
    with pytest.raises(Exception) as exc:
        call(engine)
    assert (type(exc.value), exc.value.args) == (cls, args)
    # One argument is the whole text; with a detail, the token is compared as the first argument.
    if len(args) == 1:
        assert str(exc.value) == args[0]


def test_honest_calls_at_the_same_doors_still_answer(make_engine, identity):
    engine = make_engine(**identity)
    assert len(engine.local_sign(b'{"kind": "note"}')) == 64
    assert engine.sign(b"hello")
    assert engine.get_blob_json("ab" * 32) is None
    assert engine.outbound_status("no-such-row") is None
    position = json.loads(engine.audit_next_chain_position("tenant"))
    assert position["next_sequence_number"] == 1


def graph_node(node_id):
    return json.dumps({"node_id": node_id, "scope": "LOCAL", "node_type": "agent", "attributes": {}, "version": 1,
                       "updated_by": "writer", "updated_at": "2026-03-01T12:00:00Z",
                       "created_at": "2026-03-01T11:00:00Z"})


def group(kind, key):
    return json.dumps({f"{kind}_key_id": key, f"{kind}_name": kind, "members": [],
                       "founded_at": "2026-01-01T00:00:00Z", "consensus_protocol": "majority",
                       "vazariv_row_hash": ""})


# (case, write(engine, id), class, the exception's arguments)
EMPTY_IDS = [
    ("nuvragraph_upsert_node", lambda e, i: e.nuvragraph_upsert_node(graph_node(i), 0), ro.Permanent,
     ("invalid argument: node_id must be non-empty",)),
    ("put_family_json", lambda e, i: e.put_family_json(group("family", i)), ValueError,
     ("federation_invalid_argument",)),
    ("put_community_json", lambda e, i: e.put_community_json(group("community", i)), ValueError,
     ("federation_invalid_argument",)),
    ("put_blob_chunk", lambda e, i: e.put_blob_chunk(i, 0, "AAAA", 0), ValueError, ("blob_invalid_argument",)),
    ("issue_accord_nonce", lambda e, i: e.issue_accord_nonce(i, i), ValueError, ("federation_invalid_argument",)),
    ("set_active_halt", lambda e, i: e.set_active_halt(i, i), ValueError, ("federation_invalid_argument",)),
    ("register_public_key", lambda e, i: e.register_public_key(i, "A" * 43 + "="), ValueError,
     ("invalid argument: signature_key_id must be non-empty",)),
]


# An empty id names no record anyone can mean (a stream under it could never get a head, which
# names its stream): a write under it is refused as the caller's, alike on both back-ends, and
# stores nothing; the same write under a one-character id is stored.
@pytest.mark.parametrize("name, write, cls, args", EMPTY_IDS, ids=[c[0] for c in EMPTY_IDS])
def test_a_written_record_under_an_empty_id_is_refused(store, name, write, cls, args):
    from test_nul_refusal import row_counts
    engine, db = store
    before = row_counts(db)
    with pytest.raises(Exception) as exc:
        write(engine, "")
    assert (type(exc.value), exc.value.args) == (cls, args)
    assert row_counts(db) == before
    write(engine, "a")
    assert row_counts(db) != before


# A node stored under the empty id before the rule (here written beside the engine) stays
# readable and updatable under it.
def test_a_node_stored_under_the_empty_id_stays_updatable(store):
    engine, db = store
    engine.nuvragraph_upsert_node(graph_node("a"), 0)
    db.execute(f"UPDATE {db.table('nuvragraph', 'nodes')} SET node_id = '' WHERE node_id = 'a'")
    assert json.loads(engine.nuvragraph_get_node("", "LOCAL"))["version"] == 1
    engine.nuvragraph_upsert_node(graph_node(""), 1)
    assert json.loads(engine.nuvragraph_get_node("", "LOCAL"))["version"] == 2


# A text no UTF-8 encodes (a lone surrogate) fails as the interpreter's own encoding error, noted
# with the argument's name, whatever the argument's kind and the method's family, before anything
# runs; the same call with a text of characters beyond ASCII is served.
# (case, call(engine, text), the parameter named)
LONE = "a\ud800b"
UNENCODABLE = [
    ("a token family's id", lambda e, t: e.outbound_status(t), "queue_id"),
    ("a record store's id", lambda e, t: e.audit_verify_chain(t, 0, 1), "tenant_id"),
    ("the second id of a write", lambda e, t: e.set_active_halt("fam", t), "active_halt_id"),
    ("a list of texts", lambda e, t: e.register_consumer("c", ["x", t]), "substrates"),
    ("a text only computed over", lambda e, t: e.secrets_encrypt(t), "plaintext"),
    ("a static method", lambda e, t: ro.Engine.verify_coord_check_observed_region(t), "observed_region"),
    ("a JSON text holding it", lambda e, t: e.task_upsert(json.dumps({"task_id": t}, ensure_ascii=False)), "task_json"),
]


def interpreters_own(text):
    """The exception the interpreter raises for `text` encoded as UTF-8."""
    with pytest.raises(UnicodeEncodeError) as exc:
        text.encode()
    return exc.value


def assert_unencodable(exc, text, param):
    own = interpreters_own(text)
    assert type(exc) is UnicodeEncodeError and isinstance(exc, ValueError)
    assert (str(exc), exc.args) == (str(own), own.args)
    assert exc.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("name, call, param", UNENCODABLE, ids=[c[0] for c in UNENCODABLE])
def test_a_text_no_utf8_encodes_fails_as_the_interpreters_error_naming_its_argument(store, name, call, param):
    from test_nul_refusal import row_counts
    engine, db = store
    before = row_counts(db)
    with pytest.raises(UnicodeEncodeError) as exc:
        call(engine, LONE)
    assert LONE in exc.value.object  # the argument itself, or the JSON text holding it
    assert_unencodable(exc.value, exc.value.object, param)
    assert row_counts(db) == before
    try:
        call(engine, "a\u00e9\U0001f600b")
    except Exception as served:  # a refusal of its own, never the encoding's
        assert not isinstance(served, UnicodeError) and "surrogate" not in str(served), served


# A JSON text that writes a lone surrogate as an escape is a text that does not decode: it fails
# as the record's decode error with the reader's reason, a ValueError and no encoding error, and
# stores nothing; an escaped pair, or an escaped backslash before "u", is no lone surrogate.
# (case, JSON text of the task's id, the reader's reason, or None where the task is served)
END_OF_ESCAPE = "unexpected end of hex escape"
LONE_LEADING = "lone leading surrogate in hex escape"
NO_CODE_POINT = "invalid unicode code point"
ESCAPED = [
    ("a leading half alone", '"a\\ud800b"', END_OF_ESCAPE),
    ("a leading half at the end", '"a\\ud800"', END_OF_ESCAPE),
    ("a leading half before another escape", '"\\ud800\\n"', END_OF_ESCAPE),
    ("a leading half before a non-surrogate", '"\\uD800\\u0041"', LONE_LEADING),
    ("a trailing half alone", '"\\udc00"', NO_CODE_POINT),
    ("a trailing half before another", '"\\udc00\\udc01"', NO_CODE_POINT),
    ("a leading half before a unit past the trailing halves", '"\\ud800\\ue000"', LONE_LEADING),
    ("a pair", '"\\ud83d\\ude00"', None),
    ("an escaped backslash before u", '"\\\\ud800"', None),
]


def assert_undecodable(exc, reason):
    assert type(exc) is ValueError, exc
    assert str(exc).startswith(f"Task decode: {reason} at line 1 column "), exc
    assert not getattr(exc, "__notes__", None)


@pytest.mark.parametrize("name, escaped, reason", ESCAPED, ids=[c[0] for c in ESCAPED])
def test_a_json_text_escaping_a_lone_surrogate_fails_as_the_records_decode_error(store, name, escaped, reason):
    from agent_records import task
    from test_nul_refusal import row_counts
    engine, db = store
    before = row_counts(db)
    record = json.dumps(task()).replace('"task_id": "t1"', f'"task_id": {escaped}')
    assert escaped in record
    if reason is None:
        engine.task_upsert(record)
        assert row_counts(db) != before
        return
    with pytest.raises(ValueError) as exc:
        engine.task_upsert(record)
    assert_undecodable(exc.value, reason)
    assert row_counts(db) == before


# The same where the lone surrogate is written in a member's name, at the top of the record or
# within one of its objects: a name is a string of the text as its values are.
@pytest.mark.parametrize("where", ["top", "nested"])
def test_a_json_text_naming_a_member_with_a_lone_surrogate_fails_as_the_records_decode_error(store, where):
    from agent_records import task
    from test_nul_refusal import row_counts
    engine, db = store
    before = row_counts(db)
    member = '"\\ud800\\u0041x": 1'
    head = json.dumps(task())[:-1]
    record = head + (', "extra": {' + member + "}}" if where == "nested" else ", " + member + "}")
    with pytest.raises(ValueError) as exc:
        engine.task_upsert(record)
    assert_undecodable(exc.value, LONE_LEADING)
    assert row_counts(db) == before


# However deep the escape sits, down to the deepest level a record may nest (the outer object the
# first of 127 open levels), the answer is the decode error; one level more is the nesting's own.
@pytest.mark.parametrize("depth, reason", [
    (1, LONE_LEADING), (3, LONE_LEADING), (127, LONE_LEADING), (128, "recursion limit exceeded"),
])
def test_a_lone_surrogate_escaped_at_any_depth_is_the_records_decode_error(store, depth, reason):
    from agent_records import task
    from test_nul_refusal import row_counts
    engine, db = store
    before = row_counts(db)
    lone = '"\\ud800\\u0041"'
    if depth == 1:
        record = json.dumps(task()).replace('"task_id": "t1"', f'"task_id": {lone}')
    else:  # the value of "extra" opens the second level, each object within it one more
        nested = lone
        for _ in range(depth - 1):
            nested = '{"a": ' + nested + "}"
        record = json.dumps(task())[:-1] + ', "extra": ' + nested + "}"
    with pytest.raises(ValueError) as exc:
        engine.task_upsert(record)
    assert_undecodable(exc.value, reason)
    assert row_counts(db) == before


def test_a_lone_surrogate_escaped_in_a_json_text_is_read_after_the_closed_engine_guard(store):
    from agent_records import task
    engine, _ = store
    record = json.dumps(task()).replace('"task_id": "t1"', '"task_id": "\\ud800\\u0041"')
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.task_upsert(record)
    # A str holding the lone surrogate itself is the argument's own fault, found before the guard.
    with pytest.raises(UnicodeEncodeError) as exc:
        engine.task_upsert(json.dumps({"task_id": LONE}, ensure_ascii=False))
    assert_unencodable(exc.value, exc.value.object, "task_json")


def test_the_engine_is_not_opened_on_a_text_no_utf8_encodes(tmp_path):
    dsn = f"sqlite:///{tmp_path}/x\udc80.db"
    with pytest.raises(UnicodeEncodeError) as exc:
        ro.Engine(dsn, "k")
    assert_unencodable(exc.value, dsn, "dsn")
    assert list(tmp_path.iterdir()) == []
