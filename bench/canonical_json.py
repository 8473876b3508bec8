"""Canonicalising a 1 MiB envelope: the engine against Python's json module, in the same run.

    python3 bench/canonical_json.py [--tools build/ci/tools] [--iterations 20]

The stock peer is what a Python caller would otherwise write: json.loads, the top-level
`signature` and `signature_pqc` members dropped (the signing form leaves them out), then
json.dumps(..., sort_keys=True, separators=(",", ":")). It does not give the engine's
bytes: it rewrites number text (`1E+2` becomes `100.0`, `-0` becomes `0`), which a signature over
the canonical form cannot allow, so the bench also runs a peer that keeps each number's text (the
parser's number hooks hand back placeholders, put back after the dump) and checks that its output
and the engine's are the same bytes; the ratio against that peer is the like-for-like one. The
engine is measured twice:
through the Python module (`Engine.canonicalize_envelope_for_signing`, call overhead included)
and inside the C++ driver `json_bench` (the library alone). Ratios are peer time / engine time,
so higher is better; MB/s is the envelope's size over the median time. Not a test: no
thresholds, no exit code.
"""

import argparse
import json
import os
import pathlib
import re
import statistics
import subprocess
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
_PLACEHOLDER = re.compile(r'"\\ue000(\d+)\\ue000"')


def verbatim_canonical(text):
    """Sorted compact JSON with every number's text as the input had it."""
    numbers = []

    def keep(number_text):
        numbers.append(number_text)
        return f"\ue000{len(numbers) - 1}\ue000"

    dumped = json.dumps(unsigned(json.loads(text, parse_int=keep, parse_float=keep)), sort_keys=True,
                        separators=(",", ":"))
    return _PLACEHOLDER.sub(lambda m: numbers[int(m.group(1))], dumped)


def unsigned(envelope):
    """The envelope without the signature members that the signing form leaves out."""
    envelope.pop("signature", None)
    envelope.pop("signature_pqc", None)
    return envelope


def stock_canonical(text):
    return json.dumps(unsigned(json.loads(text)), sort_keys=True, separators=(",", ":"))


def find_driver(given):
    """json_bench in the folder given, else in $RODAD_TEST_TOOLS_DIR, else in any build folder of
    this checkout (the newest), so that the bench runs whatever the build folder is called."""
    if given:
        return pathlib.Path(given) / "json_bench"
    if os.environ.get("RODAD_TEST_TOOLS_DIR"):
        return pathlib.Path(os.environ["RODAD_TEST_TOOLS_DIR"]) / "json_bench"
    found = sorted(REPO.glob("build/*/tools/json_bench"), key=lambda p: p.stat().st_mtime)
    if not found:
        raise SystemExit("json_bench not found: build the C++ tests (-DRODAD_BUILD_TESTS=ON) or pass --tools DIR")
    return found[-1]


def median_seconds(fn, iterations):
    samples = []
    for _ in range(iterations):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", help="folder of json_bench (default: $RODAD_TEST_TOOLS_DIR, else build/*/tools)")
    parser.add_argument("--iterations", type=int, default=20)
    args = parser.parse_args()
    driver = find_driver(args.tools)

    with tempfile.TemporaryDirectory() as tmp:
        envelope = pathlib.Path(tmp) / "envelope.json"
        subprocess.run([str(driver), "--write", str(envelope)], check=True)
        text = envelope.read_text()
        native = json.loads(subprocess.run([str(driver), str(envelope), str(args.iterations)], check=True,
                                           capture_output=True, text=True).stdout)

        stock = median_seconds(lambda: stock_canonical(text), args.iterations)
        peer = median_seconds(lambda: verbatim_canonical(text), args.iterations)

        rows = [("engine library (C++ driver)", native["canonicalize_envelope_for_signing_s"])]
        same = None
        try:
            import rodad_ovizara

            os.environ.setdefault("NUVRA_DATA_DIR", tmp)
            os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
            engine = rodad_ovizara.Engine("sqlite::memory:", "bench-key")
            ours = engine.canonicalize_envelope_for_signing(text)
            same = ours == verbatim_canonical(text).encode()
            stock_same = ours == stock_canonical(text).encode()
            rows.insert(0, ("engine via Python", median_seconds(
                lambda: engine.canonicalize_envelope_for_signing(text), args.iterations)))
            rodad_ovizara.reset_engine()
        except ImportError:
            print("rodad_ovizara is not importable (set PYTHONPATH to the build's src/ffi folder); "
                  "measuring the C++ driver only, with no check of the outputs")

    size = native["bytes"]

    def mb_per_s(seconds):
        return size / seconds / 1e6

    print(f"envelope: {size} bytes, median of {args.iterations} runs")
    if same is not None:
        print(f"the engine's output and the number-keeping peer's are {'the same bytes' if same else 'DIFFERENT'}; "
              f"the stock peer's {'are the same' if stock_same else 'differ (number text rewritten)'}")
    print(f"{'python stock json.loads + json.dumps':<44} {stock * 1e3:8.2f} ms {mb_per_s(stock):8.1f} MB/s")
    print(f"{'python, number text kept (same output)':<44} {peer * 1e3:8.2f} ms {mb_per_s(peer):8.1f} MB/s")
    for name, seconds in rows:
        print(f"{name:<44} {seconds * 1e3:8.2f} ms {mb_per_s(seconds):8.1f} MB/s   ratio {peer / seconds:5.1f}x "
              f"(stock {stock / seconds:5.1f}x)")
    if same is False:
        raise SystemExit("the engine's canonical bytes differ from the peer's: the ratio would compare unlike work")


if __name__ == "__main__":
    main()
