#!/usr/bin/env python3
"""Checks two rules of the code that no compiler holds.

1. The engine's face is the host's. Every public member of `OrvalinEngine`
   (engine.h of the module whose folder holds it, runtime/engine/) is named
   outside that folder: in the code (comments and string literals aside)
   of a file of runtime/, src/, bench/, fuzz/ or tests/ that includes
   engine.h, directly or through other headers of the tree. A function or
   data member counts as named when the code has `.name`, `->name` or
   `::name`; a member type, when it has the type's name. The constructors,
   the destructor and the operators are not counted. What only the
   engine calls is no member: it is a free function taking the engine, in
   an internal header (docs/CONTRIBUTING.md, "Engine services").
2. `ThreadScope` is the one way a thread hands something down its own
   stack, so `thread_local` appears in the code of the tree's C++ files
   only in runtime/async/thread_scope.h and in the variables of the table
   of docs/ARCHITECTURE.md's section "What a thread keeps for itself", a
   row for each, with the file that declares it and its reason:
       | `t_io_thread` | `runtime/http/curl_loop.cc` | set on an I/O thread for its life |
   A row without a reason, or whose variable is not in its file, is
   refused too. A new per-thread variable that is no hand-off takes a row
   there.

Prints each problem as "file:line: message" (or "file: message") and exits
1 when there is one, else prints nothing and exits 0. With --self-test it
checks a small tree of its own making that breaks each rule, and fails
unless every break is found (and nothing else).

    python3 tools/check_code.py            # the tree this script is in
    python3 tools/check_code.py --self-test
"""

import os
import re
import sys

import tree_check

SOURCE_EXTENSIONS = (".h", ".cc", ".cpp")
SKIP_DIRS = {".git", ".venv", "__pycache__", ".pytest_cache", ".mypy_cache"}
ENGINE_CLASS = "OrvalinEngine"
OUTSIDE_FOLDERS = ("runtime", "src", "bench", "fuzz", "tests")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
THREAD_SCOPE = "runtime/async/thread_scope.h"
ARCHITECTURE = "docs/ARCHITECTURE.md"
KEPT_SECTION = "What a thread keeps for itself"
KEPT_ROW = re.compile(r"^\|\s*`(\w+)`\s*\|\s*`([^`]+)`\s*\|(.*)\|\s*$")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def cxx_files(root, tops):
    """The C++ sources and headers under the folders `tops`, as paths
    relative to the root with / between their parts."""
    for top in tops:
        for base, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
            for name in sorted(files):
                if name.endswith(SOURCE_EXTENSIONS):
                    yield os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/")


def all_cxx_files(root):
    tops = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d))
                  and d not in SKIP_DIRS and not d.startswith((".", "build")))
    return list(cxx_files(root, tops))


def code_only(text):
    """C++ text with its comments and the insides of its string and
    character literals (raw strings too) blanked, lines kept in place."""
    out = []
    i, n = 0, len(text)

    def blank(part):
        return "".join("\n" if c == "\n" else " " for c in part)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(blank(text[i:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(blank(text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            close = ")" + m.group(1) + '"'
            end = text.find(close, i + m.end())
            end = n if end < 0 else end + len(close)
            out.append('""' + blank(text[i + 2:end]))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator: 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + blank(text[i + 1:j]) + (c if j < n and text[j] == c else ""))
            i = j + 1 if j < n and text[j] == c else j
        else:
            out.append(c)
            i += 1
    return "".join(out)


# -- 1. the engine's public members ------------------------------------------------

def engine_folders(root):
    runtime = os.path.join(root, "runtime")
    if not os.path.isdir(runtime):
        return []
    return sorted(d for d in os.listdir(runtime) if os.path.isfile(os.path.join(runtime, d, "engine.h")))


def class_body(code, name):
    """(offset of the body's first character, the body) of the class's
    definition, or None."""
    for m in re.finditer(r"\bclass\s+%s\b[^;{]*\{" % re.escape(name), code):
        depth, i = 1, m.end()
        while i < len(code) and depth:
            depth += {"{": 1, "}": -1}.get(code[i], 0)
            i += 1
        return m.end(), code[m.end():i - 1]
    return None


ACCESS = re.compile(r"\b(public|private|protected)[ \t]*:(?!:)")


def declarations(body):
    """(line in the body, from 0; access; text) of each member declaration
    of a class body, its nested bodies (a member type's, an inline
    function's) left out of the text."""
    # Each access specifier becomes a declaration of its own, "@public",
    # in the same number of lines.
    body = ACCESS.sub(lambda m: ";@%s;" % m.group(1), body)
    out = []
    access = "private"
    text, start, i, n = [], None, 0, len(body)
    while i < n:
        c = body[i]
        if start is None and not c.isspace() and c != ";":
            start = i
        if c == "{":
            depth, j = 1, i + 1
            while j < n and depth:
                depth += {"{": 1, "}": -1}.get(body[j], 0)
                j += 1
            i = j
            # A function's body ends its declaration; a type's or a brace
            # initializer's waits for its ";".
            if re.search(r"\)[\s\w]*$", "".join(text)):
                c = ";"
                i -= 1
            else:
                text.append(" {} ")
                continue
        if c == ";":
            decl = "".join(text).strip()
            if decl.startswith("@"):
                access = decl[1:]
            elif decl:
                out.append((body.count("\n", 0, start), access, decl))
            text, start = [], None
        else:
            text.append(c)
        i += 1
    return out


def member_of(decl, class_name):
    """(name, "type" or "member") a declaration declares, or None for what
    is not counted (constructors, the destructor, operators, friends)."""
    decl = re.sub(r"\[\[[^\]]*\]\]", " ", decl).strip()
    if re.match(r"^(friend|static_assert)\b", decl):
        return None
    m = re.match(r"^(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)", decl)
    if m:
        return m.group(1), "type"
    m = re.match(r"^using\s+(\w+)\s*=", decl)
    if m:
        return m.group(1), "type"
    # The first "(" outside template brackets: a function's parameters.
    angle, paren_at = 0, None
    for k, c in enumerate(decl):
        if c == "<":
            angle += 1
        elif c == ">" and decl[k - 1:k] != "-":
            angle = max(0, angle - 1)
        elif c == "(" and angle == 0:
            paren_at = k
            break
        elif c in "={" and angle == 0:
            break
    head = decl[:paren_at] if paren_at is not None else re.split(r"[={]", decl, maxsplit=1)[0]
    m = re.search(r"(~?)\s*(\w+)\s*$", head)
    if not m:
        return None
    name = m.group(2)
    if m.group(1) or name == class_name or re.search(r"\boperator\b", head):
        return None
    return name, "member"


def public_members(root, engine):
    """[(line, name, kind)] of the public members of the engine class."""
    path = os.path.join(root, "runtime", engine, "engine.h")
    code = code_only(read(path))
    found = class_body(code, ENGINE_CLASS)
    if found is None:
        return None
    offset, body = found
    members = []
    first_line = code.count("\n", 0, offset) + 1
    for line, access, decl in declarations(body):
        if access != "public":
            continue
        member = member_of(decl, ENGINE_CLASS)
        if member:
            members.append((first_line + line, member[0], member[1]))
    return members


def resolve(root, including, name):
    """The tree path an `#include "name"` of the file `including` reads, or
    None."""
    for candidate in (os.path.join(os.path.dirname(including), name), os.path.join("runtime", name),
                      os.path.join("tests", name), name):
        candidate = os.path.normpath(candidate).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def including_files(root, files, header):
    """The files among `files` that include `header`, directly or through
    other headers of the tree."""
    includes = {}

    def of(path):
        if path not in includes:
            includes[path] = [r for r in (resolve(root, path, name) for name in INCLUDE.findall(read(os.path.join(root, path))))
                              if r is not None]
        return includes[path]

    reaches = {}

    def reach(path, seen):
        if path in reaches:
            return reaches[path]
        seen.add(path)
        result = False
        for inc in of(path):
            if inc == header or (inc not in seen and reach(inc, seen)):
                result = True
                break
        # Only a positive answer is final: a negative one may come from a
        # cycle cut short.
        if result:
            reaches[path] = True
        return result

    return [f for f in files if reach(f, set())]


def check_engine_face(root, problems):
    for engine in engine_folders(root):
        rel = "runtime/%s/engine.h" % engine
        members = public_members(root, engine)
        if members is None:
            continue
        outside = [f for f in cxx_files(root, OUTSIDE_FOLDERS) if not f.startswith("runtime/%s/" % engine)]
        users = including_files(root, outside, rel)
        code = "\n".join(code_only(read(os.path.join(root, f))) for f in users)
        for line, name, kind in members:
            if kind == "type":
                pattern = r"(?<![\w])%s\b" % re.escape(name)
            else:
                pattern = r"(?:\.|->|::)\s*%s\b" % re.escape(name)
            if not re.search(pattern, code):
                problems.append("%s:%d: %s::%s is public, but nothing outside runtime/%s/ names it; what only the "
                                "engine calls is a free function in an internal header" % (rel, line, ENGINE_CLASS,
                                                                                            name, engine))


# -- 2. thread_local ----------------------------------------------------------------

def kept_rows(root):
    """[(line, variable, file, reason)] of the table of the section "What a
    thread keeps for itself", or None when there is no such section."""
    path = os.path.join(root, ARCHITECTURE)
    if not os.path.isfile(path):
        return None
    rows, inside, seen = [], False, False
    for number, line in enumerate(read(path).split("\n"), 1):
        if line.startswith("#"):
            inside = line.lstrip("#").strip() == KEPT_SECTION
            seen = seen or inside
        elif inside:
            m = KEPT_ROW.match(line)
            if m:
                rows.append((number, m.group(1), m.group(2), m.group(3).strip()))
    return rows if seen else None


def thread_locals(code):
    """[(line, variable)] of each `thread_local` declaration of code."""
    out = []
    for m in re.finditer(r"\bthread_local\b", code):
        end = m.end()
        while end < len(code) and code[end] not in ";={(":
            end += 1
        names = re.findall(r"\w+", code[m.end():end])
        out.append((code.count("\n", 0, m.start()) + 1, names[-1] if names else "?"))
    return out


def check_thread_locals(root, problems):
    rows = kept_rows(root)
    if rows is None:
        problems.append('%s: no section "%s" listing the per-thread variables' % (ARCHITECTURE, KEPT_SECTION))
        rows = []
    allowed = {(f, v) for _, v, f, _ in rows}
    found = set()
    for rel in all_cxx_files(root):
        if rel == THREAD_SCOPE:
            continue
        for line, name in thread_locals(code_only(read(os.path.join(root, rel)))):
            found.add((rel, name))
            if (rel, name) not in allowed:
                problems.append('%s:%d: thread_local %s is no ThreadScope (%s) and has no row in "%s" of %s'
                                % (rel, line, name, THREAD_SCOPE, KEPT_SECTION, ARCHITECTURE))
    for number, name, rel, reason in rows:
        if not reason:
            problems.append('%s:%d: the row of %s gives no reason' % (ARCHITECTURE, number, name))
        if (rel, name) not in found:
            problems.append('%s:%d: lists thread_local %s of %s, which is not there' % (ARCHITECTURE, number, name, rel))


def check(root):
    problems = []
    check_engine_face(root, problems)
    check_thread_locals(root, problems)
    return problems


# -- self-test ----------------------------------------------------------------------

SELF_TEST_TREE = {
    "runtime/eng/engine.h": """#pragma once
// ->unnamed_in_comment() is only in a comment here.
class OrvalinEngine;
class OrvalinEngine : public Base {
 public:
  explicit OrvalinEngine(int ir);
  OrvalinEngine(const OrvalinEngine&) = delete;
  OrvalinEngine& operator=(const OrvalinEngine&) = delete;
  ~OrvalinEngine();
  static std::shared_ptr<OrvalinEngine> create(int ir);
  [[nodiscard]] Result<std::vector<int>> used(std::optional<int> x = std::nullopt);
  asio::awaitable<Result<void>> engine_only();
  struct Used {
    bool a = false;
    bool operator==(const Used&) const = default;
  };
  struct EngineOnly {
    int b;
  };
  int inline_used() const { return 1; }
  int unnamed_in_comment();
  const int ir;
  int data_engine_only = 0;

 private:
  friend int& state(OrvalinEngine& e);
  void hidden();
  const int kept_;
};
""",
    "runtime/eng/engine.cc": '#include "eng/engine.h"\nvoid f(OrvalinEngine& e) { e.engine_only(); e.data_engine_only; '
                             'OrvalinEngine::EngineOnly x; }\n',
    "runtime/eng/internal/state.h": '#pragma once\n#include "eng/engine.h"\n',
    "runtime/bridge/bridge.h": '#pragma once\n#include "eng/engine.h"\n',
    "src/a.h": '#pragma once\n#include "bridge/bridge.h"\n',
    "src/a.cc": '#include "a.h"\n// e->unnamed_in_comment();\nvoid g() { auto e = OrvalinEngine::create(1); e->used(); '
                'OrvalinEngine::Used u; e->inline_used(); (void)e->ir; const char* s = "->unnamed_in_comment()"; }\n',
    "bench/b.cc": '#include "other.h"\nvoid h(X& x) { x.data_engine_only; x.engine_only(); }\n',
    "bench/other.h": '#pragma once\n',
    "runtime/async/thread_scope.h": "#pragma once\nstatic inline thread_local int* innermost_ = nullptr;\n",
    "runtime/x/cache.cc": "thread_local std::string kept;\nvoid f() { thread_local bool noted = false; }\n",
    "runtime/x/stray.cc": "// thread_local in a comment\nconst char* s = \"thread_local\";\n"
                          "thread_local Room* t_room = nullptr;\n",
    "tests/t.cc": "namespace {\nthread_local std::vector<int> t_list;\n}\n",
    ARCHITECTURE: "## Threads\n| `t_list` | `tests/t.cc` | a test's |\n"
                  "### %s\n| variable | file | why |\n|---|---|---|\n| `kept` | `runtime/x/cache.cc` | a cache |\n"
                  "| `noted` | `runtime/x/cache.cc` |  |\n| `gone` | `runtime/x/cache.cc` | was here |\n"
                  "## Next\n" % KEPT_SECTION,
}
SELF_TEST_EXPECTED = [
    "runtime/eng/engine.h:12: OrvalinEngine::engine_only is public",
    "runtime/eng/engine.h:17: OrvalinEngine::EngineOnly is public",
    "runtime/eng/engine.h:21: OrvalinEngine::unnamed_in_comment is public",
    "runtime/eng/engine.h:23: OrvalinEngine::data_engine_only is public",
    "runtime/x/stray.cc:3: thread_local t_room is no ThreadScope",
    "tests/t.cc:2: thread_local t_list is no ThreadScope",
    "docs/ARCHITECTURE.md:7: the row of noted gives no reason",
    "docs/ARCHITECTURE.md:8: lists thread_local gone of runtime/x/cache.cc, which is not there",
]


if __name__ == "__main__":
    sys.exit(tree_check.main(sys.argv, "check_code", check, SELF_TEST_TREE, SELF_TEST_EXPECTED))
