"""Every user-facing message lives in a message table: `messages.h` of its
family in core/src (kernels), `py_messages.h` of its family in bindings/src
(binding-side checks and conversions); a family may split its table by topic
into `<topic>_messages.h` files.

The sources are tokenized (comments, character literals and includes
skipped, adjacent string literals joined) and every string literal outside
the tables is judged by where it stands:

* inside the arguments of an error-producing call (`fail`, `Error{...}`,
  `raise_value_error`, `PyErr_Format`, ...) only a bare identifier may
  appear (a parameter name or a method kind handed to a table function);
* anywhere else a literal holding prose (two words separated by a space)
  must be of a known non-message kind: a docstring (text-signature form or a
  documentation slot), a static_assert, a profiling line on stderr, or the
  text of a broken-invariant `internal_failure`, which is a developer's
  diagnosis kept beside the check it explains.
"""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SOURCE_DIRS = ("core/src", "bindings/src")
TABLE_FILES = {"messages.h", "py_messages.h"}


def is_table(path):
    # A family with several tables names the others <topic>_messages.h or
    # <topic>_py_messages.h (models: one table per concept, built in parallel).
    return path.name in TABLE_FILES or path.name.endswith("_messages.h")

# Calls that turn their arguments into an exception's text.
ERROR_CALLS = {
    "fail",
    "Error",
    "PyException",
    "raise_value_error",
    "raise_type_error",
    "raise_unknown_method",
    "argument_type_error",
    "type_error",
    "malformed",
    "malformed_schema",
    "PyErr_SetString",
    "PyErr_Format",
    "PyErr_FormatV",
    "PyErr_SetObject",
    "PyUnicode_FromFormat",
}
# Calls whose literal arguments are documentation or diagnostics, not messages.
NON_MESSAGE_CALLS = {
    "TRAKELO_FUNCTION",
    "static_assert",
    "fprintf",
    "internal_failure",
    "PyErr_NewExceptionWithDoc",
}
# Members that hold documentation.
DOC_SLOTS = {"tp_doc", "doc"}
# Prose literals of non-message kinds that no rule above recognises:
# type display names and the result array's repr, getset docstrings.
ALLOWED = {
    "bindings/src/utils/arrow_bridge.cpp": {", tz=", ", indices=", "arrow format '"},
    "bindings/src/utils/arrow_result.cpp": {
        ", ",
        ", ... (",
        " values)",
        "Name of the element type.",
        "Number of null values.",
    },
}

TEXT_SIGNATURE = re.compile(r"^[A-Za-z_]\w*\(.*\)\n--\n\n", re.S)
PROSE = re.compile(r"\S\s+\S")
IDENTIFIER = re.compile(r"^[A-Za-z_][\w.\[\]]*$")
SIMPLE_ESCAPES = {"n": "\n", "t": "\t", '"': '"', "'": "'", "\\": "\\", "0": "\0"}


def tokenize(text):
    """Identifiers, string literals (adjacent ones joined) and punctuation."""
    tokens = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 2
        elif c == "#" and text.startswith("include", i + 1):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif c == "R" and text.startswith('R"', i):
            open_paren = text.index("(", i)
            delim = ")" + text[i + 2 : open_paren] + '"'
            end = text.index(delim, open_paren)
            tokens.append(("str", text[open_paren + 1 : end]))
            i = end + len(delim)
        elif c == '"':
            j, value = i + 1, []
            while text[j] != '"':
                if text[j] == "\\":
                    value.append(SIMPLE_ESCAPES.get(text[j + 1], text[j + 1]))
                    j += 2
                else:
                    value.append(text[j])
                    j += 1
            if tokens and tokens[-1][0] == "str":
                tokens[-1] = ("str", tokens[-1][1] + "".join(value))
            else:
                tokens.append(("str", "".join(value)))
            i = j + 1
        elif c == "'":
            j = i + 1
            while text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        elif c.isalpha() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            tokens.append(("id", text[i:j]))
            i = j
        elif c.isdigit():
            j = i
            while j < n and (text[j].isalnum() or text[j] in "._'"):
                j += 1
            i = j
        elif c.isspace():
            i += 1
        else:
            tokens.append(("punct", c))
            i += 1
    return tokens


def literals_in_context(text):
    """(literal, names of the enclosing calls/braces, preceding tokens)."""
    out = []
    stack = []  # callee name (or None) of each open ( or {
    tokens = tokenize(text)
    for k, (kind, value) in enumerate(tokens):
        if kind == "punct" and value in "({":
            prev = tokens[k - 1] if k else None
            stack.append(prev[1] if prev and prev[0] == "id" else None)
        elif kind == "punct" and value in ")}":
            if stack:
                stack.pop()
        elif kind == "str":
            out.append((value, [s for s in stack if s], tokens[max(0, k - 3) : k]))
    return out


def violations(text, allowed=frozenset()):
    found = []
    for literal, callees, before in literals_in_context(text):
        if "internal_failure" in callees:
            continue
        if any(c in ERROR_CALLS for c in callees):
            if not IDENTIFIER.match(literal):
                found.append(literal)
            continue
        if not PROSE.search(literal) or literal in allowed:
            continue
        if any(c in NON_MESSAGE_CALLS for c in callees) or TEXT_SIGNATURE.match(literal):
            continue
        if len(before) >= 2 and before[-1] == ("punct", "=") and before[-2][1] in DOC_SLOTS:
            continue
        found.append(literal)
    return found


def source_files():
    for d in SOURCE_DIRS:
        yield from sorted(p for p in (ROOT / d).rglob("*") if p.suffix in {".h", ".hpp", ".cpp", ".cc", ".inl"})


def test_no_message_literal_outside_the_tables():
    problems = []
    for path in source_files():
        if is_table(path):
            continue
        rel = path.relative_to(ROOT).as_posix()
        for literal in violations(path.read_text(), ALLOWED.get(rel, frozenset())):
            problems.append(f"{rel}: {literal!r}")
    assert not problems, "message literals outside a messages.h table:\n" + "\n".join(problems)


def test_every_family_with_messages_has_one_table():
    tables = {p.relative_to(ROOT).as_posix() for p in source_files() if is_table(p)}
    for family in ("utils", "layout", "factorization", "measures/individual", "preprocessing"):
        assert f"core/src/{family}/messages.h" in tables
    assert "bindings/src/utils/py_messages.h" in tables
    # One namespace holds every table: a name defined twice would be two
    # texts for one message (or one name for two).
    names = []
    for table in sorted(tables):
        names += re.findall(r"^inline (?:constexpr const char\* |std::string )(\w+)", (ROOT / table).read_text(), re.M)
    duplicates = sorted({n for n in names if names.count(n) > 1})
    assert not duplicates


def test_the_scanner_knows_the_error_calls_in_use():
    # A renamed error helper would silently escape the scan: every name the
    # scan relies on must still exist in the sources.
    text = "\n".join(p.read_text() for p in source_files())
    used = {name for kind, name in tokenize(text) if kind == "id"}
    assert {"fail", "Error", "PyException", "raise_value_error", "raise_type_error", "PyErr_SetString",
            "PyErr_Format", "internal_failure", "TRAKELO_FUNCTION"} <= used


@pytest.mark.parametrize(
    "snippet, flagged",
    [
        ('return fail("x must be positive");', ["x must be positive"]),
        ('raise_value_error(std::string("expected ") + name);', ["expected "]),
        ('raise_value_error(msg::kEndsNotMonotonic + std::string(")"));', [")"]),
        ('return Error{"bad value"};', ["bad value"]),
        ('PyErr_Format(PyExc_TypeError, "%s is wrong", n);', ["%s is wrong"]),
        ('constexpr const char* kBad = "values must be finite";', ["values must be finite"]),
        ('return fail(msg::kEndsNotMonotonic);', []),
        ('raise_unknown_method("outlier", name);', []),
        ('as_f64_array(a, "latitudes");', []),
        ('internal_failure("a broken invariant " + std::to_string(n));', []),
        ('TRAKELO_FUNCTION(f, "f(a)\\n--\\n\\nDoes a thing.") {', []),
        ('{"m", fn, METH_FASTCALL, "m($self, /)\\n--\\n\\nA method."},', []),
        ('t.tp_doc = "A type of ours.";', []),
        ('static_assert(sizeof(T) == 8, "index columns are 64-bit");', []),
        ('// fail("in a comment")\nchar c = \'"\';', []),
    ],
)
def test_scanner_flags_message_literals(snippet, flagged):
    assert violations(snippet) == flagged
