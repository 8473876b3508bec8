"""A process of the release 0b9d4121 still running beside a SQLite store this build upgraded seeks a
key's windows with its own statements (stores/window_seeks_of_0b9d4121.sqlite.json, its two texts
as it sends them), which name the key table's indexes that release built: they run, and answer the
rows they answered before the upgrade."""

import json
import pathlib

import pytest

from dbaccess import connect
from test_signer_key_ids import open_dump

SEEKS = json.loads((pathlib.Path(__file__).parent / "stores" / "window_seeks_of_0b9d4121.sqlite.json").read_text())
INSTANTS = ["2020-01-01T00:00:00Z", "2026-09-01T12:00:00Z", "2099-01-01T00:00:00Z"]


def seeks(dsn):
    """What each of the release's seeks answers, for every key the store holds, at each instant."""
    db = connect(dsn)
    keys = db.execute("SELECT DISTINCT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64 FROM federation_keys "
                      "ORDER BY 1, 2").fetchall()
    assert keys
    answers = []
    for ed, ml in keys:
        for at in INSTANTS:
            answers.append(sorted(r[0] for r in db.conn.execute(SEEKS["by_ed25519"], (ed, at)).fetchall()))
            if ml is not None:
                answers.append(sorted(r[0] for r in db.conn.execute(SEEKS["by_keys"], (ed, at, ml)).fetchall()))
    return answers


# The control: the same seeks on the store before this build opened it.
def test_an_older_processs_window_seeks_answer_after_the_upgrade_as_before(request, tmp_path):
    before = {}
    engine, dsn = open_dump("grants_copied_under_an_alias", "sqlite", request, tmp_path,
                            before_open=lambda dsn: before.setdefault("answers", seeks(dsn)))
    assert any(before["answers"])
    assert seeks(dsn) == before["answers"]
