"""A withdrawal reaches what its signer withdrew, on both back-ends, whatever a relay files after it
or before it: a copy of a live statement under an id its signer withdrew earlier ends nothing; a
relay's first row under an id never makes the signer's withdrawal of that id refused; the holder's
withdrawal in the form naming no type ends its claim on both back-ends. Each case stands beside its
control (no copy, or a copy under a fresh id)."""

import json
import statistics
import time
import uuid

import pytest

from test_delegations import A, emitter  # noqa: F401
from test_ids_of_signers import age_of, declared, holders, scores_edges
from test_statement_signers import (ADDRESS, JUNK, NODE, SUBJECT, TAG, USER, attestation,  # noqa: F401
                                    blob_held_by_subject, directory, holder_claim, junk_under, owned, owner_binding,
                                    put, ts)

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")


def grant_to(signer, delegate, n):
    envelope = {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": delegate.key_id,
                "scope": ["s"], "sub_delegation": False, "asserted_at": ts(n)}
    return attestation(signer, delegate, "delegates_to", envelope, n=n)


def score_of(signer, about, n):
    envelope = {"dimension": "helpfulness:v2", "score": 1, "attested_key_id": about.key_id, "asserted_at": ts(n)}
    return attestation(signer, about, "scores", envelope, n=n)


def reaches(engine, delegate):
    return engine.reachable_under_scope(USER.key_id, delegate.key_id, "s", 1)


def scored(engine, about):
    return any(e["from_key"] == about.key_id for e in scores_edges(engine))


def withdrawal(signer, statement, typed, n=8):
    """The signer's withdrawal of `statement` by its id: the three-member reference, or the bare two."""
    envelope = {"kind": "withdraws", "references_attestation_id": statement["attestation_id"]}
    if typed:
        envelope["references_attestation_type"] = statement["attestation_type"]
    about = next(k for k in (USER, NODE, SUBJECT, JUNK) if k.key_id == statement["attested_key_id"])
    return attestation(signer, about, "withdraws", envelope, n=n)


# Each kind: (its signer, what sets the stage, the live statement S, another statement W names (of
# S's type, so that the three-member form names it as well), whether S is in force, whether the
# named one is). A holder claim's other statement is a score, named by the bare form alone.
KINDS = {
    "grant": (USER, None, lambda: grant_to(USER, JUNK, 7), lambda: grant_to(USER, SUBJECT, 5),
              lambda e: reaches(e, JUNK) is True, lambda e: reaches(e, SUBJECT) is True),
    "score": (USER, None, lambda: score_of(USER, SUBJECT, 2), lambda: score_of(USER, NODE, 4),
              lambda e: scored(e, SUBJECT), lambda e: scored(e, NODE)),
    "owner binding": (USER, None, owner_binding, lambda: grant_to(USER, SUBJECT, 5),
                      lambda e: owned(e) == (USER.key_id, "true", [USER.key_id]),
                      lambda e: reaches(e, SUBJECT) is True),
    "age declaration": (SUBJECT, None, lambda: declared("16_17", 2), lambda: declared("16_17", 4),
                        lambda e: age_of(e) == "16_17", None),
    "holder claim": (USER, blob_held_by_subject, holder_claim, lambda: score_of(USER, NODE, 4),
                     lambda e: USER.key_id in holders(e), lambda e: scored(e, NODE)),
}
FORMS = {"three members": True, "two members": False}


def staged(engine, kind):
    """The stage set for `kind`: its signer, S and the other statement, and their effects."""
    signer, stage, build, build_named, live, named_live = KINDS[kind]
    if stage:
        stage(engine)
    return signer, build(), build_named(), live, named_live
ITEM_ONE = [pytest.param(kind, form, id=f"{kind}-{form}") for kind in KINDS for form in FORMS
            if not (kind == "holder claim" and FORMS[form])]


# The signer withdrew its other statement N by N's id; a relay then sends the signer's live
# statement S under that id (under the signer's key id): S was stored before the withdrawal, so the
# id it gains extends nothing and S stays in force. The controls: no copy, a copy under a fresh id.
@pytest.mark.parametrize("copy", ["none", "under a fresh id", "under the withdrawn id"])
@pytest.mark.parametrize("kind, form", ITEM_ONE)
def test_a_copy_of_a_live_statement_under_an_id_its_signer_withdrew_ends_nothing(directory, kind, form, copy):
    signer, statement, named, live, named_live = staged(directory, kind)
    assert put(directory, named) is None
    assert put(directory, statement) is None
    assert live(directory)
    assert put(directory, withdrawal(signer, named, FORMS[form])) is None
    if named_live:
        assert not named_live(directory)
    assert live(directory)
    if copy != "none":
        under = named["attestation_id"] if copy == "under the withdrawn id" else str(uuid.uuid4())
        assert put(directory, dict(statement, attestation_id=under)) is None
    assert live(directory)
    if named_live:
        assert not named_live(directory)


# The signer's withdrawal of N, N not stored here, is kept for it; then the signer's statement S
# comes under N's id. Where S arrived after the withdrawal, it is a statement new to the store since,
# reached under any id it comes under, and ends. Where S was stored before, under an id its bytes do
# not state, the copy under N's id ends it too: the store cannot tell it from the signer's own copy
# that follows a relay's first row of S under another id, which the signer's kept withdrawal of its
# id must end (what a relay can still do, as the docs say). A copy under a fresh id is the control.
KEPT_THEN_COPIED = [pytest.param(*p.values, first, id=f"{p.id}-{first} first")
                    for p in ITEM_ONE for first in ("statement", "withdrawal")]


@pytest.mark.parametrize("under", ["the withdrawn id", "a fresh id"])
@pytest.mark.parametrize("kind, form, first", KEPT_THEN_COPIED)
def test_a_kept_withdrawal_reaches_a_statement_that_comes_under_its_id(directory, kind, form, first, under):
    signer, statement, named, live, named_live = staged(directory, kind)
    w = withdrawal(signer, named, FORMS[form])
    for rec in ([statement, w] if first == "statement" else [w, statement]):
        assert put(directory, rec) is None
    assert live(directory)
    copy = named["attestation_id"] if under == "the withdrawn id" else str(uuid.uuid4())
    assert put(directory, dict(statement, attestation_id=copy)) is None
    assert live(directory) is (under == "a fresh id")


# A relay sends the signer's live statement S under the id of the signer's other statement N before
# N is stored here; the signer's withdrawal of N, beside N's subject, follows and is kept for N, then
# N arrives: the withdrawal ends N and nothing of S, whose copy is about another key than the one it
# was sent beside. The control: no copy.
@pytest.mark.parametrize("copied", [False, True], ids=["control", "copied first"])
@pytest.mark.parametrize("kind, form", [p for p in ITEM_ONE if p.values[0] != "age declaration"])
def test_a_copy_under_an_id_before_its_signers_withdrawal_of_another_statement_ends_nothing(directory, kind, form,
                                                                                           copied):
    signer, statement, named, live, named_live = staged(directory, kind)
    assert put(directory, statement) is None
    if copied:
        assert put(directory, dict(statement, attestation_id=named["attestation_id"])) is None
    assert put(directory, withdrawal(signer, named, FORMS[form])) is None
    assert live(directory)
    assert put(directory, named) is None
    assert live(directory)
    assert not named_live(directory)


# A relay files the signer's statement S first under the id of the signer's other statement N of
# S's type, before either arrives under its own id; S, N and the signer's three-member withdrawal of
# N then arrive in every order. The withdrawal is admitted and ends N; the control: no relay's row.
ORDERS = ["SNW", "SWN", "NSW", "NWS", "WSN", "WNS"]
ITEM_TWO = [kind for kind in KINDS if kind != "holder claim"]


@pytest.mark.parametrize("relayed", [False, True], ids=["control", "relay first"])
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("kind", ITEM_TWO)
def test_a_relays_first_row_under_an_id_does_not_refuse_its_signers_withdrawal(directory, kind, order, relayed):
    signer, statement, named, live, named_live = staged(directory, kind)
    w = withdrawal(signer, named, typed=True)
    if relayed:
        assert put(directory, dict(statement, attestation_id=named["attestation_id"])) is None
    sends = {"S": statement, "N": named, "W": w}
    for step in order:
        assert put(directory, sends[step]) is None
    if named_live:
        assert not named_live(directory)
    if not relayed:
        assert live(directory)


# The holder's withdrawal of its claim by the claim's id, in the form that names no type (and, the
# control, in the three-member form), sent through put_attestation, ends the claim in every listing.
@pytest.mark.parametrize("form", FORMS)
def test_a_holders_withdrawal_naming_no_type_ends_its_claim(directory, form):
    blob_held_by_subject(directory)
    claim = holder_claim()
    assert put(directory, claim) is None
    assert USER.key_id in holders(directory)
    assert put(directory, withdrawal(USER, claim, FORMS[form])) is None
    assert USER.key_id not in holders(directory)
    assert USER.key_id not in json.loads(directory.list_local_holders_json(ADDRESS))
    assert json.loads(directory.list_held_by_json(USER.key_id)) == []


# --- What stands first under an id, and what only names it -------------------------------------------

# A stranger's row holds the id of the signer's statement N first, so N is kept aside under it; a
# relay sends the signer's live statement S under that id too, and the signer withdraws N by its
# id. N is the signer's statement first stored under the id, of the type named: the withdrawal ends
# N, and S's copy under the id reaches nothing. The control: S copied under a fresh id.
@pytest.mark.parametrize("copy", ["under a fresh id", "under the withdrawn id"])
@pytest.mark.parametrize("kind, form", ITEM_ONE)
def test_a_statement_kept_aside_under_its_id_is_the_one_its_signers_withdrawal_names(directory, kind, form, copy):
    signer, statement, named, live, named_live = staged(directory, kind)
    for rec in (junk_under("scores", named["attestation_id"]), named, statement):
        assert put(directory, rec) is None
    under = named["attestation_id"] if copy == "under the withdrawn id" else str(uuid.uuid4())
    assert put(directory, dict(statement, attestation_id=under)) is None
    assert live(directory)
    assert put(directory, withdrawal(signer, named, FORMS[form])) is None
    assert live(directory)
    if named_live:
        assert not named_live(directory)


# The signer's score N holds its own id; a relay sends the signer's live grant G under it, and the
# signer withdraws that id naming a type. The grant's, of which no statement was first stored under
# the id, reaches G through its copy and ends it, N standing; the score's ends N, G standing. The
# control: G copied under a fresh id, which the grant's type reaches nothing through.
@pytest.mark.parametrize("copy", ["under a fresh id", "under the score's id"])
@pytest.mark.parametrize("named_type", ["delegates_to", "scores"])
def test_a_withdrawal_naming_a_type_passes_over_another_type_first_under_its_id(directory, named_type, copy):
    grant, score = grant_to(USER, SUBJECT, 5), score_of(USER, NODE, 4)
    under = score["attestation_id"] if copy == "under the score's id" else str(uuid.uuid4())
    for rec in (grant, score, dict(grant, attestation_id=under)):
        assert put(directory, rec) is None
    envelope = {"kind": "withdraws", "references_attestation_id": score["attestation_id"],
                "references_attestation_type": named_type}
    about = SUBJECT if named_type == "delegates_to" else NODE
    assert put(directory, attestation(USER, about, "withdraws", envelope, n=8)) is None
    assert reaches(directory, SUBJECT) is not (named_type == "delegates_to" and copy == "under the score's id")
    assert scored(directory, NODE) is (named_type == "delegates_to")


# The signer withdrew its score N (withdrawal W); a relay sends the signer's live grant G under W's
# id, before W arrives or after it; the signer then withdraws that id in the form naming no type. W
# is no statement first stored under the id, so the copy's id reaches G, which ends, and N stays
# withdrawn. The control: G copied under a fresh id instead, which the withdrawal leaves in force.
@pytest.mark.parametrize("copy", ["under a fresh id", "before the withdrawal", "after the withdrawal"])
def test_a_withdrawal_first_under_an_id_keeps_no_copy_under_it_from_its_signers_withdrawal(directory, copy):
    grant, named = grant_to(USER, SUBJECT, 5), score_of(USER, NODE, 4)
    for rec in (grant, named):
        assert put(directory, rec) is None
    first = withdrawal(USER, named, typed=False)
    relayed = dict(grant, attestation_id=str(uuid.uuid4()) if copy == "under a fresh id" else first["attestation_id"])
    for rec in ([relayed, first] if copy == "before the withdrawal" else [first, relayed]):
        assert put(directory, rec) is None
    assert reaches(directory, SUBJECT) is True
    assert not scored(directory, NODE)
    assert put(directory, withdrawal(USER, first, typed=False, n=9)) is None
    assert reaches(directory, SUBJECT) is (copy == "under a fresh id")
    assert not scored(directory, NODE)


def recantation(signer, about, attestation_id, n=8):
    """The signer's recantation of `attestation_id` in the form naming no type."""
    return attestation(signer, about, "recants", {"kind": "recants", "references_attestation_id": attestation_id}, n=n)


# A relay sends the signer's score N under an id X; the signer recants X in the form naming no type,
# which ends N; the relay then sends the signer's grant G under X, which ends nothing, and the
# signer's withdrawal of X naming the score's type follows. That one reaches N and nothing of G, a
# statement of another type: G's id X stays unreached, so the recantation, which G's copy came
# after, does not end G through it either. The control: no recantation.
@pytest.mark.parametrize("recanted", [False, True], ids=["control", "recanted first"])
def test_a_withdrawal_naming_a_type_reaches_nothing_of_another_type_under_its_id(directory, recanted):
    named, grant = score_of(USER, NODE, 4), grant_to(USER, SUBJECT, 5)
    under = str(uuid.uuid4())
    for rec in (named, grant, dict(named, attestation_id=under)):
        assert put(directory, rec) is None
    if recanted:
        assert put(directory, recantation(USER, NODE, under)) is None
    assert scored(directory, NODE) is not recanted
    assert put(directory, dict(grant, attestation_id=under)) is None
    assert reaches(directory, SUBJECT) is True
    assert put(directory, withdrawal(USER, dict(named, attestation_id=under), typed=True, n=9)) is None
    assert not scored(directory, NODE)
    assert reaches(directory, SUBJECT) is True


def local_withdrawal(engine, signer, about, attestation_id, named_type=None):
    """A withdraws row the local tier keeps under `signer`'s key id, naming `attestation_id`."""
    envelope = {"kind": "withdraws", "dimension": "withdraws:v1", "references_attestation_id": attestation_id}
    if named_type:
        envelope["references_attestation_type"] = named_type
    return engine.attestation_insert_local(json.dumps({
        "attesting_key_id": signer.key_id, "attested_key_id": about.key_id, "attestation_type": "withdraws",
        "attestation_envelope": envelope}))


# The signer withdrew its score N by N's id in the form naming no type; a relay then sends the
# signer's live grant G under that id, which ends nothing. A withdraws row the local tier then keeps
# under the signer's key id naming the id is no statement of the federation: it records no reach,
# so the signer's withdrawal does not come to end G through it. The control: no local row.
@pytest.mark.parametrize("local", [None, "naming no type", "naming the grant's type"])
def test_a_local_withdrawal_row_adds_nothing_to_what_a_withdrawal_reached(directory, local):
    grant, named = grant_to(USER, SUBJECT, 5), score_of(USER, NODE, 4)
    relayed = dict(grant, attestation_id=named["attestation_id"])
    for rec in (grant, named, withdrawal(USER, named, typed=False), relayed):
        assert put(directory, rec) is None
    if local:
        local_withdrawal(directory, USER, SUBJECT, named["attestation_id"],
                         grant["attestation_type"] if local == "naming the grant's type" else None)
    assert reaches(directory, SUBJECT) is True
    assert not scored(directory, NODE)


# A relay sends the signer's grant G under a fresh id; a withdraws row the local tier keeps under
# the signer's key id names that id. The signer's own withdrawal of G by that id, in either form,
# ends G as it does without the local row (the control): a local row is the engine's note, no
# withdrawal of the signer's that the copy must have come after.
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("local", [False, True], ids=["alone", "beside a local withdraws row"])
def test_a_local_withdraws_row_under_an_id_keeps_no_copy_from_its_signers_withdrawal(directory, local, form):
    grant = grant_to(USER, SUBJECT, 5)
    under = str(uuid.uuid4())
    for rec in (grant, dict(grant, attestation_id=under)):
        assert put(directory, rec) is None
    if local:
        local_withdrawal(directory, USER, SUBJECT, under, None)
    assert reaches(directory, SUBJECT) is True
    assert put(directory, withdrawal(USER, dict(grant, attestation_id=under), typed=FORMS[form])) is None
    assert reaches(directory, SUBJECT) is False


# The signer grants SUBJECT and scores it; the signer withdraws the grant in the form naming no type,
# by the grant's own id or by an id a relay sent the grant under before. Either is about what the
# grant is about: it ends the grant and takes back the signer's edge of SUBJECT in the topology.
@pytest.mark.parametrize("by", ["its own id", "a copy's id"])
def test_a_withdrawal_by_a_copys_id_takes_back_what_one_by_the_statements_own_does(directory, by):
    grant, score = grant_to(USER, SUBJECT, 5), score_of(USER, SUBJECT, 4)
    under = grant["attestation_id"] if by == "its own id" else str(uuid.uuid4())
    for rec in (grant, score, dict(grant, attestation_id=under)):
        assert put(directory, rec) is None
    assert reaches(directory, SUBJECT) is True and scored(directory, SUBJECT)
    assert put(directory, withdrawal(USER, dict(grant, attestation_id=under), typed=False)) is None
    assert reaches(directory, SUBJECT) is False
    assert not scored(directory, SUBJECT)


# --- A read's cost beside the ids a relay sent a statement under ------------------------------------

COPIES = 4000


def read_ms(engine):
    """The median ms of the grant's reads: the granter's walk to the delegate and its graph."""
    times = []
    for _ in range(15):
        start = time.perf_counter()
        assert reaches(engine, SUBJECT) is True
        assert len(json.loads(engine.delegates_to_graph(USER.key_id, 1))["edges"]) == 1
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


# The signer's grant read alone, then once a relay has sent it under 4,000 fresh ids (each copy one
# honest put, answered as the stored row): the reads cost the same, within a loose bound that a read
# walking an id row per copy passes by a hundredfold.
def test_a_grants_reads_costs_the_same_beside_the_ids_a_relay_sent_it_under(directory):
    grant = grant_to(USER, SUBJECT, 5)
    assert put(directory, grant) is None
    alone = read_ms(directory)
    record = json.dumps({"attestation": grant})
    for _ in range(COPIES):
        assert directory.put_attestation(record.replace(grant["attestation_id"], str(uuid.uuid4()), 1)) is None
    beside = read_ms(directory)
    assert beside < 4 * alone + 5, (alone, beside)


# --- An older build's process writing beside the upgraded store ---------------------------------------

# The statement the build before the ids of copies kept their subject sends for a copy of a stored
# statement under another key id of its signer's: the key id alone, beside the signer and the bytes.
OLDER_COPY_KEY_ID = {
    "sqlite": "INSERT OR IGNORE INTO federation_statement_key_ids (signer_key, original_content_hash, key_id) SELECT "
              "DISTINCT signer_key, original_content_hash, ?1 FROM federation_attestations WHERE signer_key = "
              "COALESCE((SELECT federation_keys_signer(pubkey_ed25519_base64, pubkey_ml_dsa_65_base64) FROM "
              "federation_keys WHERE key_id = ?1), ?1) AND original_content_hash = ?2 AND NOT EXISTS (SELECT 1 FROM "
              "federation_attestations o WHERE o.signer_key = federation_attestations.signer_key AND "
              "o.original_content_hash = ?2 AND o.attesting_key_id = ?1)",
    "postgres": "INSERT INTO reruzuver.federation_statement_key_ids (signer_key, original_content_hash, key_id) SELECT "
                "DISTINCT signer_key, original_content_hash, %(k)s::text FROM reruzuver.federation_attestations a WHERE "
                "signer_key = COALESCE((SELECT reruzuver.federation_keys_signer(pubkey_ed25519_base64, "
                "pubkey_ml_dsa_65_base64) FROM reruzuver.federation_keys WHERE key_id = %(k)s::text), %(k)s::text) "
                "AND original_content_hash = %(h)s AND NOT EXISTS (SELECT 1 FROM reruzuver.federation_attestations o "
                "WHERE o.signer_key = a.signer_key AND o.original_content_hash = %(h)s AND o.attesting_key_id = "
                "%(k)s::text) ON CONFLICT DO NOTHING",
}


def older_process_copies(db, key_id, content_hash):
    """The older process's write of a copy under `key_id`, as it sends it to the upgraded store."""
    if db.kind == "sqlite":
        db.conn.execute(OLDER_COPY_KEY_ID["sqlite"], (key_id, bytes.fromhex(content_hash)))
    else:
        db.conn.execute(OLDER_COPY_KEY_ID["postgres"], {"k": key_id, "h": bytes.fromhex(content_hash)})


# A user's grant relayed first under a stranger's alias of the user's keys, then the user's own copy:
# sent by this build, or by an older build's process still running beside the store this build
# upgraded. This build reads the delegate as the user's steward binding either way.
@pytest.mark.parametrize("writer", ["this build", "an older process"])
def test_a_copy_an_older_process_files_under_another_key_id_stewards_its_delegate(store, monkeypatch, writer):
    import test_grants_under_every_id as g
    from test_federation_keys import record, text
    monkeypatch.setattr(g, "STAMP", iter(range(10, 60)))
    engine, db = store
    for key in (g.DELEGATE, g.STRANGER):
        assert engine.put_public_key(text(record(key))) is None
    assert engine.put_public_key(text(record(g.USER_ALIAS, scrubber=g.STRANGER, identity_type="user"))) is None
    grant = g.grant_of(g.USER, g.DELEGATE, "s")
    assert g.put(engine, g.sent(grant, g.USER_ALIAS.key_id)) is None
    assert engine.put_public_key(text(record(g.USER, identity_type="user"))) is None
    if writer == "this build":
        assert g.put(engine, grant) is None
    else:
        older_process_copies(db, g.USER.key_id, grant["original_content_hash"])
    assert engine.is_steward_bound_json(g.DELEGATE.key_id) == "true"
    assert json.loads(engine.steward_bindings_of_json(g.DELEGATE.key_id)) == [g.USER.key_id]
    assert g.DELEGATE.key_id in json.loads(engine.nodes_stewarded_by_json(g.USER.key_id))


# The columns the older build's write of an attestation row names: those since are its defaults
# and triggers'.
OLDER_ROW = ("attestation_id", "attesting_key_id", "attested_key_id", "attestation_type", "weight", "asserted_at",
             "expires_at", "attestation_envelope", "original_content_hash", "scrub_signature_classical",
             "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp", "pqc_completed_at", "vazariv_row_hash",
             "subject_key_ids", "withdraws_admission_rule", "cohort_scope", "sent_attestation_id")


def as_an_older_process_wrote_it(db, attestation_id):
    """The stored row under the id taken away with what this build derived from it, and inserted
    again by the older build's statement, which names none of that."""
    table = db.table("reruzuver", "federation_attestations")
    derived = db.table("reruzuver", "federation_statement_withdrawn_ids")
    columns = ", ".join(OLDER_ROW)
    row = db.execute(f"SELECT {columns} FROM {table} WHERE attestation_id = ?", (attestation_id,)).fetchone()
    if db.kind == "postgres":
        row = tuple(json.dumps(v) if isinstance(v, (dict, list)) else v for v in row)
    db.execute(f"DELETE FROM {table} WHERE attestation_id = ?", (attestation_id,))
    found = ("SELECT to_regclass(?) IS NOT NULL" if db.kind == "postgres" else
             "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE name = ?)")
    if db.execute(found, (derived,)).fetchone()[0]:  # a build that derives nothing at write has no such rows
        db.execute(f"DELETE FROM {derived}")
    db.execute(f"INSERT INTO {table} ({columns}) VALUES ({', '.join('?' for _ in OLDER_ROW)})", row)


# A relay sends the user's grant first under an id of its own, the user's copy follows under the
# grant's id X, and the user's withdrawal naming X is written by this build or by an older build's
# process beside the upgraded store: it ends the grant either way.
@pytest.mark.parametrize("writer", ["this build", "an older process"])
def test_a_withdrawal_an_older_process_files_reaches_the_copy_under_the_id_it_names(store, writer):
    from test_federation_keys import record, text
    from test_statement_signers import register_the_others
    engine, db = store
    assert engine.put_public_key(text(record(USER, identity_type="user"))) is None
    register_the_others(engine)
    grant = grant_to(USER, SUBJECT, 5)
    assert put(engine, dict(grant, attestation_id=str(uuid.uuid4()))) is None
    assert put(engine, grant) is None
    assert reaches(engine, SUBJECT) is True
    w = withdrawal(USER, grant, typed=True)
    assert put(engine, w) is None
    if writer == "an older process":
        as_an_older_process_wrote_it(db, w["attestation_id"])
    assert reaches(engine, SUBJECT) is False


def registered(engine):
    """The engine with the signer's registration and the other keys'."""
    from test_federation_keys import record, text
    from test_statement_signers import register_the_others
    assert engine.put_public_key(text(record(USER, identity_type="user"))) is None
    register_the_others(engine)


def upgraded_from_before_the_record(db):
    """The store taken back to before the record of what withdrawals reached (the table and its
    trigger dropped, the steps from it on undone), opened again by this build, which upgrades it."""
    import rodad_ovizara
    rodad_ovizara.reset_engine()
    schema = "reruzuver." if db.kind == "postgres" else ""
    on = " ON reruzuver.federation_attestations" if db.kind == "postgres" else ""
    trigger = "federation_attestations_withdrawn_ids" + ("" if db.kind == "postgres" else "_ins")
    db.execute(f"DROP TRIGGER {trigger}{on}")
    db.execute(f"DROP TABLE {schema}federation_statement_withdrawn_ids")
    history = "schema_history" if db.kind == "sqlite" else "rodad_ovizara_schema_history"
    # The later steps go with it (each runs again as written), as in a store no later build opened.
    db.execute(f"DELETE FROM {history} WHERE version >= 290")
    return rodad_ovizara.Engine(db.dsn, "test-key")


# A recantation is a retraction as a withdrawal is: the signer's recantation by an id a relay sent
# its grant under before ends the grant as one by the grant's own id does, as written and in a
# store written before the reach was recorded, once upgraded.
@pytest.mark.parametrize("by", ["its own id", "a copy's id"])
@pytest.mark.parametrize("taken_back", [False, True], ids=["as written", "written before the record"])
def test_a_recantation_by_a_copys_id_reaches_the_statement_as_a_withdrawal_does(store, by, taken_back):
    engine, db = store
    registered(engine)
    grant = grant_to(USER, SUBJECT, 5)
    under = grant["attestation_id"] if by == "its own id" else str(uuid.uuid4())
    assert put(engine, grant) is None
    if by == "a copy's id":
        assert put(engine, dict(grant, attestation_id=under)) is None
    assert reaches(engine, SUBJECT) is True
    assert put(engine, recantation(USER, SUBJECT, under)) is None
    if taken_back:
        engine = upgraded_from_before_the_record(db)
    assert reaches(engine, SUBJECT) is False


# A store this build wrote before it settled a withdrawal's reach as it is written: the copies' ids
# and the withdrawals are there, the record of what each reached is not. The upgrade records it from
# them, and the reads answer as they did (the control: the same store, never taken back), for the
# withdrawal naming the type and for the one naming none.
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("taken_back", [False, True], ids=["as written", "written before the record"])
def test_a_store_written_before_the_reach_was_recorded_answers_as_before(store, taken_back, form):
    engine, db = store
    registered(engine)
    grant, other = grant_to(USER, SUBJECT, 5), grant_to(USER, JUNK, 7)
    for rec in (grant, other):
        assert put(engine, dict(rec, attestation_id=str(uuid.uuid4()))) is None
        assert put(engine, rec) is None
    assert put(engine, withdrawal(USER, grant, typed=FORMS[form])) is None
    if taken_back:
        engine = upgraded_from_before_the_record(db)
    assert [reaches(engine, SUBJECT), reaches(engine, JUNK)] == [False, True]


# A store this build wrote before it recorded the reach: the signer's score N holds its own id X, a
# relay sent the signer's grant G under X, and X was named by the signer's withdrawal of N (the
# score's type named) or by a withdraws row the local tier keeps under the signer's key id. Neither
# reached G, and the upgrade records no reach for it: the signer's recantation of X that follows, in
# the form naming no type, ends N, the statement first stored under X, and nothing of G (the
# control: the same store, never taken back).
@pytest.mark.parametrize("named_by", ["the score's withdrawal", "a local row"])
@pytest.mark.parametrize("taken_back", [False, True], ids=["as written", "written before the record"])
def test_an_upgraded_store_records_no_reach_of_a_withdrawal_of_another_type_or_tier(store, taken_back, named_by):
    engine, db = store
    registered(engine)
    score, grant = score_of(USER, NODE, 4), grant_to(USER, SUBJECT, 5)
    for rec in (score, grant, dict(grant, attestation_id=score["attestation_id"])):
        assert put(engine, rec) is None
    if named_by == "a local row":
        local_withdrawal(engine, USER, SUBJECT, score["attestation_id"])
    else:
        assert put(engine, withdrawal(USER, score, typed=True)) is None
    if taken_back:
        engine = upgraded_from_before_the_record(db)
    assert reaches(engine, SUBJECT) is True
    assert put(engine, recantation(USER, NODE, score["attestation_id"], n=9)) is None
    assert [reaches(engine, SUBJECT), scored(engine, NODE)] == [True, False]


# --- The engine's withdrawal promoted from the local tier ---------------------------------------------

# The engine scores A (a local row it promotes, its bytes stating no id); the score comes back to it
# under another id, as a relay sends it, and the engine withdraws that id naming the score's type:
# filed at the federation tier at once (emit_attestation), or written at the local tier and then
# promoted to the federation tier. Either is the engine's signed withdrawal of an id a copy of its
# score came under before it, and ends the score; a local row never promoted ends nothing (the
# control).
@pytest.mark.parametrize("filed", ["emitted", "promoted", "kept local"])
def test_the_engines_promoted_withdrawal_reaches_its_score_copied_under_the_id_as_one_emitted_does(emitter, filed):
    engine, me = emitter

    def weighed():
        topology = json.loads(engine.federation_directory_query(json.dumps({"granter_key": me})))
        return [e["from_key"] for e in topology["edges"] if e["purpose"] == "care:v1"]

    def local(type_, envelope):
        return engine.attestation_insert_local(json.dumps({
            "attesting_key_id": me, "attested_key_id": A.key_id, "attestation_type": type_,
            "attestation_envelope": envelope}))

    score = local("scores", {"dimension": "care:v1", "score": 1, "attested_key_id": A.key_id})
    assert engine.attestation_promote(score) is True
    [row] = [r for r in json.loads(engine.list_attestations_by(me)) if r["attestation_id"] == score]
    under = str(uuid.uuid4())
    relayed = dict(row, attestation_id=under, vazariv_row_hash="")
    assert engine.put_attestation(json.dumps({"attestation": relayed})) is None
    assert weighed() == [A.key_id]
    envelope = {"kind": "withdraws", "dimension": "withdraws:v1", "references_attestation_id": under,
                "references_attestation_type": "scores"}
    if filed == "emitted":
        engine.emit_attestation(json.dumps({"attestation_type": "withdraws", "attested_key_id": A.key_id,
                                            "attestation_envelope": envelope}))
    else:
        withdrawn = local("withdraws", envelope)
        if filed == "promoted":
            assert engine.attestation_promote(withdrawn) is True
    assert weighed() == ([A.key_id] if filed == "kept local" else [])
