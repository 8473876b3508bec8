"""The group reads on both back-ends: a family's or community's active roster, and the groups whose
rosters list a key, over the full history or only where no removal of the key is in effect.
Groups and removals are written beside the engine (groups_sql.py)."""

import json

import pytest

from conftest import raises
from groups_sql import put_group, register_keys, revoke, utc

KINDS = ["family", "community"]


@pytest.fixture
def groups(store):
    engine, db = store
    register_keys(engine, "k1", "k2", "K1", "g-a", "g-b", "g-c")
    return engine, db


def methods(engine, kind):
    plural = "families" if kind == "family" else "communities"
    return (getattr(engine, f"active_{kind}_members_json"), getattr(engine, f"list_{plural}_for_member_json"),
            getattr(engine, f"list_{plural}_for_member_active_json"))


def keys(text, kind):
    return [g[f"{kind}_key_id"] for g in json.loads(text)]


@pytest.mark.parametrize("kind", KINDS)
def test_active_roster_drops_the_members_whose_removal_is_in_effect(groups, kind):
    engine, db = groups
    active, _, _ = methods(engine, kind)
    put_group(db, kind, "g-a", [("k2", "founder"), "k1", "K1", "k2"])
    assert active("g-a") == ('[{"key_id":"k2","joined_at":"2026-01-01T00:00:00Z","role":"founder"},'
                             '{"key_id":"k1","joined_at":"2026-01-01T00:00:00Z"},'
                             '{"key_id":"K1","joined_at":"2026-01-01T00:00:00Z"},'
                             '{"key_id":"k2","joined_at":"2026-01-01T00:00:00Z"}]')
    revoke(db, kind, "g-a", "k2", utc(-1))
    revoke(db, kind, "g-a", "k1", utc(30))  # not yet in effect
    # Both entries of k2 go; K1 differs from k1 only in case and stays, as does k1 for now.
    assert [m["key_id"] for m in json.loads(active(family_key_id="g-a") if kind == "family"
                                            else active(community_key_id="g-a"))] == ["k1", "K1"]
    revoke(db, kind, "g-a", "K1", utc(-1))
    assert [m["key_id"] for m in json.loads(active("g-a"))] == ["k1"]
    put_group(db, kind, "g-b", [])
    assert active("g-b") == "[]"


@pytest.mark.parametrize("kind", KINDS)
def test_an_unknown_group_has_no_roster(groups, kind):
    engine, db = groups
    active, _, _ = methods(engine, kind)
    other = "community" if kind == "family" else "family"
    put_group(db, other, "g-a", ["k1"])  # the other table's group of that key
    raises(ValueError, "federation_invalid_argument", active, "g-a")
    raises(ValueError, "federation_invalid_argument", active, "")


@pytest.mark.parametrize("kind", KINDS)
def test_groups_of_a_member_in_full_and_live(groups, kind):
    engine, db = groups
    _, listed, live = methods(engine, kind)
    put_group(db, kind, "g-c", ["k1"])
    put_group(db, kind, "g-a", ["k2", "k1", "k1"])
    put_group(db, kind, "g-b", ["k2"])
    other = "community" if kind == "family" else "family"
    put_group(db, other, "g-b", ["k1"])
    assert keys(listed("k1"), kind) == keys(live("k1"), kind) == ["g-a", "g-c"]
    revoke(db, kind, "g-a", "k1", utc(-1))
    revoke(db, kind, "g-c", "k1", utc(30))
    revoke(db, kind, "g-b", "k2", utc(-1))
    revoke(db, other, "g-b", "k1", utc(-1))
    assert keys(listed("k1"), kind) == ["g-a", "g-c"]
    assert keys(live(member_identity_key_id="k1"), kind) == ["g-c"]
    assert keys(live("k2"), kind) == ["g-a"]
    [group] = json.loads(live("k1"))
    assert group[f"{kind}_key_id"] == "g-c" and group["members"] == [{"key_id": "k1",
                                                                       "joined_at": "2026-01-01T00:00:00Z"}]
    for text in ("K1", "", "g-a"):
        assert listed(text) == live(text) == "[]"


def test_arguments_and_a_closed_engine(engine):
    from rodad_ovizara import EngineClosed
    with pytest.raises(TypeError):
        engine.active_family_members_json(1)
    with pytest.raises(TypeError):
        engine.list_communities_for_member_active_json()
    engine.close()
    with pytest.raises(EngineClosed):
        engine.list_families_for_member_json("k1")
