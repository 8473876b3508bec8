"""Signers in and out of force for the tests of every path a signature decides: a key in force,
one whose validity ended an hour ago and one its own revocation took out of force a minute ago,
all registered through the key directory as any federation key."""

import datetime

from test_federation_keys import record, text

IN_FORCE, EXPIRED, REVOKED = "in force", "expired an hour ago", "revoked a minute ago"
STANDINGS = (IN_FORCE, EXPIRED, REVOKED)


def ago(seconds):
    t = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) - datetime.timedelta(seconds=seconds)
    return t.isoformat().replace("+00:00", "Z")


def register_in_standing(engine, key, standing, n=0, **fields):
    """Registers `key` (its record changed by `fields`) and puts it in `standing`; `n` numbers the
    revocation among a test's own."""
    from test_revocations import put as put_revocation, revocation

    changes = dict(fields, **({"valid_until": ago(3600)} if standing == EXPIRED else {}))
    engine.put_public_key(text(record(key, **changes)))
    if standing == REVOKED:
        assert put_revocation(engine, revocation(n, signer=key, ts=ago(60))) is None
