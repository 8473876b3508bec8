"""The engine's deployment signer and its local identity."""

import base64
import hashlib
import json
import os
import pathlib
import pwd
import stat
import subprocess
import sys
import time

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, mldsa, utils

import rodad_ovizara as ro
from racing import construct_in_child
from conftest import raises
from local_users import grant_in_access_list, in_open_folders, made_group, mend, private_group


def p256_verify(public_b64, signature, message):
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(public_b64))
    der = utils.encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
    key.verify(der, message, ec.ECDSA(hashes.SHA256()))


def test_software_signer(make_engine, data_dir):
    e = make_engine(signing_key_id="dep")
    key_file = data_dir / "dep.p256.key"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert e.keyring_storage_kind() == "software_file"
    public = e.public_key_b64()
    assert len(base64.b64decode(public)) == 65 and base64.b64decode(public)[0] == 4
    sig = e.sign(b"m")
    assert len(sig) == 64 and e.sign(b"m") == sig  # deterministic nonces
    p256_verify(public, sig, b"m")
    p256_verify(public, e.sign(b""), b"")
    ro.reset_engine()
    assert make_engine(signing_key_id="dep").public_key_b64() == public  # the identity survives


@pytest.mark.parametrize("message", ["x", bytearray(b"x"), memoryview(b"x"), None])
def test_sign_takes_bytes_only(engine, message):
    with pytest.raises(TypeError) as exc:
        engine.sign(message)
    assert "'message'" in str(exc.value)


def test_sign_accepts_a_bytes_subclass(engine):
    class B(bytes):
        pass

    assert engine.sign(B(b"abc")) == engine.sign(b"abc")


def test_closed_engine(engine):
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.sign(b"m")
    with pytest.raises(ro.EngineClosed):
        engine.public_key_b64()
    assert engine.keyring_storage_kind() == "software_file"
    with pytest.raises(TypeError):  # argument conversion comes before the usable check
        engine.sign("m")


@pytest.mark.parametrize("key_id", ["../x", "a/b", "x\\y", "..", "", "a\x00b", "x" * 234, "x" * 100000])
def test_key_ids_that_could_leave_the_data_directory(make_engine, data_dir, key_id):
    with pytest.raises(ValueError):
        make_engine(signing_key_id=key_id)
    assert not data_dir.exists() or not any(p.suffix == ".key" for p in data_dir.rglob("*"))


def test_a_key_id_too_long_for_a_file_name_is_refused_at_once(make_engine, data_dir):
    # A name the file system cannot hold fails the same way on every try: no retry, no keyring error.
    raises(ValueError, f'Invalid configuration: key alias "{"x" * 234}" cannot name a key file (it is longer '
           'than 233 bytes)', make_engine, signing_key_id="x" * 234)
    assert not data_dir.exists() or not any(data_dir.iterdir())


# Every key id with which an earlier release made "{id}.p256.key" and signed (up to 233 bytes,
# bounded by the temporary file the key is written through) opens again with its own key; a
# damaged key file under the longest is set aside under a name the folder can hold.
@pytest.mark.parametrize("length", [216, 217, 233])
def test_a_long_key_id_keeps_its_key(make_engine, data_dir, length):
    key_id = "x" * length
    engine = make_engine(signing_key_id=key_id)
    key = engine.public_key_b64()
    assert len(engine.sign(b"m")) == 64 and (data_dir / (key_id + ".p256.key")).is_file()
    engine.close()
    assert make_engine(signing_key_id=key_id).public_key_b64() == key
    ro.reset_engine()
    (data_dir / (key_id + ".p256.key")).write_bytes(b"not a key")
    assert make_engine(signing_key_id=key_id).public_key_b64() != key
    aside = [p for p in data_dir.iterdir() if p.name.startswith(key_id + ".p256.key.damaged")]
    assert len(aside) == 1 and aside[0].read_bytes() == b"not a key" and len(aside[0].name) <= 255


def test_damaged_key_file_is_kept_aside(make_engine, data_dir):
    data_dir.mkdir()
    (data_dir / "dep.p256.key").write_bytes(b"not a key")
    (data_dir / "dep.p256.key").chmod(0o600)
    e = make_engine(signing_key_id="dep")
    assert len(e.sign(b"m")) == 64
    aside = [p for p in data_dir.iterdir() if p.name.startswith("dep.p256.key.damaged-")]
    assert len(aside) == 1 and aside[0].read_bytes() == b"not a key"


def test_bootstrap_lock_file_is_private(make_engine, data_dir):
    make_engine()
    lock = data_dir / ".vazariv-bootstrap.lock"
    assert stat.S_IMODE(lock.stat().st_mode) == 0o600


@pytest.mark.parametrize("kwargs, message", [
    ({"local_key_id": "lk"}, "local_key_id and local_key_path must both be provided or both omitted"),
    ({"local_key_path": "/nowhere"}, "local_key_id and local_key_path must both be provided or both omitted"),
    ({"local_pqc_key_id": "p", "local_pqc_key_path": "/x"}, "local_pqc_key_* requires local_key_id + local_key_path"),
])
def test_local_identity_argument_checks(make_engine, kwargs, message):
    with pytest.raises(ValueError) as exc:
        make_engine(**kwargs)
    assert str(exc.value) == message


def test_local_seed_of_the_wrong_size(make_engine, tmp_path):
    seed = tmp_path / "seed"
    seed.write_bytes(b"\x01" * 31)
    seed.chmod(0o600)
    with pytest.raises(ValueError) as exc:
        make_engine(local_key_id="lk", local_key_path=str(seed))
    assert str(exc.value) == f"seed wrong length: got 31 bytes from {seed}, expected 32"


def test_unreadable_local_seed(make_engine, tmp_path):
    with pytest.raises(RuntimeError) as exc:
        make_engine(local_key_id="lk", local_key_path=str(tmp_path / "missing"))
    assert str(exc.value).startswith(f"seed read ({tmp_path / 'missing'}): ")


def test_local_identity_signs_when_the_deployment_key_is_not_ed25519(make_engine, tmp_path):
    raw = bytes(range(32))
    seed = tmp_path / "seed"
    seed.write_bytes(raw)
    seed.chmod(0o600)
    e = make_engine(local_key_id="lk", local_key_path=str(seed))
    assert e.keyring_storage_kind() == "in_memory"
    public = ed25519.Ed25519PrivateKey.from_private_bytes(raw).public_key()
    assert base64.b64decode(e.public_key_b64()) == public.public_bytes_raw()
    assert len(e.public_key_b64()) == 44
    public.verify(e.sign(b"hello"), b"hello")


@pytest.fixture
def ed_seed(tmp_path):
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    seed.chmod(0o600)
    return str(seed)


@pytest.mark.parametrize("content, exc_type, tail", [
    (b"\x07" * 33, RuntimeError, "Invalid key: ML-DSA-65 seed must be 32 bytes, got 33"),
    (None, RuntimeError, "Operation failed: reading ML-DSA-65 seed from {path}: No such file or directory"),
])
def test_local_pqc_seed_failures(make_engine, ed_seed, tmp_path, content, exc_type, tail):
    path = tmp_path / "pqc.seed"
    if content is not None:
        path.write_bytes(content)
        path.chmod(0o600)
    with pytest.raises(exc_type) as exc:
        make_engine(local_key_id="lk", local_key_path=ed_seed, local_pqc_key_id="pk", local_pqc_key_path=str(path))
    assert str(exc.value) == f"ML-DSA-65 local seed load ({path}): " + tail.format(path=path)


def test_local_pqc_parameters_come_in_pairs(make_engine, ed_seed):
    with pytest.raises(ValueError) as exc:
        make_engine(local_key_id="lk", local_key_path=ed_seed, local_pqc_key_id="pk")
    assert str(exc.value) == "pqc_key_id and pqc_key_path must both be provided or both omitted"


def test_local_identity_with_its_pqc_half(make_engine, ed_seed, tmp_path):
    pqc = tmp_path / "pqc.seed"
    pqc.write_bytes(b"\x11" * 32)
    pqc.chmod(0o600)
    e = make_engine(local_key_id="lk", local_key_path=ed_seed, local_pqc_key_id="pk", local_pqc_key_path=str(pqc))
    assert e.keyring_storage_kind() == "in_memory"


# ---------------------------------------------------------------------------------------------
# The local Ed25519 and ML-DSA-65 identity

NO_LOCAL = "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)"
NO_LOCAL_PQC = "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)"
PQC_NOT_CONFIGURED = "PQC local not configured (set pqc_key_id + pqc_key_path)"
NOT_ED25519 = (
    "classical (Ed25519) sign: local_derived_key_id: signer public_key is 65 bytes, not a 32-byte Ed25519 key — "
    "the engine's federation signing identity must be Ed25519 (got a non-Ed25519 signer; pass an Ed25519 "
    "local_key_id/local_key_path)"
)
VECTORS_DIR = pathlib.Path(os.environ.get("VECTORS_DIR", pathlib.Path(__file__).resolve().parents[2] / "shared" / "vectors"))


def fingerprint(public: bytes) -> str:
    return base64.b32encode(hashlib.sha256(public).digest()).decode().lower()[:10]


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


@pytest.fixture
def pqc_seed(tmp_path):
    path = tmp_path / "pqc.seed"
    path.write_bytes(bytes(range(100, 132)))
    path.chmod(0o600)
    return str(path)


def test_local_ed25519_identity_is_the_seeds_key(make_engine, ed_seed):
    e = make_engine(local_key_id="Key Manager", local_key_path=ed_seed)
    theirs = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
    public = theirs.public_key().public_bytes_raw()
    assert e.local_public_key_b64() == b64(public)
    assert e.local_sign(b"") == theirs.sign(b"")
    assert e.local_sign(b"m") == e.local_sign(b"m") == theirs.sign(b"m")
    assert e.local_key_id() == "Key Manager"  # the alias as given, not the federation id
    assert e.local_derived_key_id() == "key-manager-" + fingerprint(public)
    # The deployment key is P-256, so the engine signs through the local identity.
    assert e.public_key_b64() == e.local_public_key_b64()


@pytest.mark.parametrize("label, slug", [
    ("Key Manager", "key-manager"),
    ("key__manager!!", "key-manager"),
    ("  KEY MANAGER  ", "key-manager"),
    ("ABC123", "abc123"),
    ("café", "caf"),
    ("Ωmega 7", "mega-7"),
    ("\u212aey", "key"),  # the Kelvin sign lowers to k
    ("\u0130stanbul", "i-stanbul"),  # İ lowers to i and a combining dot
    ("---", "id"),
    ("", "id"),
])
def test_derived_key_id_labels(make_engine, ed_seed, label, slug):
    e = make_engine(local_key_id=label, local_key_path=ed_seed)
    public = base64.b64decode(e.local_public_key_b64())
    assert e.local_derived_key_id() == f"{slug}-{fingerprint(public)}"
    assert e.local_key_id() == label


def test_engine_without_local_identity(engine, capfd):
    for call in (lambda: engine.local_sign(b"m"), engine.local_public_key_b64, engine.local_key_id):
        with pytest.raises(ValueError) as exc:
            call()
        assert str(exc.value) == NO_LOCAL
    for call in (lambda: engine.local_pqc_sign(b"m"), engine.local_pqc_public_key_b64, engine.local_pqc_key_id):
        with pytest.raises(ValueError) as exc:
            call()
        assert str(exc.value) == NO_LOCAL_PQC
    # The derived id is the keyring signer's, which here is a P-256 key.
    with pytest.raises(ValueError) as exc:
        engine.local_derived_key_id()
    assert str(exc.value) == NOT_ED25519
    assert "local signer error" not in capfd.readouterr().err


def test_ed25519_identity_without_its_pqc_half(make_engine, ed_seed, capfd):
    e = make_engine(local_key_id="lk", local_key_path=ed_seed)
    capfd.readouterr()
    with pytest.raises(ValueError) as exc:
        e.local_pqc_sign(b"m")
    assert str(exc.value) == PQC_NOT_CONFIGURED
    events = [line for line in capfd.readouterr().err.splitlines() if "local signer error" in line]
    assert len(events) == 1 and events[0].startswith("[warning] rodad_ovizara::ffi::")
    assert events[0].endswith(f"error={PQC_NOT_CONFIGURED}")
    for call in (e.local_pqc_public_key_b64, e.local_pqc_key_id):
        with pytest.raises(ValueError) as exc:
            call()
        assert str(exc.value) == NO_LOCAL_PQC
    assert "local signer error" not in capfd.readouterr().err


def keygen_cases():
    """(file, case) of every ML-DSA-65 keyGen vector file."""
    folder = VECTORS_DIR / "ml_dsa_65"
    for path in sorted(folder.glob("*keyGen*.json")):
        for case in json.loads(path.read_text())["cases"]:
            yield path.name, case


def test_pqc_identity_from_keygen_vectors(ed_seed, tmp_path):
    cases = list(keygen_cases())
    assert cases, f"no ML-DSA-65 keyGen vectors under {VECTORS_DIR}"
    seed_path = tmp_path / "vector.seed"
    for name, case in cases:
        seed_path.write_bytes(bytes.fromhex(case["seed"]))
        seed_path.chmod(0o600)
        ro.reset_engine()
        e = ro.Engine("sqlite::memory:", "dep", local_key_id="lk", local_key_path=ed_seed,
                       local_pqc_key_id="pq key", local_pqc_key_path=str(seed_path))
        text = e.local_pqc_public_key_b64()
        assert len(text) == 2604
        assert base64.b64decode(text) == bytes.fromhex(case["pk"]), (name, case["tcId"])
        assert e.local_pqc_key_id() == "pq key"


def test_pqc_signatures_verify_with_cryptography(make_engine, ed_seed, pqc_seed):
    e = make_engine(local_key_id="lk", local_key_path=ed_seed, local_pqc_key_id="pk", local_pqc_key_path=pqc_seed)
    theirs = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes(range(100, 132))).public_key()
    assert base64.b64decode(e.local_pqc_public_key_b64()) == theirs.public_bytes_raw()
    for message in (b"", b"canonical bytes", bytes(range(256)) * 16):
        sig = e.local_pqc_sign(message)
        assert len(sig) == 3309 and e.local_pqc_sign(message) == sig  # deterministic
        theirs.verify(sig, message)


def test_a_hybrid_pair_made_by_the_local_identity_verifies(make_engine, ed_seed, pqc_seed):
    e = make_engine(local_key_id="lk", local_key_path=ed_seed, local_pqc_key_id="pk", local_pqc_key_path=pqc_seed)
    canonical = e.canonicalize_envelope_for_signing('{"b":2,"a":"é","signature":"x"}')
    ed_sig = e.local_sign(canonical)
    pqc_sig = e.local_pqc_sign(canonical + ed_sig)
    keys = (e.local_public_key_b64(), e.local_pqc_public_key_b64())
    result = e.verify_hybrid(canonical, b64(ed_sig), b64(pqc_sig), keys[0], keys[1], "strict")
    assert result == {"outcome": "hybrid_verified", "row_age_seconds": None}
    # The PQC half must cover the Ed25519 signature too.
    alone = e.local_pqc_sign(canonical)
    with pytest.raises(ValueError) as exc:
        e.verify_hybrid(canonical, b64(ed_sig), b64(alone), keys[0], keys[1], "strict")
    assert str(exc.value) == "verify_hybrid_crypto"


@pytest.mark.parametrize("method", ["local_sign", "local_pqc_sign"])
@pytest.mark.parametrize("message", ["x", bytearray(b"x"), None])
def test_local_signing_takes_bytes_only(make_engine, ed_seed, pqc_seed, method, message):
    e = make_engine(local_key_id="lk", local_key_path=ed_seed, local_pqc_key_id="pk", local_pqc_key_path=pqc_seed)
    with pytest.raises(TypeError) as exc:
        getattr(e, method)(message)
    assert "'message'" in str(exc.value)

    class B(bytes):
        pass

    assert getattr(e, method)(B(b"abc")) == getattr(e, method)(b"abc")


def test_closed_engine_refuses_the_local_methods(make_engine, ed_seed, pqc_seed):
    e = make_engine(local_key_id="lk", local_key_path=ed_seed, local_pqc_key_id="pk", local_pqc_key_path=pqc_seed)
    e.close()
    calls = [lambda: e.local_sign(b"m"), e.local_public_key_b64, e.local_key_id, e.local_derived_key_id,
             lambda: e.local_pqc_sign(b"m"), e.local_pqc_public_key_b64, e.local_pqc_key_id]
    for call in calls:
        with pytest.raises(ro.EngineClosed):
            call()
    with pytest.raises(TypeError):  # argument conversion comes before the usable check
        e.local_pqc_sign("m")



# ---------------------------------------------------------------------------------------------
# Folders and key files another local user could plant, swap or link

NOBODY = 65534  # another user: the suite runs as root, so a file is simply given to this uid
ME = os.geteuid()
ATTACKER_SCALAR = bytes(31) + b"\x07"


def p256_public_b64(scalar):
    key = ec.derive_private_key(int.from_bytes(scalar, "big"), ec.SECP256R1())
    return base64.b64encode(key.public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)).decode()


def folder_refusal(folder, owner, mode):
    # Where the owner is right, only the mode needs mending.
    remedy = f"`chmod 700 {folder}`" if owner == ME else f"`chown {ME} {folder}` and `chmod 700 {folder}`"
    return (f"nuvra-keyring: Invalid configuration: data folder {folder} is owned by uid {owner} with mode {mode:04o}; "
            f"keys are kept only in a folder owned by the engine's user (uid {ME}) that group and others cannot "
            f"write: if the folder is this deployment's own, run {remedy}; "
            "otherwise set NUVRA_DATA_DIR to a folder of this user's own")


def key_file_refusal(path, what):
    steps = mend(path, what, "600")
    return (f"nuvra-keyring: Invalid configuration: key file {path} {what}; a key file is trusted only when it is a "
            f"regular file owned by the engine's user (uid {ME}) with one link and no group or other access: "
            + (f"if it holds this deployment's key, run {steps}; otherwise remove it" if steps else "remove it"))


def snapshot(folder):
    """What a folder holds, with each entry's owner, mode and bytes: a refusal changes none of it."""
    out = {}
    for p in sorted(folder.rglob("*")):
        st = os.lstat(p)
        out[p.name] = (st.st_uid, st.st_mode, p.read_bytes() if stat.S_ISREG(st.st_mode) else None)
    st = os.stat(folder)
    return st.st_uid, st.st_mode, out


@pytest.mark.parametrize("owner, mode", [
    (NOBODY, 0o777),   # another user's folder anyone may write, in a shared temporary folder say
    (NOBODY, 0o700),   # another user's private folder: they can still swap what is in it
    (ME, 0o777),
    (ME, 0o1777),      # sticky, as /tmp is: others cannot remove our files but can add their own
    (ME, 0o770),
    (ME, 0o755 | 0o020),
])
def test_a_data_folder_others_can_write_is_refused(make_engine, data_dir, owner, mode):
    assert os.environ["RODAD_OVIZARA_KEYRING_PATH_OK"] == "1"  # the ephemeral-path warning's switch, not this one
    data_dir.mkdir()
    os.chown(data_dir, owner, NOBODY)  # a group with another member than the engine's user
    data_dir.chmod(mode)
    before = snapshot(data_dir)
    raises(RuntimeError, folder_refusal(data_dir, owner, mode), make_engine, signing_key_id="dep")
    assert snapshot(data_dir) == before  # no key, no lock file, no mode changed


def test_a_data_folder_another_user_made_is_refused_with_a_real_second_user(make_engine, monkeypatch):
    """The same refusal when another account really makes the folder in the shared /tmp."""
    if ME != 0:
        pytest.skip("needs root to run a step as a second user")
    try:
        import pwd
        pwd.getpwuid(NOBODY)
    except KeyError:
        pytest.skip(f"no user with uid {NOBODY} on this machine")
    import shutil
    import tempfile
    shared = pathlib.Path(tempfile.mkdtemp(prefix="rodad-shared-", dir="/tmp"))
    try:
        shared.chmod(0o1777)
        planted = shared / "data"
        pid = os.fork()
        if pid == 0:  # the other user: only a folder of theirs, open to all
            try:
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                os.umask(0)
                os.mkdir(planted, 0o777)
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
        assert os.stat(planted).st_uid == NOBODY
        monkeypatch.setenv("NUVRA_DATA_DIR", str(planted))
        raises(RuntimeError, folder_refusal(planted, NOBODY, 0o777), make_engine, signing_key_id="dep")
        assert os.listdir(planted) == []
    finally:
        shutil.rmtree(shared)


def test_the_default_data_folder_under_umask_002_opens(make_engine, tmp_path, monkeypatch):
    # A user whose umask is 002 with a private group has a 0775 ~/.local/share: the group is theirs.
    gid = private_group()
    share = tmp_path / "home" / ".local" / "share"
    share.mkdir(parents=True)
    for folder in (share, share.parent, share.parent.parent):
        os.chown(folder, ME, gid)
        folder.chmod(0o775)
    monkeypatch.delenv("NUVRA_DATA_DIR")
    monkeypatch.setenv("XDG_DATA_HOME", str(share))
    old = os.umask(0o002)
    try:
        first = make_engine(signing_key_id="dep").public_key_b64()
        ro.reset_engine()
        assert make_engine(signing_key_id="dep").public_key_b64() == first  # the same key, read back
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(share / "nuvra-verify" / "dep.p256.key").st_mode) == 0o600


def test_a_data_folder_of_the_users_private_group_opens(make_engine, data_dir):
    gid = private_group()
    data_dir.mkdir()
    os.chown(data_dir, ME, gid)
    data_dir.chmod(0o770)
    make_engine(signing_key_id="dep")
    assert (data_dir / "dep.p256.key").exists()


@pytest.mark.parametrize("place", ["parent", "data folder"])
def test_a_folder_of_the_users_private_group_that_an_access_list_opens_to_another_user_is_refused(
        make_engine, tmp_path, monkeypatch, place):
    # The mode's group bits are then the list's mask: the private group is not who may write.
    gid = private_group()
    share = folder_of(tmp_path, "share", 0o700)
    data = folder_of(share, "data", 0o700)
    opened = share if place == "parent" else data
    os.chown(opened, ME, gid)
    grant_in_access_list(opened, NOBODY)
    assert stat.S_IMODE(os.stat(opened).st_mode) == 0o770
    monkeypatch.setenv("NUVRA_DATA_DIR", str(data))
    if place == "data folder":
        expected = folder_refusal(data, ME, 0o770)
    else:
        expected = (f"nuvra-keyring: Invalid configuration: data folder {data} is in the folder {share}, owned by uid "
                    f"{ME} with mode 0770, which the users and groups its access list names can write, so they can "
                    f"rename it away and put a folder of their own in its place: if that folder is this deployment's "
                    f"own, run `chmod g-w {share}` (or `chmod +t {share}`); otherwise set NUVRA_DATA_DIR to a folder "
                    f"inside one that only this user (uid {ME}) or root can write")
    raises(RuntimeError, expected, make_engine, signing_key_id="dep")
    assert os.listdir(data) == []


@pytest.fixture
def twin_groups():
    """Makes a group that lists only the engine's user and, given a member, a second group of the
    same gid (`groupadd -o`) that lists that member; yields the gid. Both are removed afterwards."""
    import contextlib
    import pwd

    with contextlib.ExitStack() as stack:
        yield lambda second_member=None: stack.enter_context(made_group(pwd.getpwuid(ME).pw_name,
                                                                        twin=second_member))


@pytest.mark.parametrize("second_member", [None, "root", "nobody"])
def test_a_folder_of_a_group_another_entry_of_its_gid_gives_to_others_is_refused(make_engine, data_dir, twin_groups,
                                                                                second_member):
    # Membership goes by gid: a second entry of the same gid makes its members the group's members.
    gid = twin_groups(second_member)
    data_dir.mkdir()
    os.chown(data_dir, ME, gid)
    data_dir.chmod(0o770)
    if second_member == "nobody":
        raises(RuntimeError, folder_refusal(data_dir, ME, 0o770), make_engine, signing_key_id="dep")
        assert os.listdir(data_dir) == []
    else:
        make_engine(signing_key_id="dep")
        assert (data_dir / "dep.p256.key").exists()


def test_a_data_folder_of_a_group_no_file_lists_a_member_of_is_refused(make_engine, data_dir):
    # A process may hold such a group all the same (a service manager's supplementary group, `sg` through
    # the group's password, a set-group-id program), and remove or plant the deployment's key.
    with made_group() as gid:
        data_dir.mkdir()
        os.chown(data_dir, ME, gid)
        data_dir.chmod(0o770)
        raises(RuntimeError, folder_refusal(data_dir, ME, 0o770), make_engine, signing_key_id="dep")
        assert os.listdir(data_dir) == []


@pytest.mark.parametrize("source", ["the group file", "a userdb membership record"])
def test_a_data_folder_of_a_group_the_membership_database_gives_another_user_is_refused(make_engine, data_dir,
                                                                                        source):
    # The group file lists only the engine's user; the membership another user has (`id` shows it) may come
    # from another source of the system's membership database, which the group entry never lists.
    import contextlib
    import grp

    from local_users import second_user, userdb_membership

    other = pwd.getpwuid(second_user())
    with contextlib.ExitStack() as stack:
        if source == "the group file":
            gid = stack.enter_context(made_group(pwd.getpwuid(ME).pw_name, other.pw_name))
        else:
            gid = stack.enter_context(made_group(pwd.getpwuid(ME).pw_name))
            stack.enter_context(userdb_membership(other.pw_name, grp.getgrgid(gid).gr_name))
            assert other.pw_name not in grp.getgrgid(gid).gr_mem
        assert gid in os.getgrouplist(other.pw_name, other.pw_gid)
        data_dir.mkdir()
        os.chown(data_dir, ME, gid)
        data_dir.chmod(0o770)
        raises(RuntimeError, folder_refusal(data_dir, ME, 0o770), make_engine, signing_key_id="dep")
        assert os.listdir(data_dir) == []


@pytest.mark.parametrize("shadow", [None, "an administrator", "a password"])
def test_a_data_folder_of_a_group_sg_lets_another_user_take_is_refused(make_engine, data_dir, twin_groups, shadow):
    # The group file lists only the engine's user, but its shadow entry lets another take the group with
    # `sg` or `newgrp`: an administrator it names (who may add itself at any moment), or anyone who knows
    # its password. With neither, the group is the user's own and the folder opens.
    import grp
    import pwd

    gid = twin_groups()
    name = grp.getgrgid(gid).gr_name
    if shadow == "an administrator":
        subprocess.run(["gpasswd", "-A", pwd.getpwuid(NOBODY).pw_name, name], check=True, capture_output=True)
    elif shadow == "a password":
        # Stored as given, as a hash would be: whoever knows the word may take the group.
        hashed = "$6$salt$" + "A" * 86
        subprocess.run(["chgpasswd", "-e"], input=f"{name}:{hashed}\n", text=True, check=True, capture_output=True)
    data_dir.mkdir()
    os.chown(data_dir, ME, gid)
    data_dir.chmod(0o770)
    if shadow is None:
        make_engine(signing_key_id="dep")
        assert (data_dir / "dep.p256.key").exists()
    else:
        raises(RuntimeError, folder_refusal(data_dir, ME, 0o770), make_engine, signing_key_id="dep")
        assert os.listdir(data_dir) == []


SEED_AS_NOBODY = """
import json, os, sys
import rodad_ovizara as ro
dsn, seed, data = sys.argv[1], sys.argv[2], sys.argv[3]
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
os.environ["NUVRA_DATA_DIR"] = data
try:
    ro.Engine(dsn, "k", local_key_id="lk", local_key_path=seed)
    print(json.dumps(None))
except Exception as exc:
    print(json.dumps([type(exc).__name__, str(exc)]))
"""


@pytest.mark.skipif(ME != 0, reason="giving files to other users needs root")
def test_another_users_seed_this_user_may_not_read_is_named_with_its_owner_and_mode(dsn, reachable_shared_folder):
    # The engine runs as uid 65534; another account's private seed sits in a sticky folder, which this
    # user may not read: the refusal names whose it is and its mode, as it does for one it could read.
    from local_users import second_user

    owner = second_user()
    seed = reachable_shared_folder / "their.seed"
    seed.write_bytes(bytes(range(32)))
    os.chown(seed, owner, owner)
    seed.chmod(0o600)
    data = reachable_shared_folder / "data"
    data.mkdir(0o700)
    os.chown(data, NOBODY, NOBODY)
    done = subprocess.run([sys.executable, "-c", SEED_AS_NOBODY, dsn, str(seed), str(data)], capture_output=True,
                          text=True, timeout=60, env={**os.environ, "RODAD_OVIZARA_KEYRING_PATH_OK": "1"})
    assert done.returncode == 0, done.stderr
    kind, text = json.loads(done.stdout.strip().splitlines()[-1])
    assert (kind, text) == ("RuntimeError", (
        f"seed read ({seed}): key file {seed} is owned by uid {owner} with mode 0600 and 1 link(s); a key file is "
        f"trusted only when it is a regular file owned by the engine's user (uid {NOBODY}) with one link and no group "
        f"or other access: if it holds this deployment's key, run `chown {NOBODY} {seed}`; otherwise have its owner "
        f"(uid {owner}) or root remove it (in the sticky folder {reachable_shared_folder} no one else can)"))


@pytest.mark.parametrize("place", ["parent", "data folder"])
def test_a_folder_a_group_with_other_members_may_write_is_refused_with_chmod(make_engine, tmp_path, monkeypatch,
                                                                            place):
    # Group 65534 is another user's primary group: its members are others.
    share = folder_of(tmp_path, "share", 0o775 if place == "parent" else 0o755)
    data = folder_of(share, "data", 0o770 if place == "data folder" else 0o700)
    os.chown(share if place == "parent" else data, ME, NOBODY)
    monkeypatch.setenv("NUVRA_DATA_DIR", str(data))
    expected = (parent_refusal(data, share, ME, 0o775) if place == "parent" else folder_refusal(data, ME, 0o770))
    raises(RuntimeError, expected, make_engine, signing_key_id="dep")
    assert "`chown" not in expected and os.listdir(data) == []


def no_store_at(backend, request, folder):
    """A DSN whose store does not exist yet, and how to tell whether an open made or migrated it."""
    if backend == "postgres":
        import psycopg

        dsn = request.getfixturevalue("pg_empty_database")

        def untouched():
            with psycopg.connect(dsn) as db:
                return db.execute("SELECT count(*) FROM information_schema.tables "
                                  "WHERE table_schema NOT IN ('pg_catalog', 'information_schema')").fetchone() == (0,)
        return dsn, untouched
    store = folder / "store.db"
    return f"sqlite:///{store}", lambda: not store.exists() and not os.path.exists(f"{store}-wal")


def test_a_refused_data_folder_leaves_no_store(make_engine, monkeypatch, reachable_shared_folder, backend, request):
    """Another account really makes the data folder first: the store the DSN names is not made."""
    if ME != 0:
        pytest.skip("needs root to run a step as a second user")
    dsn, untouched = no_store_at(backend, request, reachable_shared_folder)
    planted = reachable_shared_folder / "data"
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            os.mkdir(planted, 0o700)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    assert os.stat(planted).st_uid == NOBODY
    monkeypatch.setenv("NUVRA_DATA_DIR", str(planted))
    raises(RuntimeError, folder_refusal(planted, NOBODY, 0o700), make_engine, signing_key_id="dep", dsn=dsn)
    assert untouched()


def test_a_data_folder_that_cannot_be_made_is_named_and_leaves_no_store(make_engine, tmp_path, monkeypatch, backend,
                                                                        request):
    dsn, untouched = no_store_at(backend, request, tmp_path)
    (tmp_path / "file").write_bytes(b"")
    data = tmp_path / "file" / "data"
    monkeypatch.setenv("NUVRA_DATA_DIR", str(data))
    raises(RuntimeError, f"nuvra-keyring: Storage failed: Failed to create key directory: {data}: Not a directory",
           make_engine, signing_key_id="dep", dsn=dsn)
    assert untouched()


def swap_for_another_users_key(key, elsewhere):
    key.unlink()
    key.write_bytes(ATTACKER_SCALAR)
    key.chmod(0o600)
    os.chown(key, NOBODY, -1)
    return "is owned by uid 65534 with mode 0600 and 1 link(s)"


def loosen(key, elsewhere):
    key.chmod(0o644)
    return f"is owned by uid {ME} with mode 0644 and 1 link(s)"


def link_to_another_key(key, elsewhere):
    theirs = elsewhere / "their.key"
    theirs.write_bytes(ATTACKER_SCALAR)
    theirs.chmod(0o600)
    key.unlink()
    key.symlink_to(theirs)
    return "is a symbolic link"


def hard_link_another_key(key, elsewhere):
    theirs = elsewhere / "their.key"
    theirs.write_bytes(ATTACKER_SCALAR)
    theirs.chmod(0o600)
    key.unlink()
    os.link(theirs, key)
    return f"is owned by uid {ME} with mode 0600 and 2 link(s)"


def a_folder_in_its_place(key, elsewhere):
    key.unlink()
    key.mkdir(0o700)
    return None  # refused as a key file that cannot be read, as it always was


def a_fifo_in_its_place(key, elsewhere):
    key.unlink()
    os.mkfifo(key, 0o600)
    return "is not a regular file"


@pytest.mark.parametrize("tamper", [swap_for_another_users_key, loosen, link_to_another_key, hard_link_another_key,
                                    a_folder_in_its_place, a_fifo_in_its_place])
def test_a_key_file_swapped_linked_or_opened_up_is_refused(make_engine, dsn, data_dir, tmp_path, tamper):
    public = make_engine(signing_key_id="dep").public_key_b64()
    ro.reset_engine()
    key = data_dir / "dep.p256.key"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    what = tamper(key, elsewhere)
    before = snapshot(data_dir)
    if what == "is a symbolic link":
        with pytest.raises(RuntimeError) as exc:
            make_engine(signing_key_id="dep")
        assert type(exc.value) is RuntimeError
        assert str(exc.value) == (
            f"nuvra-keyring: Invalid configuration: key file {key} is a symbolic link; a key is read only from a file "
            f"of the engine's own, never through a link: remove the link, and if the key it points at is this "
            f"deployment's, move that file to {key} (owned by uid {ME}, mode 0600)")
    elif what is None:
        raises(RuntimeError, "nuvra-keyring: Storage failed: Failed to read key file: Is a directory", make_engine,
               signing_key_id="dep")
    elif tamper is a_fifo_in_its_place:  # a read that waited for a writer would hang: in a child, bounded
        assert construct_in_child(dsn, "dep") == ("RuntimeError", key_file_refusal(key, what))
    else:
        raises(RuntimeError, key_file_refusal(key, what), make_engine, signing_key_id="dep")
    assert snapshot(data_dir) == before  # nothing set aside, nothing written
    assert p256_public_b64(ATTACKER_SCALAR) != public


def test_an_existing_private_folder_and_key_open_as_before(make_engine, data_dir):
    data_dir.mkdir(0o700)
    scalar = bytes(range(1, 33))
    key = data_dir / "dep.p256.key"
    fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, scalar)
    os.close(fd)
    e = make_engine(signing_key_id="dep")
    assert e.public_key_b64() == p256_public_b64(scalar)
    p256_verify(e.public_key_b64(), e.sign(b"m"), b"m")
    # A key the owner made read-only for themselves is theirs alone all the same.
    ro.reset_engine()
    key.chmod(0o400)
    assert make_engine(signing_key_id="dep").public_key_b64() == p256_public_b64(scalar)


def test_the_engine_makes_its_folders_and_files_private_under_any_umask(make_engine, data_dir):
    old = os.umask(0)
    try:
        e = make_engine(signing_key_id="dep")
        public = e.public_key_b64()
        e.secrets_rotate_master_key(None, "ops")
    finally:
        os.umask(old)
    made = [data_dir, data_dir / "keyring"]
    assert [stat.S_IMODE(os.stat(d).st_mode) for d in made] == [0o700, 0o700]
    files = [p for d in made for p in d.iterdir() if p.is_file()]
    assert {p.name for p in files} >= {"dep.p256.key", ".vazariv-bootstrap.lock", "secrets-master-keys.master.key"}
    assert {p.name: stat.S_IMODE(p.stat().st_mode) for p in files} == {p.name: 0o600 for p in files}
    ro.reset_engine()
    assert make_engine(signing_key_id="dep").public_key_b64() == public


@pytest.mark.parametrize("which", ["local_key_path", "local_pqc_key_path"])
@pytest.mark.parametrize("kind, found", [("folder", "a directory"), ("fifo", "a FIFO"), ("device", "a device")])
def test_a_local_key_path_that_names_no_regular_file_is_the_callers_mistake(make_engine, dsn, ed_seed, tmp_path, which,
                                                                            kind, found):
    path = tmp_path / "not-a-seed"
    if kind == "folder":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        path = pathlib.Path("/dev/null")
    lead = "seed read" if which == "local_key_path" else "ML-DSA-65 local seed load"
    kwargs = {"local_key_id": "lk", "local_key_path": ed_seed}
    if which == "local_pqc_key_path":
        kwargs.update(local_pqc_key_id="pk")
    kwargs[which] = str(path)
    message = f"{lead} ({path}): not a readable regular file ({found}); a key path names a file"
    if kind == "fifo":  # a read that waited for a writer would hang: in a child, bounded
        assert construct_in_child(dsn, "test-deployment-key", **kwargs) == ("ValueError", message)
    else:
        raises(ValueError, message, make_engine, **kwargs)


def link_refusal(given, link, folder, folder_owner, folder_mode, link_owner=None, others_write=False):
    owned = f" owned by uid {link_owner}" if link_owner is not None else ""
    which = ", which another user can write" if others_write else ""
    return (f"nuvra-keyring: Invalid configuration: data folder {given} is reached through the symbolic link {link}"
            f"{owned} in the folder {folder} (owned by uid {folder_owner}, mode {folder_mode:04o}){which}, so another "
            "user could point it at a folder of their choosing: set NUVRA_DATA_DIR to the folder itself, or keep the "
            f"link in a folder of the engine's user (uid {ME}) that group and others cannot write")


def writers(folder, mode):
    """Who besides this user may write a folder of `mode` (sticky folders excepted) and the chmod
    that stops them; (None, None) where no one."""
    if mode & 0o1000:
        return None, None
    gid = os.stat(folder).st_gid
    others = mode & 0o002
    group = mode & 0o020 and gid != os.getegid()
    if not (others or group):
        return None, None
    return ("other users" if others else f"other members of its group (gid {gid})",
            "go-w" if others and group else "o-w" if others else "g-w")


def parent_refusal(given, parent, owner, mode, *more):
    """The refusal of a data folder at `given` in `parent` and the `more` (folder, owner, mode) above it."""
    folders = [(f, o, m, *writers(f, m)) for f, o, m in [(parent, owner, mode), *more]]
    return "nuvra-keyring: Invalid configuration: " + in_open_folders(
        f"data folder {given}", folders, "rename it away and put a folder of their own in its place",
        f"set NUVRA_DATA_DIR to a folder inside one that only this user (uid {ME}) or root can write")


def folder_of(tmp_path, name, mode, owner=ME):
    path = tmp_path / name
    path.mkdir()
    path.chmod(mode)
    os.chown(path, owner, -1)
    return path


def their_link_in_a_sticky_folder(tmp_path, real):
    shared = folder_of(tmp_path, "shared", 0o1777)
    link = shared / "datalink"
    link.symlink_to(real)
    os.lchown(link, NOBODY, NOBODY)
    return link, link_refusal(link, link, shared, ME, 0o1777, link_owner=NOBODY, others_write=True)


def my_link_in_a_folder_others_write(tmp_path, real):
    shared = folder_of(tmp_path, "shared", 0o777)
    link = shared / "datalink"
    link.symlink_to(real)
    return link, link_refusal(link, link, shared, ME, 0o777, others_write=True)


def their_link_as_a_parent_folder(tmp_path, real):
    shared = folder_of(tmp_path, "shared", 0o1777)
    link = shared / "dirlink"
    link.symlink_to(real.parent)
    os.lchown(link, NOBODY, NOBODY)
    given = link / real.name
    return given, link_refusal(given, link, shared, ME, 0o1777, link_owner=NOBODY, others_write=True)


def made_in_a_folder_others_write(tmp_path, real):
    shared = folder_of(tmp_path, "shared", 0o777)
    return shared / "data", parent_refusal(shared / "data", shared, ME, 0o777)


def kept_in_another_users_folder(tmp_path, real):
    theirs = folder_of(tmp_path, "theirs", 0o755, owner=NOBODY)
    (theirs / "data").mkdir(0o700)  # ours, but they can rename it away
    return theirs / "data", parent_refusal(theirs / "data", theirs, NOBODY, 0o755)


def kept_in_my_folder_inside_an_open_one(tmp_path, real):
    # Others can rename `mine` away, and put a folder of theirs, or another of this user's, there.
    shared = folder_of(tmp_path, "shared", 0o777)
    mine = folder_of(shared, "mine", 0o700)
    return mine / "data", parent_refusal(mine / "data", shared, ME, 0o777)


def made_in_another_users_sticky_folder(tmp_path, real):
    theirs = folder_of(tmp_path, "theirs", 0o1777, owner=NOBODY)
    return theirs / "data", parent_refusal(theirs / "data", theirs, NOBODY, 0o1777)


def kept_under_two_folders_a_group_with_others_may_write(tmp_path, real):
    # ~/.local and ~/.local/share of another user's group: both are named at once, not one per start.
    local = folder_of(tmp_path, "local", 0o775)
    share = folder_of(local, "share", 0o775)
    for folder in (local, share):
        os.chown(folder, ME, NOBODY)
    return share / "data", parent_refusal(share / "data", share, ME, 0o775, (local, ME, 0o775))


def an_open_data_folder_in_an_open_folder(tmp_path, real):
    shared = folder_of(tmp_path, "shared", 0o777)
    data = folder_of(shared, "data", 0o777)
    on_its_way = parent_refusal(data, shared, ME, 0o777).removeprefix("nuvra-keyring: Invalid configuration: ")
    return data, folder_refusal(data, ME, 0o777) + "; and the " + on_its_way


@pytest.mark.parametrize("plant", [their_link_in_a_sticky_folder, my_link_in_a_folder_others_write,
                                   their_link_as_a_parent_folder, made_in_a_folder_others_write,
                                   kept_in_another_users_folder, made_in_another_users_sticky_folder,
                                   kept_in_my_folder_inside_an_open_one,
                                   kept_under_two_folders_a_group_with_others_may_write,
                                   an_open_data_folder_in_an_open_folder])
def test_a_data_folder_another_user_could_point_or_rename_is_refused(make_engine, data_dir, tmp_path, monkeypatch,
                                                                    plant):
    private = folder_of(tmp_path, "private", 0o700)
    real = private / "data"
    real.mkdir(0o700)
    given, why = plant(tmp_path, real)
    monkeypatch.setenv("NUVRA_DATA_DIR", str(given))
    before = {p: snapshot(p) for p in tmp_path.iterdir() if p.is_dir() and not p.is_symlink()}
    raises(RuntimeError, why, make_engine, signing_key_id="dep")
    assert {p: snapshot(p) for p in tmp_path.iterdir() if p.is_dir() and not p.is_symlink()} == before


@pytest.mark.parametrize("fallback", ["XDG_DATA_HOME", "HOME"])
def test_a_fallback_data_folder_in_another_users_open_folder_is_refused(make_engine, data_dir, tmp_path, monkeypatch,
                                                                       fallback):
    theirs = folder_of(tmp_path, "theirs", 0o777, owner=NOBODY)
    monkeypatch.delenv("NUVRA_DATA_DIR")
    if fallback == "XDG_DATA_HOME":
        monkeypatch.setenv("XDG_DATA_HOME", str(theirs))
        given = theirs / "nuvra-verify"
    else:
        monkeypatch.delenv("XDG_DATA_HOME", raising=False)
        monkeypatch.setenv("HOME", str(theirs))
        given = theirs / ".local" / "share" / "nuvra-verify"
    raises(RuntimeError, parent_refusal(given, theirs, NOBODY, 0o777), make_engine, signing_key_id="dep")
    assert list(theirs.iterdir()) == []


def my_link_in_a_private_folder(tmp_path, real):
    link = tmp_path / "private" / "datalink"
    link.symlink_to(real)
    return link


def made_in_my_sticky_folder(tmp_path, real):
    return folder_of(tmp_path, "shared", 0o1777) / "data"


def my_link_in_my_sticky_folder(tmp_path, real):
    # Others may add names to the folder; only this user (or root) can rename or remove the link.
    link = folder_of(tmp_path, "shared", 0o1777) / "datalink"
    link.symlink_to(real)
    return link


def made_under_tmp(tmp_path, real):
    made = pathlib.Path(f"/tmp/rodad-filetrust-{os.getpid()}-{tmp_path.name}")
    assert not made.exists()
    return made


@pytest.mark.parametrize("place", [my_link_in_a_private_folder, made_in_my_sticky_folder, my_link_in_my_sticky_folder,
                                   made_under_tmp])
def test_a_data_folder_only_this_user_controls_opens(make_engine, data_dir, tmp_path, monkeypatch, place):
    private = folder_of(tmp_path, "private", 0o700)
    real = private / "data"
    real.mkdir(0o700)
    given = place(tmp_path, real)
    monkeypatch.setenv("NUVRA_DATA_DIR", str(given))
    try:
        public = make_engine(signing_key_id="dep").public_key_b64()
        assert (given / "dep.p256.key").is_file()
        ro.reset_engine()
        assert make_engine(signing_key_id="dep").public_key_b64() == public
    finally:
        if str(given).startswith("/tmp/rodad-filetrust-"):
            import shutil
            shutil.rmtree(given, ignore_errors=True)


def seed_of_another_user(folder):
    path = folder / "their.seed"
    path.write_bytes(bytes(range(40, 72)))
    path.chmod(0o666)
    os.chown(path, NOBODY, -1)
    return path, f"is owned by uid {NOBODY} with mode 0666 and 1 link(s)"


def seed_open_to_others(folder):
    path = folder / "loose.seed"
    path.write_bytes(bytes(range(40, 72)))
    path.chmod(0o644)
    return path, f"is owned by uid {ME} with mode 0644 and 1 link(s)"


def their_link_to_their_seed(folder):
    theirs, _ = seed_of_another_user(folder)
    path = folder / "link.seed"
    path.symlink_to(theirs)
    os.lchown(path, NOBODY, NOBODY)
    return path, seed_link_refusal(path, path, folder, ME, 0o700, link_owner=NOBODY)


def seed_link_refusal(path, link, folder, folder_owner, folder_mode, link_owner=None, others_write=False):
    owned = f" owned by uid {link_owner}" if link_owner is not None else ""
    which = ", which another user can write" if others_write else ""
    return (f"seed file {path} is reached through the symbolic link {link}{owned} in the folder {folder} (owned by uid "
            f"{folder_owner}, mode {folder_mode:04o}){which}, so another user could point it at a seed of their "
            f"choosing: name the seed file itself, or keep the link in a folder of the engine's user (uid {ME}) or "
            "root that group and others cannot write")


def seed_folder_refusal(path, folder, owner, mode):
    return in_open_folders(f"seed file {path}", [(folder, owner, mode, *writers(folder, mode))],
                           "put a seed of their own in its place",
                           f"keep the seed in a folder that only this user (uid {ME}) or root can write")


def my_seed(folder, name="my.seed"):
    path = folder / name
    path.write_bytes(bytes(range(40, 72)))
    path.chmod(0o600)
    return path


def seed_under_their_folder_link(folder):
    mine = folder_of(folder, "mine", 0o700)
    my_seed(mine)
    link = folder / "keys"
    link.symlink_to(mine)
    os.lchown(link, NOBODY, NOBODY)
    path = link / "my.seed"
    return path, seed_link_refusal(path, link, folder, ME, 0o700, link_owner=NOBODY)


def seed_under_my_link_in_an_open_folder(folder):
    mine = folder_of(folder, "mine", 0o700)
    my_seed(mine)
    shared = folder_of(folder, "shared", 0o777)
    link = shared / "keys"
    link.symlink_to(mine)
    path = link / "my.seed"
    return path, seed_link_refusal(path, link, shared, ME, 0o777, others_write=True)


def seed_in_their_open_folder(folder):
    theirs = folder_of(folder, "theirs", 0o777, owner=NOBODY)
    path = my_seed(theirs)
    return path, seed_folder_refusal(path, theirs, NOBODY, 0o777)


def seed_in_a_folder_others_write(folder):
    shared = folder_of(folder, "shared", 0o770)
    os.chown(shared, -1, NOBODY)  # a group with another member than the engine's user
    path = my_seed(shared)
    return path, seed_folder_refusal(path, shared, ME, 0o770)


def seed_in_my_folder_inside_an_open_one(folder):
    shared = folder_of(folder, "shared", 0o777)
    path = my_seed(folder_of(shared, "mine", 0o700))
    return path, seed_folder_refusal(path, shared, ME, 0o777)


def mounted_layout_in_their_sticky_folder(folder):
    # The links are the engine's, but the folder's owner may remove them and put their own.
    mount = folder_of(folder, "mount", 0o1777, owner=NOBODY)
    dated = folder_of(mount, "..2026_12_30", 0o700)
    my_seed(dated)
    (mount / "..data").symlink_to(dated.name)
    path = mount / "my.seed"
    path.symlink_to("..data/my.seed")
    return path, seed_link_refusal(path, path, mount, NOBODY, 0o1777, others_write=True)


def seed_with_a_second_name(folder):
    path = folder / "linked.seed"
    path.write_bytes(bytes(range(40, 72)))
    path.chmod(0o600)
    os.link(path, folder / "other-name")
    return path, f"is owned by uid {ME} with mode 0600 and 2 link(s)"


@pytest.mark.parametrize("which", ["local_key_path", "local_pqc_key_path"])
@pytest.mark.parametrize("plant", [seed_of_another_user, seed_open_to_others, their_link_to_their_seed,
                                   seed_with_a_second_name, seed_under_their_folder_link,
                                   seed_under_my_link_in_an_open_folder, seed_in_their_open_folder,
                                   seed_in_a_folder_others_write, mounted_layout_in_their_sticky_folder,
                                   seed_in_my_folder_inside_an_open_one])
def test_a_local_seed_another_user_could_plant_is_refused(make_engine, ed_seed, tmp_path, which, plant):
    folder = folder_of(tmp_path, "seeds", 0o700)
    path, what = plant(folder)
    if what.startswith("seed file "):
        detail = what
    else:
        detail = key_file_refusal(path, what).removeprefix("nuvra-keyring: Invalid configuration: ")
    kwargs = {"local_key_id": "lk", "local_key_path": ed_seed}
    if which == "local_pqc_key_path":
        kwargs.update(local_pqc_key_id="pk")
    kwargs[which] = str(path)
    expected = (f"seed read ({path}): {detail}" if which == "local_key_path" else
                f"ML-DSA-65 local seed load ({path}): Operation failed: reading ML-DSA-65 seed from {path}: {detail}")
    before = snapshot(folder)
    raises(RuntimeError, expected, make_engine, **kwargs)
    assert snapshot(folder) == before


def mounted_secret_layout(folder):
    # The engine's own links in folders only it writes: a secret mounted into a container.
    dated = folder_of(folder, "..2026_12_30", 0o700)
    (folder / "..data").symlink_to(dated.name)
    return dated, lambda name: (folder / name).symlink_to(f"..data/{name}")


def mounted_secret_layout_in_a_sticky_folder(folder):
    # As a container runtime mounts secrets: a 1777 folder of root's holding root's links.
    folder.chmod(0o1777)
    return mounted_secret_layout(folder)


def in_a_sticky_shared_folder(folder):
    return folder_of(folder, "shared", 0o1777), lambda name: None


def behind_my_folder_link(folder):
    real = folder_of(folder, "real", 0o700)
    (folder / "keys").symlink_to(real)
    return real, lambda name: None


@pytest.mark.parametrize("layout", [mounted_secret_layout, mounted_secret_layout_in_a_sticky_folder,
                                    in_a_sticky_shared_folder, behind_my_folder_link])
def test_a_seed_reached_through_the_engines_own_links_opens(make_engine, ed_seed, pqc_seed, tmp_path, layout):
    folder = folder_of(tmp_path, "secrets", 0o700)
    holder, link = layout(folder)
    for name, seed in (("ed.seed", ed_seed), ("pqc.seed", pqc_seed)):
        (holder / name).write_bytes(pathlib.Path(seed).read_bytes())
        (holder / name).chmod(0o600)
        link(name)
    base = folder / "keys" if layout is behind_my_folder_link else holder if layout is in_a_sticky_shared_folder \
        else folder
    e = make_engine(local_key_id="lk", local_key_path=str(base / "ed.seed"), local_pqc_key_id="pk",
                    local_pqc_key_path=str(base / "pqc.seed"))
    public = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32))).public_key()
    public.verify(e.local_sign(b"m"), b"m")


def starts_taking(dsn, starts, **kwargs):
    """Starts the engine on `dsn` `starts` times with `kwargs`, each start reset before the next: how
    many gave each local identity (Ed25519 and ML-DSA-65 public keys), and the refusals' texts."""
    import collections

    taken, refusals = collections.Counter(), set()
    for _ in range(starts):
        try:
            e = ro.Engine(dsn, "test-deployment-key", **kwargs)
            taken[(e.local_public_key_b64(), e.local_pqc_public_key_b64())] += 1
        except RuntimeError as exc:
            refusals.add(str(exc))
        finally:
            ro.reset_engine()
    return taken, refusals


@pytest.mark.skipif(ME != 0, reason="another uid swapping names needs root")
@pytest.mark.parametrize("swapper", [True, False], ids=["swapped", "control"])
@pytest.mark.parametrize("which", ["local_key_path", "local_pqc_key_path"])
def test_a_seed_swapped_while_the_engine_starts_is_never_another_seed(tmp_path, ed_seed, pqc_seed,
                                                                      reachable_shared_folder, which, swapper):
    # Another uid holds the group of the seed's folder, given to her process and listed nowhere (the
    # folder counts as this user's own), and swaps the seed's name for her link to another seed of this
    # user's, in a folder she cannot read, and back, while the engine starts again and again: each start
    # takes the seed it was given, or refuses her link; none takes the other seed.
    from local_users import swapping

    with made_group(pwd.getpwuid(ME).pw_name) as gid:
        race = folder_of(reachable_shared_folder, "race", 0o770)
        os.chown(race, ME, gid)
        private = folder_of(reachable_shared_folder, "private", 0o700)
        given, other = race / "the.seed", private / "other.seed"
        for path, content in ((given, pathlib.Path(ed_seed if which == "local_key_path" else pqc_seed).read_bytes()),
                              (other, bytes(range(200, 232)))):
            path.write_bytes(content)
            path.chmod(0o600)
        kwargs = {"local_key_id": "lk", "local_key_path": ed_seed, "local_pqc_key_id": "pk",
                  "local_pqc_key_path": pqc_seed}
        dsn = f"sqlite:///{tmp_path / 'race.db'}"  # the seeds are read alike whatever the store
        identity = lambda seed: next(iter(starts_taking(dsn, 1, **{**kwargs, which: str(seed)})[0]))
        honest, others = identity(given), identity(other)
        assert honest != others
        kwargs[which] = str(given)
        if not swapper:
            assert starts_taking(dsn, 300, **kwargs) == ({honest: 300}, set())
            return
        with swapping(race, given.name, other, NOBODY, [gid]):
            taken, refusals = starts_taking(dsn, 1000, **kwargs)
    assert others not in taken, taken
    assert taken[honest] > 0 and refusals, (taken, refusals)  # she swapped all along, and the seed was read
    assert all(f"({given}): " in text and "symbolic link" in text for text in refusals), refusals


@pytest.mark.parametrize("which", ["local_key_path", "local_pqc_key_path"])
def test_a_private_local_seed_opens(make_engine, ed_seed, pqc_seed, which):
    kwargs = {"local_key_id": "lk", "local_key_path": ed_seed, "local_pqc_key_id": "pk", "local_pqc_key_path": pqc_seed}
    assert stat.S_IMODE(os.stat(kwargs[which]).st_mode) == 0o600
    e = make_engine(**kwargs)
    assert e.keyring_storage_kind() == "in_memory"
    public = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32))).public_key()
    public.verify(e.local_sign(b"m"), b"m")


EMPTY_SETTING = ("nuvra-keyring: NUVRA_DATA_DIR is set but empty, which names no folder: the keys would follow the "
                 "working folder, and a start from another one would sign under a new key and open none of the sealed "
                 "secrets; set it to the absolute path of the engine's data folder, or unset it to use "
                 "$XDG_DATA_HOME/nuvra-verify or ~/.local/share/nuvra-verify")


def relative_setting(value):
    return (f'nuvra-keyring: NUVRA_DATA_DIR is the relative path "{value}", which follows the working folder: a start '
            "from another one would sign under a new key and open none of the sealed secrets; set it to an absolute "
            "path")


@pytest.mark.parametrize("value, why", [("", EMPTY_SETTING), ("data", relative_setting("data")),
                                        ("./keys/data", relative_setting("./keys/data"))])
def test_a_data_folder_setting_that_follows_the_working_folder_is_refused(make_engine, tmp_path, monkeypatch, value,
                                                                        why):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    monkeypatch.setenv("NUVRA_DATA_DIR", value)
    raises(RuntimeError, why, make_engine, signing_key_id="dep")
    assert list(cwd.iterdir()) == []  # no key, no lock file, no folder where the process happened to start
    # The same folder named absolutely is the deployment's, whichever folder a start is made from.
    monkeypatch.setenv("NUVRA_DATA_DIR", str(cwd / "data"))
    public = make_engine(signing_key_id="dep").public_key_b64()
    ro.reset_engine()
    monkeypatch.chdir(tmp_path)
    assert make_engine(signing_key_id="dep").public_key_b64() == public


FOLDER_RACER = """
import os, sys, time
target, stop = sys.argv[1], sys.argv[2]
os.setgid(65534)
os.setuid(65534)
found = 0
deadline = time.monotonic() + 30
while not os.path.exists(stop) and time.monotonic() < deadline:
    try:
        os.mkdir(target, 0o777)
    except FileExistsError:
        time.sleep(0.0005)
        continue
    time.sleep(0.0005)
    names = os.listdir(target)
    found += bool(names)
    for name in names:
        os.unlink(os.path.join(target, name))
    os.rmdir(target)
print(found)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="making a folder as another uid needs root")
def test_a_data_folder_another_user_makes_while_the_engine_starts_is_refused_with_nothing_made_in_it(
        make_engine, monkeypatch, reachable_shared_folder):
    import shutil

    target, stop = reachable_shared_folder / "data", reachable_shared_folder / "stop"
    monkeypatch.setenv("NUVRA_DATA_DIR", str(target))
    racer = subprocess.Popen([sys.executable, "-c", FOLDER_RACER, str(target), str(stop)], stdout=subprocess.PIPE,
                             text=True)
    refused = 0
    deadline = time.monotonic() + 3
    try:
        for _ in range(400):
            if time.monotonic() > deadline:
                break
            try:
                make_engine(signing_key_id="dep")
            except RuntimeError as exc:
                # Their folder, or one that vanished under the check or the making of it.
                assert str(exc).startswith(("nuvra-keyring: Invalid configuration: data folder ",
                                            "nuvra-keyring: Storage failed: Failed to create key directory: ")), exc
                refused += 1
                continue
            ro.reset_engine()  # it made the folder itself: taken away again for the next round
            shutil.rmtree(target)
    finally:
        stop.touch()
        out, _ = racer.communicate(timeout=30)
    assert int(out) == 0  # no folder of theirs ever held the engine's lock file, or anything else of its own
    assert refused > 0


# ---------------------------------------------------------------------------------------------
# A start with keys other than those the store holds for the engine's key id: each step in a process
# of its own, as a deployment restarts.

SIGNING_STEP = r"""
import base64, hashlib, json, os, sys, uuid
sys.path.insert(0, sys.argv[1])
import rodad_ovizara as ro
from test_audit import Actor
from test_federation_keys import Key, record, text

dsn, folder, step = sys.argv[2:5]
os.environ["NUVRA_DATA_DIR"] = folder
os.environ["RODAD_OVIZARA_KEYRING_PATH_OK"] = "1"
engine = ro.Engine(dsn, "deployment", local_key_id="node", local_key_path=os.path.join(folder, "node.seed"),
                   local_pqc_key_id="node-pqc", local_pqc_key_path=os.path.join(folder, "node-pqc.seed"))
author = Actor(bytes(range(32)))
answers = {}


def door(name, call):
    try:
        call()
        answers[name] = None
    except Exception as exc:
        answers[name] = [type(exc).__name__, str(exc)]


def append():
    position = json.loads(engine.audit_next_chain_position("t"))
    entry = author.entry("t", position["next_sequence_number"], bytes.fromhex(position["prev_hash"]))
    engine.audit_record_entry(json.dumps(entry))


def verified():
    return (json.loads(engine.audit_verify_chain("t", 1, None))["outcome"],
            json.loads(engine.audit_verify_all_chains())["all_ok"])


if step == "first":
    engine.put_public_key(text(record(Key(21, "grantee-key"))))
door("register_self_federation_key", lambda: engine.register_self_federation_key("node", "node-1"))
for n in range(2 if step == "first" else 1):
    door(f"audit_record_entry {n}", append)
door("grant_trust", lambda: engine.grant_trust("t", "grantee-key", "technical", f"scope-{step}", None, ""))
data = step.encode()
door("put_blob_signing", lambda: engine.put_blob_signing(
    hashlib.sha256(data).hexdigest(), base64.b64encode(data).decode(), None, "text/plain",
    engine.local_derived_key_id(), "2026-01-02T03:04:05.000000Z", str(uuid.uuid4())))
if step != "signs":
    answers["verified"] = verified()
print(json.dumps(answers))
"""


def signing_step(db, folder, step):
    done = subprocess.run([sys.executable, "-c", SIGNING_STEP, str(pathlib.Path(__file__).parent), db.dsn, str(folder),
                           step], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def keys_folder(path, seeds):
    path.mkdir(mode=0o700)
    for name, seed in seeds.items():
        (path / f"{name}.seed").write_bytes(seed)
        (path / f"{name}.seed").chmod(0o600)
    return path


def signed_rows(db):
    """What the engine signs into the store, table by table: row counts."""
    tables = [("reruzuver", t) for t in ("audit_log", "merkle_leaves", "merkle_sth_log", "federation_trust_grants",
                                         "federation_attestations", "federation_blobs", "federation_keys")]
    return {t: db.execute(f"SELECT count(*) FROM {db.table(s, t)}").fetchone()[0] for s, t in tables}


def ed25519_public_b64(seed):
    return base64.b64encode(ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes_raw()).decode()


def set_row_ed25519(db, key_id, key):
    """The engine's row keeps the registration the engine signed, holding `key` as its Ed25519 key."""
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET pubkey_ed25519_base64 = ? WHERE key_id = ?",
               (key, key_id))


OTHER_KEY = ("the store holds another key for this engine's key id {key_id}: its directory row holds {held}, and this "
             "engine was started with {given}, so nothing is signed into the store with it; open the engine with the "
             "keys folder that holds that key (the data folder and seed files the store was written with)")


# The engine's row rewritten to hold another Ed25519 key beside the registration the engine signed,
# once the running engine has signed through every door: each door is refused as a reopened engine
# refuses it, with the same `Permanent` and nothing stored, and goes on once the row is put back.
@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
def test_a_row_rewritten_under_a_running_engine_is_refused_at_every_door_as_after_a_reopen(db, tmp_path, reopened):
    import uuid
    from test_audit import Actor
    from test_federation_keys import Key, record, text

    seeds = {"node": bytes(range(32)), "node-pqc": bytes(range(100, 132))}
    folder = keys_folder(tmp_path / "keys", seeds)
    identity = dict(local_key_id="node", local_key_path=str(folder / "node.seed"), local_pqc_key_id="node-pqc",
                    local_pqc_key_path=str(folder / "node-pqc.seed"))
    engine = ro.Engine(db.dsn, "deployment", **identity)
    engine.put_public_key(text(record(Key(21, "grantee-key"))))
    author = Actor()
    calls = {"n": 0}

    def append():
        position = json.loads(engine.audit_next_chain_position("t"))
        entry = author.entry("t", position["next_sequence_number"], bytes.fromhex(position["prev_hash"]))
        engine.audit_record_entry(json.dumps(entry))

    def doors():
        calls["n"] += 1
        data = b"claimed %d" % calls["n"]
        out = {}
        for name, call in (
                ("register_self_federation_key", lambda: engine.register_self_federation_key("node", "node-1")),
                ("audit_record_entry", append),
                ("grant_trust", lambda: engine.grant_trust("t", "grantee-key", "technical", f"s{calls['n']}", None,
                                                           "")),
                ("put_blob_signing", lambda: engine.put_blob_signing(
                    hashlib.sha256(data).hexdigest(), base64.b64encode(data).decode(), None, "text/plain",
                    engine.local_derived_key_id(), "2026-01-02T03:04:05.000000Z", str(uuid.uuid4())))):
            try:
                call()
                out[name] = None
            except Exception as exc:  # noqa: BLE001 (every door's answer is compared)
                out[name] = [type(exc).__name__, str(exc)]
        return out

    assert doors() == dict.fromkeys(("register_self_federation_key", "audit_record_entry", "grant_trust",
                                     "put_blob_signing"))
    key_id = engine.local_derived_key_id()
    own_key, other = ed25519_public_b64(seeds["node"]), ed25519_public_b64(bytes([9] * 32))
    set_row_ed25519(db, key_id, other)
    if reopened:
        ro.reset_engine()
        engine = ro.Engine(db.dsn, "deployment", **identity)
    refusal = ["Permanent", OTHER_KEY.format(key_id=key_id, held=f"Ed25519 key {other}", given=f"Ed25519 key {own_key}")]
    before = signed_rows(db)
    answers = doors()
    assert answers == dict.fromkeys(answers, refusal), answers
    assert signed_rows(db) == before
    set_row_ed25519(db, key_id, own_key)
    answers = doors()
    assert answers == dict.fromkeys(answers), answers
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}


def ml_dsa_65_name(seed):
    public = mldsa.MLDSA65PrivateKey.from_seed_bytes(seed).public_key().public_bytes_raw()
    return f"ML-DSA-65 key sha256:{hashlib.sha256(public).hexdigest()[:16]}"


# The engine appends two entries under its keys; then an engine on the same store with the same key
# ids starts with other keys for them (its ML-DSA-65 seed replaced, or the store's row of its key id
# rewritten to another Ed25519 key) and tries every door that signs into the store: each is refused,
# `Permanent` with the key id, what the store holds and the remedy, and nothing is stored (the
# registration's own conflict for an ML-DSA-65 seed stays). The engine with its own keys then
# verifies the chain and goes on. Control: the same keys throughout (a copy of the folder) sign and verify.
# Another keys folder (other seeds under the same key ids) makes the engine's key id another: the
# store holds no row for it, but its heads are another engine's, so nothing it signs goes on from
# them: the append is refused with the remedy, the grant as a chain it cannot extend.
@pytest.mark.parametrize("case", ["the-same-keys", "ml-dsa-65-seed-replaced", "its-row-holds-another-ed25519-key",
                                  "another-keys-folder"])
def test_an_engine_signs_nothing_into_a_store_that_holds_another_key_for_its_key_id(db, tmp_path, case):
    seeds = {"node": bytes(range(32)), "node-pqc": bytes(range(100, 132))}
    first = keys_folder(tmp_path / "first", seeds)
    answers = signing_step(db, first, "first")
    assert all(answer is None for name, answer in answers.items() if name != "verified"), answers
    assert answers["verified"] == [{"outcome": "ok"}, True]
    # A restart with the same folder goes on from its own heads.
    answers = signing_step(db, first, "again")
    assert all(answer is None for name, answer in answers.items() if name != "verified"), answers
    assert answers["verified"] == [{"outcome": "ok"}, True]

    second = keys_folder(tmp_path / "second", seeds)
    own_key = ed25519_public_b64(seeds["node"])
    [(key_id,)] = db.execute(f"SELECT key_id FROM {db.table('reruzuver', 'federation_keys')} "
                             "WHERE identity_ref = 'node-1'").fetchall()
    if case == "the-same-keys":
        before = signed_rows(db)
        answers = signing_step(db, second, "signs")
        assert answers == {name: None for name in answers}, answers
        after = signed_rows(db)
        # The entry and the grant's entry, each with its head.
        assert (after["audit_log"], after["merkle_sth_log"]) == (before["audit_log"] + 2, before["merkle_sth_log"] + 2)
    elif case == "another-keys-folder":
        other = keys_folder(tmp_path / "other", {"node": bytes([9] * 32), "node-pqc": bytes([8] * 32)})
        chain = ("audit_log", "merkle_leaves", "merkle_sth_log", "federation_trust_grants")
        before = signed_rows(db)
        answers = signing_step(db, other, "signs")
        refusal = (f"chain integrity: the tree head of size 5 of tenant t is signed with Ed25519 key {own_key}, which "
                   f"this engine does not hold (it holds {ed25519_public_b64(bytes([9] * 32))}): it was started with "
                   "keys other than those that signed this store's heads, and signs nothing over them; open the "
                   "engine with the keys folder that signed them")
        assert (answers["audit_record_entry 0"], answers["grant_trust"]) == (
            ["Permanent", refusal], ["ValueError", "audit_chain_integrity"])
        after = signed_rows(db)
        assert {t: after[t] for t in chain} == {t: before[t] for t in chain}
    else:
        if case == "ml-dsa-65-seed-replaced":
            (second / "node-pqc.seed").write_bytes(bytes([7] * 32))
            held, given = ml_dsa_65_name(seeds["node-pqc"]), ml_dsa_65_name(bytes([7] * 32))
        else:
            other = ed25519_public_b64(bytes([9] * 32))
            set_row_ed25519(db, key_id, other)
            held, given = f"Ed25519 key {other}", f"Ed25519 key {own_key}"
        refusal = ["Permanent", OTHER_KEY.format(key_id=key_id, held=held, given=given)]
        # The registration's own conflict answers a row holding the engine's Ed25519 key beside another.
        registration = ["ValueError", "federation_conflict"] if case == "ml-dsa-65-seed-replaced" else refusal
        before = signed_rows(db)
        answers = signing_step(db, second, "signs")
        assert answers == {"register_self_federation_key": registration, "audit_record_entry 0": refusal,
                           "grant_trust": refusal, "put_blob_signing": refusal}
        assert signed_rows(db) == before
        if case == "its-row-holds-another-ed25519-key":
            set_row_ed25519(db, key_id, own_key)

    answers = signing_step(db, first, "again")
    assert all(answer is None for name, answer in answers.items() if name != "verified"), answers
    assert answers["verified"] == [{"outcome": "ok"}, True]
