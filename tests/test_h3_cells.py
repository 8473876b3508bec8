"""The H3 cell bit layer (libs/h3cell) against the `h3` package: validity, resolution, ancestors
and containment of random cells at every resolution, pentagons included, and of damaged indexes.
The layer is reached through the h3_tool helper in $RODAD_TEST_TOOLS_DIR."""

import random
import subprocess

import pytest

h3 = pytest.importorskip("h3")


def ask(tools_dir, requests):
    tool = tools_dir / "h3_tool"
    if not tool.exists():
        pytest.skip(f"h3_tool not built in {tools_dir}")
    out = subprocess.run([str(tool)], input="\n".join(requests) + "\n", capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def random_cells(rng, count):
    cells = []
    for _ in range(count):
        res = rng.randint(0, 15)
        cells.append(h3.latlng_to_cell(rng.uniform(-90, 90), rng.uniform(-180, 180), res))
    for res in range(16):
        cells.extend(h3.get_pentagons(res))
    return cells


def test_random_cells_agree_with_h3(tools_dir):
    rng = random.Random(20261217)
    cells = random_cells(rng, 400)
    answers = ask(tools_dir, [f"valid {c}" for c in cells] + [f"res {c}" for c in cells])
    assert answers[: len(cells)] == ["1"] * len(cells)
    assert answers[len(cells):] == [str(h3.get_resolution(c)) for c in cells]

    requests, expected = [], []
    for c in cells:
        for r in range(h3.get_resolution(c) + 1):
            requests.append(f"parent {c} {r}")
            expected.append(h3.cell_to_parent(c, r))
    assert ask(tools_dir, requests) == expected


def test_containment_agrees_with_h3(tools_dir):
    rng = random.Random(7)
    cells = random_cells(rng, 300)
    pairs = []
    for c in cells:
        res = h3.get_resolution(c)
        # The ancestors (contained), a neighbour's ancestor, a finer child (not contained in it).
        for r in range(res + 1):
            pairs.append((h3.cell_to_parent(c, r), c))
        neighbour = rng.choice(sorted(h3.grid_ring(c, 1)))
        pairs.append((h3.cell_to_parent(neighbour, rng.randint(0, res)), c))
        if res < 15:
            pairs.append((h3.cell_to_center_child(c, res + 1), c))
        pairs.append((rng.choice(cells), c))

    def oracle(outer, inner):
        r = h3.get_resolution(outer)
        return h3.get_resolution(inner) >= r and h3.cell_to_parent(inner, r) == outer

    answers = ask(tools_dir, [f"contains {o} {i}" for o, i in pairs])
    assert answers == ["1" if oracle(o, i) else "0" for o, i in pairs]
    assert any(a == "0" for a in answers) and any(a == "1" for a in answers)


def test_damaged_indexes_agree_with_h3(tools_dir):
    rng = random.Random(11)
    values = []
    for c in random_cells(rng, 200):
        v = int(c, 16)
        for _ in range(4):
            values.append(v ^ (1 << rng.randint(0, 63)))  # one flipped bit anywhere
        res = h3.get_resolution(c)
        if res:
            # a digit up to the resolution set to 1 or 7 (pentagon and unused-digit rules)
            shift = 3 * (15 - rng.randint(1, res))
            for d in (1, 7):
                values.append((v & ~(7 << shift)) | (d << shift))
    values.extend(rng.getrandbits(64) for _ in range(300))
    texts = [f"{v:x}" for v in values]
    answers = ask(tools_dir, [f"valid {t}" for t in texts])
    assert answers == ["1" if h3.is_valid_cell(t) else "0" for t in texts]
    assert "0" in answers and "1" in answers


@pytest.mark.parametrize(
    "text, value",
    [
        ("872830828ffffff", "872830828ffffff"),
        ("+0872830828FFFFFF", "872830828ffffff"),
        ("0000000000000000872830828ffffff", "872830828ffffff"),
        ("ffffffffffffffff", "ffffffffffffffff"),
        ("1ffffffffffffffff", "none"),
        ("", "none"),
        ("+", "none"),
        ("zz", "none"),
        ("-1", "none"),
        ("87283082g", "none"),
    ],
)
def test_parse_hex(tools_dir, text, value):
    assert ask(tools_dir, [f"parse {text}" if text else "parse"]) == [value]
