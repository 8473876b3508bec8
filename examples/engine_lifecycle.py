"""The engine's life cycle on its embedded default, an in-memory SQLite database: its handles, the
configuration check, closing, and the signing identity that never leaves it.

Run after the README's quick start:  .venv/bin/python examples/engine_lifecycle.py
"""

import os
import shutil
import tempfile

import rodad_ovizara as ro

# The engine keeps its deployment key and lock file under NUVRA_DATA_DIR. A real deployment
# points it at persistent storage; the demo's key lives in a temporary folder on purpose, so it
# silences the engine's warning about that.
made_data_dir = "NUVRA_DATA_DIR" not in os.environ  # no stray temporary folder when one is given
if made_data_dir:
    os.environ["NUVRA_DATA_DIR"] = tempfile.mkdtemp(prefix="rodad-demo-")
os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")

print(f"rodad_ovizara {ro.__version__}, schema versions {ro.SUPPORTED_SCHEMA_VERSIONS}")

engine = ro.Engine("sqlite::memory:", "demo-deployment-key")
print("engine built:", engine, "closed:", engine.is_closed)

# The deployment identity signs without its key ever reaching Python.
print("deployment key kept as:", engine.keyring_storage_kind())
print("public key:", engine.public_key_b64()[:24] + "…")
print("signature of b'hello':", engine.sign(b"hello").hex()[:32] + "…")

# Envelopes are hashed and signed over exact canonical bytes.
print("signing form:", engine.canonicalize_envelope_for_signing('{"b": 1.0, "a": "é", "signature": "x"}'))

# A process hosts one engine: the same configuration gives another handle to it...
adapter = ro.Engine("sqlite::memory:", "demo-deployment-key")
print("second handle shares the engine:", adapter is not engine and not adapter.is_closed)

# ...and a different one is refused while the first is open.
try:
    ro.Engine("sqlite::memory:", "another-key")
except ro.EngineConfigMismatch as e:
    print("different configuration refused:", type(e).__name__)

engine.close()
print("after close, every handle is closed:", adapter.is_closed)
try:
    adapter.engine_handle()
except ro.EngineClosed as e:
    print("closed engine says:", e)

# With the old engine closed, any configuration builds afresh; a file database persists.
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "engine.db")
    ro.Engine(f"sqlite:///{path}", "demo-deployment-key")
    ro.reset_engine()
    print("file database created and migrated:", os.path.exists(path))

# Every database of the demo went with it, so the key the demo made may go too.
if made_data_dir:
    shutil.rmtree(os.environ["NUVRA_DATA_DIR"])
