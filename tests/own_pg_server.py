"""A PostgreSQL server of a test's own, for what the shared test server does not allow (prepared
transactions): initdb and pg_ctl of the installed PostgreSQL, run as the `postgres` user when the
tests run as root, a cluster in a temporary folder without durability, on a free local port."""

import glob
import os
import shutil
import socket
import subprocess
import tempfile
from contextlib import contextmanager



def bin_dir():
    """The newest installed server's tools, as the CI run picks its scratch server's."""
    found = [d for d in glob.glob("/usr/lib/postgresql/*/bin") if os.access(os.path.join(d, "initdb"), os.X_OK)]
    return max(found, key=lambda d: int(d.split("/")[-2]) if d.split("/")[-2].isdigit() else 0, default=None)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _run(args):
    if os.geteuid() == 0:
        args = ["runuser", "-u", "postgres", "--", *args]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)


@contextmanager
def own_server(**settings):
    """Yields the DSN of the `postgres` database of a fresh server run with `settings`."""
    folder = tempfile.mkdtemp(prefix="rodad-own-pg-")
    data = os.path.join(folder, "data")
    if os.geteuid() == 0:
        shutil.chown(folder, "postgres", "postgres")
    port = _free_port()
    options = {"port": port, "listen_addresses": "127.0.0.1", "unix_socket_directories": folder, "fsync": "off",
               "synchronous_commit": "off", "full_page_writes": "off", **settings}
    tools = bin_dir()
    started = False
    try:
        _run([f"{tools}/initdb", "-D", data, "-A", "trust", "-U", "postgres", "--no-sync"])
        with open(os.path.join(data, "postgresql.conf"), "a") as conf:
            for k, v in options.items():
                conf.write(f"{k} = '{v}'\n")
        _run([f"{tools}/pg_ctl", "-D", data, "-w", "-l", os.path.join(folder, "log"), "start"])
        started = True
        yield f"postgresql://postgres@127.0.0.1:{port}/postgres"
    finally:
        if started:
            _run([f"{tools}/pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"])
        shutil.rmtree(folder, ignore_errors=True)
