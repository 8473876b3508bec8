"""Organisations, organisation memberships and partner records on both back-ends: admission (the
attester's signature under its directory key, the typed fields against the signed envelope, the
host's roots and roster, live grants, skew, billing identifiers, quorum, rollback, set order) and
the history and feed listings. Records are signed here with `cryptography` keys registered through
the key directory, over the RFC 8785 form of the envelope (for these ASCII, integer-only envelopes
Python's sorted compact dump)."""

import datetime as dt
import json

import pytest

import rodad_ovizara as ro
from conftest import raises
from racing import in_threads
from test_federation_keys import Key, b64, canonical, record as key_record, text as key_text

UTC = dt.timezone.utc
ROOT = Key(21, "root-key")
ALICE = Key(22, "alice-key")
BOB = Key(23, "bob-key")
CAROL = Key(24, "carol-key")
STRANGER = Key(25, "stranger-key")  # never registered

T0 = dt.datetime(2026, 3, 1, 12, 0, 0, tzinfo=UTC)


def at(seconds):
    return (T0 + dt.timedelta(seconds=seconds)).isoformat().replace("+00:00", "Z")


def member(key, role="founder"):
    return {"member_id": key.key_id, "ed25519_public_key_base64": key.ed_pub,
            "mldsa65_public_key_base64": key.ml_pub, "role": role}


# The host's configuration.
KEYS = json.dumps([member(k) for k in (ROOT, ALICE, BOB, CAROL)])
ROOTS = json.dumps([ROOT.key_id])
ROSTER = json.dumps([member(ROOT), member(ALICE), member(BOB)])


@pytest.fixture
def fed(engine):
    for key in (ROOT, ALICE, BOB, CAROL):
        engine.put_public_key(key_text(key_record(key)))
    return engine


def sign(rec, key, envelope=None):
    """Signs `envelope` (the record's own by default) with `key`'s hybrid pair into `rec`."""
    body = canonical(rec["signed_envelope"] if envelope is None else envelope)
    ed = key.ed.sign(body)
    rec["ed25519_signature_base64"] = b64(ed)
    rec["mldsa65_signature_base64"] = b64(key.ml.sign(body + ed))
    return rec


def signed_record(fields, signer, extra=None, typed=None):
    """A record whose envelope holds `fields` (plus `extra`), signed by `signer`; `typed` then
    changes typed fields only, after signing."""
    envelope = dict(fields, **(extra or {}))
    rec = dict(fields, signed_envelope=envelope)
    sign(rec, signer)
    rec.update(typed or {})
    return {k: v for k, v in rec.items() if v is not None}


def org(att, signer, asserted=at(1), org_id="org-1", name="Acme", extra=None, typed=None, **fields):
    base = {"attestation_id": att, "org_id": org_id, "name": name, "org_type": "partner", "status": "active",
            "asserted_at": asserted, "attesting_key_id": signer.key_id, **fields}
    return json.dumps({"organization": signed_record(base, signer, extra, typed)})


def grant(att, user, role, signer, asserted=at(1), status="active", extra=None, typed=None, **fields):
    base = {"attestation_id": att, "user_id": user.key_id, "org_id": "org-1", "role": role, "status": status,
            "asserted_at": asserted, "attesting_key_id": signer.key_id, **fields}
    return json.dumps({"org_membership": signed_record(base, signer, extra, typed)})


def partner(att, revision, signers, threshold=2, asserted=at(1), license_id="lic-1", extra=None, typed=None):
    fields = {"attestation_id": att, "license_id": license_id, "partner_id": "partner-1", "org_id": "org-1",
              "license_type": "standard", "max_autonomy_tier": "A2", "requires_supervisor": True,
              "deployment_limit": 5, "offline_grace_hours": 48, "status": "active", "revision": revision,
              "issued_at": at(0), "expires_at": at(86400), "asserted_at": asserted}
    envelope = {**fields, "capabilities_granted": ["a", "b"], **(extra or {})}
    body = canonical(envelope)
    sigs = []
    for key in signers:
        ed = key.ed.sign(body)
        sigs.append({"member_id": key.key_id, "ed25519_signature_base64": b64(ed),
                     "mldsa65_signature_base64": b64(key.ml.sign(body + ed))})
    rec = dict(fields, signed_envelope=envelope, **(typed or {}))
    return json.dumps({"partner_record": rec, "steward_signatures": sigs, "threshold": threshold})


def ids(text):
    return [r.get("attestation_id", r.get("partner_record", {}).get("attestation_id")) for r in json.loads(text)]


# ---------------------------------------------------------------------------------------------
# Organisations and memberships

def test_a_root_steward_asserts_an_organisation_once(fed):
    text = org("o-1", ROOT)
    assert fed.put_organization(text, KEYS, ROOTS) is None
    # A root steward needs no key directory; the same record again keeps the first row.
    assert fed.put_organization(signed_json=text, key_directory_json="[]", root_stewards_json=ROOTS) is None
    (row,) = json.loads(fed.list_organizations_for("org-1"))
    sent = json.loads(text)["organization"]
    assert {k: row[k] for k in sent} == sent
    assert len(row["vazariv_row_hash"]) == 64
    assert fed.list_organizations_for("org-2") == "[]" and fed.list_organizations_for("") == "[]"


def test_without_roots_no_signer_is_anchored(fed):
    raises(ValueError, "federation_operational_authority", fed.put_organization, org("o-1", ROOT), "[]", "[]")
    assert fed.list_organizations_for("org-1") == "[]"


@pytest.mark.parametrize("method, build", [("put_organization", org), ("put_org_membership",
                                                                        lambda att, s, **kw: grant(att, ALICE, "viewer", s, **kw))])
@pytest.mark.parametrize("case, kind", [
    # Named as the root steward but signed by another key: the old forgery.
    ("signed_by_another_key", "federation_signature_invalid"),
    ("envelope_changed_after_signing", "federation_signature_invalid"),
    ("ml_dsa_half_dropped", "federation_signature_invalid"),
    ("attester_not_in_directory", "federation_signature_invalid"),
    ("typed_status_differs", "federation_invalid_argument"),
    ("typed_asserted_at_differs", "federation_invalid_argument"),
    ("typed_withdrawn_at_added", "federation_invalid_argument"),
])
def test_a_record_must_be_its_attesters_signed_envelope(fed, method, build, case, kind):
    if case == "attester_not_in_directory":
        text = build("r-1", STRANGER)
        roots = json.dumps([STRANGER.key_id])
    else:
        text = build("r-1", ROOT)
        roots = ROOTS
    wrapper = json.loads(text)
    rec = next(iter(wrapper.values()))
    if case == "signed_by_another_key":
        sign(rec, ALICE)
    elif case == "envelope_changed_after_signing":
        rec["signed_envelope"]["note"] = "added"
    elif case == "ml_dsa_half_dropped":
        del rec["mldsa65_signature_base64"]
    elif case == "typed_status_differs":
        rec["status"] = "withdrawn"
    elif case == "typed_asserted_at_differs":
        rec["asserted_at"] = at(2)
    elif case == "typed_withdrawn_at_added":
        rec["withdrawn_at"] = at(2)
    raises(ValueError, kind, getattr(fed, method), json.dumps(wrapper), KEYS, roots)
    assert fed.list_organizations_for("org-1") == "[]" and fed.list_org_memberships_for("org-1") == "[]"


def test_authority_runs_through_grants_signed_from_a_root(fed):
    raises(ValueError, "federation_operational_authority", fed.put_organization, org("o-a", ALICE), KEYS, ROOTS)
    assert fed.put_org_membership(grant("m-1", ALICE, "org_admin", ROOT), KEYS, ROOTS) is None
    # Alice now speaks for the organisation and grants in turn; Bob's viewer grant gives no right.
    assert fed.put_organization(org("o-a", ALICE, asserted=at(2)), KEYS, ROOTS) is None
    assert fed.put_org_membership(grant("m-2", BOB, "viewer", ALICE, asserted=at(2)), KEYS, ROOTS) is None
    raises(ValueError, "federation_operational_authority", fed.put_organization, org("o-b", BOB), KEYS, ROOTS)
    # Another organisation's admin grant does not carry over.
    raises(ValueError, "federation_operational_authority", fed.put_organization,
           org("o-2", ALICE, org_id="org-2"), KEYS, ROOTS)
    # The grants are verified against the host's key directory: without the root's key Alice's
    # grant anchors nothing, while her own signature is still checked under her directory key.
    without_root = json.dumps([member(ALICE), member(BOB)])
    raises(ValueError, "federation_operational_authority", fed.put_org_membership,
           grant("m-3", CAROL, "viewer", ALICE, asserted=at(3)), without_root, ROOTS)
    assert ids(fed.list_org_memberships_for("org-1")) == ["m-1", "m-2"]
    assert ids(fed.list_organizations_for("org-1")) == ["o-a"]


def test_an_admin_whose_key_is_revoked_grants_nothing(fed):
    from test_revocations import revocation

    assert fed.put_org_membership(grant("m-1", ALICE, "org_admin", ROOT), KEYS, ROOTS) is None
    assert fed.put_org_membership(grant("m-2", BOB, "viewer", ALICE, asserted=at(2)), KEYS, ROOTS) is None
    fed.put_revocation(json.dumps({"revocation": revocation(1, signer=ALICE)}))
    raises(ValueError, "federation_signature_invalid", fed.put_org_membership,
           grant("m-3", CAROL, "viewer", ALICE, asserted=at(3)), KEYS, ROOTS)
    raises(ValueError, "federation_signature_invalid", fed.put_organization, org("o-a", ALICE, asserted=at(3)), KEYS,
           ROOTS)
    assert ids(fed.list_org_memberships_for("org-1")) == ["m-1", "m-2"]


# Authority that rests on a grant lasts only while its granter is in force: Alice, an admin by the
# root's grant, makes Bob an admin; once Alice's key is revoked Bob no longer speaks for org-1.
@pytest.mark.parametrize("alice_revoked", [False, True])
def test_a_grant_confers_only_while_its_granter_is_in_force(fed, alice_revoked):
    from test_revocations import revocation

    assert fed.put_org_membership(grant("m-1", ALICE, "org_admin", ROOT), KEYS, ROOTS) is None
    assert fed.put_org_membership(grant("m-2", BOB, "org_admin", ALICE, asserted=at(2)), KEYS, ROOTS) is None
    assert fed.put_organization(org("o-b", BOB, asserted=at(3)), KEYS, ROOTS) is None
    if alice_revoked:
        fed.put_revocation(json.dumps({"revocation": revocation(1, signer=ALICE)}))
    later = org("o-c", BOB, asserted=at(4), name="Acme Two")
    if alice_revoked:
        raises(ValueError, "federation_operational_authority", fed.put_organization, later, KEYS, ROOTS)
        raises(ValueError, "federation_operational_authority", fed.put_org_membership,
               grant("m-3", CAROL, "viewer", BOB, asserted=at(4)), KEYS, ROOTS)
        assert ids(fed.list_organizations_for("org-1")) == ["o-b"]
    else:
        assert fed.put_organization(later, KEYS, ROOTS) is None


@pytest.mark.parametrize("revoked, kind", [(None, None), (ALICE, "federation_operational_authority")])
def test_a_steward_out_of_force_counts_for_no_quorum(fed, revoked, kind):
    from test_revocations import revocation

    if revoked:
        fed.put_revocation(json.dumps({"revocation": revocation(1, signer=revoked)}))
    text = partner("p-1", 1, [ROOT, ALICE], threshold=2)
    if kind:
        raises(ValueError, kind, fed.put_partner_record, text, ROSTER)
        assert fed.list_partner_records_for("lic-1") == "[]"
    else:
        assert fed.put_partner_record(text, ROSTER) is None


FUTURE = (dt.datetime.now(UTC) + dt.timedelta(days=365)).replace(microsecond=0).isoformat().replace("+00:00", "Z")
PAST = at(5)


# Grants of Alice in org-1 (attestation id, role, status, asserted second, extra fields), then
# whether Alice may assert an organisation record.
@pytest.mark.parametrize("grants, allowed", [
    ([("m-1", "org_admin", "active", 1, {})], True),
    ([("m-1", "org_admin", "active", 1, {}), ("m-2", "org_admin", "deactivated", 2, {})], False),
    ([("m-1", "org_admin", "active", 1, {}), ("m-2", "org_admin", "deactivated", 2, {}),
      ("m-3", "org_admin", "active", 3, {})], True),
    # The later grant decides even when it is written first, and a later lesser role replaces admin.
    ([("m-2", "org_admin", "deactivated", 2, {}), ("m-1", "org_admin", "active", 1, {})], False),
    ([("m-1", "org_admin", "active", 1, {}), ("m-2", "viewer", "active", 2, {})], False),
    # Same instant: the revoking grant wins whatever the ids.
    ([("m-9", "org_admin", "active", 2, {}), ("m-1", "org_admin", "deactivated", 2, {})], False),
    ([("m-1", "org_admin", "active", 1, {"withdrawn_at": PAST})], False),
    # A withdrawal on record grants nothing, though the grant still names "active" and its date is ahead.
    ([("m-1", "org_admin", "active", 1, {"withdrawn_at": FUTURE})], False),
    ([("m-1", "org_admin", "active", 1, {"valid_until": PAST})], False),
    ([("m-1", "org_admin", "active", 1, {"valid_until": FUTURE})], True),
])
def test_rights_follow_the_latest_live_grant(fed, grants, allowed):
    for att, role, status, second, extra in grants:
        text = grant(att, ALICE, role, ROOT, asserted=at(second), status=status, **extra)
        assert fed.put_org_membership(text, KEYS, ROOTS) is None
    text = org("o-a", ALICE, asserted=at(10))
    if allowed:
        assert fed.put_organization(text, KEYS, ROOTS) is None
    else:
        raises(ValueError, "federation_operational_authority", fed.put_organization, text, KEYS, ROOTS)


def test_clock_skew_bound(fed):
    now = dt.datetime.now(UTC)
    stamp = lambda t: t.isoformat().replace("+00:00", "Z")  # noqa: E731
    assert fed.put_organization(org("o-soon", ROOT, asserted=stamp(now + dt.timedelta(seconds=299))), KEYS,
                                ROOTS) is None
    raises(ValueError, "federation_clock_skew_violation", fed.put_organization,
           org("o-late", ROOT, asserted=stamp(now + dt.timedelta(seconds=301))), KEYS, ROOTS)
    raises(ValueError, "federation_clock_skew_violation", fed.put_org_membership,
           grant("m-late", ALICE, "viewer", ROOT, asserted=stamp(now + dt.timedelta(seconds=301))), KEYS, ROOTS)
    assert fed.put_organization(org("o-old", ROOT, asserted="2001-01-01T00:00:00Z"), KEYS, ROOTS) is None
    assert ids(fed.list_organizations_for("org-1")) == ["o-old", "o-soon"]


@pytest.mark.parametrize("extra, refused", [
    ({"billing": "pi_3Nx"}, True),
    ({"billing": "pi_"}, False),
    ({"pi_abc": 7}, True),
    ({"note": "invoice"}, False),
    ({"refs": [{"deep": ["x", "in_1"]}]}, True),
    ({"card": 5, "n": None, "ok": True}, False),
])
def test_billing_identifiers_never_federate(fed, extra, refused):
    for call, text in ((fed.put_organization, org("o-1", ROOT, extra=extra)),
                       (fed.put_org_membership, grant("m-1", ALICE, "viewer", ROOT, extra=extra))):
        if refused:
            raises(ValueError, "federation_payment_processor_identifier", call, text, KEYS, ROOTS)
        else:
            assert call(text, KEYS, ROOTS) is None
    assert len(json.loads(fed.list_organizations_for("org-1"))) == (0 if refused else 1)


# ---------------------------------------------------------------------------------------------
# Partner records

@pytest.mark.parametrize("signers, threshold, roster, kind", [
    ([ROOT, ALICE], 0, ROSTER, "federation_operational_authority"),
    ([ROOT, ALICE], 2, ROSTER, None),
    ([ROOT, ALICE, BOB], 3, ROSTER, None),
    ([ROOT, ROOT], 2, ROSTER, "federation_operational_authority"),
    ([ROOT], 2, ROSTER, "federation_operational_authority"),
    # Carol is registered but outside the roster; a member seat is no steward seat.
    ([ROOT, CAROL], 2, ROSTER, "federation_operational_authority"),
    ([ROOT, ALICE], 2, json.dumps([member(ROOT), member(ALICE, role="member")]), "federation_operational_authority"),
])
def test_partner_quorum_counts_distinct_roster_stewards(fed, signers, threshold, roster, kind):
    text = partner("p-1", 1, signers, threshold=threshold)
    if kind:
        raises(ValueError, kind, fed.put_partner_record, text, roster)
        assert fed.list_partner_records_for("lic-1") == "[]"
    else:
        assert fed.put_partner_record(text, roster) is None
        (row,) = json.loads(fed.list_signed_partner_records_since(None, 10))
        assert [s["member_id"] for s in row["steward_signatures"]] == [k.key_id for k in signers]
        assert row["threshold"] == threshold


def test_partner_revisions_only_rise(fed):
    first = partner("p-1", 3, [ROOT, ALICE])
    assert fed.put_partner_record(first, ROSTER) is None
    raises(ValueError, "federation_partner_record_rollback", fed.put_partner_record, first, ROSTER)
    raises(ValueError, "federation_partner_record_rollback", fed.put_partner_record,
           partner("p-2", 3, [ROOT, ALICE], asserted=at(2)), ROSTER)
    raises(ValueError, "federation_partner_record_rollback", fed.put_partner_record,
           partner("p-2", 2, [ROOT, ALICE], asserted=at(2)), ROSTER)
    # Another licence keeps its own revisions.
    assert fed.put_partner_record(partner("p-9", 1, [ROOT, ALICE], license_id="lic-9"), ROSTER) is None
    assert fed.put_partner_record(partner("p-2", 4, [ROOT, ALICE], asserted=at(2)), ROSTER) is None
    assert [r["revision"] for r in json.loads(fed.list_partner_records_for("lic-1"))] == [3, 4]


@pytest.mark.parametrize("revisions", [[1] * 8, [2, 2, 2, 2, 1, 1, 1, 1]])
def test_racing_revisions_of_one_licence_are_stored_at_most_once_each(fed, revisions):
    # Whatever runs at once, the stored revisions of a licence are what some order of single calls
    # would leave: each revision at most once, and every refusal a rollback.
    for trial in range(10):
        licence = f"lic-race-{trial}"
        texts = [partner(f"p-{trial}-{i}", rev, [ROOT, ALICE], license_id=licence) for i, rev in enumerate(revisions)]
        outcomes = in_threads([lambda t=t: fed.put_partner_record(t, ROSTER) for t in texts])
        outcomes = [o if o is None else (type(o), str(o)) for o in outcomes]
        stored = [r["revision"] for r in json.loads(fed.list_partner_records_for(licence))]
        assert sorted(stored) == sorted(set(stored)), f"trial {trial}: {stored}"
        assert outcomes.count(None) == len(stored)
        assert set(outcomes) - {None} <= {(ValueError, "federation_partner_record_rollback")}
        assert max(revisions) in stored


@pytest.mark.parametrize("typed", [
    {"revision": 9}, {"status": "suspended"}, {"expires_at": at(999999)}, {"license_id": "lic-2"},
    {"deployment_limit": 500}, {"requires_supervisor": False},
])
def test_an_old_envelope_cannot_be_replayed_with_new_typed_values(fed, typed):
    assert fed.put_partner_record(partner("p-1", 1, [ROOT, ALICE]), ROSTER) is None
    # The envelope of revision 1, signed by the stewards, under a new id and altered typed fields.
    replay = partner("p-2", 1, [ROOT, ALICE], typed=typed)
    raises(ValueError, "federation_invalid_argument", fed.put_partner_record, replay, ROSTER)
    assert ids(fed.list_partner_records_for("lic-1")) == ["p-1"] and fed.list_partner_records_for("lic-2") == "[]"


@pytest.mark.parametrize("arrays, kind", [
    ({"capabilities_granted": ["b", "a"]}, "federation_set_semantics_unsorted"),
    ({"geographic_restrictions": ["EU", "AU"]}, "federation_set_semantics_unsorted"),
    ({"capabilities_granted": ["a", "a", "b"]}, None),
    ({"capabilities_denied": [1, "b", "a"]}, None),
    ({"allowed_identity_templates": ["B", "a"]}, None),  # byte order: upper case first
])
def test_partner_sets_are_sorted(fed, arrays, kind):
    text = partner("p-1", 1, [ROOT, ALICE], extra=arrays)
    if kind:
        raises(ValueError, kind, fed.put_partner_record, text, ROSTER)
    else:
        assert fed.put_partner_record(text, ROSTER) is None


def test_partner_records_pass_skew_and_billing_checks(fed):
    now = dt.datetime.now(UTC)
    late = (now + dt.timedelta(seconds=301)).isoformat().replace("+00:00", "Z")
    raises(ValueError, "federation_clock_skew_violation", fed.put_partner_record,
           partner("p-1", 1, [ROOT, ALICE], asserted=late), ROSTER)
    raises(ValueError, "federation_payment_processor_identifier", fed.put_partner_record,
           partner("p-1", 1, [ROOT, ALICE], extra={"customer": "cus_X"}), ROSTER)
    assert fed.list_partner_records_for("lic-1") == "[]"


# ---------------------------------------------------------------------------------------------
# Listings

def fill(fed, kind, rows):
    """Admits one record of `kind` per (attestation id, asserted second)."""
    for n, (att, second) in enumerate(rows):
        if kind == "organizations":
            assert fed.put_organization(org(att, ROOT, asserted=at(second)), KEYS, ROOTS) is None
        elif kind == "org_memberships":
            assert fed.put_org_membership(grant(att, ALICE, "viewer", ROOT, asserted=at(second)), KEYS, ROOTS) is None
        else:
            assert fed.put_partner_record(partner(att, n + 1, [ROOT, ALICE], asserted=at(second)), ROSTER) is None


def pages(call, limit):
    """Follows a feed from its start by the last asserted_at of each page; the ids of each page."""
    out, since = [], None
    while True:
        page = json.loads(call(since, limit))
        if not page:
            return out
        out.append([r.get("attestation_id") or r["partner_record"]["attestation_id"] for r in page])
        last = page[-1]
        since = last.get("asserted_at") or last["partner_record"]["asserted_at"]


@pytest.mark.parametrize("kind", ["organizations", "org_memberships", "partner_records", "signed_partner_records"])
@pytest.mark.parametrize("rows, limit, expected", [
    # Two of three share an asserted_at: a page never splits them, so resuming skips none.
    ([("a", 1), ("b", 2), ("c", 2)], 2, [["a"], ["b", "c"]]),
    ([("a", 1), ("b", 1), ("c", 2)], 2, [["a", "b"], ["c"]]),
    # A group larger than the limit comes whole.
    ([("a", 1), ("b", 1), ("c", 1)], 1, [["a", "b", "c"]]),
    ([("c", 1), ("a", 2), ("b", 2), ("d", 3)], 3, [["c", "a", "b"], ["d"]]),
])
def test_feeds_never_skip_records_sharing_an_instant(fed, kind, rows, limit, expected):
    fill(fed, "partner_records" if kind == "signed_partner_records" else kind, rows)
    call = getattr(fed, f"list_{kind}_since")
    got = pages(call, limit)
    assert got == expected
    assert sorted(sum(got, [])) == sorted(att for att, _ in rows)


def test_feed_bounds_and_forms(fed):
    fill(fed, "organizations", [("a", 0), ("b", 7200), ("c", 7201)])
    all_ids = ["a", "b", "c"]
    assert ids(fed.list_organizations_since(None, 10)) == all_ids
    assert ids(fed.list_organizations_since("", 10)) == all_ids
    assert fed.list_organizations_since(None, 0) == "[]"
    assert ids(fed.list_organizations_since(None, 4294967295)) == all_ids
    # The bound is exclusive and read in UTC whatever the form.
    for bound in ("2026-03-01T14:00:00Z", "2026-03-01T16:00:00+02:00", "2026-03-01 14:00:00Z",
                  "2026-03-01t14:00:00z", "2026-03-01T13:00:00-01:00", "2026-03-01T14:00:00.000000000Z"):
        assert ids(fed.list_organizations_since(bound, 10)) == ["c"], bound
    assert ids(fed.list_organizations_since(since_rfc3339="2026-03-01T13:59:59.999Z", limit=10)) == ["b", "c"]
    assert fed.list_organizations_since("2026-03-01T14:00:01Z", 10) == "[]"


@pytest.mark.parametrize("method", ["list_organizations_since", "list_org_memberships_since",
                                    "list_partner_records_since", "list_signed_partner_records_since"])
def test_feed_argument_errors(fed, method):
    call = getattr(fed, method)
    for bound, reason in (("2024-05-01", "premature end of input"), ("2024-05-01T10:00:00", "premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)"),
                          ("2024-05-01T10:00:00Zjunk", "trailing input"),
                          ("2024-13-01T10:00:00Z", "input is out of range"),
                          ("2024-05-01X10:00:00Z", "input contains invalid characters")):
        raises(ValueError, f"since_rfc3339 parse: {reason}", call, bound, 1)
    for limit in (-1, 4294967296):
        raises(OverflowError, "argument 'limit': out of range integral type conversion attempted", call, None, limit)
    with pytest.raises(TypeError):
        call(None, 1.5)
    with pytest.raises(TypeError):
        call(5, 1)
    with pytest.raises(TypeError):
        call(None)


def test_history_is_every_row_by_id(fed):
    assert fed.put_organization(org("o-2", ROOT, asserted=at(1)), KEYS, ROOTS) is None
    assert fed.put_organization(org("o-1", ROOT, asserted=at(5), withdrawn_at=at(5)), KEYS, ROOTS) is None
    assert fed.put_organization(org("o-3", ROOT, asserted=at(3), org_id="org-2"), KEYS, ROOTS) is None
    rows = json.loads(fed.list_organizations_for(org_id="org-1"))
    assert [r["attestation_id"] for r in rows] == ["o-1", "o-2"]
    assert "withdrawn_at" in rows[0] and "withdrawn_at" not in rows[1]
    assert isinstance(rows[0]["signed_envelope"], dict)


def test_signed_partner_feed_matches_the_plain_one(fed):
    fill(fed, "partner_records", [("p-1", 1), ("p-2", 2)])
    plain = json.loads(fed.list_partner_records_since(None, 10))
    signed = json.loads(fed.list_signed_partner_records_since(None, 10))
    assert [list(s) for s in signed] == [["partner_record", "steward_signatures", "threshold"]] * 2
    assert [s["partner_record"] for s in signed] == plain
    assert ids(fed.list_partner_records_for(license_id="lic-1")) == ["p-1", "p-2"]


# ---------------------------------------------------------------------------------------------
# Arguments

@pytest.mark.parametrize("method, args, message", [
    ("put_organization", ("", KEYS, ROOTS), "SignedOrganization JSON decode: EOF while parsing a value at line 1 column 0"),
    ("put_organization", ("{}", "{", ROOTS), "SignedOrganization JSON decode: missing field `organization` at line 1 column 2"),
    ("put_organization", ("{} {}", KEYS, ROOTS), "SignedOrganization JSON decode: trailing characters at line 1 column 4"),
    ("put_org_membership", ('{"org_membership": 5}', KEYS, ROOTS),
     "SignedOrgMembership JSON decode: invalid type: integer `5`, expected struct OrgMembership at line 1 column 20"),
    ("put_partner_record", ("{", ROSTER), "SignedPartnerRecord JSON decode: EOF while parsing an object at line 1 column 1"),
    ("put_organization", (None, "{", ROOTS), "key_directory JSON decode: EOF while parsing an object at line 1 column 1"),
    ("put_org_membership", (None, KEYS, "[1]"),
     "root_stewards JSON decode: invalid type: integer `1`, expected a string at line 1 column 2"),
    ("put_organization", (None, KEYS, "[\"a\"],"), "root_stewards JSON decode: trailing characters at line 1 column 6"),
    ("put_partner_record", (None, "[{}]"), "steward_roster JSON decode: missing field `member_id` at line 1 column 3"),
])
def test_decode_errors_name_the_argument(fed, method, args, message):
    if args[0] is None:
        signed = {"put_organization": org("o-1", ROOT), "put_org_membership": grant("m-1", ALICE, "viewer", ROOT),
                  "put_partner_record": partner("p-1", 1, [ROOT, ALICE])}[method]
        args = (signed,) + args[1:]
    raises(ValueError, message, getattr(fed, method), *args)
    assert fed.list_organizations_for("org-1") == "[]" and fed.list_org_memberships_for("org-1") == "[]"


def test_surrounding_whitespace_is_no_fault(fed):
    assert fed.put_organization(" \n" + org("o-1", ROOT) + "\r\n\t", " [ ] ", " " + ROOTS + "\n") is None
    assert ids(fed.list_organizations_for("org-1")) == ["o-1"]


def test_type_and_closed_engine_checks(fed):
    with pytest.raises(TypeError):
        fed.put_organization(b"{}", KEYS, ROOTS)
    with pytest.raises(TypeError):
        fed.put_partner_record(org("o-1", ROOT))
    with pytest.raises(TypeError):
        fed.list_organizations_for(1)
    fed.close()
    with pytest.raises(TypeError):
        fed.put_org_membership("{", KEYS, 5)
    for call, args in ((fed.put_organization, ("{", "{", "{")), (fed.put_org_membership, ("{", "[]", "[]")),
                       (fed.put_partner_record, ("{", "{")), (fed.list_organizations_for, ("x",)),
                       (fed.list_org_memberships_for, ("x",)), (fed.list_partner_records_for, ("x",)),
                       (fed.list_organizations_since, ("not a time", 1)),
                       (fed.list_org_memberships_since, (None, 1)), (fed.list_partner_records_since, (None, 1)),
                       (fed.list_signed_partner_records_since, ("bad", 1))):
        with pytest.raises(ro.EngineClosed):
            call(*args)
