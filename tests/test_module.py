"""What importing the module creates."""

import inspect

import pytest

import rodad_ovizara as ro

EXPECTED_ALL = [
    "Engine", "ScoringFactorStream", "ReconsiderDosGuard", "__version__", "SUPPORTED_SCHEMA_VERSIONS",
    "VidiQueryError", "VazarivError", "NotFound", "Conflict", "Transient", "Permanent",
    "EngineConfigMismatch", "EngineClosed", "EngineUsedAcrossFork", "reset_engine",
]
DERIVED = ["NotFound", "Conflict", "Transient", "Permanent", "EngineConfigMismatch", "EngineClosed",
           "EngineUsedAcrossFork"]


def test_all_lists_the_fifteen_names_in_order():
    assert ro.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert hasattr(ro, name)


def test_constants():
    assert ro.__version__ == "15.1.2"
    assert ro.SUPPORTED_SCHEMA_VERSIONS == ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]


@pytest.mark.parametrize("name", DERIVED)
def test_derived_exceptions(name):
    cls = getattr(ro, name)
    assert issubclass(cls, ro.VazarivError)
    assert cls.__module__ == "rodad_ovizara" and cls.__name__ == name
    assert cls.__doc__ is None


def test_base_exceptions():
    assert not issubclass(ro.VidiQueryError, ro.VazarivError)
    for cls in (ro.VidiQueryError, ro.VazarivError):
        assert cls.__bases__ == (Exception,)
        assert cls.__module__ == "rodad_ovizara" and cls.__doc__ is None


def test_exception_carries_its_message_only():
    e = ro.NotFound("not found: x")
    assert e.args == ("not found: x",) and str(e) == "not found: x"


def test_engine_signature():
    assert str(inspect.signature(ro.Engine)) == (
        "(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, "
        "local_pqc_key_id=None, local_pqc_key_path=None, pqc_sweep_on_init=True, "
        "replication_sweeper_enabled=True, cache_mode=None, max_cache_bytes=None, "
        "cache_ttl_seconds=None, disk_pressure=None)")
    assert str(inspect.signature(ro.Engine.close)) == "(self, /, force=False)"


def test_classes_are_plain_heap_types():
    for cls in (ro.Engine, ro.ReconsiderDosGuard):
        assert cls.__module__ == "rodad_ovizara"
        assert "__dict__" not in dir(cls)
        assert "__weakref__" not in dir(cls)
    with pytest.raises(TypeError):
        ro.ScoringFactorStream()


def test_guard_repr():
    assert repr(ro.ReconsiderDosGuard()) == "ReconsiderDosGuard()"


def test_reset_engine_function():
    assert ro.reset_engine.__module__ == "rodad_ovizara"
    assert str(inspect.signature(ro.reset_engine)) == "()"
    with pytest.raises(TypeError):
        ro.reset_engine(1)
    assert ro.reset_engine() is None  # no engine: nothing to do


def test_supported_versions_is_the_module_own_list():
    import importlib.util
    import sys

    found = importlib.util.find_spec("rodad_ovizara")
    other = importlib.util.module_from_spec(found)
    found.loader.exec_module(other)
    other.SUPPORTED_SCHEMA_VERSIONS.append("x")
    assert ro.SUPPORTED_SCHEMA_VERSIONS == ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]
    assert other.Engine is ro.Engine  # types are created once per process
    assert sys.modules["rodad_ovizara"] is ro


def test_only_the_init_symbol_is_exported():
    import shutil
    import subprocess

    if not shutil.which("nm"):
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", ro.__file__], check=True, capture_output=True,
                         text=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_rodad_ovizara"]
