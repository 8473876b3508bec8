"""The README's first command ends in the quick-start demo: it must keep running to its end."""
import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"


def test_the_quickstart_demo_runs_to_its_end(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          env={**os.environ, "NUVRA_DATA_DIR": str(tmp_path)})
    assert done.returncode == 0, done.stderr
    assert "after close, every handle is closed: True" in done.stdout
    assert "file database created and migrated: True" in done.stdout
