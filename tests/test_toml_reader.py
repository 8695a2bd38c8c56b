"""The native TOML reader against tomllib: random and mutated documents give
tomllib's objects (values, types, key order) or tomllib's own error, and what
the reader does not take on goes to tomllib unchanged, among it whatever nests
too deeply to be read natively on a small thread stack."""

import io
import math
import random
import subprocess
import sys
import threading
import tomllib

import pytest

from conftest import CHILDREN, run_kirto
from kirto.config import ProjectConfig

BARE_KEY_CHARS = "abcxyzAB_-019"
ESCAPES = ["\\n", "\\t", "\\\\", '\\"', "\\u00e9", "\\U0001F600", "\\b", "\\f", "\\r", "\\e", "\\x41", "\\uD800",
           "\\u0000", "\\U00110000"]
TEXT_CHARS = "ab é€😀 \t#=[]{},.中"
NUMBERS = ["0", "-0", "+7", "42", "1_000", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
           "-9223372036854775809", "100000000000000000000", "0xDEAD_beef", "0o755", "0b1010", "0x7FFFFFFFFFFFFFFF",
           "0x8000000000000000", "00", "1__0", "0.0", "-0.0", "+0.0", "1.5", "1e10", "1E-5", "6.02e+23", "1e05",
           "1_000.5", "inf", "-inf", "+inf", "nan", "-nan", "+nan", "1e400", "1e-400", "5e-324",
           "1.7976931348623157e308", "0.1000000000000000055511151231257827", "9007199254740993.0", "01.5", "1.",
           ".5", "1e_5", "1.e5", "true", "false", "True"]
DATES = ["1979-05-27", "07:32:00", "1979-05-27T07:32:00Z", "1979-05-27 07:32:00.999-07:00", "1979-05-27T07:32:00"]
# Beside TOML's own characters: letters from several blocks and the blanks and
# line ends outside ASCII.
MUTATIONS = list("[]{}=.,\"'#\n\r\t \\0123456789abefinrtuxz_-+:Z\x00\x7f\x1fé€中あ") + [
    "\ufeff", "\r\n", "\u2028", "\u00a0", "\u0085", "\u2003", "\u3000", "\ufe70", "\U0001F600"]


def key(rng):
    kind = rng.random()
    if kind < 0.6:
        return "".join(rng.choice(BARE_KEY_CHARS) for _ in range(rng.randint(1, 3)))
    quote = '"' if kind < 0.8 else "'"
    return quote + "".join(rng.choice("ab. é=#[") for _ in range(rng.randint(0, 3))) + quote


def dotted_key(rng):
    # now and then as many parts as no natural file has, about as many as the
    # reader takes on
    parts = rng.choice([1, 1, 1, 2, 3]) if rng.random() < 0.97 else rng.randint(50, 80)
    return rng.choice([".", " . "]).join(key(rng) for _ in range(parts))


def long_dotted_text(rng):
    """A key of thousands of parts, for a string or comment to hold: read as a
    key by mistake, it would overflow the thread's stack."""
    return ".".join(["x"] * rng.randint(5000, 6000))


def string(rng):
    kind = rng.randrange(4)
    body = ""
    for _ in range(rng.randint(0, 6)):
        if kind == 0 and rng.random() < 0.3:
            body += rng.choice(ESCAPES)
        elif kind == 2 and rng.random() < 0.3:
            body += rng.choice(ESCAPES + ["\n", "\\\n   ", "\r\n", '""'])
        elif kind == 3 and rng.random() < 0.2:
            body += rng.choice(["\n", "''", "\r\n", "\\"])
        else:
            body += rng.choice(TEXT_CHARS)
    if rng.random() < 0.005:
        body += long_dotted_text(rng)
    if kind == 0:
        return '"' + body.replace('"', "") + '"'
    if kind == 1:
        return "'" + body.replace("'", "").replace("\n", "") + "'"
    return ('"""' if kind == 2 else "'''") + rng.choice(["", "\n"]) + body + ('"""' if kind == 2 else "'''")


def value(rng, depth=0):
    kind = rng.random()
    if depth < 3 and kind < 0.12:
        items = [value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
        return "[" + rng.choice(["", "\n"]) + rng.choice([", ", ",\n  "]).join(items) + rng.choice(["", ",", "\n# c\n"]) + "]"
    if depth < 3 and kind < 0.2:
        items = [f"{dotted_key(rng)} = {value(rng, depth + 1)}" for _ in range(rng.randint(0, 3))]
        return "{ " + ", ".join(items) + " }"
    if kind < 0.5:
        return string(rng)
    return rng.choice(NUMBERS) if kind < 0.95 else rng.choice(DATES)


def statement(rng):
    kind = rng.random()
    if kind < 0.55:
        return f"{dotted_key(rng)} = {value(rng)}{rng.choice(['', ' # c', '  '])}"
    if kind < 0.7:
        return f"[{dotted_key(rng)}]"
    if kind < 0.8:
        return f"[[{dotted_key(rng)}]]"
    if kind < 0.995:
        return rng.choice(["", "# comment é", "   ", "\t# x"])
    return "# " + long_dotted_text(rng)


def document(rng):
    line_end = rng.choice(["\n"] * 8 + ["\r\n", "\r\r\n"])
    text = line_end.join(statement(rng) for _ in range(rng.randint(0, 10))) + rng.choice(["", line_end])
    return mutate(rng, text) if rng.random() < 0.4 else text


def mutate(rng, text):
    for _ in range(rng.randint(1, 3)):
        at = rng.randint(0, len(text))
        if rng.random() < 0.4:
            text = text[:at] + text[at + 1:]
        else:
            text = text[:at] + rng.choice(MUTATIONS) + text[at:]
    return text


def same(expected, actual):
    """Equal values of the same types, tables with their keys in the same order;
    at any depth of nesting."""
    pairs = [(expected, actual)]
    while pairs:
        expected, actual = pairs.pop()
        if type(expected) is not type(actual):
            return False
        if isinstance(expected, dict):
            if list(expected) != list(actual):
                return False
            pairs.extend((expected[k], actual[k]) for k in expected)
        elif isinstance(expected, list):
            if len(expected) != len(actual):
                return False
            pairs.extend(zip(expected, actual))
        elif isinstance(expected, float):
            if not (repr(expected) == repr(actual) or (math.isnan(expected) and math.isnan(actual) and
                                                       math.copysign(1, expected) == math.copysign(1, actual))):
                return False
        elif expected != actual:
            return False
    return True


def outcome(read):
    try:
        return read(), None
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
        return None, error


def on_small_stack(call):
    """What call() returns, called on a thread whose stack is 256 KiB, as a
    library caller's thread may be; what it raises is raised here."""
    results, errors = [], []

    def run():
        try:
            results.append(call())
        except BaseException as error:
            errors.append(error)

    previous = threading.stack_size(256 * 1024)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    if errors:
        raise errors[0]
    return results[0]


@pytest.fixture
def tomllib_reads(monkeypatch):
    """The documents handed to tomllib.load, in order."""
    documents = []
    load = tomllib.load

    def counting_load(file):
        data = file.read()
        documents.append(data)
        return load(io.BytesIO(data))

    monkeypatch.setattr(tomllib, "load", counting_load)
    return documents


def reference(data):
    return outcome(lambda: tomllib.loads(data.decode()))


def read_as_tomllib(data, tomllib_reads):
    """Checks that ProjectConfig gives tomllib's objects for the document, or
    tomllib's error after it handed the document to tomllib. Returns whether the
    document was read natively."""
    expected, expected_error = reference(data)
    handed = len(tomllib_reads)
    actual, error = outcome(lambda: ProjectConfig(io.BytesIO(data))._data)
    native = len(tomllib_reads) == handed
    if expected_error is not None:
        assert type(error) is type(expected_error) and str(error) == str(expected_error) and not native, data
    else:
        assert error is None and same(expected, actual), data
    return native


def test_random_documents_read_as_tomllib_reads_them(tomllib_reads):
    rng = random.Random(1101)
    documents = [document(rng).encode("utf-8", "surrogatepass") for _ in range(4000)]
    native = on_small_stack(lambda: sum(read_as_tomllib(data, tomllib_reads) for data in documents))
    valid = sum(reference(data)[1] is None for data in documents)
    assert native > valid / 3  # many well-formed documents are read natively


def structure_statement(rng):
    """A header, dotted key or inline table over three key names, so that tables
    meet, extend and redefine each other in every way."""
    def path():
        return ".".join(rng.choice("abc") for _ in range(rng.randint(1, 3)))

    kind = rng.random()
    if kind < 0.25:
        return f"[{path()}]"
    if kind < 0.4:
        return f"[[{path()}]]"
    if kind < 0.75:
        return f"{path()} = " + rng.choice(["1", "{}", "{x=1}", "[]", "[{y=2}]", "{a.b=1}", '"s"'])
    if kind < 0.85:
        return f"{path()} = {{ {path()} = 1, {path()} = 2 }}"
    return rng.choice(["", "# c", "# \x01", "#\x7f", 'a = "\x7f"', "a = '\x08'"])


def test_random_table_structures_read_as_tomllib_reads_them(tomllib_reads):
    rng = random.Random(1103)
    for _ in range(3000):
        read_as_tomllib("\n".join(structure_statement(rng) for _ in range(rng.randint(1, 6))).encode(), tomllib_reads)


PYPROJECT = """\
[build-system]
requires = ["scikit-build-core>=0.10", 'nanobind>=2.0']
build-backend = "scikit_build_core.build"

[project]
name = "demo"
version = "0.1.0"
authors = [{ name = "Ann", email = "ann@example.org" }]
dependencies = ["packaging"]
[project.optional-dependencies]
test = ["pytest>=7", "coverage[toml]"]

[tool.ruff]
exclude = [".venv", "build"]
line-length = 120
[tool.ruff.lint]
select = ["E", "F"]
[[tool.kirto.targets]]
arch = "x86_64"
[[tool.kirto.targets]]
arch = "aarch64"
[tool.kirto]
ratio = 1.5
big = -9223372036854775808
"""


@pytest.mark.parametrize("text", [
    PYPROJECT,
    PYPROJECT.replace("\n", "\r\n"),
    "z = 1\na = 2\n[m.y]\n[b]\n[m.x]\n[m]\nk = 3\n",
    "a.z.q = 1\na.b = 2\nc = { y = 1, x.b = 2, x.a = 3 }\n",
    'multi = """\\\n   one \\\n   two"""\nlit = \'\'\'\nraw \\n\'\'\'\n"k€ y" = "\\u00e9\\U0001F600中"\n',
    "inf = [inf, -inf, +inf, -0.0, 1e-300, 0x7FFFFFFFFFFFFFFF, 0o17, 0b101]\n",
    # Letters on which toml++'s own blank test fails, and the blanks of Unicode,
    # which tomllib keeps after a line-ending backslash.
    'authors = [{ name = "Zoë Łukasz Ωμέγα" }] # ¡é!\n"Ü" = """\\\n   ɐ\\\n\ufeff\u3000\u00a0x\u2028"""\n',
], ids=["pyproject", "crlf", "tables", "dotted", "strings", "numbers", "letters"])
def test_documents_read_natively(text, tomllib_reads):
    expected = tomllib.loads(text.replace("\r\n", "\n"))
    assert same(expected, ProjectConfig(io.BytesIO(text.encode()))._data)
    assert tomllib_reads == []


@pytest.mark.parametrize("data", [
    b"\xef\xbb\xbfa = 1\n",  # byte-order mark
    b"a = 1979-05-27\n",
    b"a = [1, {t = 07:32:00}]\n",
    b"a = nan\n",
    b"a = -nan\n",
    b"a = +nan\n",
    b'a = """x\r\r\ny"""\n',
    b"a = 1\r\r\n",
    b"a = 1\rb = 2\n",
    b"a = '\xff'\n",  # not UTF-8
    "a = +infé\n".encode(),
    "a = '\ue000'\n".encode(),  # the reader's own stand-in for a letter
    '"\\u00e9" = 1\n"é" = 2\n'.encode(),  # an escape beside letters that need stand-ins
    b"[[b.b.a]]\n[b]\nb.b.a = [{y=2}]\n[b.b]\n",  # a table extended by dotted keys, then declared
    b"a = 100000000000000000000\n",  # beyond 64 bits
    b"a = 1e400\n",
    b"a = 1\na = 2\n",
    b"a = \"\\e\"\n",
    b"[a]\n[a]\n",
    # documents on which toml++ breaks its own internal checks before it reports the fault
    b"[\n",
    b"[[\n",
    b"k = [}\n",
], ids=repr)
def test_what_the_reader_leaves_goes_to_tomllib_unchanged(data, tomllib_reads):
    expected, expected_error = reference(data)
    actual, error = outcome(lambda: ProjectConfig(io.BytesIO(data))._data)
    assert tomllib_reads == [data]
    if expected_error is None:
        assert error is None and same(expected, actual)
    else:
        # Every document tomllib turns away is TOMLDecodeError, its other errors the cause.
        assert type(error) is tomllib.TOMLDecodeError and str(error) == str(expected_error)
        assert type(error.__cause__ or error) is type(expected_error)


def test_a_file_and_a_stream_from_its_middle_read_alike(tmp_path, tomllib_reads):
    path = tmp_path / "pyproject.toml"
    path.write_text(PYPROJECT)
    assert same(tomllib.loads(PYPROJECT), ProjectConfig(path)._data)
    stream = io.BytesIO(b"junk" + PYPROJECT.encode())
    stream.seek(4)
    assert same(tomllib.loads(PYPROJECT), ProjectConfig(stream)._data)
    assert tomllib_reads == []
    path.write_bytes(b"a = 1979-05-27")
    assert ProjectConfig(str(path))._data == tomllib.loads("a = 1979-05-27")
    assert tomllib_reads == [b"a = 1979-05-27"]


def test_a_stream_of_another_kind_goes_to_tomllib_unread(tomllib_reads):
    class Stream(io.BytesIO):
        pass

    assert ProjectConfig(Stream(b"a = 1"))._data == {"a": 1}
    assert tomllib_reads == [b"a = 1"]


# A key of many parts in each form that nests a document: a dotted key, a table
# header, an array-of-tables header and a dotted key in an inline table.
LONG_KEYS = {
    "dotted key": lambda parts: "[tool]\n" + ".".join(["x"] * parts) + " = 1\n",
    "header": lambda parts: "[" + ".".join(["tool"] + ["x"] * (parts - 1)) + "]\n",
    "array-of-tables header": lambda parts: "[[" + ".".join(["tool"] + ["x"] * (parts - 1)) + "]]\n",
    "inline table": lambda parts: "[tool]\na = {" + ".".join(["b"] * parts) + " = 1}\n",
}


@pytest.mark.parametrize("long_key", LONG_KEYS.values(), ids=LONG_KEYS)
def test_a_key_of_30000_parts_ends_config_diff_as_a_shallow_key_does(project, long_key):
    results = []
    for parts in (2, 30_000):
        (project / "pyproject.toml").write_text('[project]\nname = "demo"\n' + long_key(parts))
        result = run_kirto("config-diff", cwd=project)
        results.append((result.status, result.stdout, result.stderr))
    assert results[1] == results[0]


def read_in_child(reader, path):
    """What tests/children/toml_on_small_stack.py gives when it reads the file at `path` with
    `reader` on a small thread stack: its status, output and errors."""
    result = subprocess.run([sys.executable, CHILDREN / "toml_on_small_stack.py", reader, path],
                            capture_output=True, text=True, timeout=120)
    return result.returncode, result.stdout, result.stderr


@pytest.mark.parametrize("long_key", LONG_KEYS.values(), ids=LONG_KEYS)
def test_a_key_of_5000_parts_on_a_small_thread_stack_reads_as_tomllib_reads_it(tmp_path, long_key):
    """In a child, so that an overflow fails the test alone. Where this interpreter's own tomllib
    overflows such a stack (CPython 3.13 does near 3,000 levels), only the reader's part runs."""
    path = tmp_path / "pyproject.toml"
    path.write_text(long_key(5000))
    assert read_in_child("handed", path) == (0, f"{path.stat().st_size}\n", "")
    if read_in_child("tomllib", path)[0] != 0:
        pytest.skip("this interpreter's tomllib overflows a 256 KiB thread stack at this depth")
    assert read_in_child("kirto", path) == (0, "handed same\n", "")


@pytest.mark.parametrize("long_key", LONG_KEYS.values(), ids=LONG_KEYS)
def test_a_key_of_a_million_parts_goes_to_tomllib_before_it_is_parsed(tmp_path, long_key):
    """tomllib.load raises at once there: the test does not wait for tomllib to read the key."""
    path = tmp_path / "pyproject.toml"
    path.write_text(long_key(1_000_000))
    assert read_in_child("handed", path) == (0, f"{path.stat().st_size}\n", "")


@pytest.mark.parametrize("quote", ["'", '"'])
def test_millions_of_quotes_are_refused_as_tomllib_refuses_them(project, quote):
    """Each three of them open or close a multi-line string. A look at the text that went over the
    rest of the run at every string took minutes here; the timeout turns that into a failure."""
    data = quote * 5_000_000
    with pytest.raises(tomllib.TOMLDecodeError):
        tomllib.loads(data)
    (project / "pyproject.toml").write_text(data)
    result = run_kirto("config-diff", cwd=project, timeout=30)
    assert (result.status, result.stdout, result.stderr) == (1, "", "ERROR: pyproject.toml is invalid\n")


# Documents that nest N levels deep in each way a document nests.
NESTINGS = {
    "dotted key": lambda n: ".".join(["x"] * n) + " = 1\n",
    "arrays": lambda n: "a = " + "[" * n + "]" * n + "\n",
    "inline tables": lambda n: "a = " + "{b = " * n + "1" + "}" * n + "\n",
    "inline tables in arrays": lambda n: "a = " + "[{b.c = " * n + "1" + "}]" * n + "\n",
    "arrays of tables": lambda n: "".join("[[" + ".".join(["a"] * k) + "]]\n" for k in range(1, n + 1)),
    "headers and keys": lambda n: "[" + ".".join(["t"] * n) + "]\n" + ".".join(["k"] * n) + " = [[{}]]\n",
}


@pytest.mark.parametrize("nesting", NESTINGS.values(), ids=NESTINGS)
def test_the_deepest_documents_read_natively_fit_a_small_thread_stack(nesting, tomllib_reads):
    def native(data):
        handed = len(tomllib_reads)
        ProjectConfig(io.BytesIO(data))
        return len(tomllib_reads) == handed

    depth = 1
    while native(nesting(depth + 1).encode()):
        depth += 1
        assert depth < 1000
    assert depth >= 3  # far deeper than a natural file nests
    for data, handed in ((nesting(depth).encode(), []), (nesting(depth + 1).encode(), [nesting(depth + 1).encode()])):
        tomllib_reads.clear()
        assert same(tomllib.loads(data.decode()), on_small_stack(lambda: ProjectConfig(io.BytesIO(data))._data))
        assert tomllib_reads == handed
