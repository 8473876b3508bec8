"""The stores of grants_sent_under_a_relays_attestation_id.*.sql, as the module of 0b9d4121 writes them
(it keeps the key ids a statement was sent under, but no attestation id but its row's): the
operator registers its agent A; a relay sends A's grant to the delegate first under an attestation
id of its own, then A's copy arrives under its id X, and A's withdrawal naming X follows. A's grant
to a second delegate, sent under its id alone and withdrawn by it, is the control. Run with that
release's module on the path:

    PYTHONPATH=<its build>/src/ffi python grants_sent_under_a_relays_attestation_id.py <folder>

It writes <folder>/grants_sent_under_a_relays_attestation_id.sqlite.sql (the SQLite store's dump),
<folder>/grants_sent_under_a_relays_attestation_id.postgres.sql (pg_dump of the PostgreSQL store, in
INSERTs) and <folder>/grants_sent_under_a_relays_attestation_id.answers.json: what that module's
reads answered."""

import json
import pathlib
import sys
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from key_rows_apart import AGENT, ORDERS, file_rows, register_filers  # noqa: E402
from test_federation_keys import record, text  # noqa: E402
from test_grants_under_every_id import CONTROL, DELEGATE, grant_of, put, sent, signed_record  # noqa: E402

STEM = "grants_sent_under_a_relays_attestation_id"


def reads(engine):
    """Whether A reaches each delegate."""
    return {d: engine.reachable_under_scope(AGENT.key_id, key.key_id, "s", 1)
            for d, key in (("relayed", DELEGATE), ("control", CONTROL))}


def main(folder):
    from withdrawn_through_sent_ids import dump

    answers = {}

    def write(engine, backend):
        register_filers(engine)
        file_rows(engine, ORDERS[0])
        for delegate in (DELEGATE, CONTROL):
            assert engine.put_public_key(text(record(delegate))) is None
        relayed, control = grant_of(AGENT, DELEGATE, "s"), grant_of(AGENT, CONTROL, "s")
        assert put(engine, sent(relayed, AGENT.key_id, str(uuid.uuid4()))) is None
        for grant, delegate in ((relayed, DELEGATE), (control, CONTROL)):
            assert put(engine, grant) is None
            assert put(engine, signed_record(AGENT, delegate, "withdraws", {
                "kind": "withdraws", "references_attestation_id": grant["attestation_id"],
                "references_attestation_type": "delegates_to"})) is None
        answers[backend] = reads(engine)

    dump(folder, STEM, write)
    (pathlib.Path(folder) / f"{STEM}.answers.json").write_text(json.dumps(answers, indent=1) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
