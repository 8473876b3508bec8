"""Secret detection: the filter configuration, the scan of incoming text that stores each secret
found and leaves a placeholder in its place, secrets that agents detected themselves, and the
decapsulation request, each on SQLite and PostgreSQL."""

import base64
import datetime as dt
import hashlib
import hmac
import json
import os
import random
import re
import subprocess
import sys
import threading
import time
import uuid

import pytest

import rodad_ovizara as ro
from conftest import raises

K = bytes(range(32))
NO_ACTIVE_KEY = "crypto: no active master key. Initialize via secrets_rotate_master_key first."
API_KEY = {"regex": "sk-[A-Za-z0-9]{8}", "description": "api key"}
# Repetitions of repetitions are laid out in full: a program too large to compile.
HUGE = "(?:(?:\\pL{100}){100}){100}"
REF_KEYS = ["auto_decapsulate_actions", "context_hint", "created_at", "description", "detected_pattern",
            "last_accessed", "sensitivity", "uuid"]
DECAPSULATE_REFUSAL = {
    "postgres": "internal: decapsulate_secrets_in_parameters requires v0.6.2 pipeline orchestration",
    "sqlite": "internal: v0.9.3 SQLite: pipeline orchestration deferred to v0.9.x.y; matches postgres "
              "v0.6.1-α5 stub behavior",
}


def with_key(engine):
    """An active master key whose bytes the test knows."""
    engine.secrets_rotate_master_key(base64.b64encode(K).decode(), "ops")
    return engine


def configure(engine, new_config, config_id="global", accessor="ops"):
    return json.loads(engine.secrets_update_filter_config(
        json.dumps({"config_id": config_id, "new_config": new_config}), accessor))


def patterns(engine, *entries):
    configure(engine, {"patterns": list(entries)})


def scan(engine, text, accessor="agent"):
    out = json.loads(engine.secrets_process_incoming_text(text, "msg-1", accessor))
    return out["filtered_text"], out["refs"]


def compact(text):
    """Written without whitespace between tokens, keys in the order the text holds them."""
    return json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False) == text


def placeholder(ref):
    return "{SECRET:%s:%s}" % (ref["uuid"], ref["description"])


def logs(engine):
    return list(reversed(json.loads(engine.secrets_get_access_logs(None, 10000))))


def secrets_table(db):
    return db.table("reruzuver_secrets", "secrets")


def rows(db, columns="1"):
    return db.execute(f"SELECT {columns} FROM {secrets_table(db)}").fetchall()


def parse_time(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


def detected(secret_uuid=None, value="s3cr3t", **more):
    payload = {"secret_uuid": secret_uuid or str(uuid.uuid4()), "value": value, "description": "token",
               "sensitivity": "critical", "detected_pattern": "agent-regex"}
    payload.update(more)
    return json.dumps(payload)


# ---------------------------------------------------------------------------------------------
# Filter configuration

def test_default_configuration_then_versions_per_id(store):
    engine, db = store
    before = dt.datetime.now(dt.timezone.utc)
    first = json.loads(engine.secrets_get_filter_config())
    assert list(first) == ["config_id", "config_value", "version", "updated_at", "updated_by"]
    assert (first["config_id"], first["config_value"], first["version"], first["updated_by"]) == (
        "global", {}, 0, "default")
    assert before <= parse_time(first["updated_at"]) <= dt.datetime.now(dt.timezone.utc)
    time.sleep(0.01)
    assert parse_time(json.loads(engine.secrets_get_filter_config())["updated_at"]) > parse_time(first["updated_at"])
    config_table = db.table("reruzuver_secrets", "filter_config")
    assert db.execute(f"SELECT COUNT(*) FROM {config_table}").fetchone()[0] == 0

    # Keys come back in byte order, a repeated key once with its later value.
    written = engine.secrets_update_filter_config(
        '{"new_config": {"version": {"b": 1, "a": {"z": 1}, "a": {"y": [2], "x": null}}, "patterns": []}, '
        '"config_id": "global", "extra": 1}', "ops")
    result = json.loads(written)
    assert list(result) == ["new_version", "updated_at"] and result["new_version"] == 1
    read = engine.secrets_get_filter_config()
    assert read == ('{"config_id":"global","config_value":{"patterns":[],"version":{"a":{"x":null,"y":[2]},"b":1}},'
                    '"version":1,"updated_at":"%s","updated_by":"ops"}' % result["updated_at"])
    assert configure(engine, {"patterns": []}, accessor="")["new_version"] == 2
    assert json.loads(engine.secrets_get_filter_config())["updated_by"] == ""

    # Another id counts on its own and never becomes what detection reads.
    assert configure(engine, {"version": 1}, config_id="staging")["new_version"] == 1
    assert configure(engine, {"version": 2}, config_id="staging")["new_version"] == 2
    assert json.loads(engine.secrets_get_filter_config())["version"] == 2
    assert json.loads(engine.secrets_update_filter_config('["global", {}]', "ops"))["new_version"] == 3

    stored = dict(db.execute(f"SELECT config_id, {db.as_text('config_value')} FROM {config_table}").fetchall())
    if db.kind == "sqlite":
        assert stored["global"] == "{}"
    for value in [{"version": None}, {"version": [3, {"b": 1, "a": 2}]}, {}]:
        configure(engine, value)
        assert json.loads(engine.secrets_get_filter_config())["config_value"] == value


def test_rows_written_beside_the_engine(store):
    engine, db = store
    table = db.table("reruzuver_secrets", "filter_config")
    # The column defaults' time form reads as that instant in UTC.
    db.execute(f"INSERT INTO {table} (config_id, config_value, updated_by) VALUES ('global', ?, 'tool')",
               ('{"b":[1],"a":2}',))
    stored = db.execute(f"SELECT {db.as_text('updated_at')} FROM {table}").fetchone()[0]
    read = json.loads(engine.secrets_get_filter_config())
    assert (read["config_value"], read["version"], read["updated_by"]) == ({"a": 2, "b": [1]}, 1, "tool")
    assert abs(parse_time(read["updated_at"]) - dt.datetime.now(dt.timezone.utc)) < dt.timedelta(minutes=1)
    if db.kind == "sqlite":
        assert parse_time(read["updated_at"]) == parse_time(stored.replace(" ", "T") + "Z")
        # Text another program left that is not JSON fails every read, naming what it found.
        db.execute(f"UPDATE {table} SET config_value = 'not json'")
        with pytest.raises(ro.Transient) as exc:
            engine.secrets_get_filter_config()
        assert str(exc.value).startswith("backend: config_value JSON decode: ")
        assert str(exc.value).endswith(" (raw=not json)")


@pytest.mark.parametrize("text,reason", [
    ('{"config_id":"g"}', "missing field `new_config` at line 1 column 17"),
    ("{}", "missing field `config_id` at line 1 column 2"),
    ('["g"]', "invalid length 1, expected struct FilterUpdateRequest with 2 elements at line 1 column 5"),
    ('["g",1,2]', "trailing characters at line 1 column 8"),
    ('{"config_id":null,"new_config":1}', "invalid type: null, expected a string at line 1 column 17"),
    ('{"config_id":"a","config_id":"b","new_config":1}', "duplicate field `config_id` at line 1 column 28"),
    ('{"config_id":"a","new_config":1} x', "trailing characters at line 1 column 34"),
])
def test_undecodable_filter_updates(engine, text, reason):
    raises(ValueError, f"FilterUpdateRequest decode: {reason}", engine.secrets_update_filter_config, text, "ops")
    assert json.loads(engine.secrets_get_filter_config())["version"] == 0


def test_filter_texts_the_database_cannot_carry_are_refused_alike(engine):
    raises(ro.Permanent, "invalid argument: new_config.k holds a NUL byte", configure, engine, {"k": "a\0b"})
    raises(ro.Permanent, "invalid argument: config_id holds a NUL byte", configure, engine, {}, config_id="a\0")
    raises(ro.Permanent, "invalid argument: accessor holds a NUL byte", configure, engine, {}, accessor="\0")
    with pytest.raises(TypeError, match="accessor"):
        engine.secrets_update_filter_config('{"config_id":"g","new_config":1}', None)


# ---------------------------------------------------------------------------------------------
# Detection

def test_every_occurrence_becomes_the_placeholder_of_one_stored_secret(store):
    engine, db = with_key(store[0]), store[1]
    patterns(engine, API_KEY)
    text = "call with sk-Ab12Cd34, again sk-Ab12Cd34; not sk-short."
    envelope = engine.secrets_process_incoming_text(text, "msg-1", "agent")
    out = json.loads(envelope)
    assert compact(envelope) and list(out) == ["filtered_text", "refs"]
    (ref,) = out["refs"]
    assert list(ref) == REF_KEYS
    assert (ref["auto_decapsulate_actions"], ref["context_hint"], ref["description"], ref["detected_pattern"],
            ref["last_accessed"], ref["sensitivity"]) == ([], None, "api key", "manual", None, "high")
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", ref["uuid"])
    p = placeholder(ref)
    assert out["filtered_text"] == f"call with {p}, again {p}; not sk-short."

    # Stored once, encrypted, keyed by the content HMAC; the value opens again under the key.
    (hmac_bytes, pattern), = rows(db, "content_hmac, detected_pattern")
    assert bytes(hmac_bytes) == hmac.new(K, b"sk-Ab12Cd34", hashlib.sha256).digest() and pattern == "manual"
    recalled = json.loads(engine.secrets_recall_secret(ref["uuid"], "check", "ops", True))
    assert recalled["value"] == "sk-Ab12Cd34"

    # The same secret later: nothing new is stored, the placeholder is the same.
    filtered, refs = scan(engine, "sk-Ab12Cd34")
    assert filtered == p and [r["uuid"] for r in refs] == [ref["uuid"]] and len(rows(db)) == 1

    claims = [(r["operation"], r["accessor"], r["purpose"], r["secret_uuid"], r["success"])
              for r in logs(engine) if r["accessor"] == "agent"]
    assert claims == [("store", "agent", "try_claim_secret stored: api key", ref["uuid"], True),
                      ("store", "agent", "try_claim_secret already_claimed: api key", ref["uuid"], True)]
    assert "sk-Ab12Cd34" not in engine.secrets_get_access_logs(None, 100)


def store_beside(db, config_value):
    """Writes the "global" configuration as another program would, past the engine's checks."""
    table = db.table("reruzuver_secrets", "filter_config")
    db.execute(f"DELETE FROM {table} WHERE config_id = 'global'")
    db.execute(f"INSERT INTO {table} (config_id, config_value, updated_by) VALUES ('global', ?, 'tool')",
               (json.dumps(config_value, separators=(",", ":")),))


def refused_update(engine, config_value, message, config_id="global"):
    before = json.loads(engine.secrets_get_filter_config())
    raises(ro.Permanent, f"invalid argument: {message}", configure, engine, config_value, config_id=config_id)
    after = json.loads(engine.secrets_get_filter_config())
    assert (after["version"], after["config_value"]) == (before["version"], before["config_value"])


CATALOGUE_ERRORS = [
    ({"patterns": {}}, "filter config patterns decode (config_id=global): invalid type: map, expected a sequence"),
    ({"patterns": [{"description": "d"}]}, "filter config patterns decode (config_id=global): missing field `regex`"),
    ({"patterns": [{"regex": "a"}]},
     "filter config patterns decode (config_id=global): missing field `description`"),
    ({"patterns": [{"regex": "a", "description": "d", "sensitivity": "High"}]},
     "filter config patterns decode (config_id=global): unknown variant `High`, expected one of `low`, `medium`, "
     "`high`, `critical`"),
    ({"patterns": [{"regex": "a", "description": "d", "auto_decapsulate_for_actions": None}]},
     "filter config patterns decode (config_id=global): invalid type: null, expected a sequence"),
    ({"patterns": [["a"]]},
     "filter config patterns decode (config_id=global): invalid length 1, expected struct CatalogPattern with 5 "
     "elements"),
    ({"patterns": [{"regex": "(?<=a)b", "description": "behind"}]},
     "filter pattern regex compile (description=behind): look-around is not supported at offset 0"),
    ({"patterns": [{"regex": "x(?!a)", "description": "ahead"}]},
     "filter pattern regex compile (description=ahead): look-around is not supported at offset 1"),
    ({"patterns": [{"regex": "(a)\\1", "description": "again"}]},
     "filter pattern regex compile (description=again): back-references are not supported"),
    ({"patterns": [{"regex": "(?>a+)b", "description": "atomic"}]},
     "filter pattern regex compile (description=atomic): unsupported group syntax at offset 2"),
    ({"patterns": [{"regex": "(*LIMIT_MATCH=1)a", "description": "verb"}]},
     "filter pattern regex compile (description=verb): repetition operator missing expression at offset 1"),
    ({"patterns": [{"regex": "(a", "description": "open"}]}, "filter pattern regex compile (description=open): "
                                                              "missing closing parenthesis at offset 0"),
    ({"patterns": [{"regex": HUGE, "description": "huge"}]},
     "filter pattern regex compile (description=huge): regular expression is too large"),
    # Syntax outside the catalogue's dialect, and malformed forms of what it has, fail to compile
    # where a looser reading would have let the text through unscanned.
    *[({"patterns": [{"regex": regex, "description": "d"}]}, f"filter pattern regex compile (description=d): {error}")
      for regex, error in [
          ("a\\Kb", "unrecognized escape sequence at offset 1"),
          ("\\Q.\\E", "unrecognized escape sequence at offset 0"),
          ("a\\Z", "unrecognized escape sequence at offset 1"),
          ("[\\b]", "unrecognized escape sequence at offset 1"),
          ("(?#note)a", "unsupported group syntax at offset 2"),
          ("(?P=n)", "unsupported group syntax at offset 2"),
          ("\\k<n>", "unrecognized escape sequence at offset 0"),
          ("(?<n>a)", "unsupported group syntax at offset 2"),
          ("(?P<n>a)(?P<n>b)", "duplicate capture group name at offset 12"),
          ("(?i-)a", "flag negation without a flag at offset 3"),
          ("(?ii)a", "repeated flag at offset 3"),
          ("a{", "invalid repetition at offset 1"),
          ("a{3,2}", "invalid repetition range at offset 1"),
          ("*a", "repetition operator missing expression at offset 0"),
          ("a|+", "repetition operator missing expression at offset 2"),
          ("[z-a]", "range out of order in character class at offset 1"),
          ("[a-\\d]", "invalid range in character class at offset 3"),
          ("[a&&[b]", "missing terminating ] for character class at offset 0"),
          ("\\x{110000}", "invalid code point at offset 3"),
          ("\\u{D800}", "invalid code point at offset 3"),
          ("\\u004", "escape sequence cut short by the end of the expression at offset 5"),
          ("a)", "unmatched closing parenthesis at offset 1"),
          ("x\\p{NoSuchClass}", "unknown property after \\P or \\p at offset 1"),
          ("[" * 251 + "a" + "]" * 251, "character classes are too deeply nested at offset 250"),
          # Chained set operations nest one level each.
          ("[a" + "&&a" * 300 + "]", "character classes are too deeply nested at offset 1"),
          # What the dialect refuses and a looser reading took.
          ("k=[a&&b]", "empty character class at offset 2"),
          ("k=(?-u:.)", "pattern can match invalid UTF-8 at offset 7"),
          ("k=\\p{L&}", "unknown property after \\P or \\p at offset 2"),
          ("k=\\p{Xan}", "unknown property after \\P or \\p at offset 2"),
          ("k=\\p{^L}", "unknown property after \\P or \\p at offset 2"),
          # A class of bytes outside ASCII would match part of a character.
          *[(f"k=(?-u:\\{c})", "a class without Unicode that holds bytes outside ASCII, such as (?-u:\\W), can "
                                "match part of a character") for c in "WSD"],
      ]],
]


@pytest.mark.parametrize("config_value,error", CATALOGUE_ERRORS)
def test_a_catalogue_that_cannot_work_is_refused_and_fails_scans_when_stored_beside(store, config_value, error):
    engine, db = with_key(store[0]), store[1]
    patterns(engine, API_KEY)
    refused_update(engine, config_value, error)
    # The configuration before the refused write still serves.
    assert [r["description"] for r in scan(engine, "sk-Ab12Cd34")[1]] == ["api key"]
    # Written past the engine, it fails every scan; decoded and compiled before any matching, an
    # empty text fails alike.
    store_beside(db, config_value)
    text = "a b sk-Ab12Cd34"
    raises(ro.Permanent, f"internal: {error}", scan, engine, text)
    raises(ro.Permanent, f"internal: {error}", scan, engine, "")


def test_a_byte_class_is_refused_without_a_fault_in_the_compiler(engine, capfd):
    for c in "WSD":
        with pytest.raises(ro.Permanent, match="can match part of a character"):
            patterns(engine, {"regex": f"k=(?-u:\\{c})+", "description": "d"})
    assert "panicked" not in capfd.readouterr().err


@pytest.mark.parametrize("config_value,reason", [
    (None, "invalid type: null, expected a map"),
    (7, "invalid type: number, expected a map"),
    ("patterns", 'invalid type: string "patterns", expected a map'),
    ([{"regex": "a", "description": "d"}], "invalid type: sequence, expected a map"),
    # A misspelt catalogue would detect nothing, silently.
    ({"pattern": [API_KEY]}, "unknown field `pattern`, expected `patterns` or `version`"),
    ({"version": 2, "Patterns": [API_KEY]}, "unknown field `Patterns`, expected `patterns` or `version`"),
])
def test_a_configuration_detection_cannot_read_is_refused(engine, config_value, reason):
    refused_update(engine, config_value, f"filter config decode (config_id=global): {reason}")
    assert json.loads(engine.secrets_get_filter_config())["version"] == 0


def test_members_beside_the_catalogue_and_other_ids_are_stored_as_given(store):
    engine, db = with_key(store[0]), store[1]
    kept = {"patterns": [API_KEY], "comment": "rotated weekly", "Patterns": [], "version": 4}
    configure(engine, kept)
    assert json.loads(engine.secrets_get_filter_config())["config_value"] == kept
    assert [r["description"] for r in scan(engine, "sk-Ab12Cd34")[1]] == ["api key"]
    # Detection reads only "global": what is stored under another id is never examined.
    table = db.table("reruzuver_secrets", "filter_config")
    for version, value in enumerate(({"pattern": [1]}, {"patterns": [{"regex": "(a", "description": "d"}]}, [1, 2],
                                     "x"), 1):
        assert configure(engine, value, config_id="staging")["new_version"] == version
        (stored,), = db.execute(f"SELECT {db.as_text('config_value')} FROM {table} "
                                "WHERE config_id = 'staging'").fetchall()
        assert json.loads(stored) == value
    assert [r["description"] for r in scan(engine, "sk-Ab12Cd34")[1]] == ["api key"]


@pytest.mark.parametrize("config_value", [{}, {"patterns": []}, {"version": 3}, {"version": 3, "patterns": []}])
def test_an_empty_catalogue_is_accepted_and_detects_nothing(engine, config_value):
    with_key(engine)
    configure(engine, config_value)
    text = "a b sk-Ab12Cd34"
    assert scan(engine, text) == (text, [])


@pytest.mark.parametrize("config_value", [[{"regex": "a", "description": "d"}], "patterns", 7, None])
def test_a_stored_value_that_is_not_an_object_holds_no_catalogue(store, config_value):
    engine, db = with_key(store[0]), store[1]
    store_beside(db, config_value)
    text = "a b sk-Ab12Cd34"
    assert scan(engine, text) == (text, [])


def test_catalogue_defaults_and_the_array_form(store):
    engine, db = with_key(store[0]), store[1]
    patterns(engine, [None, "tok-[0-9]+", "token"],
             {"pattern_id": "p2", "regex": "pw=\\S+", "description": "password", "sensitivity": "low",
              "auto_decapsulate_for_actions": ["login", "approve"], "unknown": [1]})
    filtered, refs = scan(engine, "tok-123 pw=hunter2")
    assert [(r["description"], r["sensitivity"], r["auto_decapsulate_actions"]) for r in refs] == [
        ("token", "high", []), ("password", "low", ["login", "approve"])]
    assert filtered == f"{placeholder(refs[0])} {placeholder(refs[1])}"
    stored = dict(db.execute(f"SELECT description, {db.as_text('auto_decapsulate_for_actions')} "
                             f"FROM {secrets_table(db)}").fetchall())
    assert stored["password"] == ('["login","approve"]' if db.kind == "sqlite" else "{login,approve}")


def test_secrets_of_patterns_before_one_that_does_not_compile_stay_stored(store):
    engine, db = with_key(store[0]), store[1]
    store_beside(db, {"patterns": [API_KEY, {"regex": "(?<=a)b", "description": "behind"}]})
    raises(ro.Permanent, "internal: filter pattern regex compile (description=behind): look-around is not supported "
                         "at offset 0", scan, engine, "ab sk-Ab12Cd34")
    assert rows(db, "description") == [("api key",)]


def recalled(engine, refs):
    return [json.loads(engine.secrets_recall_secret(r["uuid"], "check", "ops", True))["value"] for r in refs]


def replaced_everywhere(filtered, text, refs, values):
    """Whether `filtered` is `text` with a placeholder wherever one of the values stood, and
    nothing else changed."""
    holes = [placeholder(r) for r in refs]
    rest = filtered
    for hole in holes:
        rest = rest.replace(hole, "")
    if any(value in rest for value in values):
        return False
    for hole, value in zip(holes, values):
        filtered = filtered.replace(hole, value)
    return filtered == text


def scan_with(engine, regex, text, description="d"):
    """Scans `text` against a catalogue of one expression: the filtered text, the refs and the
    values they hold."""
    with_key(engine)
    patterns(engine, {"regex": regex, "description": description})
    filtered, refs = scan(engine, text)
    return filtered, refs, recalled(engine, refs)


@pytest.mark.parametrize("regex, text, claimed", [
    # Digits, letters and white space of any script; a secret is claimed whole.
    ("pin-\\d{4}", "pin-\u0661\u0662\u0663\u0664 and pin-12", ["pin-\u0661\u0662\u0663\u0664"]),
    ("tok=\\w+", "tok=cl\u00e9 rest", ["tok=cl\u00e9"]),
    ("tok=\\w+", "tok=\u043a\u043b\u044e\u0447-x", ["tok=\u043a\u043b\u044e\u0447"]),
    ("pw:\\s\\S+", "pw:\u00a0hunter2 pw: x", ["pw:\u00a0hunter2", "pw: x"]),
    # Word boundaries stand between a word character and another character, letters of any script
    # being word characters.
    ("\\bkey\\b", "\u00e9key key\u00e9 keys", []),
    ("\\bkey\\b", "\u00e9key key", ["key"]),
    ("\\Bkey", "\u00e9key", ["key"]),
    # A word character is a letter, a mark, a decimal digit, connector punctuation or a joiner, so
    # a word is claimed whole in every script and in decomposed form.
    ("tok=\\w+", "tok=\u092a\u093e\u0938\u0935\u0930\u094d\u0921 x", ["tok=\u092a\u093e\u0938\u0935\u0930\u094d\u0921"]),
    ("tok=\\w+", "tok=\u0b95\u0b9f\u0bb5\u0bc1\u0b9a\u0bcd\u0b9a\u0bca\u0bb2\u0bcd x",
     ["tok=\u0b95\u0b9f\u0bb5\u0bc1\u0b9a\u0bcd\u0b9a\u0bca\u0bb2\u0bcd"]),
    ("tok=\\w+", "tok=ab\u203fcd x", ["tok=ab\u203fcd"]),
    ("tok=\\w+", "tok=cle\u0301 x", ["tok=cle\u0301"]),
    ("tok=\\w+", "tok=a\u200db\u200cc x", ["tok=a\u200db\u200cc"]),
    ("tok=\\W+", "tok=\u0301 tok=-+", ["tok=-+"]),
    # No boundary inside a word: not before a combining mark or a vowel sign.
    ("\\bcafe\\b", "cafe\u0301 x", []),
    ("\\bcafe\\b", "cafe\u0301 cafe.", ["cafe"]),
    ("\\b\u092a\\b", "\u092a\u093e\u0938", []),
    ("\\b\u092a\\b", "\u092a\u093e\u0938 \u092a.", ["\u092a"]),
    ("e\\B", "e\u0301 e", ["e"]),
    # Case folding and the case-insensitive flag over Unicode letters.
    ("(?i)\u00c9T\u00c9", "\u00e9t\u00e9", ["\u00e9t\u00e9"]),
    # `.` takes any character but a line feed; `$` is the end of the whole text.
    ("s=.+$", "s=\u00e9\u00e9\ns=b\n", []),
    ("s=.+$", "a\ns=\U0001F600x", ["s=\U0001F600x"]),
])
def test_unicode_classes_and_boundaries(engine, regex, text, claimed):
    filtered, refs, values = scan_with(engine, regex, text)
    assert values == claimed
    assert replaced_everywhere(filtered, text, refs, values)


@pytest.mark.parametrize("regex, text, claimed", [
    # Classes combine by union, intersection, difference and symmetric difference, the operators
    # binding less tightly than the members standing side by side.
    ("[0-9&&[^5]]{4}", "1234 1254", ["1234"]),
    ("[a-z--[aeiou]]+", "xyzae", ["xyz"]),
    ("[a-g~~c-j]+", "abhij cde", ["abhij"]),
    ("[\\w&&\\p{Greek}]+", "ab\u03b3\u03b4\u03b5", ["\u03b3\u03b4\u03b5"]),
    ("[a[0-9]]+", "a1b", ["a1"]),
    ("[^\\W\\d]+", "ab12cd", ["ab", "cd"]),
    ("(?i)[a-z&&[^x]]+", "ABXC", ["AB", "C"]),
    ("[]a]+ [a-]+", "]a a-", ["]a a-"]),
    ("[[:alpha:]]+", "ab\u00e9", ["ab"]),
    ("[[:^digit:]]+", "ab1", ["ab"]),
    # Unicode classes by short or long name, with or without their key.
    ("\\p{Uppercase_Letter}+\\p{gc=Decimal Number}", "aBC1", ["BC1"]),
    ("\\p{Script=Greek}+\\P{Letter}", "a\u03b3\u03b4!", ["\u03b3\u03b4!"]),
    # `\v` is the vertical tab alone; escapes name characters by their code point.
    ("a\\vb", "a\u000bb a\nb a\u2028b", ["a\u000bb"]),
    ("\\u0041\\u{42}\\U00000043\\x44\\x{45}\\t", "ABCDE\t", ["ABCDE\t"]),
    # Verbose mode skips white space and comments, inside classes as well.
    ("(?x)[a b]+", "ab a b", ["ab", "a", "b"]),
    ("(?x) a \\  b # the rest is a comment\n", "a b ab", ["a b"]),
    ("(?x)a{2, 3}", "aaa", ["aaa"]),
    # Inline flags, alone or scoped to a group; `u` off makes classes and case folding ASCII.
    ("(?m)^\\w+$", "ab\ncd\n", ["ab", "cd"]),
    ("(?s)a.b", "a\nb", ["a\nb"]),
    ("a.b", "a\nb", []),
    ("(?U)a+", "aaa", ["a"]),
    ("(?U)a+?", "aaa", ["aaa"]),
    ("(?i)a|b(?-i:C)c", "AbCc bCC bcc", ["A", "bCc", "bCC"]),
    ("(?-u:\\w)+", "ab\u00e9", ["ab"]),
    ("(?i-u)k+", "kK\u212a", ["kK"]),
    ("(?i)k+", "kK\u212a", ["kK\u212a"]),
    ("(?i)\\p{Lu}+", "1aBc2", ["aBc"]),
    # Groups of every kind, a repetition of a repetition, and leftmost-first alternation.
    ("(?P<n>a)(?P<m>b)(?:c)", "abc", ["abc"]),
    ("a{2}{2}", "aaaaa", ["aaaa"]),
    ("a|ab", "ab", ["a"]),
    ("(a|b)*c", "ababcx", ["ababc"]),
])
def test_expression_forms(engine, regex, text, claimed):
    filtered, _, values = scan_with(engine, regex, text)
    assert values == claimed
    # What no pattern claimed passes through; every claimed value, wherever it stands, is gone.
    left = text
    for value in sorted(claimed, key=len, reverse=True):
        left = left.replace(value, "")
    assert re.sub(r"\{SECRET:[0-9a-f-]{36}:d\}", "", filtered) == left


@pytest.mark.parametrize("regex, body", [
    ("k=(a|b)*c", "k=" + "ab" * (1 << 19) + "c"),
    ("tok=([A-Za-z0-9]|-)+", "tok=" + "a1-" * ((1 << 20) // 3)),
], ids=["alternation", "class-or-hyphen"])
def test_a_megabyte_message_is_scanned_by_repeated_groups(engine, regex, body):
    filtered, refs, values = scan_with(engine, regex, body + " rest")
    assert values == [body]
    assert filtered == placeholder(refs[0]) + " rest"


def nested(depth):
    return "(" * depth + "a" + ")" * depth


def test_nesting_depth_limit(engine):
    with_key(engine)
    patterns(engine, {"regex": nested(250), "description": "deep"})
    filtered, refs = scan(engine, "a")
    assert recalled(engine, refs) == ["a"]
    for depth in (251, 1001):
        refused_update(engine, {"patterns": [{"regex": nested(depth), "description": "deep"}]},
                       "filter pattern regex compile (description=deep): parentheses are too deeply nested at offset 250")


# Each search of `[a-z]*z|a` runs to the end of a run of letters before it settles on one "a":
# over a megabyte of them, a hundred thousand searches of half a megabyte each.
QUADRATIC = {"regex": "[a-z]*z|a", "description": "runaway"}


def random_ab(size, seed=5):
    halves = bytes.maketrans(bytes(range(256)), bytes(b"ab"[i & 1] for i in range(256)))
    return random.Random(seed).randbytes(size).translate(halves).decode()


# The hostile text follows a key the first pattern claims. Over random "a" and "b", the DFA's cache
# of states overflows for each pattern of the last catalogue, whose search then costs up to its
# program's size a byte, as the simulation's does.
@pytest.mark.parametrize("catalogue, body", [
    ([API_KEY, QUADRATIC], "abbbbbbbbb" * ((1 << 20) // 10)),
    # The work split over many patterns, each of which alone would stay under any per-search or
    # per-pattern limit, meets the same bound: without its assertions each matches at every "a",
    # where the simulation refuses it.
    ([API_KEY] + [{"regex": "\\b\\Ba(?:%d)?" % i, "description": "runaway"} for i in range(40)],
     "abbbbbbbbb" * ((1 << 20) // 10)),
    ([API_KEY] + [{"regex": "[ab]*a[ab]{60}c%d" % i, "description": "runaway"} for i in range(32)],
     random_ab(1 << 20)),
    # As large a catalogue as a write admits, the runaway last.
    ([API_KEY] + [{"regex": "k%04d=[0-9]{4}" % i, "description": "key %d" % i} for i in range(1022)] + [QUADRATIC],
     "abbbbbbbbb" * ((1 << 20) // 10)),
], ids=["one-pattern", "split", "dfa-cache-overflow", "largest-catalogue"])
def test_a_scan_that_reaches_its_work_budget_fails_and_lets_nothing_through(store, catalogue, body):
    engine, db = with_key(store[0]), store[1]
    patterns(engine, *catalogue)
    hostile = "sk-Ab12Cd34 " + body
    started = time.monotonic()
    with pytest.raises(ro.Permanent) as exc:
        scan(engine, hostile)
    assert time.monotonic() - started < 5
    # 64 steps a byte and a quarter more for each pattern of the catalogue.
    budget = 8_000_000 + (256 + len(catalogue)) * len(hostile) // 4
    assert str(exc.value) == ("invalid argument: filter pattern regex match (description=runaway): work budget of the "
                              f"scan exhausted ({budget} steps for a text of {len(hostile)} bytes); nothing was stored; "
                              "send the text in parts")
    # Refused before any claim: not even the secret of the pattern before it is stored, and no
    # access-log row is written for the scan.
    assert rows(db) == [] and [r for r in logs(engine) if r["accessor"] == "agent"] == []


# The kinds of patterns a deployment configures: provider keys, tokens, assignments, headers,
# addresses, card and account numbers.
COMMON = [
    r"\bAKIA[0-9A-Z]{16}\b", r"\bASIA[0-9A-Z]{16}\b", r"(?i)aws_secret_access_key\s*[:=]\s*\S{40}",
    r"\bghp_[A-Za-z0-9]{36}\b", r"\bgho_[A-Za-z0-9]{36}\b", r"\bgithub_pat_[A-Za-z0-9_]{82}\b",
    r"\bsk-[A-Za-z0-9]{32,}\b", r"\bsk_live_[0-9a-zA-Z]{24}\b", r"\brk_live_[0-9a-zA-Z]{24}\b",
    r"\bxox[baprs]-[0-9A-Za-z-]{10,48}\b", r"\bAIza[0-9A-Za-z_-]{35}\b", r"\bglpat-[0-9A-Za-z_-]{20}\b",
    r"\bnpm_[A-Za-z0-9]{36}\b", r"\bSG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}\b",
    r"\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b",
    r"-----BEGIN (?:RSA |EC |OPENSSH |DSA )?PRIVATE KEY-----", r"(?i)\bpassword\s*[:=]\s*\S+",
    r"(?i)\bpasswd\s*[:=]\s*\S+", r"(?i)\bsecret\s*[:=]\s*\S+", r"(?i)\bapi[_-]?key\s*[:=]\s*\S+",
    r"(?i)\bauthorization:\s*bearer\s+[A-Za-z0-9._~+/-]{20,}=*", r"(?i)\btoken\s*[:=]\s*\S{12,}",
    r"\b[\w.+-]+@[\w-]+\.[\w.]+\b", r"\b(?:\d[ -]?){13,16}\b", r"\b\d{3}-\d{2}-\d{4}\b",
    r"\b[0-9a-f]{40}\b", r"https?://[^\s:@/]+:[^\s@/]+@[\w.-]+", r"\bAC[0-9a-f]{32}\b",
    r"(?m)^\s*private_key\s*=", r"\bhf_[A-Za-z0-9]{34}\b",
]


def service_log(size):
    """Lines of an ordinary service log: requests, timings, ids and hashes, no secret."""
    lines, n, i = [], 0, 0
    while n < size:
        line = (f"2024-05-{1 + i % 28:02d}T12:{i % 60:02d}:{(i * 7) % 60:02d}.{i % 1000:03d}Z INFO api-{i % 7} "
                f"GET /v1/orders/{i * 7919 % 100000}?page={i % 13} status=200 took={i % 997}ms "
                f"trace={hashlib.sha256(str(i).encode()).hexdigest()[:32]} user=u{i % 5000} region=eu-west-{i % 3}")
        lines.append(line)
        n += len(line) + 1
        i += 1
    return "\n".join(lines)


def test_a_catalogue_of_common_patterns_scans_a_megabyte_log(store):
    engine, db = with_key(store[0]), store[1]
    patterns(engine, *[{"regex": r, "description": f"c{i}"} for i, r in enumerate(COMMON)])
    log = service_log(1 << 20)
    started = time.monotonic()
    assert scan(engine, log) == (log, [])
    assert time.monotonic() - started < 5
    # A secret in it is still found, where the log has no other.
    filtered, refs = scan(engine, log[:5000] + " password=hunter22 " + log[5000:10000])
    assert recalled(engine, refs) == ["password=hunter22"] and placeholder(refs[0]) in filtered


@pytest.mark.parametrize("regex", ["(?:a+)+b|a+", "(a|aa)+$", "(?:(?:a*)*)*b|z"])
def test_nested_repetitions_over_a_megabyte_of_short_runs_take_linear_time(engine, regex):
    with_key(engine)
    patterns(engine, {"regex": regex, "description": "runs"})
    text = "aaaaaaa " * ((1 << 20) // 8)
    started = time.monotonic()
    filtered, refs = scan(engine, text)
    assert time.monotonic() - started < 5
    if regex.startswith("(?:a+)+b"):
        assert len(refs) == 1 and filtered == (placeholder(refs[0]) + " ") * ((1 << 20) // 8)
    else:
        assert (filtered, refs) == (text, [])


def test_empty_matches_are_passed_over_and_never_hang(engine):
    with_key(engine)
    patterns(engine, {"regex": "x*", "description": "xs"}, {"regex": "(?:)", "description": "nothing"})
    text = "ab\u00e9\U0001F600" * 50_000
    started = time.monotonic()
    assert scan(engine, text) == (text, [])
    assert time.monotonic() - started < 1.0
    filtered, refs = scan(engine, "a\u00e9xxx\U0001F600x")
    assert [r["description"] for r in refs] == ["xs", "xs"]
    assert filtered == f"a\u00e9{placeholder(refs[0])}\U0001F600{placeholder(refs[1])}"


def test_a_scan_of_more_distinct_values_than_it_may_claim_stores_nothing(store):
    engine, db = with_key(store[0]), store[1]
    patterns(engine, API_KEY)
    text = " ".join("sk-%08d" % i for i in range(2000))
    started = time.monotonic()
    raises(ro.Permanent, "invalid argument: filter scan: 2000 distinct values matched, more than the 64 one scan "
                         "may claim; nothing was stored; send the text in parts", scan, engine, text)
    assert time.monotonic() - started < 5
    assert rows(db) == [] and [r for r in logs(engine) if r["accessor"] == "agent"] == []


@pytest.mark.long  # 64 or 65 key derivations, 17 to 31 s on a small machine
@pytest.mark.parametrize("count", [65, 64])
def test_a_scan_is_refused_as_the_caller_s_beyond_the_values_it_may_claim(store, count):
    engine, db = with_key(store[0]), store[1]
    patterns(engine, API_KEY)
    values = ["sk-%08d" % i for i in range(count)]
    if count > 64:
        # The caller's input, not an engine fault; no value comes back in the message.
        exc = raises(ro.Permanent, f"invalid argument: filter scan: {count} distinct values matched, more than the "
                                   "64 one scan may claim; nothing was stored; send the text in parts",
                     scan, engine, " ".join(values))
        assert not any(v in str(exc) for v in values) and rows(db) == []
        # Sent in parts, the same text is scanned.
        values = values[:32], values[32:]
    else:
        values = (values,)
    for part in values:
        filtered, refs = scan(engine, " ".join(part))
        assert filtered == " ".join(placeholder(r) for r in refs) and len(refs) == len(part)
    assert len(rows(db)) == count


def test_a_catalogue_larger_than_a_scan_keeps_compiled_is_refused_at_write(store):
    engine, db = with_key(store[0]), store[1]
    many = [{"regex": "k%04d=[0-9]{4}" % i, "description": "key %d" % i} for i in range(1025)]
    refused_update(engine, {"patterns": many}, "filter config decode (config_id=global): the catalogue holds 1025 "
                                               "patterns, more than the 1024 a scan keeps compiled")
    # At the bound it is accepted, and its first and last patterns detect.
    patterns(engine, *many[:1024])
    filtered, refs = scan(engine, "k0000=1234 k1023=5678")
    assert [r["description"] for r in refs] == ["key 0", "key 1023"]
    assert filtered == f"{placeholder(refs[0])} {placeholder(refs[1])}"


# A catalogue as large as a write admits reads texts of every ordinary size, up to a megabyte, and
# finds the secret of its last pattern in each.
def test_the_largest_catalogue_a_write_admits_scans_texts_of_any_size(store):
    engine, db = with_key(store[0]), store[1]
    patterns(engine, *[{"regex": "k%04d=[0-9]{4}" % i, "description": "key %d" % i} for i in range(1024)])
    for size in (10_000, 50_000, 1 << 20):
        text = ("lorem ipsum dolor sit amet k=12 " * (size // 32))[:size - 11] + " k1023=5678"
        filtered, refs = scan(engine, text)
        assert [r["description"] for r in refs] == ["key 1023"]
        assert filtered == text[:-10] + placeholder(refs[0])
    assert len(rows(db)) == 1


def test_a_stored_value_scanned_again_costs_no_key_derivation(store):
    engine, db = with_key(store[0]), store[1]
    patterns(engine, API_KEY)
    text = " ".join("sk-%08d" % i for i in range(6))
    started = time.monotonic()
    first = scan(engine, text)
    sealing = time.monotonic() - started
    started = time.monotonic()
    again = scan(engine, text)
    # Six key derivations against none: the second scan only looks its values up.
    assert time.monotonic() - started < sealing / 4
    assert again == first and len(rows(db)) == 6
    purposes = [r["purpose"] for r in logs(engine) if r["accessor"] == "agent"]
    assert purposes == ["try_claim_secret stored: api key"] * 6 + ["try_claim_secret already_claimed: api key"] * 6


def test_placeholders_are_never_rewritten_by_later_patterns(store):
    engine, db = with_key(store[0]), store[1]
    # The second pattern matches the uuid inside the first placeholder and the third its
    # description; only text that came in is ever claimed.
    patterns(engine, API_KEY, {"regex": "[0-9a-f-]{36}", "description": "hex run"},
             {"regex": "api key", "description": "phrase"})
    filtered, refs = scan(engine, "sk-Ab12Cd34")
    assert [r["description"] for r in refs] == ["api key"] and filtered == placeholder(refs[0])

    filtered, refs = scan(engine, "sk-Ab12Cd34 my api key")
    assert [r["description"] for r in refs] == ["api key", "phrase"]
    assert filtered == f"{placeholder(refs[0])} my {placeholder(refs[1])}"
    assert sorted(r[0] for r in rows(db, "description")) == ["api key", "phrase"]


def test_overlapping_matches_merge_into_one_secret(engine):
    with_key(engine)
    patterns(engine, {"regex": "sk-[a-z]{4}", "description": "short"}, {"regex": "sk-[a-z]{8}", "description": "long"})
    filtered, refs = scan(engine, "sk-abcdefgh sk-wxyz")
    # The longer match holds the shorter one: one secret, named after the pattern listed first.
    assert [r["description"] for r in refs] == ["short", "short"]
    assert recalled(engine, refs) == ["sk-abcdefgh", "sk-wxyz"]
    assert filtered == f"{placeholder(refs[0])} {placeholder(refs[1])}"

    # Two values of one pattern where one holds the other: each keeps its own placeholder where it
    # was matched, and the shorter one is replaced where it stands on its own.
    patterns(engine, {"regex": "\\bab[a-z]*", "description": "word"})
    filtered, refs = scan(engine, "abc abcd xabc")
    assert [r["description"] for r in refs] == ["word", "word"]
    short, long_ = placeholder(refs[0]), placeholder(refs[1])
    assert filtered == f"{short} {long_} x{short}"


@pytest.mark.parametrize("catalogue, text, secrets, left", [
    # Matches that overlap become one secret, so no byte either pattern matched stays visible.
    (["sk-[a-z]{8}", "[a-z]{4}-[0-9]{7}"], "sk-abcdefgh-1234567 end", ["sk-abcdefgh-1234567"], ["", " end"]),
    (["[a-z]{4}-[0-9]{7}", "sk-[a-z]{8}"], "x sk-abcdefgh-1234567", ["sk-abcdefgh-1234567"], ["x ", ""]),
    # A chain of overlaps joins into one span.
    (["a1b", "b2c", "c3d"], "a1b2c3d a1b", ["a1b2c3d", "a1b"], ["", " ", ""]),
    # Matches that only touch stay two secrets.
    (["k=[0-9]+", "[a-z]+"], "k=12xy", ["k=12", "xy"], ["", "", ""]),
    # "5678" inside the token that the first alternative refused is replaced alone; the other value
    # is not replaced where it overlaps that placeholder.
    (["\\bK[0-9]{6}\\b|5678"], "K123456 xK12345678", ["K123456", "5678"], ["", " xK1234", ""]),
    (["ab", "b+c"], "abbbc abc", ["abbbc", "abc"], ["", " ", ""]),
])
def test_the_union_of_all_matches_is_replaced_where_it_was_matched(store, catalogue, text, secrets, left):
    engine, db = with_key(store[0]), store[1]
    patterns(engine, *[{"regex": r, "description": f"p{i}"} for i, r in enumerate(catalogue)])
    filtered, refs = scan(engine, text)
    assert recalled(engine, refs) == secrets
    expected = left[0]
    for ref, rest in zip(refs, left[1:]):
        expected += placeholder(ref) + rest
    assert filtered == expected
    assert len(rows(db)) == len(set(secrets))


@pytest.mark.parametrize("catalogue, text, expected", [
    # An occurrence where the expression itself does not match.
    (["\\bsk-[a-z0-9]{8}\\b"], "use sk-abcdefgh here; xsk-abcdefghx", "use {0} here; x{0}x"),
    # The longest value first, so a shorter one never takes the start of a longer one.
    (["\\bab\\b", "\\babcd\\b"], "ab abcd xabcdx xabx", "{0} {1} x{1}x x{0}x"),
    # Never inside a placeholder, although "key" is part of the first one's description.
    (["sk-[A-Za-z0-9]{8}", "\\bkey\\b"], "sk-Ab12Cd34 key xkeyx", "{0} {1} x{1}x"),
])
def test_a_claimed_value_is_replaced_wherever_it_stands(store, catalogue, text, expected):
    engine = with_key(store[0])
    patterns(engine, *[{"regex": r, "description": "api key" if i == 0 else f"p{i}"} for i, r in enumerate(catalogue)])
    filtered, refs = scan(engine, text)
    assert filtered == expected.format(*[placeholder(r) for r in refs])


def test_a_merged_secret_is_never_easier_to_reach_than_its_parts(store):
    engine, db = with_key(store[0]), store[1]
    patterns(engine,
             {"regex": "sk-[a-z]{8}", "description": "key", "sensitivity": "low",
              "auto_decapsulate_for_actions": ["login", "deploy"]},
             {"regex": "[a-z]{4}-[0-9]{7}", "description": "serial", "sensitivity": "critical",
              "auto_decapsulate_for_actions": ["deploy", "audit"]})
    filtered, refs = scan(engine, "sk-abcdefgh-1234567 sk-zzzzzzzz")
    assert [(r["description"], r["sensitivity"], r["auto_decapsulate_actions"]) for r in refs] == [
        ("key", "critical", ["deploy"]), ("key", "low", ["login", "deploy"])]
    assert filtered == f"{placeholder(refs[0])} {placeholder(refs[1])}"


# Where a translation into another engine's syntax read these otherwise, each left (part of) the
# secret in the text; the spans are those of the dialect.
@pytest.mark.parametrize("regex, text, claimed", [
    # A class opening with hyphens holds them as literals.
    ("key-[--0-9a-z]{8}", "id key-ab-1-cd-2 end", ["key-ab-1-cd-"]),
    ("k=[^--0-9]+", "k=ab-c d1", ["k=ab"]),
    # In verbose mode white space after `[` is insignificant: the class is negated.
    ("(?x) pin: [ ^ \\s ]{4}", "pin:12ab pin:^ ^ x", ["pin:12ab"]),
    # Nested classes keep their negated and compound members.
    ("pw=[[\\w\\W]--\\s]+", "pw=se cret! x", ["pw=se"]),
    ("pw=[[a\\W]]+", "pw=a-!ab", ["pw=a-!a"]),
    ("pw=[[x[^a]]]+", "pw=xyzab", ["pw=xyz"]),
    # Under (?i) properties are case-folded.
    ("(?i)id=\\p{ASCII}+", "id=s\u017f\u212a\u00e9", ["id=s\u017f\u212a"]),
    ("(?i)\\p{Greek}+", "x\u00b5\u03bcy", ["\u00b5\u03bc"]),
    # A lazy body whose iteration may be empty goes on to the match.
    ("k=(?:\\w|)*?!", "k=ab! k=!", ["k=ab!", "k=!"]),
    ("k=(?:a|b?)+?c", "k=abbc", ["k=abbc"]),
    # A bare script name is the Script property: the ideographic comma is Common.
    ("\\p{Han}+", "\u6f22\u3001\u5b57", ["\u6f22", "\u5b57"]),
    # Accepted by the dialect.
    ("pw=\\p{Assigned}+", "pw=x\u0378y", ["pw=x"]),
    ("\\p{sc!=Greek}+", "\u03b1\u03b2c d\u03b3", ["c d"]),
    ("[\\p{gc!=L}x]+", "ab1 xc", ["1 x"]),
    ("\\P{sc!=Greek}+", "c\u03b1", ["\u03b1"]),
    ("(?x)k\\x{ 41 }", "kA kB", ["kA"]),
    ("k=a{70000}", "k=aaa", []),
])
def test_the_dialect_s_own_reading(store, regex, text, claimed):
    engine = store[0]
    filtered, refs, values = scan_with(engine, regex, text)
    assert values == claimed
    # Every byte the dialect matched is gone, and only those: each value stands once in the text.
    expected, at = "", 0
    for value, ref in zip(claimed, refs):
        assert text.count(value) == 1
        start = text.index(value)
        expected += text[at:start] + placeholder(ref)
        at = start + len(value)
    assert filtered == expected + text[at:]


def test_a_detected_value_never_replaces_a_keyed_secret(store):
    engine, db = with_key(store[0]), store[1]
    engine.secrets_store_secret("api key", "keyed-value", "ops")
    engine.secrets_store_secret("other", "sk-Ab12Cd34", "ops")
    patterns(engine, API_KEY)
    filtered, refs = scan(engine, "sk-Ab12Cd34")
    # Keyed rows carry no content HMAC: the plaintext is claimed as a row of its own.
    assert len(rows(db)) == 3 and filtered == placeholder(refs[0])
    assert engine.secrets_retrieve_secret("api key", "ops") == "keyed-value"
    assert engine.secrets_retrieve_secret("other", "ops") == "sk-Ab12Cd34"


def test_detection_without_a_master_key_stores_nothing(store):
    engine, db = store
    patterns(engine, API_KEY)
    assert scan(engine, "no secret here") == ("no secret here", [])
    raises(ro.Permanent, NO_ACTIVE_KEY, scan, engine, "sk-Ab12Cd34")
    assert rows(db) == [] and logs(engine) == []


def test_a_failed_claim_insert(store):
    engine, db = with_key(store[0]), store[1]
    patterns(engine, API_KEY)
    db.execute(f"ALTER TABLE {secrets_table(db)} RENAME TO gone")
    with pytest.raises(ro.Transient) as exc:
        scan(engine, "sk-Ab12Cd34")
    assert str(exc.value).startswith("backend: try_claim_secret insert: ")
    assert "sk-Ab12Cd34" not in str(exc.value)
    failures = [(r["secret_uuid"], r["purpose"], r["success"], r["error"]) for r in logs(engine)
                if r["accessor"] == "agent"]
    # PostgreSQL keeps a failure row for the insert; SQLite leaves none.
    assert failures == ([(None, "api key", False, str(exc.value))] if db.kind == "postgres" else [])


def test_concurrent_scans_of_one_secret_meet_on_one_row(store):
    engine, db = with_key(store[0]), store[1]
    patterns(engine, API_KEY)
    results, errors = [], []

    def run():
        try:
            results.append(scan(engine, "sk-Ab12Cd34"))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(rows(db)) == 1
    assert len({filtered for filtered, _ in results}) == 1
    purposes = sorted(r["purpose"].split(":")[0] for r in logs(engine) if r["accessor"] == "agent")
    assert purposes == ["try_claim_secret already_claimed"] * 5 + ["try_claim_secret stored"]


def test_scans_log_their_start_and_count_never_a_secret(tmp_path):
    code = ("import base64, json, rodad_ovizara as ro\n"
            "e = ro.Engine('sqlite::memory:', 'k')\n"
            "e.secrets_rotate_master_key(base64.b64encode(bytes(32 * [7])).decode(), 'ops')\n"
            "e.secrets_update_filter_config(json.dumps({'config_id': 'global', 'new_config': {'patterns': "
            "[{'regex': 'sk-[A-Za-z0-9]{8}', 'description': 'api key'}]}}), 'ops')\n"
            "e.secrets_process_incoming_text('sk-Ab12Cd34 and sk-Zz99Yy88', 'msg-7', 'agent')\n")
    env = {**os.environ, "RODAD_OVIZARA_LOG": "trace", "NUVRA_DATA_DIR": str(tmp_path)}
    done = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    events = [line for line in done.stderr.splitlines() if "rodad_ovizara::secrets::service" in line]
    assert len(events) == 2
    assert "process_incoming_text begin" in events[0] and "source_message_id=msg-7" in events[0]
    assert "process_incoming_text done" in events[1] and "detected_count=2" in events[1]
    assert "Ab12Cd34" not in done.stderr and "Zz99Yy88" not in done.stderr


def test_scan_argument_types(engine):
    for args, name in [((None, "m", "a"), "text"), (("t", 1, "a"), "source_message_id"), (("t", "m", b"a"), "accessor")]:
        with pytest.raises(TypeError, match=name):
            engine.secrets_process_incoming_text(*args)


# ---------------------------------------------------------------------------------------------
# Agent-detected secrets

def test_agent_detected_secrets_are_stored_once(store):
    engine, db = with_key(store[0]), store[1]
    first = str(uuid.uuid4())
    envelope = engine.secrets_store_detected_secret(
        detected(first, context_hint="in a header", source_message_id="m-9", auto_decapsulate_for_actions=["tool"],
                 manual_access_only=True), "agent")
    out = json.loads(envelope)
    assert compact(envelope) and list(out) == ["outcome", "ref"] and list(out["ref"]) == REF_KEYS
    assert out["outcome"] == "stored"
    ref = out["ref"]
    assert (ref["uuid"], ref["description"], ref["sensitivity"], ref["detected_pattern"], ref["context_hint"],
            ref["auto_decapsulate_actions"]) == (first, "token", "critical", "agent-regex", "in a header", ["tool"])
    (source, manual, content_hmac), = rows(db, "source_message_id, manual_access_only, content_hmac")
    assert (source, bool(manual)) == ("m-9", True)
    assert bytes(content_hmac) == hmac.new(K, b"s3cr3t", hashlib.sha256).digest()

    # Repeated, and under another identifier: the first row, its own metadata.
    again = json.loads(engine.secrets_store_detected_secret(detected(first, description="new"), "agent"))
    assert again == {"outcome": "already_claimed", "ref": ref}
    other = json.loads(engine.secrets_store_detected_secret(detected(description="other"), "agent"))
    assert other == {"outcome": "already_claimed", "ref": ref} and len(rows(db)) == 1

    # Detection meets the agent's row.
    patterns(engine, {"regex": "s3cr3t", "description": "pattern"})
    filtered, refs = scan(engine, "s3cr3t")
    assert refs == [ref] and filtered == f"{{SECRET:{first}:token}}"

    # The identifier of another plaintext is refused, and the refusal is logged.
    message = f"invalid argument: secret_uuid {first.upper()} already in use for a different plaintext"
    raises(ro.Permanent, message, engine.secrets_store_detected_secret, detected(first.upper(), "other"), "agent")
    assert len(rows(db)) == 1
    agent_rows = [(r["purpose"], r["secret_uuid"], r["success"], r["error"]) for r in logs(engine)
                  if r["accessor"] == "agent" and r["purpose"].startswith("store_detected")]
    assert agent_rows == [("store_detected_secret stored: agent-regex", first, True, None),
                          ("store_detected_secret already_claimed: agent-regex", first, True, None),
                          ("store_detected_secret already_claimed: agent-regex", first, True, None),
                          ("store_detected_secret failed: agent-regex", first, False, message)]
    assert "s3cr3t" not in engine.secrets_get_access_logs(None, 100)


@pytest.mark.parametrize("length", [5, 40])
def test_optional_texts_of_any_length_are_stored(store, length):
    # Short texts live inside the string, longer ones on the heap: both must reach the row whole.
    engine, db = with_key(store[0]), store[1]
    hint, source = ("hint " * length)[:length], ("msg- " * length)[:length]
    out = json.loads(engine.secrets_store_detected_secret(
        detected(context_hint=hint, source_message_id=source), "agent"))
    assert (out["outcome"], out["ref"]["context_hint"]) == ("stored", hint)
    assert rows(db, "context_hint, source_message_id") == [(hint, source)]


def test_identifier_forms_and_defaults(store):
    engine, db = with_key(store[0]), store[1]
    for i, form in enumerate([str.upper, lambda u: "{%s}" % u, lambda u: "urn:uuid:" + u,
                              lambda u: u.replace("-", "")]):
        canonical = str(uuid.uuid4())
        out = json.loads(engine.secrets_store_detected_secret(detected(form(canonical), f"v{i}"), "agent"))
        assert (out["outcome"], out["ref"]["uuid"]) == ("stored", canonical)
        assert db.execute(f"SELECT COUNT(*) FROM {secrets_table(db)} WHERE {db.as_text('secret_uuid')} = ?",
                          (canonical,)).fetchone()[0] == 1
    plain = str(uuid.uuid4())
    out = json.loads(engine.secrets_store_detected_secret(
        json.dumps([plain, "positional", "d", "low", "p"]), "agent"))
    assert (out["ref"]["auto_decapsulate_actions"], out["ref"]["context_hint"], out["ref"]["sensitivity"]) == (
        [], None, "low")
    manual, actions = db.execute(
        f"SELECT manual_access_only, {db.as_text('auto_decapsulate_for_actions')} FROM {secrets_table(db)} "
        f"WHERE {db.as_text('secret_uuid')} = ?", (plain,)).fetchone()
    assert not manual and actions == ("[]" if db.kind == "sqlite" else "{}")


U = "0f8fad5b-d9cb-469f-a165-70867728950e"


@pytest.mark.parametrize("changes,message", [
    ({"secret_uuid": ""}, "secret_uuid required"),
    ({"secret_uuid": "", "value": ""}, "secret_uuid required"),
    ({"secret_uuid": "xyz"}, "secret_uuid is not a valid UUID: invalid length: expected 32, 36, 38 or 45 characters, "
                             "found 3"),
    ({"secret_uuid": "URN:UUID:" + U}, "secret_uuid is not a valid UUID: invalid length: expected 32, 36, 38 or 45 "
                                       "characters, found 45"),
    ({"value": "", "description": "", "detected_pattern": ""}, "value required"),
    ({"description": "", "detected_pattern": ""}, "detected_pattern required"),
    ({"description": ""}, "description required"),
    ({"context_hint": "a\0b"}, "context_hint holds a NUL byte"),
])
def test_detected_secret_validation_order(engine, changes, message):
    # Checked before the master key is read: no key is active here.
    payload = json.loads(detected(U))
    payload.update(changes)
    raises(ro.Permanent, f"invalid argument: {message}", engine.secrets_store_detected_secret, json.dumps(payload),
           "agent")


def test_blank_texts_pass_validation(engine):
    raises(ro.Permanent, NO_ACTIVE_KEY, engine.secrets_store_detected_secret,
           detected(U, description=" ", detected_pattern=" "), "agent")


@pytest.mark.parametrize("text,reason", [
    (json.dumps({"secret_uuid": U, "description": "d", "sensitivity": "high", "detected_pattern": "p"}),
     "missing field `value` at line 1 column 123"),
    ('{"secret_uuid":"x","description":"a","description":"b"}', "duplicate field `description` at line 1 column 50"),
    ('{"secret_uuid":"x","value":"v","description":"d","sensitivity":"HIGH","detected_pattern":"p"}',
     "unknown variant `HIGH`, expected one of `low`, `medium`, `high`, `critical` at line 1 column 69"),
    ('{"secret_uuid":"x","value":"v","description":"d","sensitivity":"high","detected_pattern":"p",'
     '"auto_decapsulate_for_actions":null}', "invalid type: null, expected a sequence at line 1 column 128"),
    ('{"secret_uuid":"x","value":"v","description":"d","sensitivity":"high","detected_pattern":"p",'
     '"manual_access_only":null}', "invalid type: null, expected a boolean at line 1 column 118"),
    (json.dumps([U, "v", "d", "high"]),
     "invalid length 4, expected struct DetectedSecret with 9 elements at line 1 column 58"),
    ("{}", "missing field `secret_uuid` at line 1 column 2"),
])
def test_undecodable_detected_secrets(store, text, reason):
    engine, db = with_key(store[0]), store[1]
    raises(ValueError, f"DetectedSecret decode: {reason}", engine.secrets_store_detected_secret, text, "agent")
    assert rows(db) == [] and [r["operation"] for r in logs(engine)] == ["rotate"]


# ---------------------------------------------------------------------------------------------
# Decapsulation

CONTEXT = '{"action_type":"a","accessor":"b","purpose":"c"}'


@pytest.mark.parametrize("params", ['{"x":"{SECRET:%s:d}"}' % U, '"s"', "1.5", "[1]", "true", "false", " null "])
def test_decapsulation_is_refused_on_every_back_end(store, params):
    engine, db = store
    raises(ro.Permanent, DECAPSULATE_REFUSAL[db.kind], engine.secrets_decapsulate, "other", params, CONTEXT)
    raises(ro.Permanent, DECAPSULATE_REFUSAL[db.kind], engine.secrets_decapsulate, "",
           params, '["a","b","c",null,"t"]')
    assert logs(engine) == []


@pytest.mark.parametrize("params,context,message", [
    ("1 2", "{", "action_params decode: trailing characters at line 1 column 3"),
    ("[1,", CONTEXT, "action_params decode: EOF while parsing a value at line 1 column 3"),
    ("null", '{"action_type":"a","purpose":"c"}', "DecapsulationContext decode: missing field `accessor` at line 1 "
                                                  "column 33"),
    ("null", '{"accessor":"a"}', "DecapsulationContext decode: missing field `action_type` at line 1 column 16"),
    ("null", '{"action_type":"a","accessor":"b","purpose":"c","purpose":"d"}',
     "DecapsulationContext decode: duplicate field `purpose` at line 1 column 57"),
    ("null", '{"action_type":"a","accessor":null,"purpose":"c"}',
     "DecapsulationContext decode: invalid type: null, expected a string at line 1 column 34"),
    ("null", '["a","b","c"]',
     "DecapsulationContext decode: invalid length 3, expected struct DecapsulationContext with 5 elements at line 1 "
     "column 13"),
])
def test_undecodable_decapsulation_requests(engine, params, context, message):
    raises(ValueError, message, engine.secrets_decapsulate, "a", params, context)


def test_decapsulation_checks_arguments_then_the_engine(make_engine):
    engine = make_engine()
    engine.close()
    raises(ro.EngineClosed, "engine has been closed — construct a new Engine(...)", engine.secrets_decapsulate,
           "a", "{", "{")
    with pytest.raises(TypeError, match="ctx_json"):
        engine.secrets_decapsulate("a", "null", None)
