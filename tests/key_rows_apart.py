"""An operator's agent and a stranger's row holding the agent's keys, for the tests of a key whose
holder stands behind no row: the operator O registers its agent A (key id `rv2-agent`, naming
"honest-agent"), vouched for by O alone; the stranger S files A's keys under an id of its own
(`rv2-strangers-alias`, naming "strangers-agent"), vouched for by S alone; A's score about O is
filed under A's key id. The engine cannot tell O's row from S's: no answer may depend on which of
them was filed first."""

import json
import uuid

from test_attestations import Key, attestation, put as put_attestation
from test_federation_keys import record, text

from test_signer_key_ids import under

OPERATOR = Key(231, "rv2-operator")
STRANGER = Key(232, "rv2-stranger")
AGENT = Key(233, "rv2-agent")
ALIAS = under(AGENT, "rv2-strangers-alias")
HONEST, STRANGERS = "honest-agent", "strangers-agent"
DIMENSION = "rv2-agent-score:v1"
ENDED, NOT_BEGUN = {"valid_until": "2026-06-01T00:00:00Z"}, {"valid_from": "2099-01-01T00:00:00Z"}


def agent_row(key, scrubber, agent, **window):
    return record(key, scrubber=scrubber, identity_ref=agent, envelope={"identity_type": "agent", "identity_ref": agent},
                  **window)


ROWS = {
    "operator's": lambda **window: agent_row(AGENT, OPERATOR, HONEST, **window),
    "stranger's": lambda **window: agent_row(ALIAS, STRANGER, STRANGERS, **window),
}
ORDERS = [("operator's", "stranger's"), ("stranger's", "operator's")]


def register_filers(engine):
    for key in (OPERATOR, STRANGER):
        assert engine.put_public_key(text(record(key))) is None


def file_rows(engine, order, windows=None, door="put_public_key"):
    """O's and S's rows in `order`, each with its window of `windows` (by whose row it is)."""
    for whose in order:
        assert getattr(engine, door)(text(ROWS[whose](**(windows or {}).get(whose, {})))) is None


def score():
    return attestation(0, signer=AGENT, attesting_key_id=AGENT.key_id, scrub_key_id=AGENT.key_id,
                       attested_key_id=OPERATOR.key_id, envelope={"dimension": DIMENSION, "score": 1})


def file_score(engine):
    assert put_attestation(engine, score()) is None


def scores(engine):
    """The key ids A's score about O is listed under in the topology."""
    topology = json.loads(engine.federation_directory_query(json.dumps({"grantee_key": OPERATOR.key_id})))
    return sorted(e["to_key"] for e in topology["edges"] if e["purpose"] == DIMENSION)


def contribute(engine):
    """A's contribution: None where it is admitted (and then listed), else the refusal's text."""
    import rodad_ovizara
    from test_node_contributions import envelope, page, put

    env = envelope(author=AGENT, cid=str(uuid.uuid4()))
    try:
        assert put(engine, env) is None
    except rodad_ovizara.Permanent as refused:
        assert env["contribution_id"] not in [i["contribution_id"] for i in page(engine)["items"]]
        return str(refused)
    assert env["contribution_id"] in [i["contribution_id"] for i in page(engine)["items"]]
    return None


def erase(engine, agent, key_id):
    result = engine.delete_traces_for_agent(agent, key_id, include_federation_key=True)
    return [result[k] for k in list(result)[:5]]


def reads(engine):
    """What the reads answer of A's and S's rows and A's score."""
    return {"agent": engine.lookup_public_key(AGENT.key_id) is not None,
            "alias": engine.lookup_public_key(ALIAS.key_id) is not None, "scores": scores(engine)}
