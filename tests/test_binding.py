"""The argument binding every method shares: the interpreter's error texts and conversion notes."""

import pytest

import rodad_ovizara as ro


@pytest.mark.parametrize("call, exc_type, message", [
    (lambda e: e.close(x=1), TypeError, "Engine.close() got an unexpected keyword argument 'x'"),
    (lambda e: e.close(True, False), TypeError,
     "Engine.close() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda e: e.close(True, force=True), TypeError, "Engine.close() got multiple values for argument 'force'"),
    (lambda e: ro.Engine(), TypeError,
     "Engine.__new__() missing 2 required positional arguments: 'dsn' and 'signing_key_id'"),
    (lambda e: ro.Engine("sqlite::memory:"), TypeError,
     "Engine.__new__() missing 1 required positional argument: 'signing_key_id'"),
    (lambda e: ro.Engine(*range(14)), TypeError,
     "Engine.__new__() takes from 2 to 13 positional arguments but 14 were given"),
    (lambda e: ro.Engine("sqlite::memory:", "k", dsn="x"), TypeError,
     "Engine.__new__() got multiple values for argument 'dsn'"),
    # An integer out of its parameter's range: the reason, led by the argument it was given for.
    (lambda e: ro.Engine("sqlite::memory:", "k", cache_ttl_seconds=2**32), OverflowError,
     "argument 'cache_ttl_seconds': out of range integral type conversion attempted"),
    (lambda e: ro.Engine("sqlite::memory:", "k", cache_ttl_seconds=-1), OverflowError,
     "argument 'cache_ttl_seconds': out of range integral type conversion attempted"),
    (lambda e: e.task_list("{}", None, 2**64), OverflowError, "argument 'limit': int too big to convert"),
    (lambda e: e.trust_grant_consistency_proof("t", -1, 1), OverflowError,
     "argument 'old_size': can't convert negative int to unsigned"),
    (lambda e: e.trust_grant_consistency_proof("t", 1, 2**64), OverflowError,
     "argument 'new_size': int too big to convert"),
    (lambda e: ro.ReconsiderDosGuard(1), TypeError,
     "ReconsiderDosGuard.__new__() takes 0 positional arguments but 1 was given"),
])
def test_binding_errors(engine, call, exc_type, message):
    with pytest.raises(exc_type) as exc:
        call(engine)
    assert str(exc.value) == message


@pytest.mark.parametrize("kwargs, param", [
    ({"force": 1}, "force"),
    ({"force": None}, "force"),  # a default other than None refuses an explicit None
])
def test_wrong_types_name_the_parameter(engine, kwargs, param):
    with pytest.raises(TypeError) as exc:
        engine.close(**kwargs)
    assert f"argument '{param}'" in str(exc.value)
    assert exc.value.__notes__ == [f"while processing '{param}'"]
    assert not engine.is_closed


@pytest.mark.parametrize("kwargs, exc_type, param", [
    ({"max_cache_bytes": 1024}, TypeError, "max_cache_bytes"),
    ({"pqc_sweep_on_init": 1}, TypeError, "pqc_sweep_on_init"),
    ({"dsn": b"sqlite::memory:"}, TypeError, "dsn"),
    ({"cache_ttl_seconds": 1.5}, TypeError, "cache_ttl_seconds"),
    ({"cache_ttl_seconds": 2**64}, OverflowError, "cache_ttl_seconds"),
])
def test_constructor_conversion_errors(kwargs, exc_type, param):
    args = {"dsn": "sqlite::memory:", "signing_key_id": "k", **kwargs}
    with pytest.raises(exc_type) as exc:
        ro.Engine(**args)
    assert exc.value.__notes__ == [f"while processing '{param}'"]


def test_no_argument_methods_refuse_arguments(engine):
    with pytest.raises(TypeError):
        engine.engine_handle(1)


def test_properties_are_read_only(engine):
    for name in ("is_closed", "consumer_count", "subscription_count"):
        with pytest.raises(AttributeError):
            setattr(engine, name, 1)
    assert engine.consumer_count == 0 and engine.subscription_count == 0
