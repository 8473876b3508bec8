"""The stores of grants_copied_under_an_alias.*.sql, as the module of 0b9d4121 writes them (it keeps
the key ids a statement was sent under, but not the key each is about): the operator registers its
agent A, a stranger files A's keys under an alias of its own, and A's grant to the delegate is sent
first under the alias, then under A's id; A's grant to a second delegate, under A's id alone, is the
control. The stranger also files a user's keys under an alias naming "user" before the user
registers, and relays the user's grant to the delegate under it; the user's own copy follows. Run with that release's module on the path:

    PYTHONPATH=<its build>/src/ffi python grants_copied_under_an_alias.py <folder>

It writes <folder>/grants_copied_under_an_alias.sqlite.sql (the SQLite store's dump),
<folder>/grants_copied_under_an_alias.postgres.sql (pg_dump of the PostgreSQL store, in INSERTs)
and <folder>/grants_copied_under_an_alias.answers.json: what that module's reads answered."""

import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from key_rows_apart import AGENT, ALIAS, ORDERS, file_rows, register_filers  # noqa: E402
from test_federation_keys import record, text  # noqa: E402
from test_grants_under_every_id import CONTROL, DELEGATE, USER, grant_of, put, relayed_user, sent  # noqa: E402


def reads(engine):
    """Whether A reaches each delegate, the delegates its graph lists and the delegate's stewards."""
    graph = json.loads(engine.delegates_to_graph(AGENT.key_id, 1))
    return {"stewards": json.loads(engine.steward_bindings_of_json(DELEGATE.key_id)),
            "relayed": engine.reachable_under_scope(AGENT.key_id, DELEGATE.key_id, "s", 1),
            "control": engine.reachable_under_scope(AGENT.key_id, CONTROL.key_id, "s", 1),
            "graph": sorted(e["to_key"] for e in graph["edges"])}


def main(folder):
    from withdrawn_through_sent_ids import dump

    answers = {}

    def write(engine, backend):
        register_filers(engine)
        file_rows(engine, ORDERS[0])
        for delegate in (DELEGATE, CONTROL):
            assert engine.put_public_key(text(record(delegate))) is None
        relayed = grant_of(AGENT, DELEGATE, "s")
        for key in (ALIAS, AGENT):
            assert put(engine, sent(relayed, key.key_id)) is None
        assert put(engine, grant_of(AGENT, CONTROL, "s")) is None
        relayed_user(engine, True, grant_of(USER, DELEGATE, "s"))
        answers[backend] = reads(engine)

    dump(folder, "grants_copied_under_an_alias", write)
    (pathlib.Path(folder) / "grants_copied_under_an_alias.answers.json").write_text(json.dumps(answers, indent=1) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
