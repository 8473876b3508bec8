"""Builders and checks shared by the tests of the agent-record stores (tasks, thoughts)."""

import json
import threading

import pytest

T0 = "2026-03-01T12:00:00Z"


def dumps(value):
    return json.dumps(value, separators=(",", ":"))


def task(task_id="t1", **fields):
    """A minimal task's members, with `fields` added or replaced (None removes a member)."""
    record = {"task_id": task_id, "channel_id": "ch", "description": "d", "status": "pending",
              "created_at": T0, "updated_at": T0, "agent_occurrence_id": "occ"}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


def thought(thought_id="h1", source_task_id="t1", **fields):
    record = {"thought_id": thought_id, "source_task_id": source_task_id, "status": "pending",
              "created_at": T0, "updated_at": T0, "content": "c", "agent_occurrence_id": "occ"}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


def raises(cls, message, call, *args):
    """Runs the call and checks the exception's exact class and text."""
    with pytest.raises(cls) as exc:
        call(*args)
    assert type(exc.value) is cls
    assert str(exc.value) == message
    return exc.value


def column(text, fragment):
    """" at line 1 column N" for an error reported at the last byte of `fragment` in `text`."""
    return f" at line 1 column {text.index(fragment) + len(fragment)}"


def ids(page_text):
    return [item.get("task_id", item.get("thought_id")) for item in json.loads(page_text)["items"]]


def race(count, call):
    """Runs call(i) for i in range(count) on as many threads released together; the answers."""
    results = [None] * count
    barrier = threading.Barrier(count)

    def worker(i):
        barrier.wait()
        results[i] = call(i)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def walk_pages(list_call, filter_json, limit):
    """Every page of a listing, following next_cursor to the first page without one."""
    pages, cursor = [], None
    while True:
        page = json.loads(list_call(filter_json, cursor, limit))
        pages.append(page)
        if "next_cursor" not in page:
            return pages
        cursor = dumps(page["next_cursor"])
