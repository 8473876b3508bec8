"""Families, communities, membership revocations, identity occurrences and location proofs written
straight into a migrated database of either back-end, for tests of what reads them: rows no Python
method writes, or rows whose content the writers' rules would refuse. The rows carry a placeholder
row hash: the reads under test never check it."""

import json
from datetime import datetime, timedelta, timezone

from trace_signing import Key, register

_TABLES = {"family": ("federation_families", "family_key_id", "family_name"),
           "community": ("federation_communities", "community_key_id", "community_name")}


def utc(delta_seconds=0):
    """An RFC 3339 UTC time `delta_seconds` from now, in microseconds."""
    t = datetime.now(timezone.utc) + timedelta(seconds=delta_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f+00:00")


def register_keys(engine, *key_ids, seed=40):
    """Registers a key row under each id (group keys, members and writers alike)."""
    for i, key_id in enumerate(key_ids):
        register(engine, Key(seed + i, key_id))


def _json(db):
    return "CAST(? AS jsonb)" if db.kind == "postgres" else "?"


def put_group(db, kind, key, members):
    """A family or community whose roster is `members`: key ids, or (key id, role) pairs."""
    table, key_column, name_column = _TABLES[kind]
    roster = []
    for m in members:
        key_id, role = (m, None) if isinstance(m, str) else m
        entry = {"key_id": key_id, "joined_at": "2026-01-01T00:00:00Z"}
        if role is not None:
            entry["role"] = role
        roster.append(entry)
    db.execute(f"INSERT INTO {db.table('reruzuver', table)} ({key_column}, {name_column}, members, founded_at, "
               f"consensus_protocol, vazariv_row_hash) VALUES (?, 'g', {_json(db)}, "
               "'2026-01-01T00:00:00+00:00', 'majority', 'h')", (key, json.dumps(roster)))


def revoke(db, kind, group, removed, effective_at, removed_at=None, reason=None, witness_set=()):
    """A membership revocation of `removed` from the group, in effect from `effective_at`."""
    key_column = _TABLES[kind][1]
    db.execute(f"INSERT INTO {db.table('reruzuver', f'federation_{kind}_membership_revocations')} ({key_column}, "
               "removed_identity_key_id, removed_at, effective_at, reason, witness_set, vazariv_row_hash) "
               f"VALUES (?, ?, ?, ?, ?, {_json(db)}, 'h')",
               (group, removed, removed_at or utc(-7200), effective_at, reason, json.dumps(list(witness_set))))


def put_occurrence(db, identity, occurrence):
    """`occurrence` speaks for `identity`, without end."""
    db.execute(f"INSERT INTO {db.table('reruzuver', 'federation_identity_occurrences')} (identity_key_id, "
               "occurrence_key_id, device_class, asserted_at, vazariv_row_hash) VALUES (?, ?, 'server', ?, 'h')",
               (identity, occurrence, utc(-3600)))


def put_proof(db, subject, cell, resolution, asserted_at, valid_until=None, withdrawn_at=None):
    """A location proof of `subject` in `cell` (no Python method writes one)."""
    db.execute(f"INSERT INTO {db.table('reruzuver', 'federation_location_proofs')} (subject_key_id, cell_id, "
               "cell_resolution, asserted_at, valid_until, withdrawn_at, vazariv_row_hash) VALUES (?, ?, ?, ?, ?, ?, 'h')",
               (subject, cell, resolution, asserted_at, valid_until, withdrawn_at))
