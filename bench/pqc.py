"""Operations per second of the engine's ML-DSA-65 and ML-KEM-768 next to Python's `cryptography`
(OpenSSL's portable C code), measured in the same run, with the ratio ours/theirs (higher is
better; the goal is at least 1.0 for every operation).

Our side runs in the C++ driver `pqc_bench` (many iterations in-process, so no Python overhead
counts against us); theirs runs in Python with its per-call overhead as it is.

The engine's operations take encoded keys: verification and encapsulation start from the public
key's bytes, and decapsulation from the 64-byte seed form of the private key (the expanded key
is rebuilt at each use). The "same work" column measures `cryptography` doing that same work
(loading the key from bytes or from the seed, then the operation); the "loaded key" column
measures it on a key object loaded beforehand, which skips the key expansion our interface
performs every time. Key generation and signing have one column: they are the same work.

The "python/s" column measures ours through the engine's Python API where it exposes the
operation, so that both sides pay a Python call: signing with `Engine.local_pqc_sign`, and
verification with `Engine.verify_hybrid` (policy "strict"), which checks an Ed25519 half too
and takes base64 texts. Its ratio is against `cryptography` doing the same in Python with key
objects loaded beforehand: signing, and verifying both halves of the hybrid pair. The column
is empty when `rodad_ovizara` is not importable (set PYTHONPATH to the build's src/ffi folder).

The operations take the AVX2 path where the CPU has it; RODAD_OVIZARA_PQC_PORTABLE=1 in the
environment measures the portable one.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/pqc.py [--seconds S] [--tools-dir DIR]

The driver is looked up in DIR, else $RODAD_TEST_TOOLS_DIR, else build/ci/tools under the
repository root; it is built with the C++ tests (-DRODAD_BUILD_TESTS=ON, target pqc_bench).
"""

import argparse
import base64
import json
import os
import pathlib
import subprocess
import tempfile
import time

from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa, mlkem

from driver import add_tools_dir_argument, find_driver


def ops_per_second(fn, seconds):
    """Calls fn repeatedly for about `seconds`; returns calls per second."""
    for _ in range(10):
        fn()
    n = 0
    start = time.perf_counter()
    while True:
        for _ in range(20):
            fn()
        n += 20
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return n / elapsed


def theirs(seconds):
    """{operation: (same-work ops/s, loaded-key ops/s or None)} for cryptography."""
    dsa_seed = bytes(range(32))
    dsa_key = mldsa.MLDSA65PrivateKey.from_seed_bytes(dsa_seed)
    dsa_public = dsa_key.public_key()
    dsa_public_bytes = dsa_public.public_bytes_raw()
    message = bytes(100)
    signature = dsa_key.sign(message)
    counter = iter(range(1 << 62))

    kem_seed = bytes(range(64))
    kem_key = mlkem.MLKEM768PrivateKey.from_seed_bytes(kem_seed)
    kem_public = kem_key.public_key()
    kem_public_bytes = kem_public.public_bytes_raw()
    _, ciphertext = kem_public.encapsulate()

    measure = lambda fn: ops_per_second(fn, seconds)  # noqa: E731
    return {
        "mldsa65_keygen": (measure(lambda: mldsa.MLDSA65PrivateKey.from_seed_bytes(dsa_seed)), None),
        # Varying messages, as the driver does, so signing attempts average out.
        "mldsa65_sign": (measure(lambda: dsa_key.sign(next(counter).to_bytes(100, "little"))), None),
        "mldsa65_verify": (
            measure(lambda: mldsa.MLDSA65PublicKey.from_public_bytes(dsa_public_bytes).verify(signature, message)),
            measure(lambda: dsa_public.verify(signature, message)),
        ),
        "mlkem768_keygen": (measure(mlkem.MLKEM768PrivateKey.generate), None),
        "mlkem768_encaps": (
            measure(lambda: mlkem.MLKEM768PublicKey.from_public_bytes(kem_public_bytes).encapsulate()),
            measure(kem_public.encapsulate),
        ),
        "mlkem768_decaps": (
            measure(lambda: mlkem.MLKEM768PrivateKey.from_seed_bytes(kem_seed).decapsulate(ciphertext)),
            measure(lambda: kem_key.decapsulate(ciphertext)),
        ),
    }


def ours(driver, seconds):
    run = subprocess.run([str(driver), str(seconds)], capture_output=True, text=True, check=True)
    return {row["op"]: row["ops_per_sec"] for row in map(json.loads, run.stdout.splitlines())}


def through_python(seconds, folder):
    """{operation: (ours through the Python API, cryptography's same calls with loaded keys)},
    empty when the engine's module cannot be imported. `folder` holds the engine's files."""
    os.environ.setdefault("NUVRA_DATA_DIR", str(folder / "data"))
    os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
    os.environ.setdefault("RODAD_OVIZARA_LOG", "error")  # the software-key warning would cut into the table
    try:
        import rodad_ovizara
    except ImportError:
        return {}
    dsa_seed = bytes(range(32))  # the same ML-DSA-65 key as in theirs()
    (folder / "ed.seed").write_bytes(bytes(range(32, 64)))
    (folder / "ed.seed").chmod(0o600)
    (folder / "pqc.seed").write_bytes(dsa_seed)
    (folder / "pqc.seed").chmod(0o600)
    engine = rodad_ovizara.Engine("sqlite::memory:", "pqc-bench", local_key_id="bench",
                                  local_key_path=str(folder / "ed.seed"), local_pqc_key_id="bench-pqc",
                                  local_pqc_key_path=str(folder / "pqc.seed"))
    try:
        ed_key = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32, 64)))
        dsa_key = mldsa.MLDSA65PrivateKey.from_seed_bytes(dsa_seed)
        counter = iter(range(1 << 62))

        # A hybrid pair over 100 canonical bytes, as the engine's own signer makes it.
        canonical = bytes(100)
        ed_sig = engine.local_sign(canonical)
        ml_sig = engine.local_pqc_sign(canonical + ed_sig)
        texts = (base64.b64encode(ed_sig).decode(), base64.b64encode(ml_sig).decode(),
                 engine.local_public_key_b64(), engine.local_pqc_public_key_b64())
        verdict = engine.verify_hybrid(canonical, *texts, "strict")
        assert verdict["outcome"] == "hybrid_verified", verdict
        ed_public, ml_public = ed_key.public_key(), dsa_key.public_key()
        ed_public.verify(ed_sig, canonical)
        ml_public.verify(ml_sig, canonical + ed_sig)

        def theirs_hybrid():
            ed_public.verify(ed_sig, canonical)
            ml_public.verify(ml_sig, canonical + ed_sig)

        measure = lambda fn: ops_per_second(fn, seconds)  # noqa: E731
        return {
            # Varying messages on both sides, as the driver does.
            "mldsa65_sign": (measure(lambda: engine.local_pqc_sign(next(counter).to_bytes(100, "little"))),
                             measure(lambda: dsa_key.sign(next(counter).to_bytes(100, "little")))),
            "mldsa65_verify": (measure(lambda: engine.verify_hybrid(canonical, *texts, "strict")),
                               measure(theirs_hybrid)),
        }
    finally:
        engine.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="measuring time per operation and side")
    add_tools_dir_argument(parser, "pqc_bench")
    args = parser.parse_args()
    driver = find_driver("pqc_bench", args.tools_dir)

    mine = ours(driver, args.seconds)
    peer = theirs(args.seconds)
    with tempfile.TemporaryDirectory(prefix="pqc-bench-") as folder:
        python = through_python(args.seconds, pathlib.Path(folder))
    header = (f"{'operation':<17} {'ours/s':>10} {'same work/s':>12} {'ratio':>6} {'loaded key/s':>13} {'ratio':>6}"
              f" {'python/s':>10} {'ratio':>6}")
    print(header)
    print("-" * len(header))
    for op, (same, loaded) in peer.items():
        line = f"{op:<17} {mine[op]:>10.0f} {same:>12.0f} {mine[op] / same:>6.2f}"
        line += f" {loaded:>13.0f} {mine[op] / loaded:>6.2f}" if loaded is not None else " " * 21
        if op in python:
            via, their_calls = python[op]
            line += f" {via:>10.0f} {via / their_calls:>6.2f}"
        print(line.rstrip())
    if not python:
        print("(python/s: rodad_ovizara is not importable; set PYTHONPATH to the build's src/ffi folder)")
    else:
        print("(python/s: verification through verify_hybrid, both halves of the hybrid pair on both sides)")


if __name__ == "__main__":
    main()
