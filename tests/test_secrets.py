"""The secrets store: master keys and their custody, direct encryption, rotation, re-encryption,
the move to a hardware-backed key, and the vault (store, retrieve, recall, forget, listing, the
access log, statistics and health), each on SQLite and PostgreSQL."""

import base64
import contextlib
import datetime as dt
import functools
import hashlib
import json
import os
import pathlib
import pwd
import re
import shutil
import stat
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import racing
import rodad_ovizara as ro
from conftest import raises
from local_users import (grant_in_access_list, in_open_folders, long_access_list, made_group, making_and_removing, mend,
                         private_group)

K = bytes(range(32))
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
NO_ACTIVE_KEY = "crypto: no active master key. Initialize via secrets_rotate_master_key first."
TAG_MISMATCH = ("crypto: aes-gcm decrypt: AES-256-GCM decrypt failed: AES-256-GCM open failed "
                "(tag mismatch or malformed ciphertext)")
DESCRIPTOR = "hardware-blob-storage seed=reruzuver-secrets-seed context=secrets-store-master-v1"
NO_HARDWARE = ("hardware key path unavailable: no hardware-backed secure storage on this platform "
               "(no TPM / Keystore / Secure Enclave) — keeping the software master key")


def key_nowhere(lead, data_dir=None):
    """The text every path gives for a master key that is nowhere this process can reach: the
    keyring folder it looked in and the two ways back, or, without a data folder, why."""
    if data_dir is None:
        return f"crypto: {lead} — restart cleared the in-process key store"
    return (f"crypto: {lead} — no key for it in this keyring folder ({data_dir}/keyring); set NUVRA_DATA_DIR to the "
            "data folder this database's keys were sealed in, or, if that folder is lost, so are the secrets under "
            "this key: forget them (secrets_forget_secret), then secrets_rotate_master_key and secrets_reencrypt_all "
            "with its handle")


def documented(start):
    """The text docs/behaviour.md quotes that begins with `start`, as a pattern: a "{…}" stands for
    a value, a "…" for any text."""
    doc = " ".join((pathlib.Path(__file__).resolve().parent.parent / "docs" / "behaviour.md").read_text().split())
    found = re.search(r'"(' + re.escape(start) + r'[^"]*)"', doc)
    assert found, f"docs/behaviour.md quotes no text starting {start!r}"
    return ".*".join(re.escape(part) for part in re.split(r"\{[^}]*\}|…", found[1]))


def b64(data):
    return base64.b64encode(data).decode()


def handle_of(ref_json):
    ref = json.loads(ref_json)
    return ref["value"]["handle"] if ref["kind"] == "Software" else ref["value"]["key_id"]


def logs(engine, secret_uuid=None):
    """The access log, oldest row first."""
    return list(reversed(json.loads(engine.secrets_get_access_logs(secret_uuid, 10000))))


@functools.cache
def pbkdf2(master, salt):
    return hashlib.pbkdf2_hmac("sha256", master, salt, 600_000, 32)


# The salt of the texts the tests seal outside the engine: its one derivation serves them all,
# where a salt of each text's own would cost a derivation per text that no test looks at.
SALT = bytes(range(64, 96))


def open_direct(master, text):
    """Opens a direct ciphertext the way the format is documented, outside the engine."""
    prefix, key_ref, payload = text.split(":")
    assert prefix == "v2" and UUID4.match(key_ref)
    raw = base64.b64decode(payload, validate=True)
    return AESGCM(pbkdf2(master, raw[:32])).decrypt(raw[32:44], raw[44:], None)


def seal_direct(master, plaintext, key_ref=None):
    nonce = os.urandom(12)
    payload = b64(SALT + nonce + AESGCM(pbkdf2(master, SALT)).encrypt(nonce, plaintext, None))
    return f"v2:{key_ref}:{payload}" if key_ref else payload


def secrets_table(db):
    return db.table("reruzuver_secrets", "secrets")


def keys_table(db):
    return db.table("reruzuver_secrets", "master_key_meta")


def key_rows(db):
    return {r[0]: r[1:] for r in db.execute(
        f"SELECT key_ref, key_kind, descriptor, {db.as_text('activated_at')}, {db.as_text('deactivated_at')}, "
        f"rotated_to, {db.as_text('created_at')} FROM {keys_table(db)}").fetchall()}


def active_refs(db):
    return [r[0] for r in db.execute(
        f"SELECT key_ref FROM {keys_table(db)} WHERE activated_at IS NOT NULL AND deactivated_at IS NULL")]


def secret_row(db, secret_uuid, columns):
    return db.execute(f"SELECT {columns} FROM {secrets_table(db)} WHERE {db.as_text('secret_uuid')} = ?",
                      (secret_uuid,)).fetchone()


def only_secret_uuid(db, description):
    rows = db.execute(f"SELECT {db.as_text('secret_uuid')} FROM {secrets_table(db)} WHERE description = ?",
                      (description,)).fetchall()
    assert len(rows) == 1
    return rows[0][0]


def insert_secret(db, *, key_ref="k", value=b"x" * 17, salt=b"s" * 32, nonce=b"n" * 12, description="d",
                  sensitivity="medium", pattern="manual", source=None, hmac=None, secret_uuid=None):
    """A secrets row written beside the engine, as other writers of the table leave them."""
    secret_uuid = secret_uuid or str(uuid.uuid4())
    db.execute(
        f"INSERT INTO {secrets_table(db)} (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, description, "
        "sensitivity_level, detected_pattern, source_message_id, content_hmac) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        (secret_uuid, value, key_ref, salt, nonce, description, sensitivity, pattern, source, hmac))
    return secret_uuid


def run_child(script, *args, env=None, expect_ok=True, cwd=None):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], capture_output=True, text=True,
                          env=env if env is not None else dict(os.environ), timeout=300, cwd=cwd)
    if expect_ok:
        assert proc.returncode == 0, proc.stderr
    return proc


# ---------------------------------------------------------------------------------------------
# A fresh store, the first rotation, the probe

FRESH_STATS = ('{"total_secrets":0,"active_filters":0,"filter_matches_today":0,"last_filter_update":null,'
               '"encryption_enabled":false,"hardware_key_active":false,"last_rotation":null,"rotation_count":0}')


def test_a_fresh_store_has_no_key_until_the_first_rotation(store):
    engine, db = store
    raises(ro.Permanent, NO_ACTIVE_KEY, engine.secrets_test_encryption)
    raises(ro.Permanent, NO_ACTIVE_KEY, engine.secrets_encrypt, "x")
    raises(ro.Permanent, NO_ACTIVE_KEY, engine.secrets_store_secret, "k", "v", "me")
    assert engine.secrets_is_healthy() is False
    assert engine.secrets_get_service_stats() == FRESH_STATS
    assert engine.secrets_get_access_logs(None, 10) == "[]"

    ref = engine.secrets_rotate_master_key(None, "ops")
    assert ref == '{"kind":"Software","value":{"handle":"%s"}}' % handle_of(ref)
    handle = handle_of(ref)
    assert UUID4.match(handle)
    (kind, descriptor, activated, deactivated, rotated_to, created), = key_rows(db).values()
    assert (kind, descriptor, deactivated, rotated_to) == ("software", None, None, None)
    assert activated == created and activated is not None

    assert engine.secrets_test_encryption() is True
    assert engine.secrets_is_healthy() is True
    assert [(r["accessor"], r["operation"], r["purpose"], r["success"], r["secret_uuid"], r["error"])
            for r in logs(engine)] == [("ops", "rotate", None, True, None, None),
                                       ("direct", "encrypt", "direct encrypt", True, None, None),
                                       ("direct", "decrypt", "direct decrypt", True, None, None)]
    stats = json.loads(engine.secrets_get_service_stats())
    assert stats["encryption_enabled"] is True and stats["hardware_key_active"] is False


B64_FAULTS = [
    ("AAAA\n", "Invalid byte 10, offset 4."),
    (" " + b64(K), "Invalid byte 32, offset 0."),
    ("AA-A", "Invalid byte 45, offset 2."),
    ("AA_A", "Invalid byte 95, offset 2."),
    ("A===", "Invalid byte 61, offset 1."),
    ("AAA", "Invalid padding"),
    ("AB==", "Invalid last symbol 66, offset 1."),
    ("AAAAA", "Encoded text cannot have a 6-bit remainder."),
]


@pytest.mark.parametrize("given,fault", B64_FAULTS)
def test_undecodable_new_keys_are_refused_before_any_work(store, given, fault):
    engine, db = store
    raises(ValueError, f"new_master base64 decode: {fault}", engine.secrets_rotate_master_key, given, "ops")
    assert key_rows(db) == {} and logs(engine) == []


@pytest.mark.parametrize("given,message", [
    (bytes(31), "invalid argument: new_master must be 32 bytes (got 31)"),
    (bytes(range(33)), "invalid argument: new_master must be 32 bytes (got 33)"),
    (b"", "invalid argument: new_master must be 32 bytes (got 0)"),
    # Whoever guesses the obvious key would open every secret under it.
    (bytes(32), "invalid argument: new_master must not be 32 zero bytes"),
])
def test_new_keys_of_the_wrong_size_or_all_zero_are_refused(store, given, message):
    engine, db = store
    raises(ro.Permanent, message, engine.secrets_rotate_master_key, b64(given), "ops")
    assert key_rows(db) == {} and logs(engine) == []


def test_rotation_argument_types(engine):
    with pytest.raises(TypeError, match="accessor"):
        engine.secrets_rotate_master_key(None, None)
    with pytest.raises(TypeError, match="new_master_b64"):
        engine.secrets_rotate_master_key(b"key", "ops")
    with pytest.raises(TypeError):
        engine.secrets_rotate_master_key(None)
    with pytest.raises(TypeError):
        engine.secrets_test_encryption(1)
    with pytest.raises(TypeError, match="plaintext"):
        engine.secrets_encrypt(b"x")
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.secrets_encrypt("x")


# ---------------------------------------------------------------------------------------------
# Direct encryption and decryption

def test_direct_ciphertexts_follow_the_documented_format(engine):
    handle = handle_of(engine.secrets_rotate_master_key(b64(K), "ops"))
    text = engine.secrets_encrypt("hello")
    assert text.startswith(f"v2:{handle}:")
    assert open_direct(K, text) == b"hello"

    empty = engine.secrets_encrypt("")
    assert len(empty.split(":")[2]) == 80  # salt, nonce and the tag alone
    assert engine.secrets_decrypt(empty) == ""

    odd = "a\0b 🦀 ü"
    first, second = engine.secrets_encrypt(odd), engine.secrets_encrypt(odd)
    assert first != second
    assert engine.secrets_decrypt(first) == odd == engine.secrets_decrypt(second)

    # Made outside the engine: the named key opens it, and a text of the older form (base64
    # alone) opens under the active key.
    assert engine.secrets_decrypt(seal_direct(K, "naïve".encode(), handle)) == "naïve"
    assert engine.secrets_decrypt(seal_direct(K, b"old form")) == "old form"
    raises(ro.Permanent, "internal: ciphertext not utf8: invalid utf-8 sequence of 1 bytes from index 1",
           engine.secrets_decrypt, seal_direct(K, b"a\xffb", handle))
    raises(ro.Permanent, "internal: ciphertext not utf8: incomplete utf-8 byte sequence from index 1",
           engine.secrets_decrypt, seal_direct(K, b"a\xe2\x82", handle))

    ops = [(r["operation"], r["accessor"], r["purpose"]) for r in logs(engine)]
    assert ops.count(("encrypt", "direct", "direct encrypt")) == 4
    assert ops.count(("decrypt", "direct", "direct decrypt")) == 5  # the failed ones left no row


def test_malformed_direct_ciphertexts(engine):
    valid = b64(bytes(60))
    cases = [
        ("", "invalid argument: ciphertext too short: 0 bytes"),
        (b64(bytes(43)), "invalid argument: ciphertext too short: 43 bytes"),
        (valid + "\n", "invalid argument: base64 decode: Invalid byte 10, offset 80."),
        (" " + valid, "invalid argument: base64 decode: Invalid byte 32, offset 0."),
        (valid.rstrip("=") + "-", "invalid argument: base64 decode: Invalid byte 45, offset 80."),
        (b64(bytes(61)).rstrip("="), "invalid argument: base64 decode: Invalid padding"),
    ]
    # Malformed texts fail before any key is looked up, so with no key at all.
    for text, message in cases:
        raises(ro.Permanent, message, engine.secrets_decrypt, text)
    raises(ro.Permanent, NO_ACTIVE_KEY, engine.secrets_decrypt, b64(bytes(50)))

    handle = handle_of(engine.secrets_rotate_master_key(b64(K), "ops"))
    raises(ro.Permanent, TAG_MISMATCH, engine.secrets_decrypt, b64(bytes(50)))  # 44 to 59 bytes: no tag
    good = engine.secrets_encrypt("secret")
    raw = bytearray(base64.b64decode(good.split(":")[2]))
    raw[40] ^= 1  # a nonce bit
    raises(ro.Permanent, TAG_MISMATCH, engine.secrets_decrypt, f"v2:{handle}:{b64(bytes(raw))}")
    ghost = str(uuid.uuid4())
    raises(ro.Permanent, key_nowhere(f"master key {ghost} unavailable in-process", os.environ["NUVRA_DATA_DIR"]),
           engine.secrets_decrypt,
           f"v2:{ghost}:{good.split(':')[2]}")
    assert [r["operation"] for r in logs(engine)] == ["rotate", "encrypt"]


# ---------------------------------------------------------------------------------------------
# Rotation and re-encryption

def test_rotation_stages_and_reencryption_switches_the_active_key(store):
    engine, db = store
    first = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    engine.secrets_store_secret("api", "s3cret", "me")
    before = engine.secrets_encrypt("made under the first key")
    assert engine.secrets_is_healthy() is True

    second_ref = engine.secrets_rotate_master_key(None, "ops")
    second = handle_of(second_ref)
    assert second != first
    rows = key_rows(db)
    assert rows[second][2] is None and active_refs(db) == [first]  # staged; the first stays active
    assert engine.secrets_retrieve_secret("api", "me") == "s3cret"

    result = json.loads(engine.secrets_reencrypt_all(second_ref, "ops"))
    assert list(result) == ["success", "secrets_reencrypted", "failures", "duration_ms"]
    assert (result["success"], result["secrets_reencrypted"], result["failures"]) == (True, 1, [])
    rows = key_rows(db)
    assert active_refs(db) == [second]
    assert rows[first][3] is not None and rows[first][4] == second
    assert secret_row(db, only_secret_uuid(db, "api"), "encryption_key_ref")[0] == second

    # Direct ciphertexts name their key, so those made before the switch still open.
    assert engine.secrets_decrypt(before) == "made under the first key"
    assert engine.secrets_retrieve_secret("api", "me") == "s3cret"
    assert engine.secrets_test_encryption() is True and engine.secrets_is_healthy() is True
    stats = json.loads(engine.secrets_get_service_stats())
    assert stats["rotation_count"] == 1
    assert stats["last_rotation"] is not None
    reencrypt = [r for r in logs(engine) if r["operation"] == "reencrypt"]
    assert [(r["accessor"], r["success"], r["error"], r["secret_uuid"]) for r in reencrypt] == [
        ("ops", True, None, None)]

    # Running again rewrites every row with fresh salts and keeps the first activation time.
    salt = secret_row(db, only_secret_uuid(db, "api"), "salt")[0]
    activated = key_rows(db)[second][2]
    assert json.loads(engine.secrets_reencrypt_all(second_ref, "ops"))["secrets_reencrypted"] == 1
    assert secret_row(db, only_secret_uuid(db, "api"), "salt")[0] != salt
    assert key_rows(db)[second][2] == activated


def test_reencryption_refuses_targets_it_could_not_activate(store):
    engine, db = store
    first = engine.secrets_rotate_master_key(None, "ops")
    second = engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_reencrypt_all(second, "ops")
    before_rows, before_logs = key_rows(db), logs(engine)

    nowhere = str(uuid.uuid4())
    raises(ro.Permanent, f"crypto: new master key {nowhere}, not loaded — call secrets_rotate_master_key first",
           engine.secrets_reencrypt_all, json.dumps({"kind": "Software", "value": {"handle": nowhere}}), "ops")
    # Retired: re-encrypting under it would leave no active key at all.
    raises(ro.Permanent,
           f"rotation conflict: new master key {handle_of(first)} is retired — re-encryption would leave no active key",
           engine.secrets_reencrypt_all, first, "ops")
    # Loaded in this process but without a row (a staged row someone removed).
    ghost = engine.secrets_rotate_master_key(None, "ops")
    db.execute(f"DELETE FROM {keys_table(db)} WHERE key_ref = ?", (handle_of(ghost),))
    raises(ro.Permanent,
           f"rotation conflict: new master key {handle_of(ghost)} has no row in the master-key table — "
           "secrets_rotate_master_key records it first",
           engine.secrets_reencrypt_all, ghost, "ops")
    assert key_rows(db) == before_rows and active_refs(db) == [handle_of(second)]
    assert [r["operation"] for r in logs(engine)] == [r["operation"] for r in before_logs] + ["rotate"]


MASTER_KEY_REF_FAULTS = [
    ("null", "invalid type: null, expected adjacently tagged enum MasterKeyRef at line 1 column 4"),
    ('{"kind":"software","value":{"handle":"x"}}',
     "unknown variant `software`, expected `Software` or `Hardware` at line 1 column 18"),
    ('{"kind":"Hardware","value":{"key_id":"x"}}', "missing field `descriptor` at line 1 column 41"),
    ('{"value":{"handle":"x"}}', "missing field `kind` at line 1 column 24"),
    ('{"kind":"Software"}', "missing field `value` at line 1 column 19"),
    ('{"kind":"Software","value":5}',
     "invalid type: integer `5`, expected struct variant MasterKeyRef::Software at line 1 column 28"),
    ('{"kind":"Software","value":{"handle":"a","handle":"b"}}', "duplicate field `handle` at line 1 column 49"),
    ('["Software"]', "invalid length 1, expected adjacently tagged enum MasterKeyRef at line 1 column 12"),
]


@pytest.mark.parametrize("text,reason", MASTER_KEY_REF_FAULTS)
def test_undecodable_key_references(engine, text, reason):
    raises(ValueError, f"MasterKeyRef decode: {reason}", engine.secrets_reencrypt_all, text, "ops")
    assert logs(engine) == []


def test_key_reference_forms_that_decode(engine):
    handle = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    forms = [
        json.dumps({"value": {"handle": handle, "extra": 1}, "other": [], "kind": "Software"}),
        json.dumps(["Software", [handle]]),
        # The descriptor of a hardware reference plays no part: the key id names the key.
        json.dumps({"kind": "Hardware", "value": ["" + handle, "anything"]}),
    ]
    for text in forms:
        assert json.loads(engine.secrets_reencrypt_all(text, "ops"))["success"] is True


@pytest.mark.long
def test_reencryption_of_65_secrets_in_two_chunks(store):
    engine, db = store
    first = handle_of(engine.secrets_rotate_master_key(b64(K), "ops"))
    # Rows sealed outside the engine under the first key (one derivation for all of them).
    salt = SALT
    aes = AESGCM(pbkdf2(K, salt))
    ids = []
    for i in range(65):
        nonce = os.urandom(12)
        ids.append(insert_secret(db, key_ref=first, value=aes.encrypt(nonce, f"value {i}".encode(), None), salt=salt,
                                 nonce=nonce, description=f"secret {i}"))
    # A row under a key no process holds: it fails, the others move on.
    ghost_key = str(uuid.uuid4())
    ghost = insert_secret(db, key_ref=ghost_key, description="ghost")

    second_ref = engine.secrets_rotate_master_key(None, "ops")
    second = handle_of(second_ref)
    result = json.loads(engine.secrets_reencrypt_all(second_ref, "auditor"))
    assert (result["success"], result["secrets_reencrypted"], result["failures"]) == (False, 65, [ghost])
    assert active_refs(db) == [first]  # no switch while a row failed
    rows = {r[0]: r[1:] for r in db.execute(
        f"SELECT {db.as_text('secret_uuid')}, encryption_key_ref, salt FROM {secrets_table(db)}").fetchall()}
    assert all(rows[i][0] == second for i in ids) and rows[ghost][0] == ghost_key
    assert len({bytes(rows[i][1]) for i in ids}) == 65  # a fresh salt each
    last = logs(engine)[-1]
    assert (last["operation"], last["accessor"], last["success"], last["error"]) == (
        "reencrypt", "auditor", False, "1 failures")
    assert engine.secrets_recall_secret(ids[64], "check", "auditor", True) == (
        '{"found":true,"value":"value 64","error":null}')


def test_a_failed_chunk_is_rolled_back_whole(store):
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("a", "1", "me")
    engine.secrets_store_secret("b", "2", "me")
    refused = only_secret_uuid(db, "b")
    if db.kind == "sqlite":
        db.execute(f"CREATE TRIGGER refuse BEFORE UPDATE ON {secrets_table(db)} WHEN OLD.secret_uuid = '{refused}' "
                   "BEGIN SELECT RAISE(ABORT, 'refused by test'); END")
    else:
        db.execute("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "RAISE EXCEPTION 'refused by test'; END $$")
        db.execute(f"CREATE TRIGGER refuse BEFORE UPDATE ON {secrets_table(db)} FOR EACH ROW "
                   f"WHEN (OLD.secret_uuid = '{refused}') EXECUTE FUNCTION refuse()")
    second = engine.secrets_rotate_master_key(None, "ops")
    with pytest.raises(ro.Transient) as exc:
        engine.secrets_reencrypt_all(second, "ops")
    assert str(exc.value).startswith("backend: reencrypt update: ") and "refused by test" in str(exc.value)
    first_key = active_refs(db)
    assert {r[0] for r in db.execute(f"SELECT encryption_key_ref FROM {secrets_table(db)}")} == set(first_key)
    assert [r["operation"] for r in logs(engine)][-1] == "rotate"


def test_concurrent_first_rotations_leave_one_active_key(store):
    engine, db = store
    handles, errors = [], []

    def rotate():
        try:
            handles.append(handle_of(engine.secrets_rotate_master_key(None, "racer")))
        except Exception as e:  # noqa: BLE001 - the test reports any failure
            errors.append(e)

    threads = [threading.Thread(target=rotate) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and len(handles) == 8
    active = active_refs(db)
    assert len(active) == 1
    # Every handle returned is a key whose row exists; a lost race answers the winner's.
    assert set(handles) <= set(key_rows(db))
    assert engine.secrets_test_encryption() is True
    assert [r["operation"] for r in logs(engine)].count("rotate") == 8


def test_rotations_racing_to_make_the_folders_first_key_all_seal(store):
    """A rotation that looks for the keyring folder's master key before another makes it, and then
    finds that one's blob beside it, seals under the key made meanwhile: it never reports the key
    missing. Other files crowd the folder so that listing it takes long enough to lose the race."""
    engine, db = store
    keyring = pathlib.Path(os.environ["NUVRA_DATA_DIR"]) / "keyring"
    keyring.mkdir(parents=True, mode=0o700)
    for i in range(10000):
        (keyring / f"another-alias.{i}.blob").touch()

    def rotate_after(delay):
        time.sleep(delay)
        return handle_of(engine.secrets_rotate_master_key(None, "racer"))

    for _ in range(20):
        for made in keyring.glob("secrets-master-keys.*"):  # back to a folder with no key of its own
            made.unlink()
        handles = racing.in_threads([functools.partial(rotate_after, i * 0.002) for i in range(8)])
        assert [h for h in handles if isinstance(h, Exception)] == []
        assert (keyring / "secrets-master-keys.master.key").is_file()
        assert all((keyring / f"secrets-master-keys.master-key-{h}.blob").is_file() for h in handles)
    assert len(active_refs(db)) == 1
    assert engine.secrets_test_encryption() is True


# ---------------------------------------------------------------------------------------------
# Keyed store and retrieve

def test_store_and_retrieve_by_name(store):
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    assert engine.secrets_store_secret("api", "v1", "me") is None
    engine.secrets_store_secret("api", "v2", "me")
    engine.secrets_store_secret("", "", "me")
    first, second = [r[0] for r in db.execute(
        f"SELECT {db.as_text('secret_uuid')} FROM {secrets_table(db)} WHERE description = 'api' "
        "ORDER BY created_at")]
    assert secret_row(db, second, "sensitivity_level, detected_pattern, content_hmac, access_count") == (
        "medium", "manual", None, 0)
    assert len(bytes(secret_row(db, second, "encrypted_value")[0])) == 2 + 16

    # Text that detection found in a message carries a content HMAC and must never replace the
    # secret stored under the name, even when newer.
    insert_secret(db, description="api", hmac=os.urandom(32), sensitivity="high", pattern="api_key")

    assert engine.secrets_retrieve_secret("api", "reader") == "v2"
    assert engine.secrets_retrieve_secret("", "reader") == ""
    assert engine.secrets_retrieve_secret("nothing", "reader") is None
    assert secret_row(db, second, "access_count")[0] == 1
    assert secret_row(db, first, "access_count")[0] == 0

    rows = [(r["operation"], r["accessor"], r["purpose"], r["secret_uuid"], r["success"]) for r in logs(engine)][1:]
    assert rows[0] == ("store", "me", "manual-keyed: api", first, True)
    assert rows[3] == ("retrieve", "reader", "api", second, True)
    assert rows[5] == ("retrieve", "reader", "nothing", None, True)


def test_a_name_is_no_id_and_is_kept_as_given(store):
    # The name is the caller's handle, compared exactly and never indexed: past the id bound that
    # holds the accessor, it is stored, found and logged whole on both back-ends.
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    names = ["é" * 257, "n" * (1 << 20)]
    for name in names:
        engine.secrets_store_secret(name, name[:8], "me")
    for name in names:
        assert engine.secrets_retrieve_secret(name, "me") == name[:8]
        assert engine.secrets_retrieve_secret(name[:-1], "me") is None
        only_secret_uuid(db, name)
    assert [r["purpose"] for r in logs(engine) if r["operation"] == "store"] == [f"manual-keyed: {n}" for n in names]


def test_a_failed_store_is_logged_with_its_error(store):
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    db.execute(f"ALTER TABLE {secrets_table(db)} RENAME TO gone")
    with pytest.raises(ro.Transient) as exc:
        engine.secrets_store_secret("api", "v", "me")
    assert str(exc.value).startswith("backend: store_secret: ")
    last = logs(engine)[-1]
    assert (last["operation"], last["success"], last["error"]) == ("store", False, str(exc.value))


def test_vault_texts_with_a_nul_byte_are_refused_alike(engine):
    engine.secrets_rotate_master_key(None, "ops")
    raises(ro.Permanent, "invalid argument: key holds a NUL byte", engine.secrets_store_secret, "a\0b", "v", "me")
    raises(ro.Permanent, "invalid argument: accessor holds a NUL byte", engine.secrets_retrieve_secret, "a", "m\0")
    raises(ro.Permanent, "invalid argument: pattern holds a NUL byte", engine.secrets_list_stored, 5,
           '{"pattern":"a\\u0000"}')
    assert [r["operation"] for r in logs(engine)] == ["rotate"]


# The access log indexes the accessor: one longer than the id bound is refused before any secret
# is read or decrypted, and one at the bound is logged whole.
@pytest.mark.parametrize("call", [
    lambda e, sid, who: e.secrets_retrieve_secret("api", who),
    lambda e, sid, who: e.secrets_recall_secret(sid, "why", who, True),
    lambda e, sid, who: e.secrets_store_secret("api", "v2", who),
    lambda e, sid, who: e.secrets_forget_secret(sid, who),
], ids=["retrieve", "recall", "store", "forget"])
def test_an_accessor_beyond_the_id_bound_is_refused_before_any_read(store, call):
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("api", "v1", "me")
    sid = only_secret_uuid(db, "api")
    before = logs(engine)
    for who in (os.urandom(400).hex(), "é" * 257):
        raises(ro.Permanent, "invalid argument: accessor is longer than 512 bytes", call, engine, sid, who)
    assert logs(engine) == before
    assert secret_row(db, sid, "access_count")[0] == 0
    at_bound = "é" * 256
    call(engine, sid, at_bound)
    assert logs(engine)[-1]["accessor"] == at_bound


# A read that would hand out plaintext without its access-log row is refused; one that hands out
# nothing still answers.
@pytest.mark.parametrize("call", [
    lambda e, sid: e.secrets_retrieve_secret("api", "reader"),
    lambda e, sid: e.secrets_recall_secret(sid, "why", "reader", True),
], ids=["retrieve", "recall"])
def test_no_secret_is_handed_out_when_its_access_row_cannot_be_written(store, call):
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("api", "v1", "me")
    sid = only_secret_uuid(db, "api")
    db.execute(f"ALTER TABLE {db.table('reruzuver_secrets', 'access_log')} RENAME TO gone")
    with pytest.raises(ro.Transient) as exc:
        call(engine, sid)
    assert str(exc.value).startswith("backend: access_log insert: ")
    assert engine.secrets_retrieve_secret("nothing", "reader") is None
    assert engine.secrets_recall_secret(sid, "why", "reader", False) == '{"found":true,"value":null,"error":null}'


# ---------------------------------------------------------------------------------------------
# Recall and forget by identifier

def test_recall_by_identifier(store):
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("api", "välue", "me")
    sid = only_secret_uuid(db, "api")

    missing = str(uuid.uuid4())
    assert engine.secrets_recall_secret(missing, "why", "me", True) == '{"found":false,"value":null,"error":null}'
    assert engine.secrets_recall_secret(sid, "why", "me", False) == '{"found":true,"value":null,"error":null}'
    assert secret_row(db, sid, "access_count")[0] == 0
    found = '{"found":true,"value":"välue","error":null}'
    for form in (sid, sid.upper(), "{" + sid + "}", "urn:uuid:" + sid, sid.replace("-", "")):
        assert engine.secrets_recall_secret(form, "", "me", True) == found
    assert secret_row(db, sid, "access_count")[0] == 5
    raises(ro.Permanent, "invalid argument: uuid parse: invalid length: expected 32, 36, 38 or 45 characters, found 3",
           engine.secrets_recall_secret, "abc", "why", "me", True)

    recalls = [r for r in logs(engine) if r["operation"] == "recall"]
    assert len(recalls) == 7
    assert (recalls[0]["secret_uuid"], recalls[0]["success"], recalls[0]["purpose"]) == (missing, True, "why")
    assert all(r["purpose"] == "" and r["success"] for r in recalls[2:])


def test_recall_reports_rows_that_do_not_open(store):
    engine, db = store
    handle = handle_of(engine.secrets_rotate_master_key(b64(K), "ops"))
    salt = os.urandom(32)
    tampered = insert_secret(db, key_ref=handle, salt=salt, nonce=os.urandom(12), value=os.urandom(20))
    short_nonce = insert_secret(db, key_ref=handle, salt=salt, nonce=b"n" * 11)
    short_salt = insert_secret(db, key_ref=handle, salt=b"s" * 16)
    elsewhere = str(uuid.uuid4())
    unknown_key = insert_secret(db, key_ref=elsewhere)

    assert json.loads(engine.secrets_recall_secret(tampered, "p", "me", True)) == {
        "found": True, "value": None, "error": TAG_MISMATCH}
    assert json.loads(engine.secrets_recall_secret(short_nonce, "p", "me", True)) == {
        "found": True, "value": None, "error": "invalid argument: nonce must be 12 bytes (got 11)"}
    raises(ro.Permanent, "invalid argument: salt must be 32 bytes (got 16)", engine.secrets_recall_secret, short_salt,
           "p", "me", True)
    raises(ro.Permanent, key_nowhere(f"master key {elsewhere} unavailable in-process", os.environ["NUVRA_DATA_DIR"]),
           engine.secrets_recall_secret,
           unknown_key, "p", "me", True)
    # A failed decryption is a failed recall in the log; a raised one leaves no row.
    recalls = [(r["secret_uuid"], r["success"], r["error"]) for r in logs(engine) if r["operation"] == "recall"]
    assert recalls == [(tampered, False, TAG_MISMATCH),
                       (short_nonce, False, "invalid argument: nonce must be 12 bytes (got 11)")]
    assert secret_row(db, tampered, "access_count")[0] == 0


def test_forget_by_identifier(store):
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("api", "v", "me")
    sid = only_secret_uuid(db, "api")
    engine.secrets_recall_secret(sid, "p", "me", False)

    assert engine.secrets_forget_secret("{" + sid.upper() + "}", "janitor") is True
    assert engine.secrets_forget_secret(sid, "janitor") is False
    assert engine.secrets_recall_secret(sid, "p", "me", False) == '{"found":false,"value":null,"error":null}'
    raises(ro.Permanent, "invalid argument: uuid parse: invalid character: expected [0-9a-fA-F], found `g` at 0",
           engine.secrets_forget_secret, "g" * 32, "janitor")
    assert [(r["operation"], r["success"], r["purpose"], r["error"]) for r in logs(engine, sid)] == [
        ("store", True, "manual-keyed: api", None), ("recall", True, "p", None), ("forget", True, None, None),
        ("forget", False, None, None), ("recall", True, "p", None)]


def test_concurrent_vault_calls_never_wait_on_each_other_for_clients(engine):
    # More concurrent calls than the pool has clients: a call that held its client while its
    # access-log write waited for another could leave every call waiting.
    engine.secrets_rotate_master_key(None, "ops")
    ids = [str(uuid.uuid4()) for _ in range(48)]
    done = []

    def forget(i):
        done.append(engine.secrets_forget_secret(i, "racer"))

    threads = [threading.Thread(target=forget, args=(i,)) for i in ids]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert done == [False] * 48
    assert sum(r["operation"] == "forget" for r in logs(engine)) == 48


# ---------------------------------------------------------------------------------------------
# Listing and the access log

def test_listing_filters_and_limits(store):
    engine, db = store
    now = dt.datetime.now(dt.timezone.utc)
    low = insert_secret(db, description="low", sensitivity="low", pattern="p1", source="m1")
    high = insert_secret(db, description="high", sensitivity="high", pattern="p2", source="m2")
    crit = insert_secret(db, description="crit", sensitivity="critical", pattern="p2")
    listed = json.loads(engine.secrets_list_stored(5, "{}"))
    assert {r["uuid"] for r in listed} == {low, high, crit}
    assert list(listed[0]) == ["uuid", "description", "context_hint", "sensitivity", "detected_pattern",
                               "auto_decapsulate_actions", "created_at", "last_accessed"]
    entry = next(r for r in listed if r["uuid"] == high)
    assert (entry["context_hint"], entry["last_accessed"], entry["auto_decapsulate_actions"]) == (None, None, [])
    assert entry["created_at"].endswith("Z")

    def uuids(limit, filter_json):
        return {r["uuid"] for r in json.loads(engine.secrets_list_stored(limit, filter_json))}

    assert engine.secrets_list_stored(0, "{}") == "[]"
    assert uuids(50000, "{}") == {low, high, crit}
    assert uuids(5, '{"sensitivity":"high"}') == {high}
    assert uuids(5, '{"sensitivity":{"critical":null}}') == {crit}
    assert uuids(5, '{"sensitivity":null,"pattern":"p2"}') == {high, crit}
    assert uuids(5, '{"source_message_id":"m1"}') == {low}
    assert uuids(5, '{"sensitivity_level":"low"}') == {low, high, crit}  # not a filter member
    assert uuids(5, '["high",null,null,null,null]') == {high}
    ahead = (now + dt.timedelta(hours=1)).astimezone(dt.timezone(dt.timedelta(hours=2))).isoformat()
    behind = (now - dt.timedelta(hours=1)).isoformat()
    assert uuids(5, json.dumps({"created_after": behind})) == {low, high, crit}
    assert uuids(5, json.dumps({"created_after": ahead})) == set()
    assert uuids(5, json.dumps({"created_before": ahead, "created_after": behind})) == {low, high, crit}
    assert uuids(5, json.dumps({"created_before": behind})) == set()
    assert uuids(5, json.dumps({"created_after": ahead, "created_before": behind})) == set()
    assert len(json.loads(engine.secrets_list_stored(2, "{}"))) == 2
    # Listing reads metadata only.
    assert logs(engine) == []
    assert "encrypted_value" not in engine.secrets_list_stored(5, "{}")


@pytest.mark.parametrize("filter_json,reason", [
    ("null", "invalid type: null, expected struct SecretsListFilter at line 1 column 4"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ("[]", "invalid length 0, expected struct SecretsListFilter with 5 elements at line 1 column 2"),
    ('["high",null,null,null]', "invalid length 4, expected struct SecretsListFilter with 5 elements at line 1 column 23"),
    ('{"pattern":1}', "invalid type: integer `1`, expected a string at line 1 column 12"),
    ('{"sensitivity":"HIGH"}',
     "unknown variant `HIGH`, expected one of `low`, `medium`, `high`, `critical` at line 1 column 21"),
    ('{"pattern":"a","pattern":"b"}', "duplicate field `pattern` at line 1 column 24"),
    ('{"created_after":"2024-01-01T00:00:00"}', "premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00) at line 1 column 38"),
    ("{} x", "trailing characters at line 1 column 4"),
])
def test_undecodable_list_filters(engine, filter_json, reason):
    raises(ValueError, f"SecretsListFilter JSON decode: {reason}", engine.secrets_list_stored, 5, filter_json)


def test_list_and_log_argument_conversion(engine):
    with pytest.raises(OverflowError):
        engine.secrets_list_stored(-1, "{}")
    with pytest.raises(TypeError, match="filter_json"):
        engine.secrets_list_stored(5, None)
    with pytest.raises(OverflowError):
        engine.secrets_get_access_logs(None, -1)
    with pytest.raises(TypeError):
        engine.secrets_get_access_logs(None, "5")


def test_access_log_queries(store):
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("api", "v", "me")
    sid = only_secret_uuid(db, "api")
    for _ in range(3):
        engine.secrets_recall_secret(sid, "p", "me", False)
    everything = json.loads(engine.secrets_get_access_logs(None, 20000))
    ids = [r["log_id"] for r in everything]
    assert ids == sorted(ids, reverse=True) and len(ids) == 5
    assert list(everything[0]) == ["log_id", "secret_uuid", "accessor", "operation", "action_type", "purpose",
                                   "success", "error", "trace_id", "thought_id", "created_at"]
    assert everything[-1]["operation"] == "rotate" and everything[-1]["secret_uuid"] is None
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?Z$", everything[0]["created_at"])
    assert engine.secrets_get_access_logs(None, 0) == "[]"
    assert len(json.loads(engine.secrets_get_access_logs(None, 2))) == 2
    mine = engine.secrets_get_access_logs(sid, 10)
    assert len(json.loads(mine)) == 4
    for form in (sid.upper(), sid.replace("-", ""), "{" + sid + "}", "urn:uuid:" + sid):
        assert engine.secrets_get_access_logs(form, 10) == mine
    assert engine.secrets_get_access_logs(str(uuid.uuid4()), 10) == "[]"
    raises(ro.Permanent, "invalid argument: uuid parse: invalid length: expected 32, 36, 38 or 45 characters, found 3",
           engine.secrets_get_access_logs, "abc", 10)


# ---------------------------------------------------------------------------------------------
# Statistics and health

def test_service_statistics(store):
    engine, db = store
    log_table = db.table("reruzuver_secrets", "access_log")
    filters = db.table("reruzuver_secrets", "filter_config")
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("api", "v", "me")
    sid = only_secret_uuid(db, "api")
    engine.secrets_recall_secret(sid, "p", "me", False)
    engine.secrets_forget_secret(sid, "me")
    engine.secrets_recall_secret(sid, "p", "me", False)
    # Rows of a day ago and older than that, written beside the engine.
    for hours in (23.9, 25):
        at = dt.datetime.now(dt.timezone.utc) - dt.timedelta(hours=hours)
        stamp = at.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3] if db.kind == "sqlite" else at
        db.execute(f"INSERT INTO {log_table} (accessor, operation, success, created_at) VALUES ('x', 'store', ?, ?)",
                   (0 if db.kind == "sqlite" else False, stamp))
    db.execute(f"INSERT INTO {filters} (config_id, config_value, updated_by) VALUES ('empty', '{{}}', 'x')")
    db.execute(f"INSERT INTO {filters} (config_id, config_value, updated_by) VALUES ('global', '{{\"a\":1}}', 'x')")
    # A staged key retired by a re-encryption counts as a rotation without an activation time.
    staged = engine.secrets_rotate_master_key(None, "ops")
    target = engine.secrets_rotate_master_key(None, "ops")
    first_active = key_rows(db)[active_refs(db)[0]][2]
    engine.secrets_reencrypt_all(target, "ops")

    stats = json.loads(engine.secrets_get_service_stats())
    assert list(stats) == ["total_secrets", "active_filters", "filter_matches_today", "last_filter_update",
                           "encryption_enabled", "hardware_key_active", "last_rotation", "rotation_count"]
    assert (stats["total_secrets"], stats["active_filters"], stats["filter_matches_today"]) == (0, 1, 4)
    assert (stats["encryption_enabled"], stats["hardware_key_active"], stats["rotation_count"]) == (True, False, 2)
    assert stats["last_filter_update"].endswith("Z")
    # The retired active key's own activation time, not the time of the switch.
    assert dt.datetime.fromisoformat(stats["last_rotation"].replace("Z", "+00:00")) == dt.datetime.fromisoformat(
        str(first_active).replace("Z", "+00:00").replace(" ", "T"))
    assert handle_of(staged) in key_rows(db)


def test_health_answers_false_for_a_damaged_key_table(store):
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    assert engine.secrets_is_healthy() is True
    db.execute("DROP INDEX " + ("reruzuver_secrets.master_key_one_active" if db.kind == "postgres"
                                else "master_key_one_active"))
    now = "2025-01-01T00:00:00.000000Z" if db.kind == "sqlite" else dt.datetime.now(dt.timezone.utc)
    db.execute(f"INSERT INTO {keys_table(db)} (key_ref, key_kind, activated_at) VALUES ('second', 'software', ?)",
               (now,))
    assert engine.secrets_is_healthy() is False
    stats = json.loads(engine.secrets_get_service_stats())
    assert stats["encryption_enabled"] is False
    expected = ("internal: more than one active master key; expected exactly 1" if db.kind == "sqlite"
                else "internal: 2 active master keys; expected exactly 1")
    raises(ro.Permanent, expected, engine.secrets_encrypt, "x")


# ---------------------------------------------------------------------------------------------
# Custody: restarts, other processes, hardware-backed keys

CHILD = """
    import json, sys
    import rodad_ovizara as ro
    engine = ro.Engine(sys.argv[1], "child-key")
    out = {}
    for step in json.loads(sys.argv[2]):
        op, args = step[0], step[1:]
        try:
            out[str(len(out))] = getattr(engine, op)(*args)
        except Exception as e:
            out[str(len(out))] = f"{type(e).__name__}: {e}"
    print(json.dumps(out))
"""


def child(dsn, *steps, env=None, cwd=None):
    """Runs engine calls in a process of its own; their results in order."""
    proc = run_child(CHILD, dsn, json.dumps(steps), env=env, cwd=cwd)
    return list(json.loads(proc.stdout).values()), proc.stderr


def test_secrets_survive_a_restart_and_a_rotation(store):
    engine, db = store
    first_ref = engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("api", "s3cret", "me")
    direct = engine.secrets_encrypt("direct text")
    second_ref = engine.secrets_rotate_master_key(None, "ops")
    ro.reset_engine()

    # Another process finds both keys sealed under the data directory: it reads, re-encrypts under
    # the staged key, and still opens what was made under the first.
    got, _ = child(db.dsn, ["secrets_retrieve_secret", "api", "child"], ["secrets_decrypt", direct],
                   ["secrets_reencrypt_all", second_ref, "child"], ["secrets_retrieve_secret", "api", "child"],
                   ["secrets_decrypt", direct], ["secrets_is_healthy"])
    assert got[0] == "s3cret" and got[1] == "direct text"
    assert json.loads(got[2])["success"] is True
    assert got[3:] == ["s3cret", "direct text", True]
    got, _ = child(db.dsn, ["secrets_retrieve_secret", "api", "child"], ["secrets_test_encryption"])
    assert got == ["s3cret", True]
    assert active_refs(db) == [handle_of(second_ref)] and handle_of(first_ref) in key_rows(db)
    # The key files hold no key in the clear and are the owner's alone.
    keyring = os.path.join(os.environ["NUVRA_DATA_DIR"], "keyring")
    for name in os.listdir(keyring):
        assert os.stat(os.path.join(keyring, name)).st_mode & 0o077 == 0


@pytest.mark.parametrize("chosen_by", ["HOME", "XDG_DATA_HOME", "NUVRA_DATA_DIR"])
def test_master_keys_are_sealed_where_the_signing_key_lives(db, tmp_path, chosen_by):
    """However the keyring folder was chosen, a secret stored in one process is read in the next."""
    env = {k: v for k, v in os.environ.items() if k not in ("NUVRA_DATA_DIR", "XDG_DATA_HOME")}
    env["HOME"] = str(tmp_path / "home")
    data = {"HOME": tmp_path / "home" / ".local" / "share" / "nuvra-verify",
            "XDG_DATA_HOME": tmp_path / "xdg" / "nuvra-verify", "NUVRA_DATA_DIR": tmp_path / "data"}[chosen_by]
    if chosen_by != "HOME":
        env[chosen_by] = str(data.parent if chosen_by == "XDG_DATA_HOME" else data)
    got, _ = child(db.dsn, ["secrets_rotate_master_key", None, "ops"], ["secrets_store_secret", "api", "v", "me"],
                   ["secrets_retrieve_secret", "api", "me"], env=env)
    handle = handle_of(got[0])
    assert got[1:] == [None, "v"]
    assert (data / "child-key.p256.key").is_file()
    assert (data / "keyring" / f"secrets-master-keys.master-key-{handle}.blob").is_file()

    got, _ = child(db.dsn, ["secrets_is_healthy"], ["secrets_retrieve_secret", "api", "me"],
                   ["secrets_store_secret", "api", "w", "me"], ["secrets_retrieve_secret", "api", "me"], env=env)
    assert got == [True, "v", None, "w"]


@pytest.mark.parametrize("value", ["", "data"])
def test_without_any_folder_to_seal_in_no_master_key_is_made(store, tmp_path, monkeypatch, value):
    # An empty or relative NUVRA_DATA_DIR names no folder a later start finds again: no engine starts
    # on it (so no signing key lands in the working folder), and the vault of an engine whose
    # setting changed under it makes no key.
    engine, db = store
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    proc = run_child("import sys, rodad_ovizara as ro\nro.Engine(sys.argv[1], 'child-key')", db.dsn,
                     env={**os.environ, "NUVRA_DATA_DIR": value, "HOME": str(tmp_path / "home")}, expect_ok=False,
                     cwd=cwd)
    assert proc.stderr.strip().splitlines()[-1].startswith("RuntimeError: nuvra-keyring: NUVRA_DATA_DIR is ")
    monkeypatch.setenv("NUVRA_DATA_DIR", value)
    monkeypatch.chdir(cwd)
    refusal = ("crypto: no keyring folder to seal a new master key in, so secrets stored under it could not be read "
               "after a restart: set NUVRA_DATA_DIR to a folder of this user's own (or HOME, or an absolute "
               "XDG_DATA_HOME, whose nuvra-verify folder is used)")
    raises(ro.Permanent, refusal, engine.secrets_rotate_master_key, None, "ops")
    raises(ro.Permanent, refusal, engine.secrets_rotate_master_key, b64(K), "ops")
    raises(ro.Permanent, NO_ACTIVE_KEY, engine.secrets_store_secret, "api", "v", "me")
    assert engine.secrets_is_healthy() is False
    assert key_rows(db) == {}
    assert list(cwd.iterdir()) == [] and not (tmp_path / "home").exists()


def test_a_missing_storage_master_key_is_named_and_no_read_makes_one(store):
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("api", "s3cret", "me")
    ro.reset_engine()
    keyring = pathlib.Path(os.environ["NUVRA_DATA_DIR"]) / "keyring"
    master = keyring / "secrets-master-keys.master.key"
    backup = master.read_bytes()
    master.unlink()
    before = sorted(os.listdir(keyring))
    got, _ = child(db.dsn, ["secrets_retrieve_secret", "api", "child"], ["secrets_rotate_master_key", None, "ops"],
                   ["secrets_retrieve_secret", "api", "child"])
    missing = (f"Failed to read master key: {master} is missing, and the 1 blob(s) beside it are sealed under it: "
               "restore it from a backup of this folder (a new key would open none of them); if it is lost, so are "
               "they: move them aside, and the next write makes a new key")
    assert [missing in g for g in got] == [True, True, True], got
    assert sorted(os.listdir(keyring)) == before  # no key made, by the read or by the write beside the sealed blob
    # Restored from a backup, the same folder reads every secret again.
    fd = os.open(master, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, backup)
    os.close(fd)
    got, _ = child(db.dsn, ["secrets_retrieve_secret", "api", "child"])
    assert got == ["s3cret"]
NOBODY = 65534


def keyring_refusal(role, folder, owner, mode):
    me = os.geteuid()
    # Where the owner is right, only the mode needs mending.
    remedy = f"`chmod 700 {folder}`" if owner == me else f"`chown {me} {folder}` and `chmod 700 {folder}`"
    return (f"Invalid configuration: {role} {folder} is owned by uid {owner} with mode {mode:04o}; keys are kept only "
            f"in a folder owned by the engine's user (uid {me}) that group and others cannot write: if the folder is "
            f"this deployment's own, run {remedy}; otherwise set "
            "NUVRA_DATA_DIR to a folder of this user's own")


def planted_storage_key(path):
    path.write_bytes(b"\x01" * 32)
    path.chmod(0o600)
    os.chown(path, NOBODY, -1)
    return f"is owned by uid {NOBODY} with mode 0600 and 1 link(s)"


def loose_storage_key(path):
    path.write_bytes(b"\x01" * 32)
    path.chmod(0o644)
    return f"is owned by uid {os.geteuid()} with mode 0644 and 1 link(s)"


def linked_storage_key(path):
    theirs = path.parent.parent / "theirs.key"
    theirs.write_bytes(b"\x01" * 32)
    theirs.chmod(0o600)
    path.symlink_to(theirs)
    return None


@pytest.mark.parametrize("plant", [planted_storage_key, loose_storage_key, linked_storage_key])
def test_a_storage_key_planted_in_the_keyring_folder_is_refused(store, plant):
    engine, db = store
    keyring = os.path.join(os.environ["NUVRA_DATA_DIR"], "keyring")
    os.mkdir(keyring, 0o700)
    path = pathlib.Path(keyring) / "secrets-master-keys.master.key"
    what = plant(path)
    me = os.geteuid()
    if what is None:
        detail = (f"key file {path} is a symbolic link; a key is read only from a file of the engine's own, never "
                  f"through a link: remove the link, and if the key it points at is this deployment's, move that file "
                  f"to {path} (owned by uid {me}, mode 0600)")
    else:
        detail = (f"key file {path} {what}; a key file is trusted only when it is a regular file owned by the engine's "
                  f"user (uid {me}) with one link and no group or other access: if it holds this deployment's key, run "
                  f"{mend(path, what, '600')}; otherwise remove it")
    with pytest.raises(ro.Permanent) as exc:
        engine.secrets_rotate_master_key(None, "ops")
    assert str(exc.value).startswith("internal: seal master key ")
    assert str(exc.value).endswith(": Invalid configuration: " + detail)
    assert os.listdir(keyring) == ["secrets-master-keys.master.key"]  # nothing sealed under their key
    assert key_rows(db) == {}


@pytest.mark.parametrize("owner, mode", [(NOBODY, 0o700), (NOBODY, 0o777), (os.geteuid(), 0o777),
                                         (os.geteuid(), 0o1777)])
def test_a_keyring_folder_others_can_write_is_refused(store, owner, mode):
    engine, db = store
    keyring = os.path.join(os.environ["NUVRA_DATA_DIR"], "keyring")
    os.mkdir(keyring)
    os.chown(keyring, owner, -1)
    os.chmod(keyring, mode)
    with pytest.raises(ro.Permanent) as exc:
        engine.secrets_rotate_master_key(None, "ops")
    assert str(exc.value).endswith(": " + keyring_refusal("keyring folder", keyring, owner, mode))
    assert os.listdir(keyring) == [] and os.stat(keyring).st_mode & 0o7777 == mode
    assert key_rows(db) == {}


def test_a_sealed_key_in_a_folder_opened_up_later_is_refused_not_lost(store):
    engine, db = store
    handle = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    engine.secrets_store_secret("api", "s3cret", "me")
    ro.reset_engine()
    keyring = os.path.join(os.environ["NUVRA_DATA_DIR"], "keyring")
    os.chmod(keyring, 0o777)
    got, _ = child(db.dsn, ["secrets_retrieve_secret", "api", "me"])
    assert got == [f"Permanent: crypto: sealed master key {handle} does not open: "
                   + keyring_refusal("keyring folder", keyring, os.geteuid(), 0o777)]
    os.chmod(keyring, 0o700)
    got, _ = child(db.dsn, ["secrets_retrieve_secret", "api", "me"])
    assert got == ["s3cret"]


def blob_of_another_user(blob):
    os.chown(blob, NOBODY, -1)
    blob.chmod(0o666)
    return f"is owned by uid {NOBODY} with mode 0666 and 1 link(s)"


def blob_open_to_others(blob):
    blob.chmod(0o644)
    return f"is owned by uid {os.geteuid()} with mode 0644 and 1 link(s)"


def blob_with_a_second_name(blob):
    os.link(blob, blob.parent.parent / "copy.blob")
    return f"is owned by uid {os.geteuid()} with mode 0600 and 2 link(s)"


def blob_through_a_link(blob):
    moved = blob.parent.parent / "moved.blob"
    blob.rename(moved)
    blob.symlink_to(moved)
    return None


def blob_as_made(blob):
    return "opens"


@pytest.mark.parametrize("tamper", [blob_of_another_user, blob_open_to_others, blob_with_a_second_name,
                                    blob_through_a_link, blob_as_made])
def test_a_sealed_master_key_another_user_could_swap_is_not_opened(store, tamper):
    engine, db = store
    handle = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    engine.secrets_store_secret("api", "s3cret", "me")
    ro.reset_engine()
    blob = pathlib.Path(os.environ["NUVRA_DATA_DIR"]) / "keyring" / f"secrets-master-keys.master-key-{handle}.blob"
    assert stat.S_IMODE(blob.stat().st_mode) == 0o600  # as the engine made it
    what = tamper(blob)
    rows = key_rows(db)
    got, _ = child(db.dsn, ["secrets_retrieve_secret", "api", "me"])
    me = os.geteuid()
    if what == "opens":
        assert got == ["s3cret"]
        return
    if what is None:
        detail = (f"key file {blob} is a symbolic link; a key is read only from a file of the engine's own, never "
                  f"through a link: remove the link, and if the key it points at is this deployment's, move that file "
                  f"to {blob} (owned by uid {me}, mode 0600)")
    else:
        detail = (f"key file {blob} {what}; a key file is trusted only when it is a regular file owned by the engine's "
                  f"user (uid {me}) with one link and no group or other access: if it holds this deployment's key, run "
                  f"{mend(blob, what, '600')}; otherwise remove it")
    assert got == [f"Permanent: crypto: sealed master key {handle} does not open: Invalid configuration: {detail}"]
    assert key_rows(db) == rows


def test_another_keyring_folder_names_the_cause_and_the_recovery(store, tmp_path):
    engine, db = store
    handle = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    engine.secrets_store_secret("api", "s3cret", "me")
    ro.reset_engine()
    other = tmp_path / "other-data"
    env = {**os.environ, "NUVRA_DATA_DIR": str(other)}
    got, _ = child(db.dsn, ["secrets_is_healthy"], ["secrets_store_secret", "api", "w", "me"],
                   ["secrets_test_encryption"], ["secrets_retrieve_secret", "api", "me"], env=env)
    lost = (f"Permanent: crypto: active master key {handle} has no in-memory bytes — no key for it in this keyring "
            f"folder ({other}/keyring); set NUVRA_DATA_DIR to the data folder this database's keys were sealed in, "
            "or, if that folder is lost, so are the secrets under this key: forget them (secrets_forget_secret), "
            "then secrets_rotate_master_key and secrets_reencrypt_all with its handle")
    # A read names the folder and the ways back as the writes do.
    assert got == [False, lost, lost, "Permanent: " + key_nowhere(f"master key {handle} unavailable in-process", other)]
    # The texts the documentation quotes for this case are these.
    assert re.fullmatch(documented("crypto: active master key"), got[1].removeprefix("Permanent: "))
    assert re.fullmatch(documented("crypto: master key"), got[3].removeprefix("Permanent: "))

    # The folder the key was sealed in still opens everything.
    got, _ = child(db.dsn, ["secrets_is_healthy"], ["secrets_retrieve_secret", "api", "me"])
    assert got == [True, "s3cret"]

    # Without it, the recovery the message names makes the store healthy again.
    uuid_of_lost = only_secret_uuid(db, "api")
    got, _ = child(db.dsn, ["secrets_forget_secret", uuid_of_lost, "ops"], ["secrets_rotate_master_key", None, "ops"],
                   env=env)
    assert got[0] is True
    got, _ = child(db.dsn, ["secrets_reencrypt_all", got[1], "ops"], ["secrets_is_healthy"],
                   ["secrets_store_secret", "api", "w", "me"], ["secrets_retrieve_secret", "api", "me"], env=env)
    assert json.loads(got[0])["success"] is True
    assert got[1:] == [True, None, "w"]


@pytest.fixture
def fake_tpm(tools_dir):
    """The stand-in TPM plugin built with the tools; a test of it skips, saying so, where it was not built."""
    plugin = tools_dir / "fake_tpm_plugin_full.so"
    if not plugin.is_file():
        pytest.skip(f"fake TPM plugin not built: {plugin}")
    return plugin


@pytest.fixture
def tpm_plugin(fake_tpm, monkeypatch):
    monkeypatch.setenv("NUVRA_TPM_PLUGIN", str(fake_tpm))
    return fake_tpm


def test_migration_to_the_hardware_backed_key(store, tpm_plugin):
    engine, db = store
    software = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    engine.secrets_store_secret("api", "s3cret", "me")
    direct = engine.secrets_encrypt("direct text")

    ref = json.loads(engine.secrets_migrate_to_hardware_key("migrator"))
    assert ref["kind"] == "Hardware" and UUID4.match(ref["value"]["key_id"])
    assert ref["value"]["descriptor"] == DESCRIPTOR
    hardware = ref["value"]["key_id"]
    rows = key_rows(db)
    assert rows[hardware][:2] == ("hardware", DESCRIPTOR) and active_refs(db) == [hardware]
    assert rows[software][4] == hardware
    stats = json.loads(engine.secrets_get_service_stats())
    assert stats["hardware_key_active"] is True and stats["encryption_enabled"] is True
    last = logs(engine)[-1]
    assert (last["operation"], last["accessor"], last["success"]) == ("reencrypt", "migrator", True)
    keyring = os.path.join(os.environ["NUVRA_DATA_DIR"], "keyring")
    assert {"nuvra-persist-secrets.tpmplugin_seal", "nuvra-persist-secrets.reruzuver-secrets-seed.tpmp_blob"} <= set(
        os.listdir(keyring))
    ro.reset_engine()

    # A new process derives the hardware-backed key again from the sealed seed.
    got, _ = child(db.dsn, ["secrets_retrieve_secret", "api", "child"], ["secrets_decrypt", direct],
                   ["secrets_test_encryption"], ["secrets_encrypt", "under the first hardware key"],
                   ["secrets_migrate_to_hardware_key", "child"])
    assert got[:3] == ["s3cret", "direct text", True]
    assert got[3].startswith(f"v2:{hardware}:")
    again = handle_of(got[4])
    assert again != hardware and active_refs(db) == [again] and key_rows(db)[hardware][4] == again
    # A retired hardware-backed key is derived again when a text names it.
    got, _ = child(db.dsn, ["secrets_retrieve_secret", "api", "child"], ["secrets_decrypt", got[3]])
    assert got == ["s3cret", "under the first hardware key"]


def test_migration_refusals_change_nothing(store, tools_dir, monkeypatch):
    engine, db = store
    handle = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    monkeypatch.setenv("NUVRA_TPM_PLUGIN", str(tools_dir / "no_such_plugin.so"))
    raises(ro.Permanent, NO_HARDWARE, engine.secrets_migrate_to_hardware_key, "ops")
    monkeypatch.setenv("NUVRA_DATA_DIR", "")
    raises(ro.Permanent,
           "hardware key path unavailable: NUVRA_DATA_DIR is not set — refusing to place hardware-key storage under "
           "a world-writable /tmp path; set NUVRA_DATA_DIR to a process-private directory to enable hardware-backed "
           "secrets", engine.secrets_migrate_to_hardware_key, "ops")
    assert list(key_rows(db)) == [handle] and active_refs(db) == [handle]
    assert [r["operation"] for r in logs(engine)] == ["rotate"]


# The hardware-backed custody is rooted in NUVRA_DATA_DIR alone: without it the migration stops at
# its first step and makes nothing in the user's data folder, which the signing key may fall back
# to; with it, the keyring folder is made there (and, with no TPM here, the migration is refused).
def test_no_hardware_custody_without_the_data_folder_and_nothing_made_elsewhere(store, tools_dir, tmp_path,
                                                                                monkeypatch):
    engine, db = store
    handle = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    monkeypatch.setenv("NUVRA_TPM_PLUGIN", str(tools_dir / "no_such_plugin.so"))
    data = os.environ["NUVRA_DATA_DIR"]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_DATA_HOME", str(elsewhere / "xdg"))
    monkeypatch.setenv("HOME", str(elsewhere / "home"))
    monkeypatch.delenv("NUVRA_DATA_DIR")
    raises(ro.Permanent,
           "hardware key path unavailable: NUVRA_DATA_DIR is not set — refusing to place hardware-key storage under "
           "a world-writable /tmp path; set NUVRA_DATA_DIR to a process-private directory to enable hardware-backed "
           "secrets", engine.secrets_migrate_to_hardware_key, "ops")
    assert list(elsewhere.iterdir()) == []
    monkeypatch.setenv("NUVRA_DATA_DIR", data)
    raises(ro.Permanent, NO_HARDWARE, engine.secrets_migrate_to_hardware_key, "ops")
    assert os.path.isdir(os.path.join(data, "keyring")) and list(elsewhere.iterdir()) == []
    assert list(key_rows(db)) == [handle] and active_refs(db) == [handle]


# --- Rotations, re-encryptions and stores of several processes at once -------------------------------------

# Rotates and re-encrypts (or moves to the hardware-backed key) in a process of its own; prints
# the key it answered, or the refusal.
RACING_SWITCH = """
import json, sys
import rodad_ovizara as ro
dsn, how = sys.argv[3], sys.argv[4]
engine = ro.Engine(dsn, "k")
start_together()
try:
    if how == "hardware":
        ref = engine.secrets_migrate_to_hardware_key("t")
    else:
        ref = engine.secrets_rotate_master_key(None, "t")
        result = json.loads(engine.secrets_reencrypt_all(ref, "t"))
        assert result["success"] and result["failures"] == [], result
    print(json.dumps({"key": ref}))
except ro.Permanent as e:
    print(json.dumps({"refused": str(e)}))
"""


def secret_keys(db):
    return {r[0] for r in db.execute(f"SELECT encryption_key_ref FROM {secrets_table(db)}")}


@pytest.mark.parametrize("how", ["software", "hardware"])
@pytest.mark.parametrize("together", [True, False], ids=["at once", "one after the other"])
def test_key_switches_of_two_processes_leave_one_active_key(store, tmp_path, request, how, together):
    """Each answer is true: a success names the key every secret was under when it answered, a
    refusal names its key as retired by the other; one key stays active and the vault stores."""
    if how == "hardware":
        request.getfixturevalue("tpm_plugin")
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("api", "s3cret", "me")
    for trial in range(3 if together else 1):
        folder = tmp_path / f"r{trial}"
        if together:
            runs = racing.in_processes(RACING_SWITCH, [[db.dsn, how]] * 2, folder)
        else:
            runs = [racing.in_processes(RACING_SWITCH, [[db.dsn, how]], folder / str(i))[0] for i in range(2)]
        assert [rc for rc, _, _ in runs] == [0, 0], [err for _, _, err in runs]
        answers = [json.loads(out) for _, out, _ in runs]
        switched = [handle_of(a["key"]) for a in answers if "key" in a]
        for refusal in [a["refused"] for a in answers if "refused" in a]:
            assert re.fullmatch(r"rotation conflict: new master key (\S+) is retired — re-encryption would leave no "
                                r"active key", refusal), refusal
        active = active_refs(db)
        assert len(active) == 1 and active[0] in switched
        if not together:
            assert len(switched) == 2 and active == [switched[1]]
        assert secret_keys(db) == set(active)
        assert engine.secrets_retrieve_secret("api", "me") == "s3cret"
        engine.secrets_store_secret(f"after {trial}", "v", "me")
        assert secret_keys(db) == set(active)


# Re-encrypts under the key it is given, in a process of its own; prints the answer, or the refusal,
# and how long it took.
RACING_REENCRYPT = """
import json, sys, time
import rodad_ovizara as ro
dsn, ref = sys.argv[3], sys.argv[4]
engine = ro.Engine(dsn, "k")
start_together()
began = time.monotonic()
try:
    answer = {"result": json.loads(engine.secrets_reencrypt_all(ref, "t"))}
except ro.Permanent as e:
    answer = {"refused": str(e)}
answer["took"] = time.monotonic() - began
print(json.dumps(answer))
"""


def test_two_switches_in_their_locked_steps_at_once_both_answer_within_a_bound(store, tmp_path):
    """Two switches of two processes in their locked steps at once, each finding more secrets under the
    other's staged key than a step moves (as the chunks of two switches leave them): one switches and the
    other is refused as retired, both within the bound, where steps that each take back what the other
    moved never end; every secret is then under the one active key and reads."""
    engine, db = store
    bound = 120
    old = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    masters = [bytes([7]) * 32, bytes([9]) * 32]
    refs = [engine.secrets_rotate_master_key(b64(m), "ops") for m in masters]
    staged = [handle_of(r) for r in refs]
    folder = tmp_path / "r"
    procs, readies = racing._spawn(RACING_REENCRYPT, [[db.dsn, r] for r in refs], folder, None)
    try:
        assert racing._until(lambda: all(r.exists() for r in readies), racing._any_ended(procs), 60)
        # The store held: with nothing to move before it, each switch waits for it at its first locked step.
        if db.kind == "postgres":
            db.execute("BEGIN")
            db.execute(f"SELECT key_ref FROM {keys_table(db)} FOR UPDATE")
        else:
            db.execute("BEGIN IMMEDIATE")
        try:
            (folder / "go").touch()
            assert racing._until(lambda: all(os.path.exists(f"{r}.started") for r in readies),
                                 racing._any_ended(procs), 60), "the switches never started"
            if db.kind == "postgres":
                import psycopg

                with psycopg.connect(db.dsn, autocommit=True) as watcher:
                    assert racing._until(lambda: watcher.execute(
                        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                        "AND datname = current_database()").fetchone()[0] >= 2, racing._any_ended(procs), 20), \
                        "the switches never waited for the key rows"
            else:
                assert racing._until(lambda: all(racing.in_sqlites_lock_wait(p.pid) for p in procs),
                                     racing._any_ended(procs), 20), "the switches never waited for the store"
            # What each switch's chunks left under its key, sealed as the engine seals (one salt for all).
            for j, (master, handle) in enumerate(zip(masters, staged)):
                aes = AESGCM(pbkdf2(master, SALT))
                for i in range(40):
                    nonce = os.urandom(12)
                    insert_secret(db, key_ref=handle, value=aes.encrypt(nonce, f"value {j}-{i}".encode(), None),
                                  salt=SALT, nonce=nonce, description=f"secret {j}-{i}")
        finally:
            db.execute("COMMIT")
    except BaseException:
        racing._kill(procs)
        raise
    try:
        runs = racing._outcomes(procs, bound)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the switches did not both answer within {bound} s; secrets under {secret_keys(db)}")
    assert [rc for rc, _, _ in runs] == [0, 0], [err for _, _, err in runs]
    answers = [json.loads(out) for _, out, _ in runs]
    assert all(a["took"] < bound for a in answers), answers
    won = [h for h, a in zip(staged, answers) if "result" in a]
    lost = [h for h, a in zip(staged, answers) if "refused" in a]
    assert len(won) == 1 and len(lost) == 1, answers
    (result,) = [a["result"] for a in answers if "result" in a]
    assert (result["success"], result["failures"]) == (True, []), result
    (refusal,) = [a["refused"] for a in answers if "refused" in a]
    assert refusal == f"rotation conflict: new master key {lost[0]} is retired — re-encryption would leave no active key"
    assert active_refs(db) == won and secret_keys(db) == set(won)
    rows = key_rows(db)
    assert rows[old][4] == won[0] and rows[lost[0]][3] is not None and rows[lost[0]][4] == won[0]
    assert [engine.secrets_retrieve_secret(f"secret {j}-{i}", "me") for j, i in ((0, 0), (0, 39), (1, 0), (1, 39))] == [
        "value 0-0", "value 0-39", "value 1-0", "value 1-39"]


def test_a_switch_opens_a_secret_another_switch_moved_under_its_hardware_key_meanwhile(backend, db, tpm_plugin,
                                                                                       request):
    """Another process's move to the hardware-backed key rewrote a secret under its own staged key
    after this re-encryption last looked, just before this one's switch: the switch opens it with
    that key, derived again, and answers success with every secret under its new key; it is no
    failure, as it opens."""
    engine = ro.Engine(request.getfixturevalue("pg_relay").dsn if backend == "postgres" else db.dsn, "test-key")
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("api", "s3cret", "me")
    hardware = json.loads(engine.secrets_migrate_to_hardware_key("ops"))["value"]
    new = engine.secrets_rotate_master_key(None, "ops")
    # The secret as the other process's chunk writes it: sealed by the same TPM's key, named by its own row.
    table = secrets_table(db)
    cur = db.execute(f"SELECT * FROM {table}")
    columns, (row,) = [d[0] for d in cur.description], cur.fetchall()
    other = str(uuid.uuid4())
    moved = dict(zip(columns, row), encryption_key_ref=other)
    db.execute(f"DELETE FROM {table}")

    def other_chunk(conn):
        conn.execute(f"INSERT INTO {keys_table(db)} (key_ref, key_kind, descriptor) VALUES (?, 'hardware', ?)",
                     (other, hardware["descriptor"]))
        conn.execute(f"INSERT INTO {table} ({', '.join(moved)}) VALUES ({', '.join('?' * len(moved))})",
                     list(moved.values()))

    if backend == "postgres":
        request.getfixturevalue("pg_relay").before(
            "ORDER BY key_ref FOR UPDATE", lambda: other_chunk(db))
        result = json.loads(engine.secrets_reencrypt_all(new, "ops"))
    else:
        # The write lock held from before the call: its reads pass, its switch waits for this write.
        import sqlite3
        holder = sqlite3.connect(db.dsn[len("sqlite:///"):], isolation_level=None, timeout=30)
        holder.execute("BEGIN IMMEDIATE")
        threads_before = set(os.listdir("/proc/self/task"))
        answers = []
        worker = threading.Thread(target=lambda: answers.append(engine.secrets_reencrypt_all(new, "ops")))
        worker.start()
        deadline = time.monotonic() + 20
        while not any("nanosleep" in pathlib.Path(f"/proc/self/task/{t}/wchan").read_text()
                      for t in set(os.listdir("/proc/self/task")) - threads_before
                      if pathlib.Path(f"/proc/self/task/{t}").exists()):
            assert time.monotonic() < deadline, "the switch never waited for the write lock"
            time.sleep(0.01)
        other_chunk(holder)
        holder.execute("COMMIT")
        holder.close()
        worker.join(timeout=60)
        result = json.loads(answers[0])
    assert (result["success"], result["failures"]) == (True, []), result
    assert active_refs(db) == [handle_of(new)] and secret_keys(db) == {handle_of(new)}
    assert key_rows(db)[other][3] is not None  # retired with the rest
    assert engine.secrets_retrieve_secret("api", "me") == "s3cret"


# Stores secrets until told to stop; or, as the admin, rotates and re-encrypts once the stores
# have begun. Prints what it stored, or the re-encryption's answer and key. Each store leaves the
# store a moment after it: SQLite hands its write lock to no queue, and two processes taking it
# back to back kept the switch's busy wait from it for minutes on 2 loaded cores.
RACING_STORES = """
import json, os, sys, time
import rodad_ovizara as ro
dsn, role, stop = sys.argv[3], sys.argv[4], sys.argv[5]
engine = ro.Engine(dsn, "k")
start_together()
if role == "admin":
    time.sleep(0.5)
    ref = engine.secrets_rotate_master_key(None, "admin")
    result = json.loads(engine.secrets_reencrypt_all(ref, "admin"))
    open(stop, "w").close()
    print(json.dumps({"key": ref, "result": result}))
else:
    stored, errors = [], []
    while not os.path.exists(stop):
        name = f"{role}-{len(stored) + len(errors)}"
        try:
            engine.secrets_store_secret(name, "value of " + name, role)
            stored.append(name)
        except Exception as e:
            errors.append(f"{type(e).__name__}: {e}")
        time.sleep(0.002)
    print(json.dumps({"stored": stored, "errors": errors}))
"""


def test_a_reencryption_answers_success_only_with_no_secret_left_under_the_keys_it_retired(store, tmp_path):
    engine, db = store
    first = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    for i in range(2):
        engine.secrets_store_secret(f"seed-{i}", f"value of seed-{i}", "me")
    stop = tmp_path / "stop"
    runs = racing.in_processes(RACING_STORES, [[db.dsn, role, str(stop)] for role in ("admin", "w1", "w2")],
                               tmp_path / "r", timeout=240)
    assert [rc for rc, _, _ in runs] == [0, 0, 0], [err for _, _, err in runs]
    admin, *workers = [json.loads(out) for _, out, _ in runs]
    new = handle_of(admin["key"])
    assert admin["result"]["success"] is True and admin["result"]["failures"] == []
    assert [w["errors"] for w in workers] == [[], []]
    stored = [name for w in workers for name in w["stored"]]
    assert stored, "no secret was stored while the keys switched"
    # Not one secret, those stored meanwhile included, is left under the key the switch retired.
    assert active_refs(db) == [new] and key_rows(db)[first][4] == new
    assert secret_keys(db) == {new}
    for name in ["seed-0", stored[0], stored[-1]]:
        assert engine.secrets_retrieve_secret(name, "me") == f"value of {name}"
    # A secret stored after the answer is under the new key too.
    engine.secrets_store_secret("later", "v", "me")
    assert secret_row(db, only_secret_uuid(db, "later"), "encryption_key_ref")[0] == new


# A key another switch retires while this switch waits for the key rows (nothing is left to move,
# so the switch is the first write after the key was checked): the switch refuses, and the key
# that was active stays so.
def test_a_key_retired_while_its_switch_waits_for_the_keys_is_not_switched_to(store):
    engine, db = store
    first = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    ref = engine.secrets_rotate_master_key(None, "ops")
    new = handle_of(ref)
    keys = keys_table(db)
    if db.kind == "postgres":
        db.execute("BEGIN")
        db.execute(f"SELECT key_ref FROM {keys} FOR UPDATE")
    else:
        db.execute("BEGIN IMMEDIATE")
    answer = {}

    def switch():
        try:
            answer["result"] = json.loads(engine.secrets_reencrypt_all(ref, "ops"))
        except ro.Permanent as e:
            answer["refused"] = str(e)

    t = threading.Thread(target=switch)
    t.start()
    try:
        if db.kind == "postgres":
            for _ in range(200):
                if db.execute("SELECT 1 FROM pg_stat_activity WHERE pg_backend_pid() = ANY(pg_blocking_pids(pid))"
                              ).fetchall():
                    break
                time.sleep(0.05)
            else:
                pytest.fail("the switch never waited for the key rows")
        else:
            time.sleep(1.5)
        db.execute(f"UPDATE {keys} SET deactivated_at = created_at WHERE key_ref = ?", (new,))
    finally:
        db.execute("COMMIT")
    t.join(60)
    assert not t.is_alive()
    assert answer == {"refused": f"rotation conflict: new master key {new} is retired — re-encryption would leave "
                                 "no active key"}
    assert active_refs(db) == [first]
    engine.secrets_store_secret("after", "v", "me")
    assert secret_keys(db) == {first}
    assert engine.secrets_retrieve_secret("after", "me") == "v"


def waits_on(db, done, seconds):
    """Whether a session of the engine's waits on this test's transaction, until `done` is set; on
    SQLite, whose waits no view shows, the call is given `seconds` to come to the lock."""
    if db.kind != "postgres":
        return not done.wait(seconds)
    for _ in range(400):
        if done.is_set():
            return False
        if db.execute("SELECT 1 FROM pg_stat_activity WHERE pg_backend_pid() = ANY(pg_blocking_pids(pid))").fetchall():
            return True
        time.sleep(0.01)
    pytest.fail("the store never waited for the key switch")


@pytest.mark.parametrize("call", ["secrets_store_secret", "secrets_process_incoming_text"])
@pytest.mark.parametrize("switches", [0, 1, 5])
def test_a_store_that_meets_key_switches_waits_and_is_stored_under_the_key_now_active(store, switches, call):
    """A switch that retires the key a store or claim sealed under, while it waits for the store's lock,
    leaves it to seal again; however many switches it meets, it is stored under the key active when it
    is written (a switch under way waited for), and never answered `Permanent`."""
    engine, db = store
    engine.secrets_update_filter_config(json.dumps({"config_id": "global", "new_config": {"patterns": [
        {"regex": "sk-[A-Za-z0-9]{8}", "description": "api key"}]}}), "ops")
    keys = [handle_of(engine.secrets_rotate_master_key(None, "ops"))]
    keys += [handle_of(engine.secrets_rotate_master_key(None, "ops")) for _ in range(switches)]  # staged
    table = keys_table(db)
    answer, done = {}, threading.Event()

    def store_one():
        try:
            if call == "secrets_store_secret":
                answer["ok"] = engine.secrets_store_secret("api", "s3cret", "me")
            else:
                (answer["ok"],) = json.loads(engine.secrets_process_incoming_text("call with sk-Ab12Cd34", "msg-1",
                                                                                   "me"))["refs"]
        except Exception as e:  # noqa: BLE001 - the class is the answer
            answer["error"] = f"{type(e).__name__}: {e}"
        done.set()

    def hold():
        db.execute("BEGIN" if db.kind == "postgres" else "BEGIN IMMEDIATE")
        if db.kind == "postgres":
            db.execute(f"SELECT key_ref FROM {table} FOR UPDATE")

    active = keys[0]
    hold()
    t = threading.Thread(target=store_one)
    t.start()
    try:
        for new in keys[1:]:
            # Stored already: what it waits for now is its access-log row, and a switch made here, which
            # moves no row as a re-encryption would, would leave the stored secret under a retired key.
            if not waits_on(db, done, 0.6) or secret_keys(db):
                break
            # A switch to `new`, as a re-encryption's last step makes it, while the store waits.
            db.execute(f"UPDATE {table} SET deactivated_at = created_at, rotated_to = ? WHERE key_ref = ?", (new, active))
            db.execute(f"UPDATE {table} SET activated_at = created_at WHERE key_ref = ?", (new,))
            db.execute("COMMIT")
            active = new
            if db.kind != "postgres":
                time.sleep(0.15)  # the store's waiting insert comes to the lock (and finds its key retired)
            hold()
    finally:
        db.execute("COMMIT")
    t.join(60)
    assert "error" not in answer, answer
    assert active_refs(db) == [active] and secret_keys(db) == {active}
    if call == "secrets_store_secret":
        assert answer == {"ok": None} and engine.secrets_retrieve_secret("api", "me") == "s3cret"
    else:
        assert json.loads(engine.secrets_recall_secret(answer["ok"]["uuid"], "check", "me", True))["value"] == "sk-Ab12Cd34"


def test_a_key_switch_holds_the_store_in_steps_however_many_secrets_came_meanwhile(store):
    """Secrets stored while a switch waits for the store are re-encrypted by its locked step; a write
    beside it (a task's) waits for one step of about two seconds, not for all of them, and the switch still answers
    success only with every secret under the new key. The control: the same switch over one secret."""
    engine, db = store
    old = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    engine.secrets_store_secret("s-0", "value", "me")
    ref = engine.secrets_rotate_master_key(None, "ops")
    table = secrets_table(db)
    hold = "BEGIN" if db.kind == "postgres" else "BEGIN IMMEDIATE"
    db.execute(hold)
    if db.kind == "postgres":
        db.execute(f"SELECT key_ref FROM {keys_table(db)} FOR UPDATE")
    answer, done = {}, threading.Event()

    def switch():
        answer["result"] = json.loads(engine.secrets_reencrypt_all(ref, "ops"))
        done.set()

    t = threading.Thread(target=switch)
    t.start()
    try:
        assert waits_on(db, done, 1.0)
        # Stored meanwhile, by a writer the switch did not see: each opens only with the old key's work.
        for i in range(1, 16):
            db.execute(f"INSERT INTO {table} (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, description, "
                       "sensitivity_level, detected_pattern) SELECT ?, encrypted_value, encryption_key_ref, salt, nonce, "
                       f"?, sensitivity_level, detected_pattern FROM {table} WHERE description = 's-0'",
                       (str(uuid.uuid4()), f"s-{i}"))
    finally:
        db.execute("COMMIT")
    time.sleep(0.3)  # the switch holds the store
    began = time.monotonic()
    engine.task_upsert(json.dumps({"task_id": "bystander", "channel_id": "cli", "description": "d", "status": "active",
                                   "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
                                   "agent_occurrence_id": "default"}))
    waited = time.monotonic() - began
    t.join(120)
    assert answer["result"]["success"] is True and answer["result"]["failures"] == []
    new = handle_of(ref)
    assert active_refs(db) == [new] and secret_keys(db) == {new} and key_rows(db)[old][4] == new
    assert waited < 4.0, waited  # one step and one secret; all fifteen take about three times as long
    assert [engine.secrets_retrieve_secret(f"s-{i}", "me") for i in (0, 15)] == ["value", "value"]


# --- The TPM plugin a path from the environment names -----------------------------------------------------

def plugin_in(parent, fake, layout):
    """Copies the stand-in plugin into folder(s) under `parent` laid out as `layout` says: a list of
    (mode, gid) from the outermost folder in, then the plugin's own (mode, gid, owner)."""
    *folders, (mode, gid, owner) = layout
    at = parent
    for i, (folder_mode, folder_gid) in enumerate(folders):
        at = at / f"f{i}"
        at.mkdir()
        os.chown(at, os.geteuid(), folder_gid)
        at.chmod(folder_mode)
    plugin = at / "plugin.so"
    plugin.write_bytes(fake.read_bytes())
    os.chown(plugin, owner, gid)
    plugin.chmod(mode)
    return plugin


def plugin_mapped(plugin):
    with open("/proc/self/maps") as maps:
        return str(plugin) in maps.read()


def plugin_file_refusal(plugin, owner, mode, who, bits):
    me = os.geteuid()
    if owner != me and owner != 0:
        return (f"the plugin {plugin} is owned by uid {owner} with mode {mode:04o}, neither root nor this process's "
                f"user (uid {me}), so that user can put code of their choosing in it: if it is this deployment's "
                f"plugin, run `chown {me} {plugin}`; otherwise name a plugin of root's or this user's")
    return (f"the plugin {plugin} is owned by uid {owner} with mode {mode:04o}, which {who} can write, so they can put "
            f"code of their choosing in it: if it is this deployment's plugin, run `chmod {bits} {plugin}`; otherwise "
            "name a plugin of root's or this user's")


def plugin_folder_refusal(plugin, folders):
    """`folders`: (folder, mode, who), nearest first."""
    me = os.geteuid()
    causes = [f"the folder {f}, owned by uid {me} with mode {mode:04o}, which {who} can write" for f, mode, who in folders]
    cause = causes[0] if len(causes) == 1 else ", ".join(causes[:-1]) + ", and in " + causes[-1]
    remedies = " and ".join(f"`chmod g-w {f}` (or `chmod +t {f}`)" for f, _, _ in folders)
    return (f"the plugin {plugin} is in {cause}, so they can put a library of their own in its place: if "
            f"{'that folder is' if len(folders) == 1 else 'those folders are'} this deployment's own, run {remedies}; "
            f"otherwise keep the plugin in a folder that only this user (uid {me}) or root can write")


def others_group(gid):
    return f"other members of its group (gid {gid})"


@pytest.mark.skipif(os.geteuid() != 0, reason="giving files to other users and groups needs root")
@pytest.mark.parametrize("case", [
    "0755 plugin in 0755 folders",
    "0775 plugin in a 0775 folder of the user's private group",
    "0775 plugin in a 0775 folder of a group listing only the user",
    "0775 plugin of a group with other members",
    "0775 plugin of a group the test makes for the user and another",
    "0755 plugin in a 0775 folder of a group with other members",
    "0755 plugin in two nested 0775 folders of a group with other members",
    "0775 plugin of the user's private group that an access list opens to another user",
    "0755 plugin another user owns",
    "0755 plugin in a 0770 folder of a group no file lists a member of",
    "0775 plugin of a group no file lists a member of",
    "0775 plugin whose access list lets another user only read it",
    "0775 plugin whose access list names the engine's own user",
    "no file at the path",
])
def test_a_plugin_is_loaded_only_where_no_other_user_can_change_it(store, tools_dir, tmp_path, monkeypatch, capfd,
                                                                 case):
    engine, db = store
    fake = tools_dir / "fake_tpm_plugin_full.so"
    if not fake.is_file():
        pytest.skip(f"fake TPM plugin not built: {fake}")
    me, mine = os.geteuid(), os.getegid()
    with contextlib.ExitStack() as stack:
        if case == "0755 plugin in 0755 folders":
            plugin = plugin_in(tmp_path, fake, [(0o755, mine), (0o755, mine, me)])
            why = None
        elif case == "0775 plugin in a 0775 folder of the user's private group":
            gid = private_group()
            plugin = plugin_in(tmp_path, fake, [(0o775, gid), (0o775, gid, me)])
            why = None
        elif case == "0775 plugin in a 0775 folder of a group listing only the user":
            gid = stack.enter_context(made_group(pwd.getpwuid(me).pw_name))
            plugin = plugin_in(tmp_path, fake, [(0o775, gid), (0o775, gid, me)])
            why = None
        elif case == "0775 plugin of a group with other members":
            # Group 65534 is the primary group of nobody and of other system accounts.
            plugin = plugin_in(tmp_path, fake, [(0o755, mine), (0o775, NOBODY, me)])
            why = plugin_file_refusal(plugin, me, 0o775, others_group(NOBODY), "g-w")
        elif case == "0775 plugin of a group the test makes for the user and another":
            gid = stack.enter_context(made_group(pwd.getpwuid(me).pw_name, "nobody"))
            plugin = plugin_in(tmp_path, fake, [(0o755, mine), (0o775, gid, me)])
            why = plugin_file_refusal(plugin, me, 0o775, others_group(gid), "g-w")
        elif case == "0755 plugin in a 0775 folder of a group with other members":
            plugin = plugin_in(tmp_path, fake, [(0o775, NOBODY), (0o755, mine, me)])
            why = plugin_folder_refusal(plugin, [(plugin.parent, 0o775, others_group(NOBODY))])
        elif case == "0755 plugin in two nested 0775 folders of a group with other members":
            plugin = plugin_in(tmp_path, fake, [(0o775, NOBODY), (0o775, NOBODY), (0o755, mine, me)])
            why = plugin_folder_refusal(plugin, [(plugin.parent, 0o775, others_group(NOBODY)),
                                                 (plugin.parent.parent, 0o775, others_group(NOBODY))])
        elif case == "0775 plugin of the user's private group that an access list opens to another user":
            gid = private_group()
            plugin = plugin_in(tmp_path, fake, [(0o755, mine), (0o775, gid, me)])
            grant_in_access_list(plugin, NOBODY)
            mode = stat.S_IMODE(os.stat(plugin).st_mode)  # the list's own mode: its mask in the group bits
            why = plugin_file_refusal(plugin, me, mode, "the users and groups its access list names", "g-w")
        elif case == "0755 plugin another user owns":
            plugin = plugin_in(tmp_path, fake, [(0o755, mine), (0o755, NOBODY, NOBODY)])
            why = plugin_file_refusal(plugin, NOBODY, 0o755, None, None)
        elif case == "0755 plugin in a 0770 folder of a group no file lists a member of":
            # A process may hold a group without a listing (a service manager's supplementary group, `sg`).
            gid = stack.enter_context(made_group())
            plugin = plugin_in(tmp_path, fake, [(0o770, gid), (0o755, mine, me)])
            why = plugin_folder_refusal(plugin, [(plugin.parent, 0o770, others_group(gid))])
        elif case == "0775 plugin of a group no file lists a member of":
            gid = stack.enter_context(made_group())
            plugin = plugin_in(tmp_path, fake, [(0o755, mine), (0o775, gid, me)])
            why = plugin_file_refusal(plugin, me, 0o775, others_group(gid), "g-w")
        elif case in ("0775 plugin whose access list lets another user only read it",
                      "0775 plugin whose access list names the engine's own user"):
            gid = private_group()
            plugin = plugin_in(tmp_path, fake, [(0o755, mine), (0o775, gid, me)])
            if "only read" in case:
                grant_in_access_list(plugin, NOBODY, perms=5)
            else:
                grant_in_access_list(plugin, me)
            why = None
        else:  # a machine without the plugin: nothing refused, nothing to warn of
            plugin, why = tmp_path / "absent.so", None
        handle = handle_of(engine.secrets_rotate_master_key(None, "ops"))
        monkeypatch.setenv("NUVRA_TPM_PLUGIN", str(plugin))
        capfd.readouterr()
        if case == "no file at the path":
            raises(ro.Permanent, NO_HARDWARE, engine.secrets_migrate_to_hardware_key, "ops")
            assert "TPM plugin refused" not in capfd.readouterr().err
            return
        if why is None:
            ref = json.loads(engine.secrets_migrate_to_hardware_key("ops"))
            assert ref["kind"] == "Hardware" and active_refs(db) == [ref["value"]["key_id"]]
            assert "TPM plugin refused" not in capfd.readouterr().err
            return
        # The caller's answer is the one a machine without a TPM gets, with why the plugin named was
        # refused; the log says it too.
        raises(ro.Permanent, f"{NO_HARDWARE}; the TPM plugin {plugin} was refused: {why}",
               engine.secrets_migrate_to_hardware_key, "ops")
        logged = [line for line in capfd.readouterr().err.splitlines() if "TPM plugin refused" in line]
        assert logged == [f"[warning] nuvra_keyring: TPM plugin refused plugin={plugin} reason={why}"]
        assert not plugin_mapped(plugin)  # never loaded, not even for a moment
        assert list(key_rows(db)) == [handle] and active_refs(db) == [handle]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving files to other users and groups needs root")
@pytest.mark.parametrize("entries, writer", [(60, False), (61, False), (300, False), (300, True)])
def test_a_long_access_list_is_read_whole(store, tmp_path, fake_tpm, monkeypatch, entries, writer):
    """A folder whose access list lets many other users read it, and none write it, holds a plugin as
    any folder only its owner can write does, however long the list; one writer among them is found."""
    engine, db = store
    folder = tmp_path / "shared"
    folder.mkdir()
    os.chown(folder, os.geteuid(), 0)
    folder.chmod(0o775)
    plugin = folder / "plugin.so"
    plugin.write_bytes(fake_tpm.read_bytes())
    plugin.chmod(0o755)
    long_access_list(folder, range(70000, 70000 + entries), writer=NOBODY if writer else None)
    handle = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    monkeypatch.setenv("NUVRA_TPM_PLUGIN", str(plugin))
    if not writer:
        ref = json.loads(engine.secrets_migrate_to_hardware_key("ops"))
        assert ref["kind"] == "Hardware" and active_refs(db) == [ref["value"]["key_id"]]
        return
    why = plugin_folder_refusal(plugin, [(folder, 0o775, "the users and groups its access list names")])
    raises(ro.Permanent, f"{NO_HARDWARE}; the TPM plugin {plugin} was refused: {why}",
           engine.secrets_migrate_to_hardware_key, "ops")
    assert active_refs(db) == [handle]


def plugin_with_a_library_beside_it(folder, *more, soname=True):
    """Builds the stand-in plugin into `folder` so that it needs a library of its own there (and the
    libraries named `more`), found through RUNPATH $ORIGIN as an installed plugin finds its libraries;
    returns the plugin and the first library. Without `soname` the library carries none, and the
    plugin asks for it by its file name."""
    source = pathlib.Path(__file__).parent / "cpp" / "keyring" / "fake_tpm_plugin.c"
    first = "libstandin_dep.so.1" if soname else "libstandin_dep.so"
    libraries, plugin = [folder / name for name in (first, *more)], folder / "plugin.so"
    (folder / "dep.c").write_text("int stand_in_dependency(void) { return 1; }\n")
    for library in libraries:
        subprocess.run(["cc", "-shared", "-fPIC", *([f"-Wl,-soname,{library.name}"] if soname else []), "-o",
                        str(library), str(folder / "dep.c")], check=True)
    linked = [str(library) for library in libraries] if soname else ["-L", str(folder), "-lstandin_dep"]
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(plugin), str(source), "-Wl,--no-as-needed",
                    *linked, "-Wl,--enable-new-dtags,-rpath,$ORIGIN"], check=True)
    (folder / "dep.c").unlink()
    return plugin, libraries[0]


def plugin_whose_library_needs_another_by_its_rpath(folder):
    """Builds the stand-in plugin into `folder` with the old-style RPATH $ORIGIN (not RUNPATH), needing a
    library beside it that itself needs a second one beside it and names no folder of its own: the loader
    finds the second one through the plugin's RPATH, which the libraries it loads inherit. Returns the
    plugin and the second library."""
    source = pathlib.Path(__file__).parent / "cpp" / "keyring" / "fake_tpm_plugin.c"
    inner, mid, plugin = folder / "libinner.so.1", folder / "libmid.so.1", folder / "plugin.so"
    (folder / "inner.c").write_text("int stand_in_inner(void) { return 1; }\n")
    (folder / "mid.c").write_text("int stand_in_inner(void);\nint stand_in_mid(void) { return stand_in_inner(); }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-Wl,-soname,libinner.so.1", "-o", str(inner), str(folder / "inner.c")],
                   check=True)
    subprocess.run(["cc", "-shared", "-fPIC", "-Wl,-soname,libmid.so.1", "-o", str(mid), str(folder / "mid.c"),
                    "-Wl,--no-as-needed", str(inner)], check=True)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(plugin), str(source), "-Wl,--no-as-needed", str(mid),
                    "-Wl,--disable-new-dtags,-rpath,$ORIGIN"], check=True)
    for c in ("inner.c", "mid.c"):
        (folder / c).unlink()
    return plugin, inner


@pytest.mark.parametrize("library", ["beside it", "beside it without a SONAME", "beside it, needing another by RPATH",
                                     "writable by others", "needed by RPATH and writable by others", "missing",
                                     "another one missing"])
def test_a_plugin_finds_its_own_libraries_beside_it(store, tmp_path, monkeypatch, capfd, library):
    # The plugin is loaded from the descriptor that was checked, yet an honest plugin whose libraries sit
    # beside it (RUNPATH or RPATH $ORIGIN, which the libraries it loads inherit) must load; a library there
    # is held to the plugin's own rule and named as a library of the plugin's, and a plugin that does not
    # load says why at the default log level, also where one of its libraries was loaded beside it before
    # the one it lacks was looked for.
    engine, db = store
    folder = tmp_path / "plugin"
    folder.mkdir()
    if "RPATH" in library:
        plugin, dep = plugin_whose_library_needs_another_by_its_rpath(folder)
    else:
        plugin, dep = plugin_with_a_library_beside_it(
            folder, *(["libstandin_more.so.1"] if library == "another one missing" else []),
            soname=library != "beside it without a SONAME")
    if library.endswith("writable by others"):
        dep.chmod(0o777)
    elif library == "missing":
        dep.unlink()
    elif library == "another one missing":
        (folder / "libstandin_more.so.1").unlink()
    handle = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    monkeypatch.setenv("NUVRA_TPM_PLUGIN", str(plugin))
    capfd.readouterr()
    if library.startswith("beside it"):
        ref = json.loads(engine.secrets_migrate_to_hardware_key("ops"))
        assert ref["kind"] == "Hardware" and active_refs(db) == [ref["value"]["key_id"]]
        assert "TPM plugin" not in capfd.readouterr().err
        return
    if library in ("missing", "another one missing"):
        raises(ro.Permanent, NO_HARDWARE, engine.secrets_migrate_to_hardware_key, "ops")
        lacking = "libstandin_dep.so.1" if library == "missing" else "libstandin_more.so.1"
        expected = [f"[warning] nuvra_keyring: TPM plugin not loaded plugin={plugin} reason={lacking}: "
                    "cannot open shared object file: No such file or directory"]
    else:
        why = (f"the library {dep}, which the plugin loads from beside it, is owned by uid {os.geteuid()} with mode "
               f"0777, which other users can write, so they can put code of their choosing in it: if it is this "
               f"deployment's library, run `chmod o-w {dep}`; otherwise name a plugin of root's or this user's")
        # The caller hears why, as it does of a plugin refused itself.
        raises(ro.Permanent, f"{NO_HARDWARE}; the TPM plugin {plugin} was refused: {why}",
               engine.secrets_migrate_to_hardware_key, "ops")
        expected = [f"[warning] nuvra_keyring: TPM plugin refused plugin={plugin} reason={why}"]
    assert [line for line in capfd.readouterr().err.splitlines() if "TPM plugin" in line] == expected
    assert not plugin_mapped(plugin)
    assert list(key_rows(db)) == [handle] and active_refs(db) == [handle]


def loader_lib_folder():
    """What the loader puts for `$LIB`, as it says of a search path holding it."""
    traced = subprocess.run(["/bin/true"], env={**os.environ, "LD_DEBUG": "libs",
                                                "LD_LIBRARY_PATH": "/nonexistent-lib-probe/$LIB"},
                            capture_output=True, text=True).stderr
    found = re.search(r"/nonexistent-lib-probe/([^:\s]+?)(?::|\s)", traced)
    assert found, traced
    return re.sub(r"/glibc-hwcaps/.*|/tls.*", "", found[1])


def plugin_needing(folder, search=None, needed="libinner.so.1", new_dtags=True, marker=None, link="NEEDED"):
    """Builds the stand-in plugin as `folder`/plugin.so, needing a library `needed` (a SONAME, or, with a
    slash, the path the link names, which then carries no SONAME), found by the search entry `search`
    (RUNPATH, or RPATH without `new_dtags`). With `link` AUXILIARY or FILTER the plugin is a filter
    library naming `needed` as its filtee (`--auxiliary`, `--filter`) rather than needing it. Returns
    the plugin and a function that builds that library into a folder; the library, when loaded, leaves
    a file at `marker`."""
    source = pathlib.Path(__file__).parent / "cpp" / "keyring" / "fake_tpm_plugin.c"
    inner_c = folder / "inner.c"
    inner_c.write_text(f'#include <stdio.h>\n__attribute__((constructor)) static void ran(void) {{ '
                       f'FILE* f = fopen("{marker}", "w"); if (f) fclose(f); }}\n'
                       "int stand_in_inner(void) { return 1; }\n")
    soname = "/" not in needed

    def library_into(at):
        at.mkdir(parents=True, exist_ok=True)
        library = at / pathlib.Path(needed).name
        subprocess.run(["cc", "-shared", "-fPIC", *([f"-Wl,-soname,{needed}"] if soname else []), "-o", str(library),
                        str(inner_c)], check=True)
        return library

    build = folder / "build"
    library_into(build)
    dtags = "--enable-new-dtags" if new_dtags else "--disable-new-dtags"
    plugin = folder / "plugin.so"
    linked = ([needed if not soname else str(build / needed)] if link == "NEEDED"
              else [f"-Wl,--{link.lower()}={needed}"])
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(plugin), str(source), "-Wl,--no-as-needed", *linked,
                    *([f"-Wl,{dtags},-rpath,{search}"] if search is not None else [])], check=True, cwd=build)
    shutil.rmtree(build)
    return plugin, library_into


def folder_of(path, owner, mode):
    path.mkdir(parents=True, exist_ok=True)
    os.chown(path, owner, owner if owner != os.geteuid() else os.getegid())
    path.chmod(mode)
    return path


PLUGIN_SEARCHES = [
    "RUNPATH $ORIGIN", "RUNPATH $ORIGIN/$LIB", "RUNPATH an absolute folder of root's",
    "RUNPATH $ORIGIN/lib, lib another user's folder", "RUNPATH another user's folder",
    "RUNPATH a sticky folder others can write", "RUNPATH a folder whose glibc-hwcaps another user owns",
    "NEEDED ./libinner.so, started in another user's folder", "RPATH ., started in another user's folder",
    "RUNPATH $ORIGIN, LD_LIBRARY_PATH a folder of this user's", "RUNPATH $ORIGIN, LD_LIBRARY_PATH another user's folder",
    "RUNPATH with an empty entry, started in another user's folder",
    "LD_LIBRARY_PATH with an empty entry, started in another user's folder",
    "RUNPATH a folder not made yet in a sticky folder others can write, then $ORIGIN",
    "RPATH a folder not made yet in a sticky folder others can write, then $ORIGIN",
    "RUNPATH a folder not made yet in a folder of this user's, then $ORIGIN"]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving folders to another user needs root")
@pytest.mark.parametrize("case", PLUGIN_SEARCHES)
def test_a_plugin_finds_its_libraries_only_in_folders_held_to_the_rules(store, tmp_path, case):
    """The folders a plugin has the loader search for its libraries are held to its own folder's rule,
    whatever form its entries take, and a library it names by a path, or a folder it names relative to
    wherever the engine starts, is refused by name: another user's library never runs. Honest plugins,
    whose libraries sit beside them (`$ORIGIN`, `$ORIGIN/$LIB`) or in root's folders, load."""
    engine, db = store
    me = os.geteuid()
    home, other = folder_of(tmp_path / "plugin", me, 0o755), folder_of(tmp_path / "other", NOBODY, 0o755)
    ran = tmp_path / "library-ran"
    cwd, why, library_path = None, None, None
    whose = "the plugin's"
    otherwise = ("keep the plugin's libraries beside it (`$ORIGIN`) or in folders that only this user "
                 f"(uid {me}) or root can write")
    if case == "RUNPATH $ORIGIN":
        plugin, library_into = plugin_needing(home, "$ORIGIN", marker=ran)
        library_into(home)
    elif case == "RUNPATH $ORIGIN/$LIB":
        plugin, library_into = plugin_needing(home, "$ORIGIN/$LIB", marker=ran)
        library_into(home / loader_lib_folder())
    elif case == "RUNPATH an absolute folder of root's":
        libs = folder_of(tmp_path / "libs", me, 0o755)
        plugin, library_into = plugin_needing(home, str(libs), marker=ran)
        library_into(libs)
    elif case == "RUNPATH $ORIGIN/lib, lib another user's folder":
        plugin, library_into = plugin_needing(home, "$ORIGIN/lib", marker=ran)
        library_into(home / "lib")
        os.chown(home / "lib", NOBODY, NOBODY)
        why = "lib"  # the walk's refusal of that folder
    elif case == "RUNPATH another user's folder":
        plugin, library_into = plugin_needing(home, str(other), marker=ran)
        library_into(other)
        why = in_open_folders(f"a library the plugin's RUNPATH entry {other} has the loader look for",
                              [(other, NOBODY, 0o755, None, None)], "put a library of their own there", otherwise)
    elif case == "RUNPATH a sticky folder others can write":
        shared = folder_of(tmp_path / "shared", me, 0o1777)
        plugin, library_into = plugin_needing(home, str(shared), marker=ran)
        why = (f"a library the plugin's RUNPATH entry {shared} has the loader look for is in the folder {shared}, "
               f"owned by uid {me} with mode 1777, which other users can write, so they can put a library of their own "
               f"there under a name the plugin looks for: if that folder is this deployment's own, run "
               f"`chmod o-w {shared}`; otherwise {otherwise}")
    elif case == "RUNPATH a folder whose glibc-hwcaps another user owns":
        libs = folder_of(tmp_path / "libs", me, 0o755)
        hwcaps = folder_of(libs / "glibc-hwcaps", NOBODY, 0o755)
        plugin, library_into = plugin_needing(home, str(libs), marker=tmp_path / "honest-ran")
        library_into(libs)
        _, planted_into = plugin_needing(folder_of(tmp_path / "planted", me, 0o755), marker=ran)
        for variant in ("x86-64-v2", "x86-64-v3", "x86-64-v4"):
            os.chown(planted_into(hwcaps / variant), NOBODY, NOBODY)
        why = in_open_folders(
            f"a library the plugin's RUNPATH entry {libs} has the loader look for in {hwcaps}",
            [(hwcaps, NOBODY, 0o755, None, None)], "put a library of their own there", otherwise)
    elif case == "NEEDED ./libinner.so, started in another user's folder":
        plugin, library_into = plugin_needing(home, needed="./libinner.so", marker=ran)
        os.chown(library_into(other), NOBODY, NOBODY)
        cwd = other
        why = ("the plugin's NEEDED entry ./libinner.so is a path, which the loader opens as it stands (from whatever "
               "folder the engine is started in), not a library it looks for in the plugin's checked folders: link "
               "the plugin against its libraries by name (their SONAME), found beside it through `$ORIGIN` or in a "
               f"folder only this user (uid {me}) or root can write")
    elif "a folder not made yet" in case:
        # A stale build folder the plugin still names: whoever may make it first chooses what the loader
        # finds there, so it is judged by the nearest folder above it that exists.
        sticky = "sticky" in case
        above = folder_of(tmp_path / "shared", me, 0o1777 if sticky else 0o755)
        stale = above / "build-1234" / "lib"
        plugin, library_into = plugin_needing(home, f"{stale}:$ORIGIN", new_dtags=case.startswith("RUNPATH"),
                                              marker=ran)
        library_into(home)
        if sticky:
            tag = case.split()[0]
            why = (f"a library the plugin's {tag} entry {stale} has the loader look for does not exist, and the nearest "
                   f"folder above it that does, {above}, owned by uid {me} with mode 1777, is one other users can "
                   f"write, so they can make it and put a library of their own there: if it is to be searched, make "
                   f"it yourself (`mkdir -p {stale}`), or take that entry out; otherwise {otherwise}")
    elif case.startswith("RUNPATH $ORIGIN, LD_LIBRARY_PATH"):
        # The loader looks in the environment's folders before the plugin's own RUNPATH.
        plugin, library_into = plugin_needing(home, "$ORIGIN", marker=tmp_path / "honest-ran")
        library_into(home)
        library_path = other if "another" in case else folder_of(tmp_path / "mine", me, 0o755)
        _, planted_into = plugin_needing(folder_of(tmp_path / "planted", me, 0o755), marker=ran)
        os.chown(planted_into(library_path), *((NOBODY, NOBODY) if "another" in case else (me, os.getegid())))
        if "another" in case:
            why = in_open_folders(f"a library the environment's LD_LIBRARY_PATH entry {other} has the loader look for",
                                  [(other, NOBODY, 0o755, None, None)], "put a library of their own there", otherwise)
    elif case.endswith("with an empty entry, started in another user's folder"):
        # An empty entry is the loader's way of naming the folder it was started in.
        environment = case.startswith("LD_LIBRARY_PATH")
        search = "$ORIGIN" if environment else "$ORIGIN:"
        plugin, library_into = plugin_needing(home, search, marker=ran)
        os.chown(library_into(other), NOBODY, NOBODY)
        cwd = other
        if environment:
            library_path = f"{home}:"
        holder = f"the environment's LD_LIBRARY_PATH {home}:" if environment else "the plugin's RUNPATH $ORIGIN:"
        why = (f"{holder} holds an empty entry, which the loader takes for whatever folder the engine is started in, "
               "so whoever can write there can put a library of their own in it: name the plugin's library folders by "
               "`$ORIGIN` or by an absolute path, with no empty entry")
    else:  # RPATH .
        plugin, library_into = plugin_needing(home, ".", new_dtags=False, marker=ran)
        os.chown(library_into(other), NOBODY, NOBODY)
        cwd = other
        why = ("the plugin's RPATH entry . is a relative folder, which the loader looks for libraries in from whatever "
               "folder the engine is started in, so whoever can write there can put a library of their own in it: "
               "name the plugin's library folders by `$ORIGIN` or by an absolute path")
    (tmp_path / "plugin" / "inner.c").unlink(missing_ok=True)
    env = {**os.environ, "NUVRA_TPM_PLUGIN": str(plugin), **({"LD_LIBRARY_PATH": str(library_path)} if library_path else {})}
    got, _ = child(db.dsn, ["secrets_rotate_master_key", None, "ops"], ["secrets_migrate_to_hardware_key", "ops"],
                   env=env, cwd=cwd)
    if why is None:
        assert json.loads(got[1])["kind"] == "Hardware", got[1]
        assert ran.exists()  # the library checked is the one that ran
        return
    refused = f"Permanent: {NO_HARDWARE}; the TPM plugin {plugin} was refused: "
    if why == "lib":
        assert got[1].startswith(refused) and str(home / "lib") in got[1], got[1]
    else:
        assert got[1] == refused + why
    assert not ran.exists()  # another user's library never ran
    assert active_refs(db) == [handle_of(got[0])]


LINKED_SEARCHES = [
    "RUNPATH a link of this user's, then .., into another user's folder",
    "RUNPATH a link of this user's, then .., into a folder of this user's",
    "RUNPATH a link of this user's to a folder of this user's",
    "LD_LIBRARY_PATH a link of this user's to a folder not made yet in a sticky folder others can write",
    "RUNPATH a folder whose glibc-hwcaps/x86-64-v3 links to a folder not made yet in a sticky folder others can write",
    "RUNPATH a folder whose tls links to a folder not made yet in a sticky folder others can write"]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving folders to another user needs root")
@pytest.mark.parametrize("case", LINKED_SEARCHES)
def test_a_search_folder_reached_through_a_link_is_judged_where_the_link_leads(store, tmp_path, case):
    """The loader follows a link on the way to a folder it searches, and climbs a ".." from where that
    link leads: the folder is held to the rules there, not at the name the entry spells, so a link of
    this user's into another user's folder, or to one not made yet that others may make, is refused,
    and another user's library never runs. Honest links to this user's folders still load."""
    engine, db = store
    me = os.geteuid()
    home, mine = folder_of(tmp_path / "plugin", me, 0o755), folder_of(tmp_path / "mine", me, 0o755)
    other, shared = folder_of(tmp_path / "other", NOBODY, 0o755), folder_of(tmp_path / "shared", me, 0o1777)
    ran, honest = tmp_path / "planted-ran", tmp_path / "honest-ran"
    otherwise = ("keep the plugin's libraries beside it (`$ORIGIN`) or in folders that only this user "
                 f"(uid {me}) or root can write")
    link, library_path, why = mine / "lnk", None, None
    if ", then .., into" in case:
        # The entry spells mine/lib, a folder not made yet in a folder of this user's; the loader looks in
        # the lib beside where the link leads.
        into = other if "another user's" in case else folder_of(tmp_path / "elsewhere", me, 0o755)
        os.symlink(folder_of(into / "x", into.stat().st_uid, 0o755), link)
        plugin, library_into = plugin_needing(home, f"{link}/../lib:$ORIGIN", marker=honest)
        library_into(home)
        _, planted_into = plugin_needing(folder_of(tmp_path / "planted", me, 0o755), marker=ran)
        planted = planted_into(folder_of(into / "lib", into.stat().st_uid, 0o755))
        os.chown(planted, into.stat().st_uid, into.stat().st_gid)
        if into == other:
            why = in_open_folders(
                f"a library the plugin's RUNPATH entry {link}/../lib has the loader look for in {other / 'lib'}",
                [(other / "lib", NOBODY, 0o755, None, None), (other, NOBODY, 0o755, None, None)],
                "put a library of their own there", otherwise)
    elif case == "RUNPATH a link of this user's to a folder of this user's":
        os.symlink(folder_of(tmp_path / "libs", me, 0o755), link)
        plugin, library_into = plugin_needing(home, str(link), marker=ran)
        library_into(tmp_path / "libs")
    else:
        gone = shared / "gone"
        if case.startswith("LD_LIBRARY_PATH"):
            os.symlink(gone / "lib", link)
            library_path, where, entry = link, gone / "lib", f"the environment's LD_LIBRARY_PATH entry {link}"
        else:
            libs = folder_of(tmp_path / "libs", me, 0o755)
            sub = libs / case.split()[4]
            sub.parent.mkdir(parents=True, exist_ok=True)
            os.symlink(gone, sub)
            library_path, where, entry = None, gone, f"the plugin's RUNPATH entry {libs}"
        plugin, library_into = plugin_needing(home, f"{libs}:$ORIGIN" if library_path is None else "$ORIGIN",
                                              marker=honest)
        library_into(home)
        # The folders the loader looks in below a platform's own name are named for that platform.
        why = (f"a library {entry} has the loader look for in {where}", " does not exist, and the nearest folder above "
               f"it that does, {shared}, owned by uid {me} with mode 1777, is one other users can write, so they can "
               "make it and put a library of their own there")
    (home / "inner.c").unlink(missing_ok=True)
    env = {**os.environ, "NUVRA_TPM_PLUGIN": str(plugin), **({"LD_LIBRARY_PATH": str(library_path)} if library_path else {})}
    got, _ = child(db.dsn, ["secrets_rotate_master_key", None, "ops"], ["secrets_migrate_to_hardware_key", "ops"],
                   env=env)
    if why is None:
        assert json.loads(got[1])["kind"] == "Hardware", got[1]
        assert ran.exists()  # the library the loader takes from where the link leads is the one checked
        return
    refused = f"Permanent: {NO_HARDWARE}; the TPM plugin {plugin} was refused: "
    if isinstance(why, tuple):
        subject, rest = why
        assert got[1].startswith(refused + subject) and rest in got[1], got[1]
    else:
        assert got[1] == refused + why
    assert not ran.exists()  # another user's library never ran
    assert active_refs(db) == [handle_of(got[0])]


# A process title written over the environment's first copy, as setproctitle does (gunicorn, celery):
# the variables are moved first, so the process still reads them, but /proc/self/environ no longer
# shows them.
TITLE_OVER_THE_ENVIRONMENT = """
import ctypes
libc = ctypes.CDLL(None)
environ = ctypes.POINTER(ctypes.c_char_p).in_dll(libc, "environ")
moved, i = [], 0
while environ[i]:
    moved.append(ctypes.create_string_buffer(environ[i]))
    environ[i] = ctypes.cast(moved[-1], ctypes.c_char_p)
    i += 1
fields = open("/proc/self/stat").read().rsplit(")", 1)[1].split()
start, end = int(fields[47]), int(fields[48])  # env_start, env_end
ctypes.memset(start, 0, end - start)
assert b"LD_LIBRARY_PATH" not in open("/proc/self/environ", "rb").read()
"""

LOADER_SEARCHES = [
    "AUXILIARY another user's library by its path", "FILTER ./libinner.so.1, started in another user's folder",
    "AUXILIARY by name, LD_LIBRARY_PATH another user's folder", "AUXILIARY by name beside it",
    "FILTER by name beside it, LD_LIBRARY_PATH a folder of this user's",
    "--library-path another user's folder", "--library-path a folder of this user's",
    "LD_LIBRARY_PATH another user's folder, a title written over the environment",
    "LD_LIBRARY_PATH a folder of this user's, a title written over the environment",
    "LD_LIBRARY_PATH ., started in another user's folder", "--library-path ., started in another user's folder"]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving folders to another user needs root")
@pytest.mark.parametrize("case", LOADER_SEARCHES)
def test_every_library_the_loader_maps_for_a_plugin_is_found_where_the_loader_looks(store, tmp_path, case):
    """The filtees of a plugin that is a filter library are mapped with it as its NEEDED libraries are,
    and the loader's library path is the one it holds (`--library-path`, or the LD_LIBRARY_PATH it read at
    the start, whatever the environment's first copy shows later): another user's library never runs, and
    honest layouts load."""
    engine, db = store
    me = os.geteuid()
    home, other = folder_of(tmp_path / "plugin", me, 0o755), folder_of(tmp_path / "other", NOBODY, 0o755)
    mine = folder_of(tmp_path / "mine", me, 0o755)
    ran, honest = tmp_path / "library-ran", tmp_path / "honest-ran"
    otherwise = ("keep the plugin's libraries beside it (`$ORIGIN`) or in folders that only this user "
                 f"(uid {me}) or root can write")
    cwd, why, library_path, through_loader, prelude = None, None, None, None, ""
    link = case.split()[0] if case.split()[0] in ("AUXILIARY", "FILTER") else "NEEDED"

    def planted(into, owner):
        _, planted_into = plugin_needing(folder_of(tmp_path / "planted", me, 0o755), marker=ran)
        os.chown(planted_into(into), owner, owner if owner != me else os.getegid())

    def path_refusal(entry, how):
        return (f"the plugin's {link} entry {entry} is a path, which the loader opens as it stands ({how}), not a "
                "library it looks for in the plugin's checked folders: link the plugin against its libraries by name "
                "(their SONAME), found beside it through `$ORIGIN` or in a folder only this user "
                f"(uid {me}) or root can write")

    if case == "AUXILIARY another user's library by its path":
        plugin, library_into = plugin_needing(home, "$ORIGIN", needed=f"{other}/libinner.so.1", marker=ran, link=link)
        os.chown(library_into(other), NOBODY, NOBODY)
        why = path_refusal(f"{other}/libinner.so.1", "wherever it leads")
    elif case.startswith("FILTER ./"):
        plugin, library_into = plugin_needing(home, "$ORIGIN", needed="./libinner.so.1", marker=ran, link=link)
        os.chown(library_into(other), NOBODY, NOBODY)
        cwd = other
        why = path_refusal("./libinner.so.1", "from whatever folder the engine is started in")
    elif " ., started in" in case:
        # A library path of the folder the engine is started in alone, which the loader holds as ".".
        plugin, library_into = plugin_needing(home, "$ORIGIN", marker=honest, link=link)
        library_into(home)
        planted(other, NOBODY)
        cwd, library_path, through_loader = other, ".", case.startswith("--library-path")
        whose = "the loader's library path" if through_loader else "the environment's LD_LIBRARY_PATH"
        why = (f"{whose} holds only an empty entry, which the loader takes for whatever folder the engine is started "
               "in, so whoever can write there can put a library of their own in it: name the plugin's library folders "
               "by `$ORIGIN` or by an absolute path, with no empty entry")
    elif case.endswith("beside it") or "beside it," in case:
        plugin, library_into = plugin_needing(home, "$ORIGIN", marker=ran, link=link)
        library_into(home)
        if "LD_LIBRARY_PATH" in case:
            library_path = mine
    else:
        plugin, library_into = plugin_needing(home, "$ORIGIN", marker=honest, link=link)
        library_into(home)
        library_path = other if "another" in case else mine
        planted(library_path, NOBODY if "another" in case else me)
        through_loader = case.startswith("--library-path")
        if "title" in case:
            prelude = TITLE_OVER_THE_ENVIRONMENT
        if "another" in case:
            whose = "the loader's library path" if through_loader else "the environment's LD_LIBRARY_PATH"
            why = in_open_folders(f"a library {whose} entry {other} has the loader look for",
                                  [(other, NOBODY, 0o755, None, None)], "put a library of their own there", otherwise)
    (home / "inner.c").unlink(missing_ok=True)
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env["NUVRA_TPM_PLUGIN"] = str(plugin)
    if library_path and not through_loader:
        env["LD_LIBRARY_PATH"] = str(library_path)
    steps = [["secrets_rotate_master_key", None, "ops"], ["secrets_migrate_to_hardware_key", "ops"]]
    loader = ["/lib64/ld-linux-x86-64.so.2", "--library-path", str(library_path)] if through_loader else []
    proc = subprocess.run([*loader, sys.executable, "-c", textwrap.dedent(prelude) + textwrap.dedent(CHILD), db.dsn,
                           json.dumps(steps)], capture_output=True, text=True, env=env, timeout=300, cwd=cwd)
    assert proc.returncode == 0, proc.stderr
    got = list(json.loads(proc.stdout).values())
    if why is None:
        assert json.loads(got[1])["kind"] == "Hardware", got[1]
        assert ran.exists()  # the library checked is the one that ran
        return
    assert got[1] == f"Permanent: {NO_HARDWARE}; the TPM plugin {plugin} was refused: " + why
    assert not ran.exists()  # another user's library never ran
    assert active_refs(db) == [handle_of(got[0])]


def marked_plugin(at, marker, owner):
    """The stand-in plugin built into `at` under the default name, leaving a file at `marker` when it
    is loaded, and given to `owner`."""
    source = pathlib.Path(__file__).parent / "cpp" / "keyring" / "fake_tpm_plugin.c"
    mark = at / "mark.c"
    mark.write_text(f'#include <stdio.h>\n__attribute__((constructor)) static void ran(void) {{ '
                    f'FILE* f = fopen("{marker}", "w"); if (f) fclose(f); }}\n')
    plugin = at / "libnuvra_tpm_plugin.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(plugin), str(source), str(mark)], check=True)
    mark.unlink()
    os.chown(plugin, owner, owner if owner != os.geteuid() else os.getegid())
    plugin.chmod(0o755)
    return plugin


BARE_NAME_SEARCHES = [
    "unset, LD_LIBRARY_PATH another user's folder", "bare name, LD_LIBRARY_PATH another user's folder",
    "unset, LD_LIBRARY_PATH with an empty entry, started in another user's folder",
    "bare name, LD_LIBRARY_PATH ., started in another user's folder",
    "bare name, LD_LIBRARY_PATH a relative folder of this user's, started in this user's folder",
    "unset, LD_LIBRARY_PATH a sticky folder others can write",
    "unset, LD_LIBRARY_PATH a folder not made yet in a sticky folder others can write",
    "unset, LD_LIBRARY_PATH a folder of this user's", "bare name, LD_LIBRARY_PATH a folder of this user's",
    "unset, LD_LIBRARY_PATH a folder of this user's whose glibc-hwcaps is another user's",
    "bare name, LD_LIBRARY_PATH a stale link at the plugin's name first, the plugin in the next folder",
    "unset, no plugin anywhere"]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving folders to another user needs root")
@pytest.mark.parametrize("case", BARE_NAME_SEARCHES)
def test_a_plugin_named_without_a_folder_is_found_only_in_folders_held_to_the_rules(store, tmp_path, case):
    """The default plugin, or one named without a folder, is looked for where the loader would look for it,
    and every folder on the way is held to the rules of the plugin's own: another user's plugin, or one in
    the folder the engine is started in, is never loaded (it would be handed the vault's seed); the honest
    plugin in a folder of this user's loads, and a machine with none is told so without a refusal."""
    engine, db = store
    me = os.geteuid()
    mine, other = folder_of(tmp_path / "mine", me, 0o755), folder_of(tmp_path / "other", NOBODY, 0o755)
    ran = tmp_path / "plugin-ran"
    otherwise = ("name the plugin by its absolute path in NUVRA_TPM_PLUGIN, kept in a folder that only this user "
                 f"(uid {me}) or root can write")
    cwd, why, library_path = None, None, None
    if case.endswith("LD_LIBRARY_PATH another user's folder"):
        marked_plugin(other, ran, NOBODY)
        library_path = other
        why = in_open_folders(f"the plugin the environment's LD_LIBRARY_PATH entry {other} has the loader look for",
                              [(other, NOBODY, 0o755, None, None)], "put a library of their own there", otherwise)
    elif "started in another user's folder" in case:
        marked_plugin(other, ran, NOBODY)
        cwd = other
        library_path = f"{mine}:" if "empty entry" in case else "."
        holder = (f"the environment's LD_LIBRARY_PATH {mine}: holds an empty entry" if "empty entry" in case
                  else "the environment's LD_LIBRARY_PATH holds only an empty entry")
        why = (f"{holder}, which the loader takes for whatever folder the engine is started in, so whoever can write "
               "there can put a library of their own in it under the plugin's name: name the plugin by its absolute "
               "path in NUVRA_TPM_PLUGIN, or leave no empty entry")
    elif "a relative folder" in case:
        # Named from the folder the engine is started in, which may be another's at the next start.
        marked_plugin(mine, ran, me)
        cwd, library_path = tmp_path, "mine"
        why = ("the environment's LD_LIBRARY_PATH entry mine is a relative folder, which the loader looks for the "
               "plugin in from whatever folder the engine is started in, so whoever can write there can put a library "
               "of their own in it under the plugin's name: name the plugin by its absolute path in NUVRA_TPM_PLUGIN, "
               "or give that folder absolutely")
    elif case.endswith("a sticky folder others can write"):
        # Empty when the engine starts: another user can drop a plugin there at any moment after.
        library_path = folder_of(tmp_path / "shared", me, 0o1777)
        why = (f"the plugin the environment's LD_LIBRARY_PATH entry {library_path} has the loader look for is in the "
               f"folder {library_path}, owned by uid {me} with mode 1777, which other users can write, so they can "
               f"put a library of their own there under the plugin's name: if that folder is this deployment's own, "
               f"run `chmod o-w {library_path}`; otherwise {otherwise}")
    elif "not made yet" in case:
        above = folder_of(tmp_path / "shared", me, 0o1777)
        library_path = above / "stale" / "lib"
        why = (f"the plugin the environment's LD_LIBRARY_PATH entry {library_path} has the loader look for does not "
               f"exist, and the nearest folder above it that does, {above}, owned by uid {me} with mode 1777, is one "
               "other users can write, so they can make it and put a library of their own there: if it is to be "
               f"searched, make it yourself (`mkdir -p {library_path}`), or take that entry out; otherwise {otherwise}")
    elif case.endswith("whose glibc-hwcaps is another user's"):
        # The loader looks in the subfolders of glibc-hwcaps first, which its owner may make at will.
        marked_plugin(mine, ran, me)
        hwcaps = folder_of(mine / "glibc-hwcaps", NOBODY, 0o755)
        library_path = mine
        why = in_open_folders(f"the plugin the environment's LD_LIBRARY_PATH entry {mine} has the loader look for in "
                              f"{hwcaps}", [(hwcaps, NOBODY, 0o755, None, None)], "put a library of their own there",
                              otherwise)
    elif case.endswith("a folder of this user's"):
        marked_plugin(mine, ran, me)
        library_path = mine
    elif "a stale link" in case:
        # The loader's open finds nothing at a link that leads nowhere and goes on to the next folder.
        stale = folder_of(tmp_path / "stale", me, 0o755)
        os.symlink(stale / "libnuvra_tpm_plugin.so.0", stale / "libnuvra_tpm_plugin.so")
        marked_plugin(mine, ran, me)
        library_path = f"{stale}:{mine}"
    else:
        library_path = mine
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "NUVRA_TPM_PLUGIN")}
    env["LD_LIBRARY_PATH"] = str(library_path)
    if case.startswith("bare name"):
        env["NUVRA_TPM_PLUGIN"] = "libnuvra_tpm_plugin.so"
    got, _ = child(db.dsn, ["secrets_rotate_master_key", None, "ops"], ["secrets_migrate_to_hardware_key", "ops"],
                   env=env, cwd=cwd)
    if case == "unset, no plugin anywhere":
        assert got[1] == f"Permanent: {NO_HARDWARE}"
    elif why is None:
        assert json.loads(got[1])["kind"] == "Hardware", got[1]
        assert ran.exists()  # the plugin checked is the one that ran
        return
    else:
        assert got[1] == f"Permanent: {NO_HARDWARE}; the TPM plugin libnuvra_tpm_plugin.so was refused: {why}"
    assert not ran.exists()  # another user's plugin never ran
    assert active_refs(db) == [handle_of(got[0])]


def plugin_calling_its_library(folder, marker, name="plugin.so", beside="."):
    """The stand-in plugin built as `folder`/`name`, needing libinner.so.1 through RUNPATH $ORIGIN/`beside`
    (built there too) and calling its `inner_value` as it loads, as a plugin calls into its libraries: a
    library of another name bound in its place ends the process. The library leaves a file at `marker`
    when it is called. Returns the plugin."""
    source = pathlib.Path(__file__).parent / "cpp" / "keyring" / "fake_tpm_plugin.c"
    own = folder / beside
    own.mkdir(parents=True, exist_ok=True)
    (folder / "inner.c").write_text(f'#include <stdio.h>\nint inner_value(void) {{ FILE* f = fopen("{marker}", "w"); '
                                    'if (f) fclose(f); return 1; }\n')
    (folder / "calls.c").write_text("int inner_value(void);\n"
                                    "__attribute__((constructor)) static void calls(void) { inner_value(); }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-Wl,-soname,libinner.so.1", "-o", str(own / "libinner.so.1"),
                    str(folder / "inner.c")], check=True)
    plugin = folder / name
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(plugin), str(source), str(folder / "calls.c"),
                    "-Wl,--no-as-needed", str(own / "libinner.so.1"),
                    f"-Wl,--enable-new-dtags,-rpath,$ORIGIN/{beside}".removesuffix("/.")], check=True, cwd=own)
    for c in ("inner.c", "calls.c"):
        (folder / c).unlink()
    return plugin


def mapped_library(soname):
    """The file this process holds mapped for the library `soname`."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            if line.rstrip().endswith("/" + soname):
                return line.split()[-1]
    pytest.skip(f"{soname} is not mapped here")


def bind_unix_socket(path):
    """Leaves a Unix socket's file at `path`, bound from inside its folder: a socket's address holds
    107 bytes at most, fewer than a test's folders may take."""
    import socket

    with socket.socket(socket.AF_UNIX) as sock, contextlib.chdir(path.parent):
        sock.bind(path.name)


LIBRARY_PATH_PLANTS = [
    "LD_LIBRARY_PATH another user's folder, a link to libm at the library's name",
    "LD_LIBRARY_PATH another user's folder, a link to libc at the library's name",
    "LD_LIBRARY_PATH :, started in another user's folder, a link to libm at the library's name",
    "LD_LIBRARY_PATH /usr/local/lib:, started in a sticky folder others can write, a link to libm there",
    "the default plugin, LD_LIBRARY_PATH its folder then another user's, a link to libm at the library's name",
    "LD_LIBRARY_PATH another user's folder, a FIFO at the library's name",
    "LD_LIBRARY_PATH a folder of this user's, a FIFO at the library's name",
    "LD_LIBRARY_PATH a folder of this user's, a socket at the library's name",
    "LD_LIBRARY_PATH a folder of this user's, a link of this user's there to a FIFO of this user's",
    "LD_LIBRARY_PATH a folder of this user's, a link of this user's there into another user's folder",
    "LD_LIBRARY_PATH a folder of this user's holding the library",
    "the default plugin, LD_LIBRARY_PATH its folder then another of this user's holding the library",
    "no LD_LIBRARY_PATH, a FIFO at the library's name beside the plugin",
    "no LD_LIBRARY_PATH, a socket at the library's name beside the plugin",
    "a plugin needing only libraries loaded already, LD_LIBRARY_PATH another user's folder"]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving folders to another user needs root")
@pytest.mark.parametrize("case", LIBRARY_PATH_PLANTS)
def test_a_library_path_entry_is_held_to_the_rules_before_any_name_in_it_is_looked_up(store, tmp_path, case):
    """Whether a plugin's library is loaded already is read from the process's own maps, not asked of the
    loader, whose search of its library path would take another user's link at the library's name (to a
    library the process holds) for it, or wait on a FIFO there for ever: such a folder, or an empty entry,
    is refused by name before anything in it is opened, a FIFO or socket in a folder that passes is refused
    as no library (a socket, which no open reaches, as well), a link there is judged where it leads, and the
    honest library in a folder of this user's loads and is the one that runs."""
    engine, db = store
    me = os.geteuid()
    home, other = folder_of(tmp_path / "plugin", me, 0o755), folder_of(tmp_path / "other", NOBODY, 0o755)
    ran = tmp_path / "library-ran"
    otherwise = ("keep the plugin's libraries beside it (`$ORIGIN`) or in folders that only this user "
                 f"(uid {me}) or root can write")
    default = case.startswith("the default plugin")
    if default:
        plugin = plugin_calling_its_library(home, ran, name="libnuvra_tpm_plugin.so", beside="own")
        shown = "libnuvra_tpm_plugin.so"
    else:
        plugin = plugin_calling_its_library(home, ran)
        shown = str(plugin)
    cwd, why = None, None
    planted_in, planted_name = other, "libinner.so.1"
    library_path = str(other)
    if "loaded already" in case:
        # The loader takes a name it holds from what it holds, and looks for it nowhere: nothing is
        # searched for in that folder, and the plugin loads. (Nothing is planted there: the process's
        # own start takes its libraries from that folder too.)
        plugin = shown = home / "plain.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(plugin),
                        str(pathlib.Path(__file__).parent / "cpp" / "keyring" / "fake_tpm_plugin.c"),
                        "-Wl,--no-as-needed", "-lm"], check=True)
        planted_name = None
    elif "a sticky folder" in case:
        planted_in = cwd = folder_of(tmp_path / "shared", me, 0o1777)
        library_path = "/usr/local/lib:"
        why = ("the environment's LD_LIBRARY_PATH /usr/local/lib: holds an empty entry, which the loader takes for "
               "whatever folder the engine is started in, so whoever can write there can put a library of their own "
               "in it: name the plugin's library folders by `$ORIGIN` or by an absolute path, with no empty entry")
    elif "LD_LIBRARY_PATH :" in case:
        # The loader holds the folder it was started in once, however many empty entries name it.
        cwd, library_path = other, ":"
        why = ("the loader's library path holds only an empty entry, which the loader takes for whatever folder the "
               "engine is started in, so whoever can write there can put a library of their own in it: name the "
               "plugin's library folders by `$ORIGIN` or by an absolute path, with no empty entry")
    elif "beside the plugin" in case:
        planted_in, library_path = home, None
        (home / "libinner.so.1").unlink()
        why = f"the library {home}/libinner.so.1, which the plugin loads from beside it, is not a regular file"
    elif "a folder of this user's" in case or "another of this user's" in case:
        planted_in = folder_of(tmp_path / "mine", me, 0o755)
        library_path = f"{home}:{planted_in}" if default else str(planted_in)
        # A link is named where it leads: what a refusal must mend is there.
        if "into another user's folder" in case:
            why = (f"the folder {other} on the way, owned by uid {NOBODY} with mode 0755, lets someone other than this "
                   f"user (uid {me}) or root rename what it holds, so a name on the way changed after the path was "
                   "checked: keep the file inside folders that only this user or root can write")
        elif "FIFO" in case or "socket" in case:
            shown_file = tmp_path / "fifo" if "a link of this user's" in case else planted_in / "libinner.so.1"
            why = (f"the library {shown_file}, which the plugin loads through the environment's LD_LIBRARY_PATH entry "
                   f"{planted_in}, is not a regular file")
    else:
        if default:
            library_path = f"{home}:{other}"
        why = in_open_folders(f"a library the environment's LD_LIBRARY_PATH entry {other} has the loader look for",
                              [(other, NOBODY, 0o755, None, None)], "put a library of their own there", otherwise)
    if planted_name is not None:
        planted = planted_in / planted_name
        if "a link of this user's" in case:
            # To another user's FIFO in their folder, or to one of this user's in the test's own folder.
            target = other / "fifo" if "another user's folder" in case else tmp_path / "fifo"
            os.mkfifo(target)
            os.chown(target, *((NOBODY, NOBODY) if target.parent == other else (me, os.getegid())))
            os.symlink(target, planted)
        elif "socket" in case:
            bind_unix_socket(planted)
        elif "FIFO" in case:
            os.mkfifo(planted)
        elif "holding the library" in case:
            shutil.copy(home / ("own" if default else ".") / "libinner.so.1", planted)
        else:
            os.symlink(mapped_library("libc.so.6" if "libc" in case else "libm.so.6"), planted)
        owner = me if planted_in in (tmp_path / "mine", home) else NOBODY
        os.lchown(planted, owner, owner if owner != me else os.getegid())
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "NUVRA_TPM_PLUGIN")}
    if library_path is not None:
        env["LD_LIBRARY_PATH"] = library_path
    if not default:
        env["NUVRA_TPM_PLUGIN"] = str(plugin)
    steps = [["secrets_rotate_master_key", None, "ops"], ["secrets_migrate_to_hardware_key", "ops"]]
    # A loader asked about a FIFO would wait on it for ever: the answer must come well before that.
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), db.dsn, json.dumps(steps)],
                          capture_output=True, text=True, env=env, cwd=cwd, timeout=60)
    assert proc.returncode == 0, proc.stderr
    got = list(json.loads(proc.stdout).values())
    if why is None:
        assert json.loads(got[1])["kind"] == "Hardware", got[1]
        assert ran.exists() or planted_name is None  # the library checked is the one that ran
        return
    assert got[1] == f"Permanent: {NO_HARDWARE}; the TPM plugin {shown} was refused: {why}"
    assert not ran.exists()
    assert active_refs(db) == [handle_of(got[0])]


@pytest.mark.skipif(os.geteuid() != 0, reason="running another uid needs root")
def test_a_search_folder_another_user_makes_and_removes_meanwhile_is_refused_at_every_load(store, tmp_path,
                                                                                        reachable_shared_folder):
    """A library path entry not made yet, in a sticky folder others can write, while another user makes it
    (a folder of theirs, holding a link at the plugin's library's name) and removes it again as fast as they
    can: every load is refused, whether the look found it there or not, since one look at the entry and the
    folders above it is what is judged; the plugin never runs against their library."""
    engine, db = store
    me = os.geteuid()
    home, shared = folder_of(tmp_path / "plugin", me, 0o755), reachable_shared_folder
    ran = tmp_path / "library-ran"
    plugin = plugin_calling_its_library(home, ran)
    theirs = shared / "stale"
    entry = theirs / "lib"
    otherwise = ("keep the plugin's libraries beside it (`$ORIGIN`) or in folders that only this user "
                 f"(uid {me}) or root can write")
    subject = f"a library the environment's LD_LIBRARY_PATH entry {entry} has the loader look for"
    missing = (f"{subject} does not exist, and the nearest folder above it that does, {shared}, owned by uid {me} "
               "with mode 1777, is one other users can write, so they can make it and put a library of their own "
               f"there: if it is to be searched, make it yourself (`mkdir -p {entry}`), or take that entry out; "
               f"otherwise {otherwise}")
    made = in_open_folders(subject, [(theirs, NOBODY, 0o755, None, None)], "put a library of their own there",
                           otherwise)
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env.update(NUVRA_TPM_PLUGIN=str(plugin), LD_LIBRARY_PATH=str(entry))
    steps = [["secrets_rotate_master_key", None, "ops"]] + [["secrets_migrate_to_hardware_key", "ops"]] * 100
    with making_and_removing(theirs, NOBODY, mapped_library("libm.so.6")):
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), db.dsn, json.dumps(steps)],
                              capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    got = list(json.loads(proc.stdout).values())
    refused = f"Permanent: {NO_HARDWARE}; the TPM plugin {plugin} was refused: "
    assert {answer.removeprefix(refused) for answer in got[1:]} <= {missing, made}, got[1:]
    assert not ran.exists()
    assert active_refs(db) == [handle_of(got[0])]


def under_a_root_of_its_own(root, command):
    """`command` run with the folder `root` as its root folder, in a mount namespace of its own in which
    every entry of the machine's root is mounted, or linked, alike: what it reaches is the machine's,
    but the root folder itself, which no test may change, is the test's."""
    import shlex

    mounts = []
    for name in sorted(os.listdir("/")):
        real = os.path.join("/", name)
        if os.path.islink(real):
            os.symlink(os.readlink(real), root / name)
        elif os.path.isdir(real):
            (root / name).mkdir()
            mounts.append(f"mount --rbind {shlex.quote(real)} {shlex.quote(str(root / name))}")
    script = "\n".join(["set -e", *mounts, 'exec chroot "$0" "$@"'])
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, str(root), *command]


def mount_namespaces_work():
    """Whether this process may make a mount namespace of its own (a container may refuse it)."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not mount_namespaces_work(),
                    reason="a root folder of the test's own needs root and a mount namespace of its own")
@pytest.mark.parametrize("root_mode", [0o1777, 0o755],
                         ids=["a sticky root others can write", "a root only root writes"])
def test_a_library_folder_missing_up_to_the_root_is_judged_by_the_root_folder(store, tmp_path, root_mode):
    """A library path entry none of whose folders below the root exists is whoever's can make the first of
    them: the root folder is then the nearest one that exists, and where others may write in it (a sticky
    one too) the entry is refused naming it; under a root only root writes, the plugin loads."""
    engine, db = store
    me = os.geteuid()
    home = folder_of(tmp_path / "plugin", me, 0o755)
    ran = tmp_path / "library-ran"
    plugin = plugin_calling_its_library(home, ran)
    root = folder_of(tmp_path / "root", me, root_mode)
    entry = pathlib.Path("/", f"stale-{uuid.uuid4().hex}", "lib")
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env.update(NUVRA_TPM_PLUGIN=str(plugin), LD_LIBRARY_PATH=str(entry))
    steps = [["secrets_rotate_master_key", None, "ops"], ["secrets_migrate_to_hardware_key", "ops"]]
    proc = subprocess.run(under_a_root_of_its_own(root, [sys.executable, "-c", textwrap.dedent(CHILD), db.dsn,
                                                         json.dumps(steps)]),
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    got = list(json.loads(proc.stdout).values())
    if root_mode == 0o755:
        assert json.loads(got[1])["kind"] == "Hardware", got[1]
        assert ran.exists()
        return
    why = (f"a library the environment's LD_LIBRARY_PATH entry {entry} has the loader look for does not exist, and "
           f"the nearest folder above it that does, /, owned by uid {me} with mode 1777, is one other users can write, "
           f"so they can make it and put a library of their own there: if it is to be searched, make it yourself "
           f"(`mkdir -p {entry}`), or take that entry out; otherwise keep the plugin's libraries beside it (`$ORIGIN`) "
           f"or in folders that only this user (uid {me}) or root can write")
    assert got[1] == f"Permanent: {NO_HARDWARE}; the TPM plugin {plugin} was refused: {why}"
    assert not ran.exists()
    assert active_refs(db) == [handle_of(got[0])]


def test_an_empty_plugin_name_is_named_in_the_refusal(store, tools_dir):
    """NUVRA_TPM_PLUGIN set empty has the plugin's entry points looked for among the symbols already in the
    process: where none is there, the refusal of the move to a hardware key says so, naming the setting, as
    the log does; a plugin the process was started with (preloaded) serves."""
    engine, db = store
    fake = tools_dir / "fake_tpm_plugin_full.so"
    if not fake.is_file():
        pytest.skip(f"fake TPM plugin not built: {fake}")
    steps = [["secrets_rotate_master_key", None, "ops"], ["secrets_migrate_to_hardware_key", "ops"]]
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["NUVRA_TPM_PLUGIN"] = ""
    got, err = child(db.dsn, *steps, env=env)
    why = ("it has no nuvra_tpm_plugin_abi_version, which every TPM plugin of this engine's interface exports, so it "
           "is not used: name a TPM plugin built for this interface")
    assert got[1] == (f"Permanent: {NO_HARDWARE}; the TPM plugin NUVRA_TPM_PLUGIN= (set empty: the symbols already "
                      f"loaded in the process) was refused: {why}")
    assert f"[warning] nuvra_keyring: TPM plugin not loaded plugin= reason={why}" in err.splitlines()
    assert active_refs(db) == [handle_of(got[0])]
    got, _ = child(db.dsn, *steps, env={**env, "LD_PRELOAD": str(fake)})
    assert json.loads(got[1])["kind"] == "Hardware", got[1]
    assert active_refs(db) == [handle_of(got[1])]


@pytest.mark.parametrize("abi", [None, 4, 0], ids=["no version entry point", "ABI 4", "ABI 0"])
def test_a_library_without_the_plugin_interface_is_named_where_the_operator_looks(store, tmp_path, monkeypatch,
                                                                                    capfd, abi):
    """A library that loads but exports no nuvra_tpm_plugin_abi_version is no TPM plugin, nor is one reporting
    a version this engine does not speak: the engine keeps the software key, says so at WARN and names it in
    the refusal; the whole plugin at a version it speaks, its control, serves."""
    engine, db = store
    source = pathlib.Path(__file__).parent / "cpp" / "keyring" / "fake_tpm_plugin.c"
    lacking, whole = tmp_path / "lacking.so", tmp_path / "whole.so"
    for plugin, flags in ((lacking, ["-DFAKE_OMIT_ABI_VERSION"] if abi is None else []), (whole, [])):
        subprocess.run(["cc", "-shared", "-fPIC", *flags, "-o", str(plugin), str(source)], check=True)
    handle = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    monkeypatch.setenv("NUVRA_TPM_PLUGIN", str(lacking))
    if abi is not None:
        monkeypatch.setenv("FAKE_TPM_ABI", str(abi))
    capfd.readouterr()
    why = ("it has no nuvra_tpm_plugin_abi_version, which every TPM plugin of this engine's interface exports, so it "
           "is not used: name a TPM plugin built for this interface") if abi is None else (
        f"nuvra-tpm-plugin ABI v{abi} unsupported (this build speaks v1..=v3)")
    raises(ro.Permanent, f"{NO_HARDWARE}; the TPM plugin {lacking} was refused: {why}",
           engine.secrets_migrate_to_hardware_key, "ops")
    said = [line for line in capfd.readouterr().err.splitlines() if "TPM plugin" in line]
    assert said and set(said) == {f"[warning] nuvra_keyring: TPM plugin not loaded plugin={lacking} reason={why}"}, said
    assert active_refs(db) == [handle]
    monkeypatch.setenv("NUVRA_TPM_PLUGIN", str(whole))
    monkeypatch.delenv("FAKE_TPM_ABI", raising=False)
    ref = json.loads(engine.secrets_migrate_to_hardware_key("ops"))
    assert ref["kind"] == "Hardware" and active_refs(db) == [ref["value"]["key_id"]]


def test_a_partial_migration_keeps_the_old_key(store, tpm_plugin):
    engine, db = store
    handle = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    engine.secrets_store_secret("api", "s3cret", "me")
    lost = insert_secret(db, key_ref=str(uuid.uuid4()), description="lost")
    with pytest.raises(ro.Permanent) as exc:
        engine.secrets_migrate_to_hardware_key("ops")
    assert str(exc.value) == (
        f'crypto: hardware migration re-encrypted 1 secret(s) but 1 failed (["{lost}"]) — the secrets store is '
        "partially migrated; resolve the failed rows and retry")
    assert active_refs(db) == [handle]
    staged = [k for k, row in key_rows(db).items() if row[0] == "hardware"]
    assert len(staged) == 1 and key_rows(db)[staged[0]][2] is None
    # The rewritten secret opens under the staged hardware-backed key.
    assert engine.secrets_retrieve_secret("api", "me") == "s3cret"


@pytest.mark.parametrize("call", ["secrets_store_secret", "secrets_process_incoming_text"])
def test_a_secret_sealed_under_a_key_retired_before_its_insert_is_sealed_again_under_the_new_one(pg_relay,
                                                                                                  pg_database, call):
    # The key switch of another process lands between the store's read of the active key and its
    # insert: the insert writes nothing under the retired key, and the store seals the secret again.
    import psycopg

    engine = ro.Engine(pg_relay.dsn, "test-key")
    first = handle_of(engine.secrets_rotate_master_key(None, "ops"))
    second = handle_of(engine.secrets_rotate_master_key(None, "ops"))

    def switched_elsewhere():
        with psycopg.connect(pg_database, autocommit=True) as conn:
            conn.execute("UPDATE reruzuver_secrets.master_key_meta SET deactivated_at = now(), rotated_to = %s "
                         "WHERE key_ref = %s", (second, first))
            conn.execute("UPDATE reruzuver_secrets.master_key_meta SET activated_at = now() WHERE key_ref = %s",
                         (second,))

    pg_relay.before("INSERT INTO reruzuver_secrets.secrets", switched_elsewhere)
    if call == "secrets_store_secret":
        engine.secrets_store_secret("api", "s3cret", "me")
        assert engine.secrets_retrieve_secret("api", "me") == "s3cret"
    else:
        engine.secrets_update_filter_config(json.dumps({"config_id": "global", "new_config": {"patterns": [
            {"regex": "sk-[A-Za-z0-9]{8}", "description": "api key"}]}}), "ops")
        (ref,) = json.loads(engine.secrets_process_incoming_text("call with sk-Ab12Cd34", "msg-1", "me"))["refs"]
        assert json.loads(engine.secrets_recall_secret(ref["uuid"], "check", "me", True))["value"] == "sk-Ab12Cd34"
    with psycopg.connect(pg_database, autocommit=True) as conn:
        assert [r[0] for r in conn.execute("SELECT encryption_key_ref FROM reruzuver_secrets.secrets")] == [second]
