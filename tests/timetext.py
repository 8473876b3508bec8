"""Times as the engine writes them carry as many fraction digits as they need ('.225Z' but
'.225474Z'), so two of them are compared as instants, never as text."""

import datetime as dt


def instant(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).astimezone(dt.timezone.utc)
