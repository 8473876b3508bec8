"""A first look at the engine on its embedded default, an in-memory SQLite database.

Run after `pip install .`:  python3 examples/quickstart.py
"""

import os
import tempfile

import rodad_ovizara as ro

# The engine keeps its keys and lock files under NUVRA_DATA_DIR.
os.environ.setdefault("NUVRA_DATA_DIR", tempfile.mkdtemp(prefix="rodad-demo-"))

print(f"rodad_ovizara {ro.__version__}, schema versions {ro.SUPPORTED_SCHEMA_VERSIONS}")

engine = ro.Engine("sqlite::memory:", "demo-deployment-key")
print("engine built:", engine, "closed:", engine.is_closed)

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
