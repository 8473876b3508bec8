#!/usr/bin/env python3
"""Clang's lifetime analysis over the C++ units of a build, its findings as errors.

    .ci/lifetimes.py BUILD_DIR [JOBS] [--record | --changed-since REV]

Without an option it reads every unit. `--record` does the same and, when nothing is found, writes
the commit it read to .ci/lifetimes-base (commit that file). `--changed-since REV` reads only the
units that the work tree changed since REV: a unit whose source, or any header it includes (as the
build recorded its dependencies), differs from REV. A change to the build's own files, to this
script or to a compatibility header reads every unit again, and so does a REV that git does not
know (a shallow clone).

Reads BUILD_DIR/compile_commands.json (configure with CMAKE_EXPORT_COMPILE_COMMANDS=ON) and parses
each C++ source once with clang 14 (-fsyntax-only: no code is generated), with the unit's own
defines, include folders and target flags. GCC 12 has no such analysis: a view of a temporary that
dies before the view is read (std::string_view v = opt.value_or(""); a reference or a view of a
local returned) compiles silently there. Units of other languages, and the build's own generated
stubs (the precompiled header's), are left out.

Exits non-zero when any unit has a finding, or could not be read at all (a fatal error: a missing
header). Clang 14 lacks some C++ that GCC 12 has (a lambda capturing a structured binding, a
constrained member left out of an explicit instantiation): it reports those as errors and reads on,
so the rest of such a unit is still analysed; they are listed, not failed on, as GCC has compiled
the same units already.
"""

import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

LIFETIME_ERRORS = ["-Werror=dangling", "-Werror=dangling-gsl", "-Werror=return-stack-address"]
FINDING = re.compile(r"^\S+: error: .*\[-Werror,-W(dangling[a-z-]*|return-stack-address)\]$", re.M)
OTHER_ERROR = re.compile(r"^\S+: error: (?!.*\[-Werror,-W)", re.M)
CXX_SUFFIXES = (".cpp", ".cc", ".cxx", ".c++")
ROOT = pathlib.Path(__file__).resolve().parent.parent
# Debian's libstdc++ 12 hides <expected> from clang 14; the fuzzers' stand-in serves here too.
COMPAT = ROOT / "fuzz" / "compat"


def clang_arguments(arguments):
    """The parts of a GCC compile line that decide how clang reads the source, and the header GCC
    reads precompiled (or None)."""
    out = []
    precompiled = None
    i = 0
    while i < len(arguments):
        a = arguments[i]
        if a in ("-D", "-I", "-isystem", "-iquote", "-U"):
            out += arguments[i:i + 2]
            i += 2
            continue
        if a == "-include":
            if arguments[i + 1].endswith("cmake_pch.hxx"):
                precompiled = arguments[i + 1]
            else:
                out += arguments[i:i + 2]
            i += 2
            continue
        if a in ("-o", "-x", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if a.startswith(("-D", "-I", "-U", "-m")) or a.startswith("-isystem"):
            out.append(a)
        i += 1
    return out, precompiled


def compile_entries(build_dir):
    """(source, directory, arguments) of each C++ unit the build compiles, once each."""
    entries = json.loads((build_dir / "compile_commands.json").read_text())
    seen = set()
    for e in entries:
        source = pathlib.Path(e["directory"], e["file"]).resolve()
        if source.suffix not in CXX_SUFFIXES or source in seen:
            continue
        if build_dir.resolve() in source.parents and "CMakeFiles" in source.parts:
            continue  # the precompiled header's stub units
        seen.add(source)
        yield source, e["directory"], e["arguments"] if "arguments" in e else shlex.split(e["command"])


def units(build_dir, wanted=None):
    for source, directory, arguments in compile_entries(build_dir):
        if wanted is None or source in wanted:
            yield source, directory, *clang_arguments(arguments[1:])


def git(*arguments):
    done = subprocess.run(["git", "-C", str(ROOT), *arguments], capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


# Files whose change can alter how every unit reads.
WHOLE_TREE = re.compile(r"(^|/)CMakeLists\.txt$|^cmake/|^\.ci/lifetimes\.py$|^fuzz/compat/")


def changed_units(build_dir, since):
    """The sources of the units a change since `since` can touch, or None for all of them."""
    if git("cat-file", "-e", f"{since}^{{commit}}") is None:
        print(f"lifetime analysis: {since} is not in this clone's history; every unit is read")
        return None
    changed = (git("diff", "--name-only", since) or "").split() + (
        git("ls-files", "--others", "--exclude-standard") or "").split()
    if any(WHOLE_TREE.search(path) for path in changed):
        return None
    changed = {(ROOT / path).resolve() for path in changed}
    # The headers each object was compiled from, as the build recorded them.
    deps = subprocess.run(["ninja", "-C", str(build_dir), "-t", "deps"], capture_output=True, text=True,
                          check=True).stdout
    object_of = {}
    for source, directory, arguments in compile_entries(build_dir):
        if "-o" in arguments:
            object_of[pathlib.Path(directory, arguments[arguments.index("-o") + 1]).resolve()] = source
    wanted, current = set(), None
    for line in deps.splitlines():
        if line and not line[0].isspace():
            current = object_of.get(pathlib.Path(build_dir, line.split(":", 1)[0]).resolve())
        elif current is not None and line.strip():
            if pathlib.Path(build_dir, line.strip()).resolve() in changed:
                wanted.add(current)
    # A unit the build has no record of yet is read whenever its source changed.
    wanted |= {source for source, _, _ in compile_entries(build_dir) if source in changed}
    return wanted


def macros(flags):
    return tuple(f for f in flags if f.startswith(("-D", "-U")))


def precompile(clang, header, defines, out):
    """Clang's own precompiled form of the header GCC reads precompiled: the standard and fmt
    headers are most of a unit's parse. Clang takes one only under the macros it was built with."""
    command = [clang, "-x", "c++-header", "-std=c++2b", f"-I{COMPAT}", *defines, "-Wno-everything", header,
               "-o", str(out)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"precompiling {header} failed:\n{done.stderr}")


def check(clang, unit, precompiled):
    source, directory, flags, header = unit
    pch = ["-include-pch", str(precompiled[(header, macros(flags))])] if header else []
    command = [clang, "-fsyntax-only", "-std=c++2b", f"-I{COMPAT}", *flags, *pch, "-ferror-limit=0", "-Wno-everything",
               *LIFETIME_ERRORS, str(source)]
    done = subprocess.run(command, cwd=directory, capture_output=True, text=True)
    return source, done.stderr


def main():
    arguments = sys.argv[1:]
    record = "--record" in arguments
    since = None
    if "--changed-since" in arguments:
        at = arguments.index("--changed-since")
        if at + 1 >= len(arguments):
            sys.exit(__doc__)
        since = arguments[at + 1]
        del arguments[at:at + 2]
    arguments = [a for a in arguments if a != "--record"]
    if len(arguments) not in (1, 2) or (record and since):
        sys.exit(__doc__)
    build_dir = pathlib.Path(arguments[0])
    jobs = int(arguments[1]) if len(arguments) == 2 else os.cpu_count()
    clang = shutil.which("clang++-14") or shutil.which("clang++")
    if clang is None:
        sys.exit("clang++-14 not found")
    if record and git("status", "--porcelain", "--untracked-files=no"):
        sys.exit("--record reads a committed tree: commit or stash the changes first")
    wanted = changed_units(build_dir, since) if since else None
    todo = list(units(build_dir, wanted))
    if not todo:
        if wanted is not None:
            print(f"lifetime analysis: no C++ unit changed since {since}")
            return
        sys.exit(f"no C++ unit in {build_dir}/compile_commands.json")
    start = time.monotonic()
    findings, unread, partly_read = [], [], []
    with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        wanted = sorted({(header, macros(flags)) for _, _, flags, header in todo if header})
        precompiled = {key: pathlib.Path(scratch, f"{n}.pch") for n, key in enumerate(wanted)}
        list(pool.map(lambda key: precompile(clang, key[0], key[1], precompiled[key]), wanted))
        for source, stderr in pool.map(lambda u: check(clang, u, precompiled), todo):
            if FINDING.search(stderr):
                findings.append(source)
                sys.stderr.write(stderr)
            elif "fatal error:" in stderr:
                unread.append(source)
                sys.stderr.write(stderr)
            elif OTHER_ERROR.search(stderr):
                partly_read.append(source)
    for source in partly_read:
        print(f"  clang 14 cannot read all of {source.relative_to(ROOT) if ROOT in source.parents else source}")
    print(f"lifetime analysis: {len(todo)} units{f' changed since {since}' if since else ''}, "
          f"{len(findings)} with findings, {len(unread)} unread, "
          f"{len(partly_read)} with C++ clang 14 lacks; {time.monotonic() - start:.0f} s")
    if findings or unread:
        sys.exit(1)
    if record:
        head = git("rev-parse", "HEAD").strip()
        (ROOT / ".ci" / "lifetimes-base").write_text(head + "\n")
        print(f"recorded {head} in .ci/lifetimes-base")


if __name__ == "__main__":
    main()
