"""The stores of hostile_key_ids.*.sql, as the module of 47b625c writes them: the honest and hostile
statements of tests/hostile_key_ids_store.py. Run with that release's module on the path:

    PYTHONPATH=<its build>/src/ffi python hostile_key_ids.py <folder> [database name]

It writes <folder>/hostile_key_ids.sqlite.sql (the SQLite store's dump),
<folder>/hostile_key_ids.postgres.sql (pg_dump of the PostgreSQL store, in INSERTs) and
<folder>/hostile_key_ids.answers.json: what that module's reads answered on each store."""

import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from hostile_key_ids_store import reads, write  # noqa: E402
from withdrawn_through_sent_ids import dump  # noqa: E402


def main(folder, name=None):
    answers = {}

    def written(engine, backend):
        write(engine)
        answers[backend] = reads(engine)

    dump(folder, "hostile_key_ids", written, name=name)
    (pathlib.Path(folder) / "hostile_key_ids.answers.json").write_text(json.dumps(answers, indent=1) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
