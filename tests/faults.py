#!/usr/bin/env python3
"""Shows that the tests notice faults: each fault is put in alone, in a copy of the project, and the
checks that should notice it are run.

  tests/faults.py [--list mutants|package|systematic] [--sample N] [--seed S] [--jobs N]
                  [--coverage FILE | --no-coverage] [ID ...]
  tests/faults.py --list systematic --show        (the faults only, nothing is run)

Three lists:

- mutants: tests/mutants.jsonl, faults written by hand, one a line: {"id", "file", "old", "new", "why"}, where
  `old` occurs exactly once in `file`. A "why" that starts with "equivalent:" marks a fault no user could ever
  see; it is left out of the ratio.
- systematic: made from the syntax tree (libclang, Debian's python3-clang-14) of every source file in src/
  (tests apart) and container/: each relational, arithmetic, logical and bitwise operator turned into its
  neighbour, each boolean and integer literal changed, each condition negated or forced, each early return
  dropped, each boolean call inside a condition replaced by true and by false. Loop conditions are not forced
  true: that only measures the time bound. Faults shown equivalent are in tests/equivalent.jsonl (id, the
  line, the change and why) and leave the ratio.
- package: tests/package/faults.jsonl, one a line: id, the package check script it is for, the edits that put
  the fault in, and the line that script must fail with ({version} in it stands for the version the
  faulty tree builds as); optionally the script's arguments, and "commit" for a
  check that compares with a clean clone of HEAD, and a "why" that starts with "equivalent:" for a fault no
  check can see. Needs what the scripts need (root, minutes per fault).

For mutants and systematic faults each worker has a copy (HEAD plus uncommitted changes) with its own build
folder; a fault is applied and the debug preset is built incrementally. The tests of `ctest --preset debug -LE
slow` (--ctest names others) that run a program the fault changed are then run: the unit tests written beside the
changed file first, then the other unit tests, then the rest side by side; the first failing test ends the run.
For a run of 100 faults or more (or with --coverage FILE) a coverage build first learns which lines each test
reaches; a fault is then tried only on the tests that reach its line. A line that holds no code (a constant, a
declaration) or that no test is counted on (code run in a child that execs or ends by _exit writes no counts)
gets every test, as do the files of a program some test runs with its environment cleared; a header's line
also gets its room's own tests, which may build its objects from constants folded while compiling.
The fault is killed when a test fails or the tests do not end within the time bound (said as "timeout"). A fault
that does not build is said as "no build", and one that builds the very programs of the unchanged tree as "same
code": neither counts in the ratio. A package fault is caught when its script fails with the expected line.

One line per fault, then a summary: killed (or caught) of N, the ratio, and the survivors by file.
Exit status 1 when a fault survives.
"""
import argparse
import hashlib
import json
import os
import queue
import random
import re
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MUTANTS = os.path.join(ROOT, "tests", "mutants.jsonl")
PACKAGE_FAULTS = os.path.join(ROOT, "tests", "package", "faults.jsonl")
EQUIVALENT = os.path.join(ROOT, "tests", "equivalent.jsonl")

# What each package script checks when a fault names nothing else: one release, one target.
DEFAULT_ARGS = {"debian": ["trixie"], "cross": ["trixie/arm64"], "systemd": ["trixie"]}


# ---------------------------------------------------------------------------------------------------------------
# Running commands, bounded in time


def run(command: list, cwd: str, log: str, timeout: float) -> str:
    """Runs COMMAND in its own process group, its output appended to LOG; returns "ok", "failed" or
    "timeout" (the whole group is killed then, so no test server outlives it)."""
    with open(log, "a") as out:
        out.write(f"\n$ {shlex.join(command)}\n")
        out.flush()
        proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            return "ok" if proc.wait(timeout=timeout) == 0 else "failed"
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            out.write(f"(stopped after {timeout:.0f} s)\n")
            return "timeout"


def sweep(copy: str) -> None:
    """Kills what a fault's tests left running in COPY: killing a test's process group misses a
    program that made a session of its own (the container launcher is a PID 1 in a namespace), and a
    fault can make one spin for ever."""
    inside = copy.rstrip(os.sep) + os.sep
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            where = [os.readlink(f"/proc/{pid}/{link}") for link in ("cwd", "exe")]
        except OSError:
            continue
        if any(w.startswith(inside) for w in where):
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass


def failed_tests(log: str) -> list:
    with open(log, errors="replace") as f:
        return re.findall(r"^\s*\d+ - (\S+) \(", f.read(), re.M)


def copy_project(where: str) -> None:
    """A clone of HEAD at WHERE with the uncommitted changes of tracked files applied."""
    subprocess.run(["git", "clone", "-q", ROOT, where], check=True)
    diff = subprocess.run(["git", "diff", "HEAD", "--binary"], cwd=ROOT, capture_output=True, check=True).stdout
    if diff:
        subprocess.run(["git", "apply", "--whitespace=nowarn"], cwd=where, input=diff, check=True)


# ---------------------------------------------------------------------------------------------------------------
# The lists


def read_jsonl(path: str) -> list:
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip() and not line.startswith("#")]


def hand_made() -> list:
    faults = []
    for m in read_jsonl(MUTANTS):
        faults.append({"id": m["id"], "file": m["file"], "old": m["old"], "new": m["new"],
                       "why": m.get("why", ""), "equivalent": m.get("why", "").startswith("equivalent")})
    return faults


def load_clang():
    try:
        import clang.cindex as cindex
    except ImportError:  # an interpreter of its own (pyenv, venv) does not see Debian's modules
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import clang.cindex as cindex
        except ImportError:
            sys.exit("faults: systematic faults need libclang's Python module: apt-get install python3-clang-14")
    for library in ("libclang-14.so.1", "libclang.so.1", "libclang.so"):
        for folder in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib/llvm-14/lib"):
            if os.path.exists(os.path.join(folder, library)):
                cindex.Config.set_library_file(os.path.join(folder, library))
                return cindex
    return cindex


def in_scope(rel: str) -> bool:
    """The program's own sources: src/ without its tests, and the container's entry point."""
    name = os.path.basename(rel)
    return (rel.startswith("src/") or rel.startswith("container/")) and rel.endswith((".cc", ".h")) \
        and not name.endswith("_test.cc") and name != "test_support.h"


NEIGHBOUR = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "==", "+": "-", "-": "+", "*": "/",
             "/": "*", "%": "*", "&&": "||", "||": "&&", "&": "|", "|": "&", "^": "&", "<<": ">>", ">>": "<<",
             "+=": "-=", "-=": "+=", "*=": "/=", "/=": "*=", "|=": "&=", "&=": "|=", "<<=": ">>=", ">>=": "<<="}


def changed_integer(spelling: str):
    """N+1, and 0 and 1 swapped; the spelling keeps its base and suffix."""
    m = re.fullmatch(r"(0[xX][0-9a-fA-F']+|0[bB][01']+|\d[\d']*)([uUlLzZ]*)", spelling)
    if not m:
        return None
    digits, suffix = m.group(1).replace("'", ""), m.group(2)
    value = int(digits, 0) if not re.fullmatch(r"0\d+", digits) else int(digits, 8)
    new = {0: 1, 1: 0}.get(value, value + 1)
    if digits[:2].lower() == "0x":
        return f"0x{new:X}{suffix}"
    return f"{new}{suffix}"


class Finder:
    """Walks one translation unit and collects the faults in the files in scope."""

    def __init__(self, cindex, texts: dict, found: dict):
        self.ck = cindex.CursorKind
        self.tk = cindex.TypeKind
        self.texts = texts  # relative path -> bytes
        self.found = found  # (file, start, end, new) -> fault
        self.names = {}

    def relative(self, name: str) -> str:
        if name not in self.names:
            self.names[name] = os.path.relpath(os.path.realpath(name), ROOT)
        return self.names[name]

    def rel(self, cursor):
        f = cursor.extent.start.file
        if f is None or cursor.extent.end.file is None or f.name != cursor.extent.end.file.name:
            return None
        rel = self.relative(f.name)
        if not in_scope(rel):
            return None
        if rel not in self.texts:
            with open(os.path.join(ROOT, rel), "rb") as src:
                self.texts[rel] = src.read()
        return rel

    def add(self, rel: str, start: int, end: int, new: str, kind: str):
        text = self.texts[rel]
        old = text[start:end].decode()
        if old == new or not old.strip():
            return
        self.found.setdefault((rel, start, end, new), {"file": rel, "start": start, "end": end, "old": old,
                                                       "new": new, "why": kind})

    def span(self, cursor):
        return cursor.extent.start.offset, cursor.extent.end.offset

    def around(self, rel, start, end):
        """The characters before START and after END, blanks skipped."""
        text = self.texts[rel]
        before, after = text[:start].rstrip()[-1:], text[end:].lstrip()[:1]
        return before.decode(), after.decode()

    def walk(self, cursor, body=None, in_condition=False):
        ck = self.ck
        children = list(cursor.get_children())
        try:
            kind = cursor.kind
        except ValueError:  # a kind newer than the Python module: only its children are looked at
            for child in children:
                self.walk(child, body, in_condition)
            return
        if kind == ck.TRANSLATION_UNIT:
            # Declarations of the libraries' headers hold nothing of ours.
            for child in children:
                if child.location.file is not None and in_scope(self.relative(child.location.file.name)):
                    self.walk(child)
            return
        rel = self.rel(cursor)
        if kind in (ck.FUNCTION_DECL, ck.CXX_METHOD, ck.CONSTRUCTOR, ck.DESTRUCTOR, ck.LAMBDA_EXPR,
                    ck.FUNCTION_TEMPLATE, ck.CONVERSION_FUNCTION):
            body = next((c for c in children if c.kind == ck.COMPOUND_STMT), None)
        conditions = []
        if rel:
            conditions = self.visit(rel, cursor, children, body, in_condition)
        for child in children:
            self.walk(child, body, in_condition or any(child == c for c in conditions))

    def visit(self, rel, cursor, children, body, in_condition):
        ck = self.ck
        kind = cursor.kind
        text = self.texts[rel]
        start, end = self.span(cursor)
        if kind in (ck.BINARY_OPERATOR, ck.COMPOUND_ASSIGNMENT_OPERATOR) and len(children) == 2:
            op = self.operator(rel, children[0].extent.end.offset, children[1].extent.start.offset)
            if op and op[0] in NEIGHBOUR:
                self.add(rel, op[1], op[1] + len(op[0]), NEIGHBOUR[op[0]], "operator")
        elif kind == ck.UNARY_OPERATOR and text[start:start + 1] == b"!" and children:
            self.add(rel, start, children[0].extent.start.offset, "", "negation dropped")
        elif kind == ck.CXX_BOOL_LITERAL_EXPR:
            word = text[start:end].decode()
            if word in ("true", "false"):
                self.add(rel, start, end, "false" if word == "true" else "true", "literal")
        elif kind == ck.INTEGER_LITERAL:
            new = changed_integer(text[start:end].decode())
            if new:
                self.add(rel, start, end, new, "literal")
        elif kind == ck.RETURN_STMT and body is not None:
            last = list(body.get_children())[-1:] or [None]
            if last[0] != cursor:
                semi = text.find(b";", end)
                if semi >= 0 and not text[end:semi].strip():
                    self.add(rel, start, semi + 1, "{}", "early return dropped")
        elif kind == ck.CALL_EXPR and in_condition and cursor.type.kind == self.tk.BOOL \
                and text[start:end].rstrip().endswith(b")"):
            self.add(rel, start, end, "true", "call result")
            self.add(rel, start, end, "false", "call result")
        conditions = []
        if kind in (ck.IF_STMT, ck.WHILE_STMT, ck.DO_STMT, ck.FOR_STMT, ck.CONDITIONAL_OPERATOR):
            if kind == ck.IF_STMT and re.match(rb"if\s+constexpr", text[start:end]):
                return conditions
            for child in children:
                if not child.kind.is_expression() or child.extent.start.file is None:
                    continue
                c0, c1 = self.span(child)
                before, after = self.around(rel, c0, c1)
                if kind == ck.CONDITIONAL_OPERATOR:
                    ok = after == "?" and child == children[0]
                elif kind == ck.FOR_STMT:
                    ok = before == ";" and after == ";"
                else:
                    ok = before in ("(", ";") and after == ")"
                if not ok:
                    continue
                conditions.append(child)
                cond = text[c0:c1].decode()
                self.add(rel, c0, c1, f"!({cond})", "condition negated")
                if kind in (ck.IF_STMT, ck.CONDITIONAL_OPERATOR):
                    self.add(rel, c0, c1, "true", "condition forced")
                self.add(rel, c0, c1, "false", "condition forced")
        return conditions

    def operator(self, rel, left_end, right_start):
        """The operator between two operands: the one token there, or None when a macro or a comment hides it."""
        between = self.texts[rel][left_end:right_start].decode()
        token = between.strip()
        if not token or not re.fullmatch(r"[-+*/%<>=!&|^]+", token):
            return None
        return token, left_end + between.index(token)


def fault_id(rel: str, text: bytes, fault: dict, seen: dict) -> str:
    """A name that survives lines moving within the file: the file, the line's text, the place in the line,
    the change, and which of identical lines it is."""
    line_start = text.rfind(b"\n", 0, fault["start"]) + 1
    line_end = text.find(b"\n", fault["start"])
    line = text[line_start:line_end if line_end >= 0 else len(text)]
    column = fault["start"] - line_start - (len(line) - len(line.lstrip()))
    key = f"{rel}\0{line.strip().decode()}\0{column}\0{fault['old']}\0{fault['new']}"
    seen[key] = seen.get(key, 0) + 1
    digest = hashlib.sha1(f"{key}\0{seen[key]}".encode()).hexdigest()[:8]
    fault["line"] = text.count(b"\n", 0, fault["start"]) + 1
    fault["text"] = line.strip().decode()
    return f"{os.path.splitext(os.path.basename(rel))[0]}-{digest}"


def compile_commands() -> list:
    path = os.path.join(ROOT, "build", "debug", "compile_commands.json")
    if not os.path.exists(path):
        subprocess.run(["cmake", "--preset", "debug"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    with open(path) as f:
        return json.load(f)


def systematic() -> list:
    cindex = load_clang()
    index = cindex.Index.create()
    texts, found = {}, {}
    resource = "/usr/lib/llvm-14/lib/clang"
    extra = [f"-isystem{os.path.join(resource, v, 'include')}" for v in sorted(os.listdir(resource))[-1:]] \
        if os.path.isdir(resource) else []
    for entry in compile_commands():
        source = os.path.realpath(entry["file"])
        if not in_scope(os.path.relpath(source, ROOT)):
            continue
        words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        args, skip = [], False
        for word in words[1:]:
            if skip:
                skip = False
            elif word in ("-o", "-c"):
                skip = True
            elif word != source and not word.startswith("-W"):
                args.append(word)
        tu = index.parse(source, args=args + extra, options=cindex.TranslationUnit.PARSE_SKIP_FUNCTION_BODIES * 0)
        errors = [d for d in tu.diagnostics if d.severity >= cindex.Diagnostic.Error]
        if errors:
            sys.exit(f"faults: libclang cannot parse {source}: {errors[0]}")
        Finder(cindex, texts, found).walk(tu.cursor)
    faults, seen = [], {}
    for (rel, start, _, _), fault in sorted(found.items()):
        fault["id"] = fault_id(rel, texts[rel], fault, seen)
        faults.append(fault)
    equivalent = {e["id"]: e for e in read_jsonl(EQUIVALENT)} if os.path.exists(EQUIVALENT) else {}
    for fault in faults:
        fault["equivalent"] = fault["id"] in equivalent
        if fault["equivalent"]:
            fault["why"] = "equivalent: " + equivalent[fault["id"]]["why"]
    return faults


def package_faults() -> list:
    return [{**f, "file": f"tests/package/{f['script']}"} for f in read_jsonl(PACKAGE_FAULTS)]


# ---------------------------------------------------------------------------------------------------------------
# Putting a fault in


def applied(fault: dict, text: str):
    """TEXT with FAULT in, or None when the fault no longer fits the file."""
    if "start" in fault:
        data = text.encode()
        if data[fault["start"]:fault["end"]].decode(errors="replace") != fault["old"]:
            return None
        return (data[:fault["start"]] + fault["new"].encode() + data[fault["end"]:]).decode()
    if text.count(fault["old"]) != 1:
        return None
    return text.replace(fault["old"], fault["new"], 1)


def where(fault: dict) -> str:
    return f"{fault['file']}:{fault['line']}" if "line" in fault else fault["file"]


class Tally:
    def __init__(self, total: int):
        self.lock = threading.Lock()
        self.total = total
        self.results = []

    def report(self, fault: dict, verdict: str, seconds: float, detail: str) -> None:
        with self.lock:
            self.results.append((fault, verdict, detail))
            n = len(self.results)
            print(f"{fault['id']:16} {verdict:10} {seconds:4.0f} s  [{n}/{self.total}] {where(fault)}: {detail}",
                  flush=True)


def binaries(build: str, tests: list) -> dict:
    """The files of the build folder that the tests run, each with the tests that run it."""
    used = {}
    for t in tests:
        for word in t.get("command", []):
            if os.path.realpath(word).startswith(build + os.sep) and os.path.isfile(word):
                used.setdefault(os.path.realpath(word), set()).add(t["name"])
    return used


def digest(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def room_tests(copy: str, source: str) -> set:
    """The unit tests written beside SOURCE (the cases of its _test.cc), as CTest names them."""
    test = os.path.join(copy, os.path.splitext(source)[0] + "_test.cc")
    if not os.path.exists(test):
        return set()
    with open(test) as f:
        return {f"{a}.{b}" for a, b in re.findall(r"^TEST(?:_F)?\(\s*(\w+)\s*,\s*(\w+)\s*\)", f.read(), re.M)}


def ctest_names(names: list) -> str:
    return "^(" + "|".join(re.escape(n) for n in names) + ")$"


# Each process a fault's tests start may map this much: a fault that lets a buffer grow without end
# fails its test with an allocation error instead of taking the machine's memory from every copy.
MEMORY_BOUND = 4 << 30


def bounded_memory() -> None:
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BOUND, MEMORY_BOUND))


def run_stage(command: list, cwd: str, log: str, deadline: float) -> tuple:
    """Runs a CTest command, its output appended to LOG, and stops it at the first failing test (or
    at DEADLINE); returns ("ok" | "failed" | "timeout", the failing test's name)."""
    with open(log, "a") as out:
        out.write(f"\n$ {shlex.join(command)}\n")
        out.flush()
        proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True, text=True, errors="replace",
                                preexec_fn=bounded_memory)
        timer = threading.Timer(max(0.0, deadline - time.monotonic()), os.killpg, (proc.pid, signal.SIGKILL))
        timer.start()
        failed = None
        try:
            for line in proc.stdout:
                out.write(line)
                m = re.match(r"^\s*\d+/\d+ Test +#\d+: (\S+) \.*\s*\*\*\*", line)
                if m:
                    failed = m.group(1)
                    # The first failure decides: the tests still running are of no more use.
                    os.killpg(proc.pid, signal.SIGKILL)
                    break
        finally:
            timer.cancel()
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.stdout.close()
            status = proc.wait()
        if failed:
            return "failed", failed
        if time.monotonic() >= deadline:
            out.write("(stopped at the time bound)\n")
            return "timeout", ""
        return ("ok" if status == 0 else "failed"), ""


class Coverage:
    """Which lines each test reaches, learnt once from a coverage build of the unchanged tree: each
    test is run alone with its counts written under a folder of its own (GCOV_PREFIX), and gcov
    reads them. A fault on a line only some tests reach is tried on those tests alone; a test that
    left no counts (it runs nothing of ours, or failed in this build) is run for every fault. A line
    that holds no code (a constant, a declaration, a function evaluated only while compiling) tells
    nothing, and its faults get every test as before."""

    def __init__(self):
        self.reached = {}  # test -> {file: set of lines run}
        self.code = {}  # file -> set of lines that hold code
        self.blind = set()  # tests that left no counts
        self.unknown = set()  # files some program ran without a test's own folder for its counts
        self.seconds = 0.0

    def tests_for(self, fault: dict, wanted: set):
        """The tests of WANTED that reach FAULT's lines, or None when its lines hold no code."""
        first = fault["line"]
        lines = set(range(first, first + fault["old"].count("\n") + 1))
        if fault["file"] in self.unknown or not lines & self.code.get(fault["file"], set()):
            return None
        return {t for t in wanted if t in self.blind or lines & self.reached.get(t, {}).get(fault["file"], set())}

    def save(self, path: str) -> None:
        with open(path, "w") as f:
            json.dump({"reached": {t: {k: sorted(v) for k, v in files.items()} for t, files in self.reached.items()},
                       "code": {k: sorted(v) for k, v in self.code.items()}, "blind": sorted(self.blind),
                       "unknown": sorted(self.unknown),
                       "seconds": self.seconds}, f)

    @classmethod
    def load(cls, path: str):
        with open(path) as f:
            data = json.load(f)
        c = cls()
        c.reached = {t: {k: set(v) for k, v in files.items()} for t, files in data["reached"].items()}
        c.code = {k: set(v) for k, v in data["code"].items()}
        c.blind = set(data["blind"])
        c.unknown = set(data["unknown"])
        c.seconds = data["seconds"]
        return c


def gcov_lines(copy: str, prefix: str, folder: str = None) -> dict:
    """{file: {line: count}} of the counts a test left under PREFIX (or in FOLDER, the build's own
    place for them), for the files in scope."""
    found = []
    for where, _, files in os.walk(folder or prefix):
        for name in files:
            if name.endswith(".gcda"):
                data = os.path.join(where, name)
                # gcov wants the notes file beside the counts: the build's own, where the counts came from.
                notes = data[len(prefix):-len(".gcda")] + ".gcno" if not folder else data[:-len(".gcda")] + ".gcno"
                if os.path.exists(notes) and not os.path.exists(data[:-len(".gcda")] + ".gcno"):
                    os.symlink(notes, data[:-len(".gcda")] + ".gcno")
                found.append(data)
    lines = {}
    for i in range(0, len(found), 64):
        out = subprocess.run(["gcov", "--json-format", "--stdout", *found[i:i + 64]], cwd=prefix,
                             capture_output=True, text=True).stdout
        decoder, at = json.JSONDecoder(), 0
        while True:
            while at < len(out) and out[at].isspace():
                at += 1
            if at >= len(out):
                break
            doc, at = decoder.raw_decode(out, at)
            for entry in doc.get("files", []):
                name = entry["file"]
                if not os.path.isabs(name):  # the sources' own paths are given from the project's root
                    name = os.path.join(copy, name)
                rel = os.path.relpath(os.path.realpath(name), copy)
                if not in_scope(rel):
                    continue
                counts = lines.setdefault(rel, {})
                for line in entry["lines"]:
                    n = line["line_number"]
                    counts[n] = counts.get(n, 0) + line["count"]
    return lines


def learn_coverage(copy: str, jobs: int, select: list, logs: str) -> Coverage:
    """Builds COPY with coverage counts and runs each selected test alone, JOBS side by side."""
    started = time.monotonic()
    log = os.path.join(logs, "coverage.log")
    flags = ["-DCMAKE_CXX_FLAGS=--coverage", "-DCMAKE_EXE_LINKER_FLAGS=--coverage"]
    if run(["cmake", "--preset", "debug", *flags], copy, log, 600) != "ok" or \
            run(["cmake", "--build", "--preset", "debug", f"-j{jobs}"], copy, log, 3600) != "ok":
        sys.exit(f"faults: the project does not build with coverage counts ({log})")
    # The build itself runs programs (the listing of the unit tests): their counts are no test's.
    for folder, _, files in os.walk(os.path.join(copy, "build")):
        for name in files:
            if name.endswith(".gcda"):
                os.remove(os.path.join(folder, name))
    listing = subprocess.run(["ctest", "--preset", "debug", "--show-only=json-v1", *select], cwd=copy,
                             capture_output=True, text=True, check=True).stdout
    names = [t["name"] for t in json.loads(listing)["tests"]]
    counts = os.path.join(copy, "counts")
    coverage = Coverage()
    lock = threading.Lock()
    todo = queue.Queue()
    for i, name in enumerate(names):
        todo.put((i, name))

    def one():
        while True:
            try:
                i, name = todo.get_nowait()
            except queue.Empty:
                return
            prefix = os.path.join(counts, str(i))
            os.makedirs(prefix)
            env = dict(os.environ, GCOV_PREFIX=prefix, GCOV_PREFIX_STRIP="0")
            proc = subprocess.run(["ctest", "--preset", "debug", "-R", ctest_names([name])], cwd=copy, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                                  start_new_session=True)
            lines = gcov_lines(copy, prefix) if proc.returncode == 0 else {}
            shutil.rmtree(prefix, ignore_errors=True)
            with lock:
                if not lines:
                    coverage.blind.add(name)
                coverage.reached[name] = {f: {n for n, c in ls.items() if c > 0} for f, ls in lines.items()}
                for f, ls in lines.items():
                    coverage.code.setdefault(f, set()).update(ls)

    threads = [threading.Thread(target=one) for _ in range(max(1, jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Counts written where the build put them mean a program ran without a test's GCOV_PREFIX (a test
    # that clears the environment): which test reached the files they name is not known, so every
    # test is run for the faults in those files.
    build = os.path.join(copy, "build")
    if any(f.endswith(".gcda") for _, _, fs in os.walk(build) for f in fs):
        coverage.unknown = set(gcov_lines(copy, build, build))
        print(f"faults: some test ran a program without its own folder for counts; files it reached: "
              f"{' '.join(sorted(coverage.unknown))}", flush=True)
    coverage.seconds = time.monotonic() - started
    return coverage


def test_worker(copy: str, jobs: int, todo: queue.Queue, tally: Tally, logs: str, bound: list,
                select: list, learnt: dict) -> None:
    """One copy: builds it unchanged, then for each fault puts it in, builds only what changed, and runs
    only the tests whose programs changed, the unit tests of the changed file first, then the other unit
    tests, then the rest side by side; the first failing test ends the fault's run."""
    build_dir = os.path.join(copy, "build", "debug")
    build = ["cmake", "--build", "--preset", "debug", f"-j{jobs}"]
    # Most of an end-to-end test's time is spent waiting for the program's bounds and the mock world:
    # several run side by side on each core.
    side = max(2, 3 * jobs)
    ctest = ["ctest", "--preset", "debug", f"-j{side}", "--output-on-failure"]
    base = os.path.join(logs, f"baseline-{os.path.basename(copy)}.log")
    if run(["cmake", "--preset", "debug"], copy, base, 600) != "ok" or run(build, copy, base, 3600) != "ok":
        sys.exit(f"faults: the project does not build unchanged ({base})")
    listing = subprocess.run(["ctest", "--preset", "debug", "--show-only=json-v1", *select], cwd=copy,
                             capture_output=True, text=True, check=True).stdout
    tests = json.loads(listing)["tests"]
    names = [t["name"] for t in tests]
    used = binaries(os.path.realpath(build_dir), tests)
    # A test that runs none of the build's programs is run for every fault.
    always = {n for n in names if not any(n in users for users in used.values())}
    units = {n for n in names if any(n in users and os.path.basename(b) == "zonepoint_tests"
                                     for b, users in used.items())}
    clean = {b: digest(b) for b in used}
    started = time.monotonic()
    if run(["ctest", "--preset", "debug", f"-j{side}", *select], copy, base, 1800) != "ok":
        sys.exit(f"faults: the tests do not pass unchanged ({base})")
    # Generous: the copies run side by side, and a fault may slow a test without stopping it.
    limit = max(180.0, 5 * (time.monotonic() - started))
    bound.append(limit)
    learnt["ready"].wait()
    coverage = learnt.get("coverage")
    while True:
        try:
            chunk = todo.get_nowait()
        except queue.Empty:
            return
        for fault in chunk:
            path = os.path.join(copy, fault["file"])
            with open(path) as f:
                text = f.read()
            started = time.monotonic()
            changed = applied(fault, text)
            if changed is None:
                tally.report(fault, "skipped", 0, "the text to change is not there (once): the fault no longer applies")
                continue
            log = os.path.join(logs, fault["id"].replace("/", "_") + ".log")
            with open(path, "w") as f:
                f.write(changed)
            try:
                verdict, detail = try_fault(fault, copy, build, ctest, log, limit, names, used, clean, always,
                                            units, coverage)
            finally:
                sweep(copy)
                with open(path, "w") as f:
                    f.write(text)
            tally.report(fault, verdict, time.monotonic() - started, detail)


def try_fault(fault, copy, build, ctest, log, limit, names, used, clean, always, units, coverage) -> tuple:
    """The verdict on the fault now in COPY and its detail."""
    built = run(build, copy, log, 1800)
    if built != "ok":
        # Not a test's doing: a verdict of its own, out of the ratio.
        return "no build", "does not build" if built == "failed" else "the build hangs"
    moved = {b for b in used if digest(b) != clean[b]}
    wanted = always | {n for b in moved for n in used[b]}
    if not wanted:
        return "same code", "builds the very programs of the unchanged tree"
    reaching = coverage.tests_for(fault, wanted) if coverage else None
    # A line no test is counted on may still run where no count is written: in a child between fork
    # and exec, or one that ends by _exit. Its fault gets every test.
    room = room_tests(copy, fault["file"]) & wanted
    # A header's constants (a default member initializer, a constexpr) are folded where a test builds
    # its object from constants, so that test is counted as never reaching the line: a header's own
    # room's tests are always tried.
    if reaching and fault["file"].endswith(".h"):
        reaching |= room
    if reaching:
        wanted = reaching
    room &= wanted
    stages = [[n for n in names if n in room], [n for n in names if n in wanted & units - room],
              [n for n in names if n in wanted - units - room]]
    deadline = time.monotonic() + limit
    for stage in stages:
        if not stage:
            continue
        tested, which = run_stage([*ctest, "-R", ctest_names(stage)], copy, log, deadline)
        if tested == "timeout":
            return "killed", f"timeout: the tests did not end within {limit:.0f} s"
        if tested == "failed":
            return "killed", which or " ".join(failed_tests(log)) or "tests failed"
    verdict = "equivalent" if fault.get("equivalent") else "survived"
    return verdict, f"{fault['old']!r} -> {fault['new']!r}  ({fault.get('why', '')})"


def run_tests(faults: list, jobs: int, keep: bool, chunk: int, select: list, coverage_file) -> Tally:
    work = tempfile.mkdtemp(prefix="zonepoint-faults-")
    logs = os.path.join(work, "logs")
    os.makedirs(logs)
    tally = Tally(len(faults))
    # Faults of one file go to one worker in a row: each build then compiles one file, not two.
    ordered = sorted(faults, key=lambda f: (f["file"], f.get("start", 0), f["id"]))
    todo = queue.Queue()
    for i in range(0, len(ordered), chunk):
        todo.put(ordered[i:i + chunk])
    workers = min(jobs, todo.qsize())
    cores = len(os.sched_getaffinity(0))
    threads_each = max(1, min(8, cores // max(1, workers)))
    threads_each = min(threads_each, 2) if workers > 1 else threads_each
    bound = []
    learnt = {"ready": threading.Event()}

    def learn():
        try:
            if coverage_file and os.path.exists(coverage_file):
                learnt["coverage"] = Coverage.load(coverage_file)
            elif coverage_file is not False:
                where = os.path.join(work, "coverage")
                copy_project(where)
                learnt["coverage"] = learn_coverage(where, max(2, cores // 2), select, logs)
                if coverage_file:
                    learnt["coverage"].save(coverage_file)
                shutil.rmtree(where, ignore_errors=True)
            if "coverage" in learnt:
                c = learnt["coverage"]
                print(f"faults: coverage of {len(c.reached)} tests ({len(c.blind)} without counts) "
                      f"learnt in {c.seconds:.0f} s", flush=True)
        finally:
            learnt["ready"].set()

    try:
        copies = [os.path.join(work, f"c{n}") for n in range(workers)]
        for copy in copies:
            copy_project(copy)
        threads = [threading.Thread(target=learn)]
        threads += [threading.Thread(target=test_worker, args=(c, threads_each, todo, tally, logs, bound, select,
                                                               learnt)) for c in copies]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        if keep:
            print(f"faults: the copies and their logs are kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    if bound:
        print(f"faults: a test run was bound to {min(bound):.0f} s")
    return tally


def package_worker(clone: str, todo: queue.Queue, tally: Tally) -> None:
    subprocess.run(["git", "clone", "-q", ROOT, clone], check=True)
    while True:
        try:
            fault = todo.get_nowait()
        except queue.Empty:
            return
        try:
            try_package_fault(clone, fault, tally)
        except Exception as e:  # noqa: BLE001 - whatever goes wrong, the fault is not proven
            tally.report(fault, "NOT CAUGHT", 0, f"the run crashed: {e!r}")
        if fault.get("commit") and subprocess.run(["git", "log", "-1", "--format=%s"], cwd=clone,
                                                  stdout=subprocess.PIPE, text=True).stdout.startswith("fault "):
            subprocess.run(["git", "reset", "-q", "--hard", "HEAD~1"], cwd=clone, check=True)
        subprocess.run(["git", "checkout", "-q", "--", "."], cwd=clone, check=True)
        # A cached setting of a changed CMake file outlives the revert.
        if any(e[0].endswith((".cmake", "CMakeLists.txt")) for e in fault["edits"]):
            shutil.rmtree(os.path.join(clone, "build"), ignore_errors=True)


def try_package_fault(clone: str, fault: dict, tally: Tally) -> None:
    """Puts FAULT in, runs its script and reports it; a fault whose text is not there once, whose script
    cannot run or does not end in time, is reported as not caught."""
    for file, old, new in fault["edits"]:
        path = os.path.join(clone, file)
        text = open(path).read() if os.path.exists(path) else ""
        if text.count(old) != 1:
            tally.report(fault, "NOT CAUGHT", 0,
                         f"the text to change is not once in {file}: the fault no longer applies")
            return
        with open(path, "w") as f:
            f.write(text.replace(old, new))
    if fault.get("commit"):  # a check that compares with a clean clone of HEAD
        subprocess.run(["git", "commit", "-qam", f"fault {fault['id']}"], cwd=clone, check=True)
    expect = fault["expect"]
    if "{version}" in expect:  # the version scripts/package builds the clone as, the fault in it
        expect = expect.replace("{version}", subprocess.run(
            ["python3", "-m", "buildlib.version"], cwd=clone, env=dict(os.environ, PYTHONPATH=f"{clone}/scripts"),
            stdout=subprocess.PIPE, text=True).stdout.strip())
    script = f"tests/package/{fault['script']}"
    runner = ["python3", script + ".py"] if os.path.exists(os.path.join(clone, script + ".py")) \
        else ["bash", script + ".sh"]
    command = [*runner, *fault.get("args", DEFAULT_ARGS.get(fault["script"], []))]
    started = time.monotonic()
    try:
        proc = subprocess.run(command, cwd=clone, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=1800)
    except subprocess.TimeoutExpired:
        tally.report(fault, "NOT CAUGHT", time.monotonic() - started, "the script did not end within 1800 s")
        return
    out = proc.stdout.decode(errors="replace")
    caught = proc.returncode != 0 and expect in out
    line = next((x for x in out.splitlines() if expect in x), (out.splitlines() or ["(no output)"])[-1])
    tally.report(fault, "caught" if caught else "NOT CAUGHT", time.monotonic() - started, line)


def run_package(faults: list, jobs: int) -> Tally:
    base = tempfile.mkdtemp(prefix="zonepoint-faults-")
    todo = queue.Queue()
    tally = Tally(len(faults))
    for fault in faults:
        if fault.get("why", "").startswith("equivalent"):  # no check can see it: it is not run
            tally.report(fault, "equivalent", 0, fault["why"])
        else:
            todo.put(fault)
    threads = [threading.Thread(target=package_worker, args=(os.path.join(base, f"c{n}"), todo, tally))
               for n in range(min(jobs, len(faults)))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    shutil.rmtree(base, ignore_errors=True)
    return tally


# ---------------------------------------------------------------------------------------------------------------


def summary(tally: Tally, package: bool) -> int:
    counts = {}
    for _, verdict, _ in tally.results:
        counts[verdict] = counts.get(verdict, 0) + 1
    good = "caught" if package else "killed"
    bad = "NOT CAUGHT" if package else "survived"
    killed, missed = counts.get(good, 0), counts.get(bad, 0)
    n = killed + missed
    how = {}
    for _, verdict, detail in tally.results:
        if verdict == "killed":
            cause = "build" if "build" in detail else "timeout" if detail.startswith("timeout") else "tests"
            how[cause] = how.get(cause, 0) + 1
    by_file = {}
    for fault, verdict, _ in tally.results:
        if verdict == bad:
            by_file.setdefault(fault["file"], []).append(fault["id"])
    for file, ids in sorted(by_file.items()):
        print(f"  {bad} in {file} ({len(ids)}): {' '.join(ids)}")
    causes = ", ".join(f"{k} {v}" for k, v in sorted(how.items()))
    print(f"faults: {killed} {good} of {n} ({100.0 * killed / n if n else 0:.1f} %)"
          + (f" [{causes}]" if causes else "")
          + f"; equivalent: {counts.get('equivalent', 0)}; skipped: {counts.get('skipped', 0)}"
          + "".join(f"; {v}: {counts[v]}" for v in ("no build", "same code") if counts.get(v))
          + f"; {bad}: {missed}")
    return 1 if missed or counts.get("skipped") else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", choices=("mutants", "package", "systematic"), default="mutants")
    parser.add_argument("--sample", type=int, help="a seeded sample of N faults")
    parser.add_argument("--seed", type=int, default=25, help="the seed of --sample")
    parser.add_argument("--jobs", "--workers", type=int, default=4, help="copies run side by side")
    parser.add_argument("--ctest", default="-LE slow", help="which tests to run (default: -LE slow)")
    parser.add_argument("--show", action="store_true", help="print the faults only")
    parser.add_argument("--keep", action="store_true", help="keep the copies and their logs")
    parser.add_argument("--results", help="write one JSON line per fault and verdict to this file")
    parser.add_argument("--coverage", metavar="FILE",
                        help="which lines each test reaches: read from FILE, or learnt and written there")
    parser.add_argument("--no-coverage", action="store_true", help="run every test whose programs changed")
    parser.add_argument("ids", nargs="*")
    args = parser.parse_args()

    faults = {"mutants": hand_made, "package": package_faults, "systematic": systematic}[args.list]()
    if args.ids:
        wanted = set(args.ids)
        faults = [f for f in faults if f["id"] in wanted]
        missing = wanted - {f["id"] for f in faults}
        if missing:
            sys.exit(f"faults: no such fault in the {args.list} list: {' '.join(sorted(missing))}")
    if args.sample is not None and args.sample < len(faults):
        faults = random.Random(args.seed).sample(sorted(faults, key=lambda f: f["id"]), args.sample)
    if args.show:
        for f in faults:
            mark = "  (equivalent)" if f.get("equivalent") else ""
            change = f"{f['old']!r} -> {f['new']!r}  {f['why']}" if "old" in f else f"expects {f['expect']!r}"
            print(f"{f['id']:16} {where(f)}: {change}{mark}")
        print(f"faults: {len(faults)} in the {args.list} list")
        return 0
    if not faults:
        sys.exit("faults: none to run")
    print(f"faults: {len(faults)} from the {args.list} list, {args.jobs} side by side", flush=True)
    started = time.monotonic()
    if args.list == "package":
        tally = run_package(faults, args.jobs)
    else:
        # Runs of a few faults each: enough to keep every copy busy to the end.
        tally = run_tests(faults, args.jobs, args.keep, chunk=max(1, min(8, len(faults) // (4 * args.jobs))),
                          select=shlex.split(args.ctest),
                          coverage_file=False if args.no_coverage or (not args.coverage and len(faults) < 100)
                          else args.coverage)
    if args.results:
        with open(args.results, "w") as out:
            for fault, verdict, detail in tally.results:
                out.write(json.dumps({**fault, "verdict": verdict, "detail": detail}) + "\n")
    status = summary(tally, args.list == "package")
    print(f"faults: {time.monotonic() - started:.0f} s")
    return status


if __name__ == "__main__":
    raise SystemExit(main())
