"""ML-DSA-65 and ML-KEM-768 of the engine against Python's `cryptography`, both ways, from seeds.

The engine's operations are driven through the `pqc_tool` executable built with the C++ tests
(arguments and results in hex). The tool is looked up in $RODAD_TEST_TOOLS_DIR, default
build/ci/tools under the repository root; without it the tests are skipped.
"""

import os
import pathlib
import subprocess

import pytest

mldsa = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
mlkem = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mlkem")

REPO = pathlib.Path(__file__).resolve().parent.parent
TOOLS_DIR = pathlib.Path(os.environ.get("RODAD_TEST_TOOLS_DIR", REPO / "build" / "ci" / "tools"))
TOOL = TOOLS_DIR / "pqc_tool"

pytestmark = pytest.mark.skipif(
    not TOOL.is_file(),
    reason=f"pqc_tool not found at {TOOL}: build the C++ tests (-DRODAD_BUILD_TESTS=ON) "
    "or point RODAD_TEST_TOOLS_DIR at the folder holding it",
)


class ToolRefused(Exception):
    """The engine refused the input; the message is the error's display text."""


def tool(command: str, *args: bytes) -> list:
    """Runs pqc_tool; returns its output fields (bytes, or a bool for a verdict)."""
    run = subprocess.run([str(TOOL), command, *(a.hex() for a in args)], capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise ToolRefused(run.stderr.strip())
    verdicts = {"true": True, "false": False}
    return [verdicts[f] if f in verdicts else bytes.fromhex(f) for f in run.stdout.split()]


SEEDS_32 = [bytes(32), bytes(range(32)), bytes([0xFF] * 32), bytes.fromhex("2a" * 32)]
SEEDS_64 = [bytes(64), bytes(range(64)), bytes([0xFF] * 64), bytes(range(100, 164))]
MESSAGES = [b"", b"hybrid record", bytes(range(256)) * 8]


# ---------------------------------------------------------------------------------------------
# ML-DSA-65


# (their key from a seed, our command, seeds, public key size)
PUBLIC_KEY_CASES = [
    (mldsa.MLDSA65PrivateKey.from_seed_bytes, "dsa-public-key", SEEDS_32, 1952),
    (mlkem.MLKEM768PrivateKey.from_seed_bytes, "kem-public-key", SEEDS_64, 1184),
]


@pytest.mark.parametrize(
    "from_seed, command, seed, size",
    [pytest.param(f, c, s, n, id=f"{c}-{s[:2].hex()}") for f, c, seeds, n in PUBLIC_KEY_CASES for s in seeds],
)
def test_public_keys_agree(from_seed, command, seed, size):
    theirs = from_seed(seed).public_key().public_bytes_raw()
    [ours] = tool(command, seed)
    assert len(ours) == size
    assert ours == theirs


@pytest.mark.parametrize("message", MESSAGES, ids=lambda m: f"{len(m)}B")
@pytest.mark.parametrize("seed", SEEDS_32[:2], ids=lambda s: s[:2].hex())
def test_mldsa65_our_signature_verifies_there(seed, message):
    [signature] = tool("dsa-sign", seed, message)
    assert len(signature) == 3309
    public = mldsa.MLDSA65PrivateKey.from_seed_bytes(seed).public_key()
    public.verify(signature, message)  # raises InvalidSignature on failure
    # Deterministic: the same key and message give the same bytes.
    assert tool("dsa-sign", seed, message) == [signature]


@pytest.mark.parametrize("message", MESSAGES, ids=lambda m: f"{len(m)}B")
@pytest.mark.parametrize("seed", SEEDS_32[2:], ids=lambda s: s[:2].hex())
def test_mldsa65_their_signature_verifies_here(seed, message):
    key = mldsa.MLDSA65PrivateKey.from_seed_bytes(seed)
    public = key.public_key().public_bytes_raw()
    signature = key.sign(message)  # hedged (randomised) signing
    assert tool("dsa-verify", public, message, signature) == [True]
    assert tool("dsa-verify", public, message + b"!", signature) == [False]
    tampered = bytearray(signature)
    tampered[10] ^= 0x01
    assert tool("dsa-verify", public, message, bytes(tampered)) == [False]


def test_mldsa65_refusals_carry_their_texts():
    with pytest.raises(ToolRefused, match=r"^Invalid private key: ML-DSA-65 seed must be 32 bytes, got 31$"):
        tool("dsa-public-key", bytes(31))
    key = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes(32))
    public = key.public_key().public_bytes_raw()
    with pytest.raises(ToolRefused, match=r"^Invalid public key: ML-DSA-65: could not convert slice to array$"):
        tool("dsa-verify", public[:-1], b"m", key.sign(b"m"))
    with pytest.raises(ToolRefused, match=r"^Invalid signature: ML-DSA-65: signature error$"):
        tool("dsa-verify", public, b"m", key.sign(b"m")[:-1])


# ---------------------------------------------------------------------------------------------
# ML-KEM-768


@pytest.mark.parametrize("seed", SEEDS_64, ids=lambda s: s[:2].hex())
def test_mlkem768_their_encapsulation_decapsulates_here(seed):
    public = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed).public_key()
    secret, ciphertext = public.encapsulate()
    assert tool("kem-decapsulate", seed, ciphertext) == [secret]


@pytest.mark.parametrize("seed", SEEDS_64, ids=lambda s: s[:2].hex())
def test_mlkem768_our_encapsulation_decapsulates_there(seed):
    key = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
    ciphertext, secret = tool("kem-encapsulate", key.public_key().public_bytes_raw())
    assert len(ciphertext) == 1088 and len(secret) == 32
    assert key.decapsulate(ciphertext) == secret


@pytest.mark.parametrize("position", [0, 500, 959, 960, 1087], ids=lambda p: f"byte{p}")
def test_mlkem768_tampered_ciphertext_gives_the_same_rejection_secret(position):
    seed = SEEDS_64[1]
    key = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
    secret, ciphertext = key.public_key().encapsulate()
    tampered = bytearray(ciphertext)
    tampered[position] ^= 0x20
    theirs = key.decapsulate(bytes(tampered))
    [ours] = tool("kem-decapsulate", seed, bytes(tampered))
    assert ours == theirs
    assert ours != secret


def test_mlkem768_refusals_carry_their_texts():
    with pytest.raises(ToolRefused, match=r"^Invalid public key: ML-KEM-768 pubkey wrong length \(expected 1184, got 1183\)$"):
        tool("kem-encapsulate", bytes(1183))
    public = bytearray(mlkem.MLKEM768PrivateKey.from_seed_bytes(bytes(64)).public_key().public_bytes_raw())
    public[0] = 0xFF
    public[1] |= 0x0F
    with pytest.raises(ToolRefused, match=r"^Invalid public key: ML-KEM-768 pubkey invalid$"):
        tool("kem-encapsulate", bytes(public))
    with pytest.raises(ToolRefused, match=r"^Serialization error: ML-KEM-768 ciphertext wrong length \(expected 1088, got 1087\)$"):
        tool("kem-decapsulate", bytes(64), bytes(1087))
