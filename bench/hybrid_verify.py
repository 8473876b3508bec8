"""Hybrid (Ed25519 + ML-DSA-65) verifications per second through the engine's Python API
(`Engine.verify_hybrid`, policy "strict") next to Python's `cryptography` doing the same two
verifications in Python, measured in the same run, with the ratio ours/theirs (higher is better;
the goal is at least 1.0).

Both sides start from the same texts: base64 signatures and public keys and the canonical bytes.
The "same work" column has `cryptography` decode the base64, load both public keys from their
bytes and verify both halves (the ML-DSA-65 half over the canonical bytes followed by the Ed25519
signature), which is what the engine does on every call. The "loaded keys" column has it verify
with key objects loaded beforehand, skipping work the engine's interface always performs.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/hybrid_verify.py [--seconds S] [--size BYTES]
"""

import argparse
import base64
import os
import sys
import tempfile

from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

from pqc import ops_per_second  # the same timing loop as the PQC bench


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="measuring time per side")
    parser.add_argument("--size", type=int, default=512, help="length of the canonical bytes")
    args = parser.parse_args()

    os.environ.setdefault("NUVRA_DATA_DIR", tempfile.mkdtemp(prefix="hybrid-bench-"))
    os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
    try:
        import rodad_ovizara
    except ImportError:
        sys.exit("rodad_ovizara not importable: set PYTHONPATH to the build's src/ffi folder")
    engine = rodad_ovizara.Engine("sqlite::memory:", "hybrid-bench")

    canonical = bytes(range(256)) * (args.size // 256) + bytes(args.size % 256)
    ed_key, ml_key = ed25519.Ed25519PrivateKey.generate(), mldsa.MLDSA65PrivateKey.generate()
    ed_sig = ed_key.sign(canonical)
    texts = {
        "ed_sig": base64.b64encode(ed_sig).decode(),
        "ml_sig": base64.b64encode(ml_key.sign(canonical + ed_sig)).decode(),
        "ed_pk": base64.b64encode(ed_key.public_key().public_bytes_raw()).decode(),
        "ml_pk": base64.b64encode(ml_key.public_key().public_bytes_raw()).decode(),
    }

    def ours():
        engine.verify_hybrid(canonical, texts["ed_sig"], texts["ml_sig"], texts["ed_pk"], texts["ml_pk"], "strict")

    def theirs_same_work():
        ed = base64.b64decode(texts["ed_sig"], validate=True)
        ml = base64.b64decode(texts["ml_sig"], validate=True)
        ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(texts["ed_pk"], validate=True)).verify(ed, canonical)
        mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(texts["ml_pk"], validate=True)).verify(
            ml, canonical + ed)

    ed_public, ml_public = ed_key.public_key(), ml_key.public_key()
    ed_raw, ml_raw = base64.b64decode(texts["ed_sig"]), base64.b64decode(texts["ml_sig"])

    def theirs_loaded():
        ed_public.verify(ed_raw, canonical)
        ml_public.verify(ml_raw, canonical + ed_raw)

    ours()
    theirs_same_work()  # both sides accept before anything is timed
    mine = ops_per_second(ours, args.seconds)
    same = ops_per_second(theirs_same_work, args.seconds)
    loaded = ops_per_second(theirs_loaded, args.seconds)
    header = f"{'operation':<22} {'ours/s':>10} {'same work/s':>12} {'ratio':>6} {'loaded keys/s':>14} {'ratio':>6}"
    print(header)
    print("-" * len(header))
    print(f"{'hybrid_verify ' + str(args.size) + 'B':<22} {mine:>10.0f} {same:>12.0f} {mine / same:>6.2f} "
          f"{loaded:>14.0f} {mine / loaded:>6.2f}")


if __name__ == "__main__":
    main()
