"""The stores of key_rows_filed_apart.*.sql, as the module of 461b84e writes them: the operator O
registers its agent A (its only row, vouched for by O), the stranger S files A's keys later under an
id of its own (a row whose window has ended), A's score about O is filed, and O then grants A's row
its trust, which rewrites that row after S's (tests/key_rows_apart.py). Run with that release's
module on the path:

    PYTHONPATH=<its build>/src/ffi python key_rows_filed_apart.py <folder>

It writes <folder>/key_rows_filed_apart.sqlite.sql (the SQLite store's dump),
<folder>/key_rows_filed_apart.postgres.sql (pg_dump of the PostgreSQL store, in INSERTs) and
<folder>/key_rows_filed_apart.answers.json: what that module's reads answered on each store."""

import json
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from key_rows_apart import AGENT, ENDED, ORDERS, contribute, file_rows, file_score, reads, register_filers  # noqa: E402
from withdrawn_through_sent_ids import dump  # noqa: E402


def identity():
    """The engine's own keys, so that it may grant trust."""
    folder = pathlib.Path(tempfile.mkdtemp())
    for name, first in (("ed.seed", 0), ("pqc.seed", 100)):
        (folder / name).write_bytes(bytes(range(first, first + 32)))
        (folder / name).chmod(0o600)
    return dict(local_key_id="lk", local_key_path=str(folder / "ed.seed"), local_pqc_key_id="pk",
                local_pqc_key_path=str(folder / "pqc.seed"))


def main(folder):
    answers = {}

    def write(engine, backend):
        register_filers(engine)
        file_rows(engine, ORDERS[0], {"stranger's": ENDED})
        file_score(engine)
        assert engine.federation_grant_trust(json.dumps({"key": AGENT.key_id, "trust_type": "partnered",
                                                         "trust_relationship": "direct"})) is None
        answers[backend] = dict(reads(engine), contribution=contribute(engine))

    dump(folder, "key_rows_filed_apart", write, **identity())
    (pathlib.Path(folder) / "key_rows_filed_apart.answers.json").write_text(json.dumps(answers, indent=1) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
