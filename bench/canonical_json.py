"""Canonicalising a 1 MiB envelope: the engine against Python's json module, in the same run.

    python3 bench/canonical_json.py [--tools build/ci/tools] [--iterations 20]

The peer is what a Python caller would otherwise write:
json.dumps(json.loads(x), sort_keys=True, separators=(",", ":")). The engine is measured twice:
through the Python module (`Engine.canonicalize_envelope_for_signing`, call overhead included)
and inside the C++ driver `json_bench` (the library alone). Ratios are peer time / engine time,
so higher is better; MB/s is the envelope's size over the median time. Not a test: no
thresholds, no exit code.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent


def median_seconds(fn, iterations):
    samples = []
    for _ in range(iterations):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", default=os.environ.get("RODAD_TEST_TOOLS_DIR", REPO / "build" / "ci" / "tools"))
    parser.add_argument("--iterations", type=int, default=20)
    args = parser.parse_args()
    driver = pathlib.Path(args.tools) / "json_bench"

    with tempfile.TemporaryDirectory() as tmp:
        envelope = pathlib.Path(tmp) / "envelope.json"
        subprocess.run([str(driver), "--write", str(envelope)], check=True)
        text = envelope.read_text()
        native = json.loads(subprocess.run([str(driver), str(envelope), str(args.iterations)], check=True,
                                           capture_output=True, text=True).stdout)

        peer = median_seconds(
            lambda: json.dumps(json.loads(text), sort_keys=True, separators=(",", ":")), args.iterations)

        rows = [("engine library (C++ driver)", native["canonicalize_envelope_for_signing_s"])]
        try:
            import rodad_ovizara

            os.environ.setdefault("NUVRA_DATA_DIR", tmp)
            engine = rodad_ovizara.Engine("sqlite::memory:", "bench-key")
            rows.insert(0, ("engine via Python", median_seconds(
                lambda: engine.canonicalize_envelope_for_signing(text), args.iterations)))
            rodad_ovizara.reset_engine()
        except ImportError:
            print("rodad_ovizara is not installed; measuring the C++ driver only")

    size = native["bytes"]

    def mb_per_s(seconds):
        return size / seconds / 1e6

    print(f"envelope: {size} bytes, median of {args.iterations} runs")
    print(f"{'python json.loads + json.dumps(sort_keys)':<44} {peer * 1e3:8.2f} ms {mb_per_s(peer):8.1f} MB/s")
    for name, seconds in rows:
        print(f"{name:<44} {seconds * 1e3:8.2f} ms {mb_per_s(seconds):8.1f} MB/s   ratio {peer / seconds:5.1f}x")


if __name__ == "__main__":
    main()
