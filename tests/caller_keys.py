"""Objects whose top-level keys SQLite's JSON path syntax would read as paths ("." and "[" as steps,
a leading double quote as a label, a bare "a[" or "" as no path at all), and containment filters on
them. A key is one key: each filter finds the same objects on both back-ends, and no filter key
reaches a nested member or an array element."""

# name → the stored object (graph attributes, telemetry labels)
KEYED_OBJECTS = {
    "dotted": {"a.b": 1},
    "nested": {"a": {"b": 2}},
    "indexed": {"t[0]": 3, "t": [9]},
    "quoted": {'say "hi"': 4, '"q"': 5},
    "plain": {"q": 5, "$": 8},
    "bracket": {"a[": 6},
    "empty": {"": 7},
}

# containment filter → the names of the objects that hold it
KEY_CASES = [
    ({"a.b": 1}, {"dotted"}),
    ({"a.b": 2}, set()),
    ({"a": {"b": 2}}, {"nested"}),
    ({"t[0]": 3}, {"indexed"}),
    ({"t[0]": 9}, set()),
    ({"t": [9]}, {"indexed"}),
    ({'say "hi"': 4}, {"quoted"}),
    ({'"q"': 5}, {"quoted"}),
    ({"q": 5}, {"plain"}),
    ({"$": 8}, {"plain"}),
    ({"a[": 6}, {"bracket"}),
    ({"": 7}, {"empty"}),
    ({"": 7, "a.b": 1}, set()),
    ({"a[": 7}, set()),
]
