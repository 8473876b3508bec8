"""Shared fixtures: every test gets its own data directory, and the process's engine is reset
after each test so that no engine outlives the test that built it."""

import os
import pathlib

import pytest

import rodad_ovizara

REPO = pathlib.Path(__file__).resolve().parent.parent

BACKENDS = ["sqlite"]


@pytest.fixture(autouse=True)
def data_dir(tmp_path, monkeypatch):
    path = tmp_path / "data"
    monkeypatch.setenv("NUVRA_DATA_DIR", str(path))
    yield path
    rodad_ovizara.reset_engine()


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


@pytest.fixture
def dsn(backend):
    return "sqlite::memory:"


@pytest.fixture
def make_engine(dsn):
    """Builds an engine on the test's back-end; keyword arguments go to the constructor."""

    def make(signing_key_id="test-deployment-key", **kwargs):
        return rodad_ovizara.Engine(kwargs.pop("dsn", dsn), signing_key_id, **kwargs)

    return make


@pytest.fixture
def engine(make_engine):
    return make_engine()


@pytest.fixture
def tools_dir():
    """Folder of the C++ helper programs built with the tests (RODAD_TEST_TOOLS_DIR)."""
    path = pathlib.Path(os.environ.get("RODAD_TEST_TOOLS_DIR", REPO / "build" / "ci" / "tools"))
    if not path.is_dir():
        pytest.skip(f"test tools not built: {path} (set RODAD_TEST_TOOLS_DIR)")
    return path
