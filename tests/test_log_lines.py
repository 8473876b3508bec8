"""The engine's log on both back-ends: caller text that reaches a log event (a queue id the
outbound queue's WARN event echoes) stays on its one line and is cut when overlong."""

import json
import re

import pytest

FORGED = "[error] rodad_ovizara::audit: audit chain broken tenant=t"


def logged_lines(engine, capfd, queue_id):
    capfd.readouterr()
    # SQLite answers the state transition's refusal, PostgreSQL its uuid column's; both log the id.
    with pytest.raises((ValueError, RuntimeError)):
        engine.mark_transport_delivered(queue_id, "tcp")
    return capfd.readouterr().err.splitlines()


def logged_lines_of_a_long_text(engine, capfd, text):
    """The log of a refusal that echoes `text` at any length: a queue id is bounded before it is
    logged, so a JSON key holding a NUL (named in the federation refusal's WARN) carries it."""
    capfd.readouterr()
    with pytest.raises(ValueError):
        engine.put_attestation(json.dumps({text + "\0": 1}))
    return capfd.readouterr().err.splitlines()


@pytest.mark.parametrize("separator, shown", [
    ("\n", "\\n"),
    ("\r\n", "\\r\\n"),
    ("\r", "\\r"),
    ("\x1b[2K\r", "\\u{1b}[2K\\r"),  # a terminal's erase-line, then back to the start
    ("\u0085", "\\u{85}"),           # the C1 next-line
    ("\t", "\\t"),
])
def test_control_characters_in_logged_text_are_escaped(engine, capfd, separator, shown):
    lines = logged_lines(engine, capfd, f"q{separator}{FORGED}")
    assert lines and all(line.startswith("[warning] ") for line in lines), lines
    assert not any(line.startswith("[error]") for line in lines)
    assert any(f"q{shown}{FORGED}" in line for line in lines), lines


def test_ordinary_text_is_logged_as_it_is(engine, capfd):
    queue_id = 'plain id "quoted" \\ ünïcode'
    lines = logged_lines(engine, capfd, queue_id)
    assert any(queue_id in line for line in lines), lines


@pytest.mark.parametrize("size", [1 << 12, 1 << 20, 16 << 20])
def test_an_overlong_logged_value_is_cut_with_its_full_length(engine, capfd, size):
    queue_id = "é" + "x" * (size - 2)  # a two-byte character first: `size` bytes in all
    text = "\n".join(logged_lines_of_a_long_text(engine, capfd, queue_id))
    [full] = [int(n) for n in re.findall(r"…\[cut, (\d+) bytes\]", text)]
    assert size < full < size + 200
    assert len(text.encode()) < 3 * 4096 and queue_id[:4000] in text


def test_a_value_within_the_limit_is_logged_whole(engine, capfd):
    queue_id = "é" + "x" * 3000
    text = "\n".join(logged_lines_of_a_long_text(engine, capfd, queue_id))
    assert queue_id in text and "[cut" not in text
