"""The stores of sent_ids_dropped.*.sql, as the module of release 47b625c writes them (its upgrade
dropped the ids copies arrived under): a relay files the user's owner binding, grant and holder
claim first under ids of its own, the user's copies follow under the ids it sent them under, and
its withdrawals by those ids (which that release leaves waiting: they end nothing); then the user's
score and its withdrawal by the score's own id. Run with that release's module on the path:

    PYTHONPATH=<its build>/src/ffi python sent_ids_dropped.py <folder>

It writes <folder>/sent_ids_dropped.sqlite.sql (the SQLite store's dump),
<folder>/sent_ids_dropped.postgres.sql (pg_dump of the PostgreSQL store, in INSERTs) and
<folder>/sent_ids_dropped.answers.json: what that module's reads answered on each store."""

import json
import pathlib
import sys
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from withdrawn_store import (SCORE_WITHDRAWAL, claim, grant, owner_binding, reads, register, score,  # noqa: E402
                             stage_blob, withdrawal, withdrawal_by_own_id)
from withdrawn_through_sent_ids import dump, put  # noqa: E402


def main(folder):
    answers = {}

    def write(engine, backend):
        register(engine)
        stage_blob(engine)
        for build in (owner_binding, grant, claim):
            assert put(engine, dict(build(), attestation_id=str(uuid.uuid4()))) is None
            assert put(engine, build()) is None
            assert put(engine, withdrawal(build())) is None
        assert put(engine, score()) is None
        assert put(engine, withdrawal_by_own_id(score(), SCORE_WITHDRAWAL)) is None
        answers[backend] = reads(engine)

    dump(folder, "sent_ids_dropped", write)
    (pathlib.Path(folder) / "sent_ids_dropped.answers.json").write_text(json.dumps(answers, indent=1) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
