#!/usr/bin/env python3
"""Cuts each library's sources into unity batches that compile as their sources do alone.

    unity_batches.py ROOT BATCH_SIZE TARGETS_FILE OUT_FILE

TARGETS_FILE holds a line per target: its name and its C++ sources, separated by ';'. OUT_FILE
gets a CMake list per target (RODAD_UNITY_BATCHES_<target>): each entry a batch, its sources
separated by '|' in the order the batch includes them. A source left out of every entry is
compiled alone.

A batch is one translation unit, so what one source declares is seen by the sources after it, and
a header one of them includes by all of them. Either can change a call's meaning without an error
(an overload that is a better match, an argument-dependent lookup that finds more). The cut rules
out the first:

- no source of the batch names a file-local name of another's: a name that a source declares at
  namespace scope (in an unnamed namespace, static, or a name no header of the project has), a
  macro it defines, also where a macro of the project's headers that it uses names it; the same
  alias or using-declaration, written alike in both, is one name;
- a source that opens a namespace to the rest of the unit (a using-directive at namespace scope)
  or defines an operator outside a class is compiled alone.

The second it does not rule out: requiring each source of a batch to include every header the
sources before it did left nearly every source alone. docs/building-and-testing.md gives the
check that compared every batch's calls with its sources' compiled alone.

The reading is lexical (comments and literals dropped, braces counted), and it errs towards
compiling a source alone: a name it cannot place counts as file-local.
"""

import pathlib
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
MACRO = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)((?:\\\n|.)*)$", re.M)
KEYWORDS = {
    "alignas", "alignof", "asm", "auto", "bool", "break", "case", "catch", "char", "char8_t",
    "char16_t", "char32_t", "class", "concept", "const", "consteval", "constexpr", "constinit",
    "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
    "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float",
    "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new",
    "noexcept", "nullptr", "operator", "private", "protected", "public", "register",
    "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
    "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "wchar_t", "while", "final", "override",
}


def strip(text):
    """The text with comments, string and character literals blanked (raw strings too), so that
    only code is left; preprocessor lines are kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            j = text.find("(", i + 2)
            delim = ")" + text[i + 2:j] + '"'
            k = text.find(delim, j + 1)
            i = n if k < 0 else k + len(delim)
            out.append('""')
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
        elif c == "'" and not (i and text[i - 1].isalnum()):  # not a digit separator
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append("' '")
        else:
            out.append(c)
            i += 1
    return "".join(out)


TOKEN = re.compile(r"[A-Za-z_]\w*|::|\S")


class Source:
    def __init__(self, path, header_names):
        self.path = path
        raw = path.read_text(errors="replace")
        code = strip(raw)
        self.tokens = set(IDENT.findall(code))
        self.local = {name for name, _ in MACRO.findall(code)}
        self.alone = None
        self.aliases = {}
        body = re.sub(r"^\s*#.*$", " ", code, flags=re.M)
        self.read_declarations(body, header_names)

    def read_declarations(self, code, header_names):
        """The names declared at namespace scope: file-local ones kept, the rest kept where no
        header names them (a header's name is the entity the header declares)."""
        tokens = TOKEN.findall(code)
        scopes = []  # for each open namespace: whether it is unnamed
        statement = []
        i = 0
        while i < len(tokens):
            t = tokens[i]
            if t == "{":
                if statement[:1] == ["namespace"] or statement[:2] == ["inline", "namespace"]:
                    scopes.append(len([s for s in statement if IDENT.fullmatch(s)]) == 1 + (statement[0] == "inline"))
                    statement = []
                    i += 1
                    continue
                if statement[:1] == ["extern"] and len(statement) <= 2:  # extern "C" {
                    scopes.append(False)
                    statement = []
                    i += 1
                    continue
                # A body: a function's, a class's, an enumeration's or an initialiser's.
                depth, j = 1, i + 1
                inner = []
                while j < len(tokens) and depth:
                    if tokens[j] == "{":
                        depth += 1
                    elif tokens[j] == "}":
                        depth -= 1
                    inner.append(tokens[j])
                    j += 1
                self.declare(statement, any(scopes), header_names, inner)
                i = j
                # A class or enumeration body ends at its ';', a function's at its '}'.
                if self.is_type(statement) or self.is_initialiser(statement):
                    while i < len(tokens) and tokens[i] != ";":
                        i += 1
                    i += 1
                statement = []
                continue
            if t == "}":
                if scopes:
                    scopes.pop()
                statement = []
            elif t == ";":
                self.declare(statement, any(scopes), header_names, [])
                statement = []
            else:
                statement.append(t)
            i += 1

    @staticmethod
    def is_initialiser(statement):
        """Whether a braced part is a variable's initialiser (`= {`, `= [] {`): an `=` outside
        parentheses ahead of any parenthesis (a default argument sits inside them)."""
        for t in statement:
            if t == "(":
                return False
            if t == "=":
                return True
        return False

    @staticmethod
    def is_type(statement):
        s = [t for t in statement if t not in ("typedef",)]
        return bool(re.search(r"\b(class|struct|union|enum)\b", " ".join(s))) and "(" not in s

    def declare(self, statement, in_unnamed, header_names, body):
        s = list(statement)
        while s[:1] == ["template"]:  # drop the parameter list
            depth, j = 0, 1
            while j < len(s):
                depth += s[j] == "<"
                depth -= s[j] == ">"
                j += 1
                if depth == 0:
                    break
            s = s[j:]
        if not s or s[0] in ("static_assert", "friend"):
            return
        if s[:2] == ["using", "namespace"]:
            self.alone = self.alone or "opens a namespace to the rest of the unit"
            return
        if "operator" in s and s[s.index("operator") - 1:s.index("operator")] != ["::"]:
            self.alone = self.alone or "defines an operator outside a class"
            return
        local = in_unnamed or "static" in s[:3]
        names = []
        if s[0] == "using" or (s[0] == "namespace" and "=" in s):
            names = [t for t in s[:s.index("=")] if IDENT.fullmatch(t)][-1:] if "=" in s else \
                [t for t in s if IDENT.fullmatch(t)][-1:]
            for name in names:  # what it names, as written
                self.aliases[name] = " ".join(s[s.index("=") + 1:] if "=" in s else s[1:])
        elif self.is_type(s):
            idents = [t for t in s if IDENT.fullmatch(t) and t not in KEYWORDS]
            # `class X`, `enum class X : int`: the name follows the keyword; a typedef's is last.
            if s[0] == "typedef":
                names = idents[-1:]
            else:
                k = next(k for k, t in enumerate(s) if t in ("class", "struct", "union", "enum"))
                after = [t for t in s[k + 1:] if IDENT.fullmatch(t) and t not in KEYWORDS]
                names = after[:1]
                if s[k] == "enum" and s[k + 1:k + 2] not in (["class"], ["struct"]):
                    names += [t for t in body if IDENT.fullmatch(t)]  # its enumerators are seen too
        else:
            cut = len(s)
            depth = 0
            for k, t in enumerate(s):
                if t == "<":
                    depth += 1
                elif t == ">":
                    depth -= 1
                elif depth <= 0 and t in ("(", "=", "[", "{"):
                    cut = k
                    break
            head = s[:cut]
            if len(head) >= 2 and head[-2] == "::":
                return  # a member or a qualified name defined here: declared elsewhere
            idents = [t for t in head if IDENT.fullmatch(t) and t not in KEYWORDS]
            names = idents[-1:]
        for name in names:
            if local or name not in header_names:
                self.local.add(name)


def expanded(tokens, macros):
    """The names a source's code reaches, through the project's macros it uses: a method table's
    macro calls what its header names, in the source that uses it."""
    out = set(tokens)
    todo = [t for t in tokens if t in macros]
    while todo:
        for t in macros[todo.pop()]:
            if t not in out:
                out.add(t)
                if t in macros:
                    todo.append(t)
    return out


def meets(a, b):
    """Whether either source names a file-local name of the other's. The same alias or
    using-declaration written alike in both names one thing either way."""
    names = (a.local & b.tokens) | (b.local & a.tokens)
    return any(n not in a.aliases or a.aliases[n] != b.aliases.get(n) for n in names)


def batches_of(sources, size):
    """First fit, in the target's order: a source joins the first open batch it may join."""
    batches = []
    for s in sources:
        if s.alone:
            continue
        for batch in batches:
            if len(batch) >= size:
                continue
            if any(meets(s, m) for m in batch):
                continue
            batch.append(s)
            break
        else:
            batches.append([s])
    return [b for b in batches if len(b) > 1]


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    size = int(sys.argv[2])
    header_names = set()
    macros = {}
    for pattern in ("src/**/*.h", "libs/**/*.h", "src/**/*.inc", "libs/**/*.inc"):
        for h in root.glob(pattern):
            code = strip(h.read_text(errors="replace"))
            header_names |= set(IDENT.findall(code))
            for name, body in MACRO.findall(code):
                macros.setdefault(name, set()).update(IDENT.findall(body))
    known = {}
    lines = []
    for line in pathlib.Path(sys.argv[3]).read_text().splitlines():
        target, *paths = line.split(";")
        sources = []
        for p in paths:
            if p not in known:
                s = Source(pathlib.Path(p), header_names)
                s.tokens = expanded(s.tokens, macros)
                known[p] = s
            sources.append(known[p])
        entries = ["|".join(str(m.path) for m in b) for b in batches_of(sources, size)]
        lines.append(f'set(RODAD_UNITY_BATCHES_{target} "{";".join(entries)}")')
    pathlib.Path(sys.argv[4]).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
