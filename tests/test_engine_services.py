"""Engine-level services: consumers, change subscriptions, the reconsideration guard, disk
pressure, cache settings, the trust threshold and storage budget, and the capsule accessors."""

import ctypes
import json
import math
import os
import re
import subprocess
import sys
import threading

import pytest

import rodad_ovizara as ro
from capsule_abi import DESTROY, POLL, SPAWN, TaskVTable, api, executor_of
from timetext import instant

U64_MAX = 2**64 - 1
KNOWN = '["reruzuver", "reruzuver_secrets", "dudaravid_aradevu", "nuvragraph", "nuvranode"]'
SETTINGS_VARS = [
    "RODAD_OVIZARA_CACHE_MODE", "RODAD_OVIZARA_CACHE_BYTES", "RODAD_OVIZARA_CACHE_TTL_SECONDS",
    "RODAD_OVIZARA_DISK_WARN_BYTES", "RODAD_OVIZARA_DISK_CRIT_BYTES", "RODAD_OVIZARA_DISK_STOP_BYTES",
    "RODAD_OVIZARA_DISK_HOST_AT_RISK_BYTES", "RODAD_OVIZARA_DISK_POLL_INTERVAL",
]


@pytest.fixture(autouse=True)
def clean_settings_env(monkeypatch):
    for name in SETTINGS_VARS:
        monkeypatch.delenv(name, raising=False)


def unknown_family(name):
    return f'unknown substrate family "{name}" — must be one of {KNOWN}'


# ---------------------------------------------------------------------------------------------
# Consumers

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$")


def test_register_sorts_and_deduplicates_families(engine):
    assert engine.register_consumer("b", ["nuvranode", "reruzuver", "nuvranode"]) is None
    engine.register_consumer("a")
    listed = json.loads(engine.list_consumers())
    assert list(listed) == ["a", "b"]
    assert list(listed["b"]) == ["registered_at", "substrates"]
    assert listed["b"]["substrates"] == ["nuvranode", "reruzuver"]
    assert listed["a"]["substrates"] == []
    for entry in listed.values():
        assert STAMP.match(entry["registered_at"]), entry["registered_at"]
    assert engine.consumer_count == 2


def test_registering_again_replaces_the_record(engine):
    engine.register_consumer("a", ["reruzuver"])
    first = json.loads(engine.list_consumers())["a"]["registered_at"]
    engine.register_consumer("a", ["nuvragraph"])
    listed = json.loads(engine.list_consumers())
    assert list(listed) == ["a"]
    assert listed["a"]["substrates"] == ["nuvragraph"]
    assert instant(listed["a"]["registered_at"]) > instant(first)


def test_list_consumers_is_compact_json(engine):
    assert engine.list_consumers() == "{}"
    engine.register_consumer("x\"y", ["reruzuver", "dudaravid_aradevu"])
    text = engine.list_consumers()
    assert text.startswith('{"x\\"y":{"registered_at":"') and " " not in text
    assert text.endswith('","substrates":["dudaravid_aradevu","reruzuver"]}}')


@pytest.mark.parametrize("name, substrates, message", [
    ("", None, "consumer name must be non-empty"),
    ("x" * 257, None, "consumer name too long (257 bytes, max 256)"),
    ("é" * 200, None, "consumer name too long (400 bytes, max 256)"),
    ("a", ["reruzuver", "bogus"], unknown_family("bogus")),
    ("a", ["Reruzuver"], unknown_family("Reruzuver")),
    ("a", ["nuvranode "], unknown_family("nuvranode ")),
    ("a", ['q"\n'], 'unknown substrate family "q\\"\\n" — must be one of ' + KNOWN),
])
def test_register_refusals(engine, name, substrates, message):
    with pytest.raises(ValueError) as exc:
        engine.register_consumer(name, substrates)
    assert str(exc.value) == message
    assert engine.list_consumers() == "{}"


def test_a_name_of_256_bytes_is_accepted(engine):
    engine.register_consumer("x" * 256)
    assert engine.consumer_count == 1


def test_substrates_must_be_a_sequence_of_str(engine):
    for bad in ("reruzuver", 5, [1]):
        with pytest.raises(TypeError):
            engine.register_consumer("a", bad)
    engine.register_consumer("a", ("reruzuver",))


def test_the_registry_holds_64_names(engine):
    for i in range(64):
        engine.register_consumer(f"c{i:02}")
    with pytest.raises(RuntimeError) as exc:
        engine.register_consumer("one-more")
    assert str(exc.value) == ("consumer registry full (64) — a consumer is likely leaking registrations "
                              "without deregister_consumer()")
    engine.register_consumer("c07", ["nuvranode"])  # re-registering fits
    assert engine.consumer_count == 64


def test_deregister(engine):
    engine.register_consumer("a")
    assert engine.deregister_consumer("a") is True
    assert engine.deregister_consumer("a") is False
    assert engine.deregister_consumer("never") is False


def test_substrate_owner_is_the_first_name_in_byte_order(engine):
    engine.register_consumer("beta", ["nuvragraph"])
    engine.register_consumer("alpha", ["nuvragraph", "reruzuver"])
    engine.register_consumer("alph", ["reruzuver"])
    assert engine.substrate_owner("nuvragraph") == "alpha"
    assert engine.substrate_owner("reruzuver") == "alph"
    assert engine.substrate_owner("nuvranode") is None
    assert engine.substrate_owner("anything") is None


def test_close_refuses_while_consumers_remain(engine):
    engine.register_consumer("b")
    engine.register_consumer("a")
    refusal = ("close() refused — 2 consumer(s) still registered: [a, b]. Each adapter must "
               "deregister_consumer() on teardown, or pass force=True to close anyway.")
    with pytest.raises(RuntimeError) as exc:
        engine.close()
    assert str(exc.value) == refusal
    assert not engine.is_closed
    engine.register_consumer("c")  # still usable

    engine.close(force=True)
    assert engine.is_closed
    with pytest.raises(ro.EngineClosed):
        engine.list_consumers()
    with pytest.raises(ro.EngineClosed):
        engine.register_consumer("d")
    with pytest.raises(RuntimeError) as exc:  # the registry outlives a forced close
        engine.close()
    assert "3 consumer(s) still registered: [a, b, c]" in str(exc.value)


# ---------------------------------------------------------------------------------------------
# Subscriptions

def test_ids_start_at_zero_and_are_never_reused(engine):
    f = lambda s, e: None
    assert engine.subscribe("reruzuver", f) == 0
    assert engine.subscribe("nuvragraph", f) == 1
    assert engine.unsubscribe(0) is True
    assert engine.unsubscribe(0) is False
    assert engine.unsubscribe(99) is False
    assert engine.subscribe("reruzuver", f) == 2
    assert engine.subscription_count == 2


@pytest.mark.parametrize("substrate, callback, exc_type, message", [
    ("bogus", print, ValueError, unknown_family("bogus")),
    ("reruzuver", 42, ValueError, "callback must be callable"),
    ("bogus", 42, ValueError, unknown_family("bogus")),  # the family is checked first
])
def test_refused_subscriptions_use_no_id(engine, substrate, callback, exc_type, message):
    with pytest.raises(exc_type) as exc:
        engine.subscribe(substrate, callback)
    assert str(exc.value) == message
    assert engine.subscribe("reruzuver", print) == 0


def test_the_registry_holds_256_subscriptions(engine):
    for i in range(256):
        assert engine.subscribe("nuvranode", print) == i
    with pytest.raises(RuntimeError) as exc:
        engine.subscribe("nuvranode", print)
    assert str(exc.value) == ("subscription registry full (256) — a consumer is likely leaking "
                              "subscriptions without unsubscribe()")
    engine.unsubscribe(17)
    assert engine.subscribe("nuvranode", print) == 256


def test_unsubscribe_takes_a_64_bit_id(engine):
    with pytest.raises(OverflowError):
        engine.unsubscribe(-1)
    with pytest.raises(TypeError):
        engine.unsubscribe("0")
    assert engine.unsubscribe(U64_MAX) is False


def test_publish_calls_the_family_in_id_order(engine):
    calls = []
    engine.subscribe("reruzuver", lambda s, e: calls.append(("f", s, e)))
    engine.subscribe("nuvragraph", lambda s, e: calls.append(("g", s, e)))
    engine.subscribe("reruzuver", lambda s, e: calls.append(("h", s, e)))
    assert engine.publish_change("reruzuver", "not json {") == 2
    assert calls == [("f", "reruzuver", "not json {"), ("h", "reruzuver", "not json {")]
    assert engine.publish_change("nuvranode", "{}") == 0
    with pytest.raises(ValueError) as exc:
        engine.publish_change("nope", "{}")
    assert str(exc.value) == unknown_family("nope")


def test_a_raising_callback_is_logged_and_skipped(engine, capfd):
    calls = []

    def f(s, e):
        raise ValueError("boom")

    engine.subscribe("reruzuver", f)
    engine.subscribe("reruzuver", lambda s, e: calls.append(e))
    assert engine.publish_change("reruzuver", "x") == 2
    assert calls == ["x"]
    err = capfd.readouterr().err
    assert "change-feed subscriber callback raised; continuing substrate=reruzuver error=ValueError: boom" in err
    assert "rodad_ovizara::ffi::" in err


def test_publication_runs_over_a_snapshot(engine):
    calls = []
    later_ids = {}

    def first(s, e):
        calls.append("first")
        engine.unsubscribe(later_ids["later"])
        engine.subscribe("reruzuver", lambda s, e: calls.append("new"))

    engine.subscribe("reruzuver", first)
    later_ids["later"] = engine.subscribe("reruzuver", lambda s, e: calls.append("later"))
    assert engine.publish_change("reruzuver", "e") == 2
    assert calls == ["first", "later"]
    calls.clear()
    engine.publish_change("reruzuver", "e")
    assert calls[-1] == "new" and "later" not in calls


def test_list_subscriptions_orders_ids_as_text(engine):
    assert engine.list_subscriptions() == "{}"
    for _ in range(11):
        engine.subscribe("nuvragraph", print)
    for i in range(11):
        if i not in (2, 10):
            engine.unsubscribe(i)
    assert engine.list_subscriptions() == '{"10":"nuvragraph","2":"nuvragraph"}'


def test_closed_engine_keeps_unsubscribe_and_listing(engine):
    sub = engine.subscribe("reruzuver", print)
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.publish_change("reruzuver", "{}")
    with pytest.raises(ro.EngineClosed):
        engine.subscribe("reruzuver", print)
    assert engine.list_subscriptions() == '{"0":"reruzuver"}'
    assert engine.unsubscribe(sub) is True
    assert engine.list_subscriptions() == "{}"


# ---------------------------------------------------------------------------------------------
# ReconsiderDosGuard

WEEK = 604_800_000
T = 10 * WEEK


def admit(guard, event, requester, target, now=T):
    return json.loads(guard.admit_filing(event, requester, target, now))


def test_an_admission_is_exactly_admitted_true():
    assert ro.ReconsiderDosGuard().admit_filing("e", "r", "t", T) == '{"admitted":true}'


def test_event_limit_and_its_refund():
    guard = ro.ReconsiderDosGuard()
    for i in range(10):
        assert admit(guard, "E", f"r{i}", "t")["admitted"]
    assert guard.admit_filing("E", "late", "t", T) == (
        '{"admitted":false,"rejection":{"EventRateLimited":{"event_id":"E","active":10,"limit":10}}}')
    # The refused filing gave its budget slot back: "late" still has all 30.
    for i in range(30):
        assert admit(guard, f"x{i}", "late", f"t{i}")["admitted"], i
    guard.record_outcome("E", "r0", "rejected")
    assert admit(guard, "E", "r10", "t")["admitted"]


def test_actor_budget_counts_the_window_boundary():
    guard = ro.ReconsiderDosGuard()
    for i in range(30):
        assert admit(guard, f"e{i}", "r", f"t{i}")["admitted"]
    refused = ('{"admitted":false,"rejection":{"ActorBudgetExhausted":{"requester_id":"r","used":30,'
               '"budget":30,"window_ms":604800000}}}')
    assert guard.admit_filing("e30", "r", "t30", T) == refused
    assert guard.admit_filing("e30", "r", "t30", T + WEEK) == refused  # exactly one window old counts
    assert admit(guard, "e30", "r", "t30", T + WEEK + 1)["admitted"]  # 1 ms older does not


def test_harassment_cluster_and_its_order_before_the_budget():
    guard = ro.ReconsiderDosGuard()
    assert admit(guard, "e1", "A", "B")["admitted"]
    assert admit(guard, "e1", "A", "B")["admitted"]  # the same event counts once
    assert admit(guard, "e2", "A", "B")["admitted"]
    cluster = ('{"admitted":false,"rejection":{"HarassmentClusterDetected":{"requester_id":"A",'
               '"target_id":"B","cluster_score":2.0,"threshold":2.0}}}')
    assert guard.admit_filing("e1", "A", "B", T) == cluster
    assert guard.admit_filing("e9", "A", "B", T + 5) == cluster
    # Harassment refusals took no budget: A filed 3 times, so 27 more fit.
    for i in range(27):
        assert admit(guard, f"f{i}", "A", f"other{i}")["admitted"], i
    assert "ActorBudgetExhausted" in guard.admit_filing("g", "A", "z", T)
    # ...and no event slot: e9 is still empty.
    for i in range(10):
        assert admit(guard, "e9", f"q{i}", "t")["admitted"]


def test_check_order_harassment_then_budget_then_event():
    guard = ro.ReconsiderDosGuard()
    for i in range(10):
        admit(guard, "full", f"r{i}", f"t{i}")
    admit(guard, "h1", "A", "B")
    admit(guard, "h2", "A", "B")
    for i in range(28):
        admit(guard, f"b{i}", "A", f"c{i}")
    assert "HarassmentClusterDetected" in guard.admit_filing("full", "A", "B", T)
    assert "ActorBudgetExhausted" in guard.admit_filing("full", "A", "C", T)
    assert "EventRateLimited" in guard.admit_filing("full", "fresh", "C", T)


@pytest.mark.parametrize("outcome, budget_back", [("successful", True), ("rejected", False), ("withdrawn", False)])
def test_record_outcome(outcome, budget_back):
    guard = ro.ReconsiderDosGuard()
    for i in range(10):
        admit(guard, "E" if i == 0 else f"e{i}", "r", f"t{i}")
    for i in range(9):
        admit(guard, "E", f"o{i}", "t")
    for i in range(20):
        admit(guard, f"x{i}", "r", f"u{i}")
    assert guard.record_outcome("E", "r", outcome) is None
    assert admit(guard, "E", "other", "t")["admitted"]  # the event slot came free
    assert admit(guard, "y", "r", "v")["admitted"] is budget_back


def test_record_outcome_refuses_other_spellings():
    guard = ro.ReconsiderDosGuard()
    for bad, shown in [("Successful", '"Successful"'), ("", '""'), ('a"b', '"a\\"b"')]:
        with pytest.raises(ValueError) as exc:
            guard.record_outcome("e", "r", bad)
        assert str(exc.value) == f"outcome must be 'successful', 'rejected', or 'withdrawn', got {shown}"
    guard.record_outcome("never", "filed", "successful")  # nothing to release or refund


def test_a_time_before_one_window_counts_everything():
    guard = ro.ReconsiderDosGuard()
    admit(guard, "e1", "A", "B", 0)
    admit(guard, "e2", "A", "B", 1)
    assert "HarassmentClusterDetected" in guard.admit_filing("e3", "A", "B", WEEK - 1)


@pytest.mark.parametrize("args, exc_type", [
    (("e", "r", "t", -1), OverflowError),
    (("e", "r", "t", 2**64), OverflowError),
    (("e", "r", "t", 1.5), TypeError),
    ((1, "r", "t", 0), TypeError),
])
def test_admit_filing_argument_errors(args, exc_type):
    guard = ro.ReconsiderDosGuard()
    with pytest.raises(exc_type):
        guard.admit_filing(*args)
    assert guard.admit_filing("e", "r", "t", U64_MAX) == '{"admitted":true}'


# ---------------------------------------------------------------------------------------------
# Disk pressure

DEFAULT_STATE = [("active", False), ("free_bytes", U64_MAX), ("tier", "normal"),
                 ("refuses_proxy_writes", False), ("refuses_proxy_serves", False), ("force_evicts_proxy", False)]
HUGE = "16 PiB"  # above any free space


def test_without_a_monitor_the_state_is_normal(engine):
    assert list(engine.disk_pressure_state().items()) == DEFAULT_STATE


@pytest.mark.parametrize("thresholds, tier, refuses, evicts", [
    ({}, "normal", False, False),
    ({"warn_free_bytes": HUGE}, "warn", False, False),
    ({"crit_free_bytes": 2**62}, "crit", False, True),
    ({"stop_free_bytes": HUGE}, "stop", True, True),
    ({"host_at_risk_bytes": HUGE, "warn_free_bytes": 0}, "host_at_risk", True, True),
])
def test_tiers_from_the_thresholds(make_engine, tmp_path, thresholds, tier, refuses, evicts):
    zero = {"warn_free_bytes": 0, "crit_free_bytes": "0", "stop_free_bytes": 0, "host_at_risk_bytes": 0}
    engine = make_engine(disk_pressure={**zero, **thresholds, "monitor_path": str(tmp_path)})
    state = engine.disk_pressure_state()
    assert list(state) == [k for k, _ in DEFAULT_STATE]
    assert state["active"] is True
    assert 0 < state["free_bytes"] < U64_MAX
    assert (state["tier"], state["refuses_proxy_writes"], state["refuses_proxy_serves"],
            state["force_evicts_proxy"]) == (tier, refuses, refuses, evicts)


def test_the_environment_wins_over_the_argument(make_engine, tmp_path, monkeypatch):
    monkeypatch.setenv("RODAD_OVIZARA_DISK_WARN_BYTES", HUGE)
    monkeypatch.setenv("RODAD_OVIZARA_DISK_CRIT_BYTES", "not a size")  # ignored silently
    engine = make_engine(disk_pressure={"warn_free_bytes": "0", "crit_free_bytes": 0,
                                        "monitor_path": str(tmp_path)})
    assert engine.disk_pressure_state()["tier"] == "warn"


def test_a_variable_alone_installs_the_monitor(make_engine, monkeypatch, data_dir):
    data_dir.mkdir(parents=True, exist_ok=True)
    monkeypatch.setenv("RODAD_OVIZARA_DISK_POLL_INTERVAL", "")
    state = make_engine().disk_pressure_state()
    assert state["active"] is True and state["free_bytes"] < U64_MAX  # NUVRA_DATA_DIR is measured


def test_a_rise_is_logged_once_with_its_action(make_engine, tmp_path, capfd):
    engine = make_engine(disk_pressure={"host_at_risk_bytes": HUGE, "monitor_path": str(tmp_path)})
    engine.disk_pressure_state()
    err = capfd.readouterr().err
    assert re.search(r"\[error\] rodad_ovizara::federation::replication::disk_pressure: nuvra-persist v6\.8\.0 "
                     r"disk-pressure: HOST AT RISK — substrate read-mostly free_bytes=\d+ tier=host_at_risk "
                     r"action=All", err)


def test_an_unreadable_path_keeps_the_prior_snapshot(make_engine, tmp_path, capfd):
    missing = tmp_path / "gone"
    engine = make_engine(disk_pressure={"monitor_path": str(missing)})
    state = engine.disk_pressure_state()
    assert state["active"] is True
    assert list(state.items())[1:] == DEFAULT_STATE[1:]
    err = capfd.readouterr().err
    assert "disk-pressure: statvfs read failed; keeping prior tier" in err
    assert f"path={missing}" in err


@pytest.mark.parametrize("value, message", [
    ([], "disk_pressure must be a dict of overrides"),
    ("warn", "disk_pressure must be a dict of overrides"),
    ({"crit_free_bytes": 1.5}, "disk_pressure.crit_free_bytes must be a byte string or int"),
    ({"warn_free_bytes": -1}, "disk_pressure.warn_free_bytes must be a byte string or int"),
    ({"stop_free_bytes": None}, "disk_pressure.stop_free_bytes must be a byte string or int"),
    ({"host_at_risk_bytes": b"1kb"}, "disk_pressure.host_at_risk_bytes must be a byte string or int"),
    ({"warn_free_bytes": 2**64}, "disk_pressure.warn_free_bytes must be a byte string or int"),
    ({"warn_free_bytes": "5 k"}, 'disk_pressure.warn_free_bytes: invalid byte size "5 k": unknown unit k'),
    ({"crit_free_bytes": " 10 XB"}, 'disk_pressure.crit_free_bytes: invalid byte size " 10 XB": unknown unit xb'),
])
def test_invalid_disk_pressure_fails_construction(make_engine, value, message):
    with pytest.raises(ValueError) as exc:
        make_engine(disk_pressure=value)
    assert str(exc.value) == message
    make_engine()  # nothing was published


def test_ignored_and_accepted_override_types(make_engine, tmp_path):
    class Index:
        def __index__(self):
            return 0

    engine = make_engine(disk_pressure={"poll_interval": "30", "monitor_path": 7, "other": object(),
                                        "stop_free_bytes": True, "crit_free_bytes": Index(),
                                        "warn_free_bytes": "0", "host_at_risk_bytes": 0})
    assert engine.disk_pressure_state()["tier"] == "normal"


def test_disk_pressure_is_judged_after_the_back_end_opened(tmp_path):
    db = tmp_path / "judged.db"
    with pytest.raises(ValueError):
        ro.Engine(f"sqlite:///{db}", "test-deployment-key", disk_pressure=3)
    assert db.exists()


def test_a_failing_dictionary_lookup_propagates(make_engine):
    class Boom(Exception):
        pass

    class Collides:
        def __hash__(self):
            return hash("warn_free_bytes")

        def __eq__(self, other):
            raise Boom("lookup exploded")

    with pytest.raises(Boom, match="lookup exploded"):
        make_engine(disk_pressure={Collides(): 1})
    engine = make_engine()
    # A handle to an existing engine never looks at the argument.
    make_engine(disk_pressure={Collides(): 1})
    make_engine(disk_pressure=5)
    assert not engine.is_closed


def test_close_stops_the_poll_loop(tmp_path):
    code = ("import rodad_ovizara as ro, time\n"
            "e = ro.Engine('sqlite::memory:', 'k', disk_pressure={'monitor_path': '.'})\n"
            "e.close()\n"
            "time.sleep(0.5)\n")
    env = {**os.environ, "RODAD_OVIZARA_LOG": "info", "NUVRA_DATA_DIR": str(tmp_path)}
    done = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr.count("nuvra-persist v6.8.0 disk-pressure: poll loop shutdown received") == 1


# The open logs at info (no accord genesis is set) and a local seed that is not there warns as it
# is refused; an error-level event cannot be provoked from here as plainly.
# The first engine makes the deployment key; the second fails on its local seed, before the store,
# so that a warning is logged.
LOG_PROBE = ("import rodad_ovizara as ro\n"
             "ro.Engine('sqlite::memory:', 'k')\n"
             "ro.reset_engine()\n"
             "try:\n"
             "    ro.Engine('sqlite::memory:', 'k', local_key_id='lk', local_key_path='no-such-seed')\n"
             "except RuntimeError:\n"
             "    pass\n")


def log_probe_environment(tmp_path, value):
    """The probe's environment: its keyring folder in the test's own folder, never the user's home."""
    env = {k: v for k, v in os.environ.items() if k != "NUVRA_DATA_DIR"}
    env.update(RODAD_OVIZARA_LOG=value, HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "xdg"))
    return env


@pytest.mark.parametrize("value, info, warn", [
    ("info", True, True), ("INFO", True, True), ("Info", True, True), (" debug ", True, True),
    ("warn", False, True), ("WARN", False, True), ("warning", False, True), ("Warning", False, True),
    ("err", False, False), ("ERROR", False, False), ("critical", False, False), ("CRITICAL", False, False),
    ("off", False, False), ("OFF", False, False),
])
def test_log_level_names_in_any_case(tmp_path, value, info, warn):
    done = subprocess.run([sys.executable, "-c", LOG_PROBE], env=log_probe_environment(tmp_path, value), cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "xdg" / "nuvra-verify" / "k.p256.key").is_file()  # the probe's keys stay in its folder
    assert ("[info] " in done.stderr) is info, done.stderr
    assert ("[warning] " in done.stderr) is warn, done.stderr
    assert "names no level" not in done.stderr


@pytest.mark.parametrize("value", ["INFOO", "verbose", "3"])
def test_an_unknown_log_level_keeps_the_default_and_says_so_once(tmp_path, value):
    done = subprocess.run([sys.executable, "-c", LOG_PROBE], env=log_probe_environment(tmp_path, value), cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "xdg" / "nuvra-verify" / "k.p256.key").is_file()  # the probe's keys stay in its folder
    notice = ("[warning] rodad_ovizara::log: RODAD_OVIZARA_LOG names no level, the default (warn) stays: "
              f"value={value} levels=trace,debug,info,warn,error,critical,off")
    assert done.stderr.count(notice) == 1, done.stderr
    assert "[info] " not in done.stderr  # the default, not "everything" ...
    assert "[warning] rodad_ovizara::ffi::engine: local signer error" in done.stderr  # ... nor "nothing"


# ---------------------------------------------------------------------------------------------
# Cache settings, trust threshold and storage budget

@pytest.mark.parametrize("env, kwargs, budget", [
    ({}, {}, U64_MAX),
    ({}, {"cache_mode": "PROXY"}, 104857600),
    ({}, {"cache_mode": " Cache "}, 10737418240),
    ({}, {"cache_mode": "server", "max_cache_bytes": "1 GiB"}, U64_MAX),
    ({}, {"max_cache_bytes": "2 GiB"}, 2147483648),
    ({}, {"cache_ttl_seconds": 10}, U64_MAX),
    ({"RODAD_OVIZARA_CACHE_BYTES": "5GB"}, {}, 5000000000),
    ({"RODAD_OVIZARA_CACHE_MODE": "proxy", "RODAD_OVIZARA_CACHE_BYTES": "1GiB"}, {}, 1073741824),
    ({"RODAD_OVIZARA_CACHE_MODE": "proxy", "RODAD_OVIZARA_CACHE_BYTES": "1GiB"}, {"cache_mode": "proxy"}, 104857600),
    ({"RODAD_OVIZARA_CACHE_MODE": "bogus", "RODAD_OVIZARA_CACHE_BYTES": "1GiB"}, {}, U64_MAX),
    ({"RODAD_OVIZARA_CACHE_TTL_SECONDS": "10"}, {}, U64_MAX),
])
def test_cache_budget_from_environment_and_arguments(make_engine, monkeypatch, env, kwargs, budget):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    engine = make_engine(**kwargs)
    assert engine.cache_budget_bytes() == budget
    assert engine.cache_usage_bytes() == 0


@pytest.mark.parametrize("kwargs, message", [
    ({"cache_mode": "bogus"}, "invalid cache_mode bogus (expected proxy|cache|server)"),
    ({"cache_mode": " Nope "}, "invalid cache_mode  Nope  (expected proxy|cache|server)"),
    ({"cache_mode": "server", "max_cache_bytes": "1 XB"}, 'max_cache_bytes: invalid byte size "1 XB": unknown unit xb'),
    ({"max_cache_bytes": "lots"}, 'max_cache_bytes: invalid byte size "lots": no numeric component'),
])
def test_invalid_cache_settings_fail_construction(make_engine, kwargs, message):
    with pytest.raises(ValueError) as exc:
        make_engine(**kwargs)
    assert str(exc.value) == message
    make_engine(signing_key_id="another-key")  # nothing was published


def test_set_storage_budget(engine):
    assert engine.set_storage_budget_bytes(10737418240) is None
    assert engine.cache_budget_bytes() == 10737418240
    engine.set_storage_budget_bytes(10737418240)
    engine.set_storage_budget_bytes(U64_MAX)
    assert engine.cache_budget_bytes() == U64_MAX
    for bad, exc_type in [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError), (1.0, TypeError)]:
        with pytest.raises(exc_type) as exc:
            engine.set_storage_budget_bytes(bad)
        assert exc.value.__notes__ == ["while processing 'budget'"]
    assert engine.cache_budget_bytes() == U64_MAX


def test_set_trust_threshold(engine):
    class Real:
        def __float__(self):
            return 0.3

    for value in (1.5, -3, 0.25, Real(), math.inf):
        assert engine.set_trust_threshold(value) is None
    with pytest.raises(TypeError) as exc:
        engine.set_trust_threshold("0.5")
    assert "argument 'threshold'" in str(exc.value)
    with pytest.raises(ValueError):
        engine.set_trust_threshold(math.nan)


@pytest.mark.parametrize("call", [
    lambda e: e.set_trust_threshold(0.5),
    lambda e: e.set_storage_budget_bytes(1),
    lambda e: e.cache_budget_bytes(),
    lambda e: e.cache_usage_bytes(),
    lambda e: e.disk_pressure_state(),
    lambda e: e.substrate_owner("reruzuver"),
    lambda e: e.deregister_consumer("a"),
])
def test_settings_and_registries_need_an_open_engine(engine, call):
    engine.close()
    with pytest.raises(ro.EngineClosed):
        call(engine)


# ---------------------------------------------------------------------------------------------
# Capsules

def run_on_executor(capsule, pending_polls=0):
    """Spawns a task through the capsule's table; the task answers pending a few times first."""
    executor = executor_of(capsule)
    done, destroyed, polls = threading.Event(), threading.Event(), []

    def poll(task, context):
        polls.append(threading.get_ident())
        if len(polls) <= pending_polls:
            return 1
        done.set()
        return 0

    keep = (POLL(poll), DESTROY(lambda task: destroyed.set()))
    table = TaskVTable(keep[1], 0, 1, keep[0])
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    cell = libc.malloc(16)
    ctypes.cast(cell, ctypes.POINTER(ctypes.c_void_p * 2)).contents[:] = [None, ctypes.addressof(table)]
    SPAWN(executor.vtable.contents.spawn)(executor.data, cell)
    assert done.wait(10) and destroyed.wait(10)
    assert threading.get_ident() not in polls
    return len(polls)


CAPSULES = {
    "executor_capsule": b"rodad_ovizara::executor_capsule_v1",
    "runtime_handle_capsule": b"rodad_ovizara::runtime_handle",
    "keyring_signer_capsule": b"rodad_ovizara::keyring_signer",
    "outbound_queue_capsule": b"rodad_ovizara::outbound_queue",
    "federation_directory_capsule": b"rodad_ovizara::federation_directory",
}


def test_capsule_names_and_caching(engine):
    for method, name in CAPSULES.items():
        capsule = getattr(engine, method)()
        assert api.PyCapsule_GetName(capsule) == name
        assert (getattr(engine, method)() is capsule) == (method == "executor_capsule")
    other = engine.engine_handle()
    assert other.executor_capsule() is not engine.executor_capsule()
    assert executor_of(engine.executor_capsule()).vtable.contents.abi_version == 1


def test_trust_scoring_is_unavailable_without_a_gate(engine):
    with pytest.raises(ValueError) as exc:
        engine.trust_scoring_capsule()
    assert str(exc.value) == "trust_scoring_unavailable"


def test_trust_scoring_answers_from_the_store_after_close(engine):
    # No usable check: a closed engine still reports its (empty) gate, not EngineClosed.
    engine.close()
    with pytest.raises(ValueError) as exc:
        engine.trust_scoring_capsule()
    assert str(exc.value) == "trust_scoring_unavailable"


def test_capsules_answer_on_a_closed_engine(engine):
    engine.close()
    for method, name in CAPSULES.items():
        assert api.PyCapsule_GetName(getattr(engine, method)()) == name


def test_the_executor_runs_tasks_on_the_engine_runtime(engine):
    assert run_on_executor(engine.executor_capsule()) == 1
    assert run_on_executor(engine.executor_capsule(), pending_polls=2) == 3


def test_an_executor_capsule_keeps_its_runtime_past_reset(make_engine):
    engine = make_engine()
    capsule = engine.executor_capsule()
    del engine
    ro.reset_engine()
    assert run_on_executor(capsule) == 1
    del capsule  # the last reference: the runtime shuts down here
