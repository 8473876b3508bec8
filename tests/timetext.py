"""Times as the engine writes them carry as many fraction digits as they need ('.225Z' but
'.225474Z'), so two of them are compared as instants, never as text."""

import datetime as dt


def instant(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).astimezone(dt.timezone.utc)


# One instant in each text a stored file may hold for it, as (SQLite text, PostgreSQL text, the
# engine's text of the instant): a signed far year, which SQLite kept as the engine wrote it before
# a caller's years were bounded; the year 0, into which an offset carried a caller's first day
# ("0001-01-01T00:00:00+01:00"), which PostgreSQL writes as 1 BC; and SQLite's own text, UTC
# without a zone, as its date functions and column defaults write it.
STORED_FORMS = [
    ("+10000-01-01T00:00:00+00:00", "10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"),
    ("0000-12-31T23:00:00+00:00", "0001-12-31 23:00:00+00 BC", "0000-12-31T23:00:00Z"),
    ("2026-03-01 10:00:00.250", "2026-03-01T10:00:00.250Z", "2026-03-01T10:00:00.250Z"),
]


def sqlite_form(t):
    """SQLite's own text of an aware datetime: "YYYY-MM-DD HH:MM:SS.fff" in UTC, no zone."""
    return t.astimezone(dt.timezone.utc).strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]
