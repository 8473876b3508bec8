"""Genesis seeding at every open, through the Engine constructor. The deployment genesis is read
once per process, so each open runs in a fresh interpreter with its own setting."""

import base64
import contextlib
import json
import os
import pwd
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import deployment_genesis as deployment
from local_users import grant_in_access_list, in_open_folders, made_group, mend, private_group

OPEN = """
import sys
import rodad_ovizara as ro
try:
    e = ro.Engine(sys.argv[1], "k")
except RuntimeError as exc:
    print("RuntimeError:", exc)
else:
    print("ok", e.lookup_public_key("A1"))
"""


def open_engine(dsn, data_dir, genesis):
    env = {**os.environ, "NUVRA_DATA_DIR": str(data_dir)}
    env.pop("RODAD_OVIZARA_ACCORD_GENESIS", None)
    if genesis is not None:
        env["RODAD_OVIZARA_ACCORD_GENESIS"] = str(genesis)
    done = subprocess.run([sys.executable, "-c", OPEN, dsn], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def founder(member_id, n):
    raw = Ed25519PrivateKey.generate().public_key().public_bytes(serialization.Encoding.Raw,
                                                                  serialization.PublicFormat.Raw)
    return {"member_id": member_id, "ed25519_public_key_base64": base64.b64encode(raw).decode(),
            "mldsa65_public_key_base64": base64.b64encode(bytes([n]) * 1952).decode(), "role": "founder"}


def genesis_without_signatures():
    family = {"consensus_protocol": "quorum:2/3", "consensus_protocol_entrenched": True,
              "family_key_id": "diriziva-ruvuru", "family_name": "DIRIZIVA_RUVURU",
              "members": [{"key_id": k, "role": "founder"} for k in ("A1", "B1", "C1")]}
    return {"genesis_document": {"schema": "nuvra.zdt.signed-object.v1", "kind": "accord_family_genesis",
                                 "key_id": "diriziva-ruvuru", "created_at": "2026-06-23T03:49:12Z",
                                 "body": {"family": family}},
            "founder_table": [founder(k, n) for n, k in enumerate(("A1", "B1", "C1"), 1)],
            "accord_holder_seed": []}


def test_without_the_setting_nothing_is_seeded(dsn, data_dir):
    assert open_engine(dsn, data_dir, None) == "ok None"


@pytest.mark.parametrize("content, expected", [
    (None, "genesis seed: accord genesis file {path}: cannot open: No such file or directory"),
    ("7", "genesis seed: accord genesis file {path}: invalid type: "),
    # Deployment data is not trusted as the program is: unsigned founders stop the open.
    (json.dumps(genesis_without_signatures()),
     "genesis seed: accord genesis file {path}: the genesis document has no `founder_signatures`"),
], ids=["missing", "not-an-object", "unsigned"])
def test_a_genesis_that_does_not_hold_stops_the_open(dsn, data_dir, tmp_path, content, expected):
    path = tmp_path / "genesis.json"
    if content is not None:
        path.write_text(content)
    answer = open_engine(dsn, data_dir, path)
    assert answer.startswith("RuntimeError: " + expected.format(path=path)), answer


def tampered(change):
    genesis = deployment.genesis_file()
    change(genesis)
    return json.dumps(genesis)


def edit_family(genesis):
    genesis["genesis_document"]["body"]["family"]["consensus_protocol"] = "quorum:1/3"


def pin_another_key(genesis):
    genesis["founder_table"][1] = deployment.Key("B1", 9).seat()


def drop_a_signature(genesis):
    del genesis["genesis_document"]["body"]["founder_signatures"][2]


@pytest.mark.parametrize("change, detail", [
    (edit_family, "Insufficient { valid: 0, threshold: 3 }"),
    (pin_another_key, "Insufficient { valid: 2, threshold: 3 }"),
    (drop_a_signature, "Insufficient { valid: 2, threshold: 3 }"),
], ids=["family-edited", "another-key-pinned", "signature-dropped"])
def test_a_genesis_whose_founder_signatures_do_not_verify_stops_the_open(dsn, data_dir, tmp_path, change, detail):
    path = tmp_path / "genesis.json"
    path.write_text(tampered(change))
    answer = open_engine(dsn, data_dir, path)
    assert answer == (f"RuntimeError: genesis seed: accord genesis file {path}: founder signatures over the genesis "
                      f"family: {detail}"), answer


def holder_seed(genesis, i):
    return genesis["accord_holder_seed"][i]["record"]


def retype_a1(genesis):
    holder_seed(genesis, 0)["identity_type"] = "accord_holder,canonical"


def confer_infra_attest_on_a1(genesis):
    holder_seed(genesis, 0)["roles"] = ["infra:attest"]


def a1_signs_itself_canonical(genesis):
    # The founder's own signature over an envelope naming the role: one founder, no majority.
    a1 = deployment.A1
    envelope = dict(holder_seed(genesis, 0)["registration_envelope"], identity_type="accord_holder,canonical")
    genesis["accord_holder_seed"][0] = {"record": deployment.key_record(
        a1, "accord_holder,canonical", a1, holder_seed(genesis, 0)["attestation_evidence"], envelope=envelope)}


def a1_states_no_ml_dsa_key(genesis):
    # Signed in full, but the envelope names no ML-DSA-65 key: nothing the founder signed binds one.
    a1 = deployment.A1
    envelope = {k: v for k, v in holder_seed(genesis, 0)["registration_envelope"].items()
                if k != "pubkey_ml_dsa_65_base64"}
    genesis["accord_holder_seed"][0] = {"record": deployment.key_record(
        a1, "accord_holder", a1, holder_seed(genesis, 0)["attestation_evidence"], envelope=envelope)}


def canonical_seed_by_one_founder(genesis):
    del genesis["canonical_seed"][0]["record"]["additional_scrubs"]


@pytest.mark.parametrize("change, detail", [
    (retype_a1, "accord holder seed A1: invalid argument: key record: typed identity_type diverges from the signed "
                "envelope (rejected)"),
    (confer_infra_attest_on_a1, "accord holder seed A1: its roles are not in its signed envelope"),
    (a1_signs_itself_canonical, "accord holder seed A1: claims a role the founders did not confer: accord family "
                                "m-of-n not met (2-of-3): "),
    (canonical_seed_by_one_founder, "canonical seed canon-1: claims a role the founders did not confer: accord "
                                    "family m-of-n not met (2-of-3): "),
    (a1_states_no_ml_dsa_key, "accord holder seed A1: invalid argument: key record: typed pubkey_ml_dsa_65_base64 "
                              "diverges from the signed envelope (rejected)"),
], ids=["holder-retyped", "holder-given-a-role", "holder-confers-on-itself", "canonical-by-one-founder",
        "holder-ml-dsa-key-unstated"])
def test_a_seed_holds_only_the_roles_its_signed_part_confers(dsn, data_dir, tmp_path, change, detail):
    path = tmp_path / "genesis.json"
    path.write_text(tampered(change))
    answer = open_engine(dsn, data_dir, path)
    assert answer.startswith(f"RuntimeError: genesis seed: accord genesis file {path}: {detail}"), answer
    # Refused whole: nothing of the file was seeded.
    assert open_engine(dsn, data_dir, None) == "ok None"


def test_the_deployment_genesis_opens_and_seeds_its_founders(dsn, data_dir, deployment_genesis):
    answer = open_engine(dsn, data_dir, deployment_genesis)
    assert answer.startswith("ok {"), answer
    assert json.loads(answer[len("ok "):])["pubkey_ed25519_base64"] == deployment.A1.ed_pub


# --- A founder's row is never re-anchored ----------------------------------------------------------

def scenario_founder_takeover(dsn, change):
    import rodad_ovizara as ro

    engine = ro.Engine(dsn, "k")
    intruder = deployment.Key("intruder", 43)
    engine.register_federation_key(json.dumps({"record": deployment.key_record(intruder, "node", intruder)}))
    founder_row = json.loads(engine.lookup_public_key("A1"))
    body = deployment.jcs(founder_row["registration_envelope"])
    takeover = dict(founder_row, **intruder.scrub(body))
    if change == "ended-validity":
        takeover.update(valid_until="2026-01-02T00:00:00Z")
    try:
        engine.adopt_scrub_upgrade(json.dumps({"record": takeover}))
    except ValueError as exc:
        assert str(exc) == "federation_conflict", str(exc)
    else:
        raise AssertionError("the founder's row was re-anchored")
    assert json.loads(engine.lookup_public_key("A1")) == founder_row
    # The next open still finds its roots as the genesis file pins them.
    ro.reset_engine()
    assert engine.is_closed
    assert json.loads(ro.Engine(dsn, "k").lookup_public_key("A1")) == founder_row


@pytest.mark.parametrize("change", ["same-keys", "ended-validity"])
def test_a_founders_row_is_never_adopted(file_dsn, deployment_genesis, data_dir, change):
    deployment.run_scenario("test_genesis_seeding", "scenario_founder_takeover", file_dsn, deployment_genesis, data_dir,
                            change)


# --- A canonical server that registered itself before the genesis file named it -------------------

def own_registration(key):
    """The server's own self-signed record, as a running store holds it before genesis: typed a
    node, under its own identity reference and its own envelope."""
    envelope = {"key_id": key.key_id, "pubkey_ed25519_base64": key.ed_pub, "pubkey_ml_dsa_65_base64": key.ml_pub,
                "purpose": "self-registration"}
    rec = deployment.key_record(key, "node", key, envelope=envelope)
    return dict(rec, identity_ref=key.key_id + "-own")


def scenario_genesis_added_to_a_running_store(dsn, case):
    import rodad_ovizara as ro

    engine = ro.Engine(dsn, "k")
    canon_1, canon_2 = deployment.CANON_1.key_id, deployment.CANON_2.key_id
    row = json.loads(engine.lookup_public_key(canon_1))
    if case == "same-keys":
        # The founders' seed re-anchors the server's own row; what the seed's envelope leaves
        # unsaid (its identity reference) stays the row's.
        assert row["scrub_key_id"] == "A1" and row["identity_type"] == "canonical,node", row
        assert row["identity_ref"] == canon_1 + "-own"
        assert row["registration_envelope"] == deployment.canonical_record(deployment.CANON_1)["registration_envelope"]
        assert engine.is_canonical(canon_1) is True
    else:
        # Another key under the seed's key id: that seed is skipped, the row left as it is.
        assert row["scrub_key_id"] == canon_1 and row["pubkey_ed25519_base64"] == deployment.Key("x", 77).ed_pub
        assert engine.is_canonical(canon_1) is False
    # The other seed is seeded either way, and a reopen agrees.
    assert engine.is_canonical(canon_2) is True
    assert json.loads(ro.Engine(dsn, "k").lookup_public_key(canon_1)) == row


@pytest.mark.parametrize("case", ["same-keys", "other-keys"])
def test_genesis_added_to_a_running_store_opens(file_dsn, deployment_genesis, data_dir, case):
    import rodad_ovizara as ro

    key = deployment.CANON_1
    if case == "other-keys":
        squatter = deployment.Key("x", 77)
        squatter.key_id = key.key_id
        key = squatter
    before = ro.Engine(file_dsn, "k")
    before.register_federation_key(json.dumps({"record": own_registration(key)}))
    del before
    deployment.run_scenario("test_genesis_seeding", "scenario_genesis_added_to_a_running_store", file_dsn,
                            deployment_genesis, data_dir, case)


# --- The genesis file is trusted only where no other local user can have put it ----------------------

NOBODY = 65534  # another local user: the suite runs as root, so a file or link is simply given to them
ME = os.geteuid()
as_root = pytest.mark.skipif(ME != 0, reason="giving a file or link to another uid needs root")


def folder(parent, name, mode, owner=ME):
    path = parent / name
    path.mkdir()
    path.chmod(mode)
    os.chown(path, owner, owner)
    return path


def genesis_at(path, mode=0o644, owner=ME):
    path.write_text(json.dumps(deployment.genesis_file()))
    path.chmod(mode)
    os.chown(path, owner, owner)
    return path


def file_refusal(path, what):
    steps = mend(path, what, "go-w", root_may_own=True)
    return (f"accord genesis file {path} {what}; an accord genesis file is trusted only when it is a regular file "
            f"owned by the engine's user (uid {ME}) or root with one link that group and others cannot write: "
            + (f"if it holds this deployment's genesis, run {steps}; otherwise remove it" if steps else "remove it"))


def genesis_folder_refusal(path, *folders):
    """`folders`: (folder, owner, mode, who, chmod), nearest first."""
    return in_open_folders(f"accord genesis file {path}", folders, "put a genesis of their own in its place",
                           f"keep the genesis in a folder that only this user (uid {ME}) or root can write")


def their_file_in_their_folder(tmp_path):
    theirs = folder(tmp_path, "theirs", 0o755, NOBODY)
    path = genesis_at(theirs / "genesis.json", 0o666, NOBODY)
    return path, genesis_folder_refusal(path, (theirs, NOBODY, 0o755, None, None))


def their_link_in_a_shared_folder(tmp_path):
    real = genesis_at(folder(tmp_path, "mine", 0o700) / "genesis.json")
    shared = folder(tmp_path, "shared", 0o1777)
    link = shared / "genesis.json"
    link.symlink_to(real)
    os.lchown(link, NOBODY, NOBODY)
    return link, (f"accord genesis file {link} is reached through the symbolic link {link} owned by uid {NOBODY} in "
                  f"the folder {shared} (owned by uid {ME}, mode 1777), which another user can write, so another user "
                  "could point it at a genesis of their choosing: name the accord genesis file itself, or keep the "
                  f"link in a folder of the engine's user (uid {ME}) or root that group and others cannot write")


def their_file_in_a_shared_folder(tmp_path):
    path = genesis_at(folder(tmp_path, "shared", 0o1777) / "genesis.json", 0o644, NOBODY)
    return path, file_refusal(path, f"is owned by uid {NOBODY} with mode 0644 and 1 link(s)")


def my_file_others_can_write(tmp_path):
    path = genesis_at(folder(tmp_path, "mine", 0o700) / "genesis.json", 0o666)
    return path, file_refusal(path, f"is owned by uid {ME} with mode 0666 and 1 link(s)")


def my_file_with_a_second_name(tmp_path):
    mine = folder(tmp_path, "mine", 0o700)
    path = genesis_at(mine / "genesis.json")
    os.link(path, mine / "elsewhere.json")
    return path, file_refusal(path, f"is owned by uid {ME} with mode 0644 and 2 link(s)")


def a_fifo(tmp_path):
    # A read would wait for a writer for ever; the open runs in a child with a time limit.
    path = folder(tmp_path, "mine", 0o700) / "genesis.json"
    os.mkfifo(path, 0o644)
    return path, file_refusal(path, f"is a FIFO, owned by uid {ME} with mode 0644")


@as_root
@pytest.mark.parametrize("plant", [their_file_in_their_folder, their_link_in_a_shared_folder,
                                   their_file_in_a_shared_folder, my_file_others_can_write,
                                   my_file_with_a_second_name, a_fifo])
def test_a_genesis_file_another_user_could_have_written_is_refused_before_the_store(file_dsn, backend, data_dir,
                                                                                     tmp_path, plant):
    path, why = plant(tmp_path)
    assert open_engine(file_dsn, data_dir, path) == f"RuntimeError: genesis seed: {why}"
    if backend == "sqlite":  # refused before the store was made, let alone migrated
        assert not os.path.exists(file_dsn[len("sqlite:///"):])


@as_root
@pytest.mark.parametrize("case", [
    "0775 folder of the user's private group", "0775 folder of another user's primary group",
    "0775 folder of a group listing only the user", "0775 folder of a group listing the user and another",
    "0775 folder of a group listing only the user whose gid another entry gives to another",
    "0770 folder of the user's private group with an access list naming another user",
    "0775 folder of the user's private group in 0777 and 0775 folders others may write",
])
def test_a_genesis_folder_others_can_write_is_named_with_who_and_the_chmod(file_dsn, data_dir, tmp_path, case):
    # Where the folder's owner is right, the refusal names who else can write and takes their write away.
    with contextlib.ExitStack() as stack:
        who, chmod = None, "g-w"
        if case == "0775 folder of the user's private group":
            gid = private_group()
        elif case == "0775 folder of another user's primary group":
            gid, who = NOBODY, f"other members of its group (gid {NOBODY})"  # nobody's, and other accounts'
        elif case == "0775 folder of a group listing only the user":
            gid = stack.enter_context(made_group(pwd.getpwuid(ME).pw_name))
        elif case == "0775 folder of a group listing only the user whose gid another entry gives to another":
            # Membership goes by gid: nobody, listed by the second entry, is given the gid at login.
            gid = stack.enter_context(made_group(pwd.getpwuid(ME).pw_name, twin="nobody"))
            who = f"other members of its group (gid {gid})"
        elif case == "0775 folder of a group listing the user and another":
            gid = stack.enter_context(made_group(pwd.getpwuid(ME).pw_name, "nobody"))
            who = f"other members of its group (gid {gid})"
        else:
            gid = private_group()
        outer = tmp_path
        if case.endswith("in 0777 and 0775 folders others may write"):
            outer = folder(tmp_path, "open", 0o777)
            outer = folder(outer, "shared", 0o775, ME)
            os.chown(outer, ME, NOBODY)
        mine = folder(outer, "mine", 0o775)
        os.chown(mine, ME, gid)
        path = genesis_at(mine / "genesis.json")
        if "access list" in case:
            mine.chmod(0o700)
            grant_in_access_list(mine, NOBODY)
            who = "the users and groups its access list names"
        mode = os.stat(mine).st_mode & 0o7777
        if case.endswith("in 0777 and 0775 folders others may write"):
            why = genesis_folder_refusal(
                path, (outer, ME, 0o775, f"other members of its group (gid {NOBODY})", "g-w"),
                (outer.parent, ME, 0o777, "other users", "o-w"))
        elif who is None:
            why = None
        else:
            why = genesis_folder_refusal(path, (mine, ME, mode, who, chmod))
        answer = open_engine(file_dsn, data_dir, path)
    if why is None:
        assert answer.startswith("ok {"), answer
    else:
        assert answer == f"RuntimeError: genesis seed: {why}"
        assert "`chown" not in why


def my_file_in_my_folder(tmp_path):
    return genesis_at(folder(tmp_path, "mine", 0o700) / "genesis.json")


def my_file_my_group_may_read(tmp_path):
    return genesis_at(folder(tmp_path, "mine", 0o755) / "genesis.json", 0o640)


def my_link_in_my_folder(tmp_path):
    # A container's mounted genesis: a link of the engine's user, in a folder only it can write.
    real = genesis_at(folder(tmp_path, "mine", 0o700) / "genesis.json", 0o444)
    links = folder(tmp_path, "links", 0o755)
    (links / "genesis.json").symlink_to(real)
    return links / "genesis.json"


def my_file_in_a_sticky_folder(tmp_path):
    # Others may add names there but not rename or remove this one.
    return genesis_at(folder(tmp_path, "shared", 0o1777) / "genesis.json")


def genesis_reads(tools_dir, path, reads):
    """What a start's read of the genesis file at `path` gave, `reads` times over in one process (a start
    reads it once): {"founder <first founder's key>" or "refused <why>": count}."""
    done = subprocess.run([str(tools_dir / "genesis_read_tool"), str(path), str(reads)], capture_output=True,
                          text=True, timeout=300, check=True)
    return {what: int(n) for n, what in (line.split("\t", 1) for line in done.stdout.splitlines())}


@as_root
@pytest.mark.parametrize("swapper", [True, False], ids=["swapped", "control"])
def test_a_genesis_file_swapped_while_it_is_read_is_never_another_genesis(tools_dir, reachable_shared_folder,
                                                                           monkeypatch, swapper):
    # Another uid holds the group of the genesis file's folder, given to her process and listed nowhere
    # (the folder counts as this user's own), and swaps the file's name for her link to another genesis of
    # this user's, in a folder she cannot read, and back, while it is read again and again: each read takes
    # the file it was given, or refuses her link; none parses the other genesis.
    from local_users import swapping

    with made_group(pwd.getpwuid(ME).pw_name) as gid:
        race = folder(reachable_shared_folder, "race", 0o770)
        os.chown(race, ME, gid)
        given = genesis_at(race / "genesis.json")
        other = folder(reachable_shared_folder, "private", 0o700) / "other.json"
        for name, seed in (("A1", 11), ("B1", 12), ("C1", 13)):
            monkeypatch.setattr(deployment, name, deployment.Key(name, seed))
        monkeypatch.setattr(deployment, "HOLDERS", [deployment.A1, deployment.B1, deployment.C1])
        genesis_at(other)
        honest, others = (f"founder {next(iter(genesis_reads(tools_dir, p, 1)))[len('founder '):]}"
                          for p in (given, other))
        assert honest != others and honest.startswith("founder ") and others.startswith("founder ")
        if not swapper:
            assert genesis_reads(tools_dir, given, 300) == {honest: 300}
            return
        with swapping(race, given.name, other, NOBODY, [gid]):
            reads = genesis_reads(tools_dir, given, 1000)
    assert others not in reads, reads
    refusals = [what for what in reads if what != honest]
    assert reads.get(honest) and refusals, reads  # she swapped all along, and the file was read
    assert all(f"accord genesis file {given}" in what and "symbolic link" in what for what in refusals), refusals


@pytest.mark.parametrize("place", [my_file_in_my_folder, my_file_my_group_may_read, my_link_in_my_folder,
                                   my_file_in_a_sticky_folder])
def test_the_deployments_own_genesis_file_opens(dsn, data_dir, tmp_path, place):
    answer = open_engine(dsn, data_dir, place(tmp_path))
    assert answer.startswith("ok {"), answer
    assert json.loads(answer[len("ok "):])["pubkey_ed25519_base64"] == deployment.A1.ed_pub
