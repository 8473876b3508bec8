"""Local users and groups for the tests of files another local user could plant, swap or write:
the engine's user's private group, access lists and groups a test makes (the suite runs as root)."""

import contextlib
import grp
import itertools
import os
import pwd
import shutil
import struct
import subprocess

import pytest

NOBODY = 65534  # another user: the suite runs as root, so a file is simply given to this uid
ME = os.geteuid()


def private_group():
    """The engine's user's primary group where the user is its only member, as Debian and Ubuntu
    give every user; the test is skipped where there is none."""
    gid = os.getegid()
    me = pwd.getpwuid(ME).pw_name
    others = [p.pw_name for p in pwd.getpwall() if p.pw_gid == gid and p.pw_uid != ME]
    if others or any(m != me for m in grp.getgrgid(gid).gr_mem):
        pytest.skip(f"group {gid} has other members here")
    return gid


def grant_in_access_list(path, uid, perms=7, default=False):
    """Gives `uid` `perms` (full access by default; 5 is r-x) to `path` by a named entry of its access
    list (the mode's group bits become the list's mask, rwx), or of its default list, which the files
    made in the folder inherit, with `default`; the test is skipped where the file system keeps no
    access lists."""
    tags = [(0x01, 7, 0xFFFFFFFF), (0x02, perms, uid), (0x04, 0, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF),
            (0x20, 0, 0xFFFFFFFF)]
    value = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *t) for t in tags)
    try:
        os.setxattr(path, "system.posix_acl_default" if default else "system.posix_acl_access", value)
    except OSError as exc:
        pytest.skip(f"no access lists here: {exc}")


def long_access_list(path, uids, perms=5, writer=None):
    """Gives each of `uids` `perms` (r-x by default) to `path` by named entries of its access list,
    and `writer`, if given, full access by one more; the mode's group bits become the list's mask,
    rwx. Skipped where the file system keeps no access lists."""
    named = [(0x02, perms, uid) for uid in uids] + ([(0x02, 7, writer)] if writer is not None else [])
    tags = [(0x01, 7, 0xFFFFFFFF), *named, (0x04, 5, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF), (0x20, 5, 0xFFFFFFFF)]
    value = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *t) for t in tags)
    try:
        os.setxattr(path, "system.posix_acl_access", value)
    except OSError as exc:
        pytest.skip(f"no access lists of that length here: {exc}")


_groups_made = itertools.count()


@contextlib.contextmanager
def made_group(*members, twin=None):
    """A group made for the test that lists `members` (user names) and is no one's primary group,
    and, given `twin` (a user name), a second group of the same gid (`groupadd -o`) that lists that
    user; yields the gid and removes both afterwards. A test may make several. Skipped where groups
    cannot be made."""
    if ME != 0 or shutil.which("groupadd") is None:
        pytest.skip("making groups needs root and groupadd")
    names = [f"rop{os.getpid()}n{next(_groups_made)}"]
    listed = ["-U", ",".join(members)] if members else []
    taken = {g.gr_gid for g in grp.getgrall()}
    free = (g for g in range(46000 + os.getpid() % 1000 * 7, 60000) if g not in taken)
    # Another worker may take a free gid first: the next one serves.
    gid = next((g for g in itertools.islice(free, 20)
                if subprocess.run(["groupadd", "-g", str(g), *listed, names[0]]).returncode == 0), None)
    if gid is None:
        pytest.skip("no free gid for a test group")
    try:
        if twin is not None:
            names.append(names[0] + "t")
            subprocess.run(["groupadd", "-o", "-g", str(gid), "-U", twin, names[1]], check=True)
        yield gid
    finally:
        for name in reversed(names):
            subprocess.run(["groupdel", name], check=False)


def second_user():
    """The uid of an account other than root and the engine's user, for a file a real second user
    owns where the engine runs as NOBODY; the test is skipped where there is none."""
    for entry in pwd.getpwall():
        if entry.pw_uid not in (0, ME, NOBODY):
            return entry.pw_uid
    pytest.skip("no second account besides root and nobody here")


def mend(path, what, chmod=None, root_may_own=False):
    """What a file refusal tells the operator to run for the file a test laid out as `what` says
    ("is owned by uid 0 with mode 0644 and 2 link(s)"): only the steps its faults need, a copy of one
    link first, then the owner, then the mode (`chmod`: "600" or "go-w" where the rule forbids mode
    bits). None for a file that is not a regular one."""
    import re

    laid_out = re.fullmatch(r"is owned by uid (\d+) with mode (\d+) and (\d+) link\(s\)", what)
    if laid_out is None:
        return None
    owner, links = int(laid_out[1]), int(laid_out[3])
    steps = []
    if links != 1:
        steps.append(f"`cp {path} {path}.new && mv {path}.new {path}`")
    if owner != ME and not (root_may_own and owner == 0):
        steps.append(f"`chown {ME} {path}`")
    if chmod is not None and int(laid_out[2], 8) & (0o077 if chmod == "600" else 0o022):
        steps.append(f"`chmod {chmod} {path}`")
    return " and ".join(steps)


def in_open_folders(subject, folders, threat, otherwise):
    """The refusal of `subject` for the folders on its way that another user owns or others can
    write: `folders` is (folder, owner, mode, who, chmod), nearest first, with `who` and `chmod` None
    where no one else counts as a writer (no one else may write, or the sticky bit holds them off)."""
    causes, remedies = [], []
    for folder, owner, mode, who, chmod in folders:
        cause = f"the folder {folder}, owned by uid {owner} with mode {mode:04o}, "
        if owner in (ME, 0):
            causes.append(cause + f"which {who} can write")
            remedies.append(f"`chmod {chmod} {folder}` (or `chmod +t {folder}`)")
        else:
            causes.append(cause + "another user's folder" + (f", which {who} can write too" if who else ""))
            remedies.append(f"`chown {ME} {folder}`" + (f" and `chmod {chmod} {folder}`" if who else ""))
    cause = causes[0] if len(causes) == 1 else ", ".join(causes[:-1]) + ", and in " + causes[-1]
    those = "that folder is" if len(folders) == 1 else "those folders are"
    return (f"{subject} is in {cause}, so they can {threat}: if {those} this deployment's own, run "
            f"{' and '.join(remedies)}; otherwise {otherwise}")


@contextlib.contextmanager
def swapping(folder, name, target, uid, groups):
    """Another user, `uid` holding the supplementary `groups` (given to her process, listed nowhere),
    who swaps the entry `name` of `folder` for her own link to `target` and back, over and over (an
    exchange of the two names, so one of them is always there), until the block ends; `name` holds
    what it held before when it does. Skipped where it cannot run."""
    import ctypes
    import signal

    if ME != 0:
        pytest.skip("running another uid needs root")
    exchange = ctypes.CDLL(None, use_errno=True).renameat2
    theirs = f".theirs-{name}"
    here, there = os.path.join(folder, name).encode(), os.path.join(folder, theirs).encode()
    ready_r, ready_w = os.pipe()

    def swap():
        os.symlink(target, there)
        os.write(ready_w, b"r")
        while True:
            exchange(-100, there, -100, here, 2)  # RENAME_EXCHANGE

    pid = forked_as(uid, groups, swap)
    os.close(ready_w)
    try:
        assert os.read(ready_r, 1) == b"r", "the swapper did not start"
        yield
    finally:
        os.close(ready_r)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        if os.path.islink(here):  # stopped with her link at the name: what was there is at hers
            os.rename(there, here)
        elif os.path.lexists(there):
            os.unlink(there)


def forked_as(uid, groups, body):
    """A child process that runs `body()` as `uid`, holding the supplementary `groups` alone, and ends
    when it returns; its pid."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups(list(groups))
            os.setgid(uid)
            os.setuid(uid)
            body()
        finally:
            os._exit(1)
    return pid


@contextlib.contextmanager
def making_and_removing(folder, uid, inside):
    """Another user, `uid`, who makes the folder `folder`, with a link to `inside` in it at libinner.so.1,
    and removes it again, over and over, until the block ends. Skipped where it cannot run."""
    import signal

    if ME != 0:
        pytest.skip("running another uid needs root")
    link = os.path.join(folder, "libinner.so.1")

    def churn():
        while True:
            with contextlib.suppress(OSError):
                os.mkdir(folder)
                os.symlink(inside, link)
            with contextlib.suppress(OSError):
                os.unlink(link)
                os.rmdir(folder)

    pid = forked_as(uid, [], churn)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


@contextlib.contextmanager
def userdb_membership(user, group):
    """A systemd-userdb membership record (/run/userdb/<user>:<group>.membership, root's to write) that
    gives `user` (a name; the userdb extends neither root nor nobody) the group `group` (a name), which
    no group entry then lists them in; removed afterwards, with /run/userdb where the test made it.
    Skipped where the system's membership database does not read such records."""
    if ME != 0:
        pytest.skip("writing a userdb record needs root")
    folder = "/run/userdb"
    made = not os.path.isdir(folder)
    if made:
        os.mkdir(folder, 0o755)
    record = os.path.join(folder, f"{user}:{group}.membership")
    try:
        with open(record, "x") as out:
            out.write("{}\n")
        os.chmod(record, 0o644)
        entry = pwd.getpwnam(user)
        if grp.getgrnam(group).gr_gid not in os.getgrouplist(user, entry.pw_gid):
            pytest.skip("this system's membership database does not read userdb records (no systemd in NSS)")
        yield
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(record)
        if made:
            with contextlib.suppress(OSError):
                os.rmdir(folder)
