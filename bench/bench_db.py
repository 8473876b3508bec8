"""A bench's own database on one back-end: a file beside the run on SQLite, a fresh database on
PostgreSQL, dropped again once the run is over."""

import os
import uuid

import rodad_ovizara as ro


class BenchDb:
    def __init__(self, kind, admin_dsn, workdir, file_name):
        self.kind, self.admin_dsn = kind, admin_dsn
        if kind == "sqlite":
            self.path = os.path.join(workdir, file_name)
            self.dsn = f"sqlite:///{self.path}"
        else:
            import psycopg
            self.name = "rodad_bench_" + uuid.uuid4().hex[:12]
            with psycopg.connect(admin_dsn, autocommit=True) as admin:
                admin.execute(f'CREATE DATABASE "{self.name}"')
            self.dsn = admin_dsn.rsplit("/", 1)[0] + "/" + self.name

    def drop(self):
        ro.reset_engine()
        if self.kind == "postgres":
            import psycopg
            with psycopg.connect(self.admin_dsn, autocommit=True) as admin:
                admin.execute(f'DROP DATABASE IF EXISTS "{self.name}" WITH (FORCE)')
