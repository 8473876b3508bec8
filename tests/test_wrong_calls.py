"""Wrong calls a new user makes, on both back-ends: each raises its family's class with the kind
token the caller compares, before anything is written, and the detail of what is wrong goes to the
log line the binding writes beside the refusal."""

import pytest

import rodad_ovizara as ro
from test_federation_keys import AUTHORITY, NODE, record, text
from test_outbound_queue import args

MISMATCH = (
    "Engine already constructed in this process with a different config (DSN / signing-key-id). "
    "A process hosts exactly one persist engine — attach to the existing one, or close() it before "
    "constructing a differently-configured engine.")


def enqueue_to_nowhere(engine):
    engine.put_public_key(text(record(AUTHORITY)))
    engine.enqueue_outbound(**args(destination_key_id="nobody-key"))


def enqueue_from_nowhere(engine):
    engine.put_public_key(text(record(NODE)))
    engine.enqueue_outbound(**args(sender_key_id="nobody-key"))


def construct_again(**options):
    def call(engine, make_engine):
        make_engine(**options)
    return call


# (wrong call, class, exception args, text the log line of the refusal holds)
WRONG_CALLS = {
    "self-registration without an Ed25519 local key": (
        lambda engine, make_engine: engine.register_self_federation_key("node", "node-1"), ValueError,
        ("federation_invalid_argument",), "no Ed25519 local key is configured"),
    "a message to a destination that is no registered key": (
        lambda engine, make_engine: enqueue_to_nowhere(engine), ValueError, ("outbound_invalid_argument",),
        'destination_key_id "nobody-key" is not a key of the federation directory'),
    "a message from a sender that is no registered key": (
        lambda engine, make_engine: enqueue_from_nowhere(engine), ValueError, ("outbound_invalid_argument",),
        'sender_key_id "nobody-key" is not a key of the federation directory'),
    "a second engine under another signing key": (
        construct_again(signing_key_id="other-key"), ro.EngineConfigMismatch, (MISMATCH,), None),
    "a second engine under another local key id": (
        construct_again(local_key_id="lk"), ro.EngineConfigMismatch, (MISMATCH,), None),
}


@pytest.mark.parametrize("case", list(WRONG_CALLS))
def test_a_wrong_call_is_refused_as_its_kind_with_the_detail_logged(engine, make_engine, capfd, case):
    call, cls, exc_args, logged = WRONG_CALLS[case]
    capfd.readouterr()
    with pytest.raises(cls) as exc:
        call(engine, make_engine)
    assert type(exc.value) is cls and exc.value.args == exc_args
    err = capfd.readouterr().err
    if logged:
        (line,) = [line for line in err.splitlines() if f"kind={exc_args[0]}" in line]
        assert line.startswith("[warning] rodad_ovizara::ffi::binding: ") and logged in line
    # Nothing was written, and the first engine serves on.
    assert engine.list_outbound() == []
    assert not engine.is_closed


def test_a_misspelt_filter_member_filters_nothing(engine):
    # Unknown members of a JSON argument are ignored, as every record reads them; the docstrings
    # say so beside each filter's members.
    import json

    import agent_records

    for task_id, status in (("a", "pending"), ("b", "completed")):
        engine.task_upsert(json.dumps(agent_records.task(task_id, status=status)))

    def listed(filter_):
        return sorted(t["task_id"] for t in json.loads(engine.task_list(json.dumps(filter_), None, 10))["items"])

    assert listed({"status": "completed"}) == ["b"]
    assert listed({"statuz": "completed"}) == ["a", "b"]
    assert "Other members are ignored: a misspelt one filters nothing." in " ".join(
        ro.Engine.task_list.__doc__.split())
