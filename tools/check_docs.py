#!/usr/bin/env python3
"""Checks that the documentation has not drifted from the tree.

1. Every repository path that README.md, a guide in docs/ (*.md) or a
   comment names exists. Comments are read from C++ sources and headers
   (// and /* */), Python files (# comments and docstrings), CMake files and
   shell scripts (# comments). A named path is a word ending in a source or data extension (engine.h,
   tests/support/fake_driver.h, fuzz/run.sh) or a word naming a folder under
   one of the tree's top folders (runtime/http/); it exists when some file or
   folder of the tree is that path or ends with it ("support/fake_driver.h"
   is found as tests/support/fake_driver.h). Placeholders (runtime/<module>/,
   fuzz/corpus/TARGET/, bench_*.cc), calls (Reply.json(...)), URLs, build
   outputs (build/..., build-fuzz/...) and the few files named that live
   outside the tree (`EXTERNAL`) are skipped.
2. Every benchmark program, bench/bench_<name>.cc and every script of
   bench/python/, is named in README.md.
3. The contributor's guide, docs/CONTRIBUTING.md, names every module
   (`runtime/<folder>/`, the folders runtime/CMakeLists.txt lists in
   ORVALIN_MODULES), every engine service (each header in a subfolder of
   the engine, the module whose folder holds engine.h, tests aside, its
   internal/ folder's subfolders included, named as `<subfolder>/<header>.h`) and every fuzz target (the first word of
   each line of fuzz/targets.txt that is not a comment).
4. The engine's own list of its services, in the comment section "The
   services" of its internal/engine_state.h (beside the internal headers
   it describes), names every service header and no other, each on its
   subfolder's line with its kind: `public:` for a header in the
   subfolder itself, `internal:` for one in internal/<subfolder>/:
       //   run/      public:   timing_probe.h
       //             internal: run.h,
       //                       turn_loop.h
5. The files column of the table of docs/ARCHITECTURE.md's section "Inside
   the engine" names, on each folder's row, the files of that folder and
   no other: each header (in the subfolder or in internal/<subfolder>/, by
   its name; at the top, those of internal/ as internal/<name>.h) and each
   source that has no header of its name there (a source with one goes
   with its header):
       | 5 | `run/` | `run.h`, `turn_loop.h`, `native_turn.cc`, ... | ... |

Prints each problem as "file:line: message" (or "file: message") and exits
1 when there is one, else prints nothing and exits 0. With --self-test it
checks the guide rule on a small tree of its own making from which one
module, one service and one fuzz target are missing, and whose
engine_state.h lists one service under the wrong kind, misses one and lists one that is
not there, and whose table of the engine's files misses one file, names
one that is not there and one source beside its header, and fails unless
each is reported (and nothing else).

    python3 tools/check_docs.py          # from anywhere in the tree
    python3 tools/check_docs.py --self-test
"""

import os
import re
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP_DIRS = {".git", ".venv", "__pycache__", ".pytest_cache", ".mypy_cache"}
EXTENSIONS = "h|cc|cpp|py|pyi|cmake|sh|txt|md|toml|json|dict|supp|sse|typed"
# A path word: letters, digits and _ . - / ; ends in a known extension or,
# for a folder, starts with a top folder of the tree and ends in "/".
FILE_WORD = re.compile(r"(?<![\w./<>*-])((?:[\w.-]+/)*[\w-][\w.-]*\.(?:%s))(?![\w/<>*(-])" % EXTENSIONS)
URL = re.compile(r"\b[a-z][a-z0-9+.-]*://\S+")
# Files that comments name and that live outside the tree: the Unicode
# Character Database files the Unicode tables are generated from.
EXTERNAL = {"UnicodeData.txt", "PropList.txt"}


def tree():
    """Every file and folder of the tree, as paths relative to the root."""
    paths = set()
    for top, dirs, files in os.walk(ROOT):
        rel = os.path.relpath(top, ROOT)
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not (rel == "." and d.startswith("build"))]
        for name in dirs + files:
            paths.add(os.path.normpath(os.path.join(rel, name)))
    return paths


def top_folders():
    return sorted(d for d in os.listdir(ROOT) if os.path.isdir(os.path.join(ROOT, d)) and d not in SKIP_DIRS
                  and not d.startswith((".", "build")))


# -- comments of each kind of file, as (line number, text) pairs ----------------

def cxx_comments(text):
    """The // and /* */ comments of C++ text, outside string and character
    literals (raw strings included)."""
    out = []
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append((line, text[i + 2:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end
            body = text[i + 2:end]
            for k, part in enumerate(body.split("\n")):
                out.append((line + k, part))
            line += body.count("\n")
            i = end + 2
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                i += 1
                continue
            close = ")" + m.group(1) + '"'
            end = text.find(close, i + m.end())
            end = n if end < 0 else end + len(close)
            line += text.count("\n", i, end)
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator: 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        else:
            i += 1
    return out


def hash_comments(text):
    """The # comments of a shell script or CMake file (a # inside quotes is
    not one)."""
    out = []
    for number, raw in enumerate(text.split("\n"), 1):
        quote = None
        for k, c in enumerate(raw):
            if quote:
                if c == quote:
                    quote = None
            elif c in "\"'":
                quote = c
            elif c == "#" and (k == 0 or raw[k - 1] in " \t;("):
                out.append((number, raw[k + 1:]))
                break
    return out


def python_comments(text):
    """The # comments and the docstrings (triple-quoted strings) of Python
    text."""
    import io
    import tokenize

    out = []
    try:
        for tok in tokenize.generate_tokens(io.StringIO(text).readline):
            if tok.type == tokenize.COMMENT:
                out.append((tok.start[0], tok.string[1:]))
            elif tok.type == tokenize.STRING and re.match(r'^[rbuRBU]*("""|\'\'\')', tok.string):
                for k, part in enumerate(tok.string.split("\n")):
                    out.append((tok.start[0] + k, part))
    except (tokenize.TokenError, IndentationError, SyntaxError):
        pass
    return out


def lines(text):
    return list(enumerate(text.split("\n"), 1))


def documented_files():
    """(relative path, reader of its comments) for the files whose comments
    are checked, and README.md and the guides of docs/ read whole."""
    for top, dirs, files in os.walk(ROOT):
        rel = os.path.relpath(top, ROOT)
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not (rel == "." and d.startswith("build"))
                         and not (rel == "fuzz" and d == "corpus") and not (rel == "tests" and d == "fixtures"))
        for name in sorted(files):
            path = os.path.normpath(os.path.join(rel, name))
            if name.endswith((".h", ".cc", ".cpp")):
                yield path, cxx_comments
            elif name.endswith((".py", ".pyi")):
                yield path, python_comments
            elif name.endswith((".cmake", ".sh")) or name == "CMakeLists.txt":
                yield path, hash_comments
            elif path == "README.md" or (path.startswith("docs" + os.sep) and name.endswith(".md")):
                yield path, lines


# -- the checks ------------------------------------------------------------------

def named_paths(comment, folders):
    """The repository paths a comment's text names."""
    comment = URL.sub(" ", comment)
    found = [m.group(1) for m in FILE_WORD.finditer(comment)]
    folder_word = re.compile(r"(?<![\w./<>*-])((?:%s)/(?:[\w.-]+/)*)(?![\w<>*-])" % "|".join(map(re.escape, folders)))
    found += [m.group(1) for m in folder_word.finditer(comment)]
    # Skipped: a name under a build folder, a file of outside the tree, and a
    # word with a placeholder folder in capitals (fuzz/corpus/TARGET/).
    return [p for p in found if not p.startswith(("build", ".")) and p not in EXTERNAL
            and not any(re.fullmatch(r"[A-Z][A-Z_]+", part) for part in p.split("/"))]


def exists(path, paths, suffixes):
    path = os.path.normpath(path.rstrip("/"))
    return path in paths or path in suffixes


def check_paths(problems):
    paths = tree()
    suffixes = set()
    for p in paths:
        parts = p.split(os.sep)
        for k in range(1, len(parts)):
            suffixes.add(os.path.join(*parts[k:]))
    folders = top_folders()
    for rel, reader in documented_files():
        with open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for number, comment in reader(text):
            for path in named_paths(comment, folders):
                if not exists(path, paths, suffixes):
                    problems.append("%s:%d: names %s, which is not in the tree" % (rel, number, path))


def check_benchmarks(problems):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    programs = []
    for name in sorted(os.listdir(os.path.join(ROOT, "bench"))):
        if name.startswith("bench_") and name.endswith(".cc"):
            programs.append(("bench/" + name, name[: -len(".cc")]))
    python_dir = os.path.join(ROOT, "bench", "python")
    if os.path.isdir(python_dir):
        for name in sorted(os.listdir(python_dir)):
            if name.endswith(".py"):
                programs.append(("bench/python/" + name, name))
    for path, name in programs:
        if not re.search(r"(?<![\w.-])%s(?![\w-])" % re.escape(name), readme):
            problems.append("README.md: the benchmark %s is not listed (as %s)" % (path, name))


GUIDE = os.path.join("docs", "CONTRIBUTING.md")


def read_text(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        return f.read()


def listed_modules(root):
    """The module folders that runtime/CMakeLists.txt lists in ORVALIN_MODULES."""
    cmake = read_text(root, os.path.join("runtime", "CMakeLists.txt"))
    text = "\n".join(line.split("#", 1)[0] for line in cmake.split("\n"))
    m = re.search(r"\bset\s*\(\s*ORVALIN_MODULES\s+([^)]*)\)", text)
    return m.group(1).split() if m else []


def engine_services(root, modules):
    """`<subfolder>/<header>.h` of each header in a subfolder of the engine,
    its internal/ folder's subfolders included (internal/run/run.h is the
    service run/run.h; internal/cell.h, at the top, is none)."""
    return sorted({service for _, service in engine_service_kinds(root, modules)})


ENGINE_LIST_SECTION = "The services"
# Where the list is, under the engine's folder.
ENGINE_LIST_FILE = os.path.join("internal", "engine_state.h")
# One line of the list: "//   <subfolder>/   <kind>: <header>.h, ...", the subfolder
# and the kind left out on the lines that go on with the one above.
ENGINE_LIST_LINE = re.compile(r"^//\s{3,}(?:([\w-]+)/\s+)?(?:(public|internal):\s+)?((?:[\w-]+\.h\s*,?\s*)+)$")


def engine_service_kinds(root, modules):
    """{(folder, "<subfolder>/<header>.h"): "public" or "internal"} of the
    engine's service headers."""
    kinds = {}
    for folder in modules:
        module = os.path.join(root, "runtime", folder)
        if not os.path.isfile(os.path.join(module, "engine.h")):
            continue
        for top, kind in ((module, "public"), (os.path.join(module, "internal"), "internal")):
            if not os.path.isdir(top):
                continue
            for sub in os.listdir(top):
                if sub in ("tests", "internal") or not os.path.isdir(os.path.join(top, sub)):
                    continue
                for name in os.listdir(os.path.join(top, sub)):
                    if name.endswith(".h"):
                        kinds[(folder, sub + "/" + name)] = kind
    return kinds


def listed_engine_services(text):
    """{"<subfolder>/<header>.h": kind} from the section "The services" of
    an engine's internal/engine_state.h, or None when it has no such
    section."""
    lines = text.split("\n")
    start = None
    for i in range(1, len(lines) - 1):
        if lines[i].strip() == "// " + ENGINE_LIST_SECTION and lines[i - 1].startswith("// ---") \
                and lines[i + 1].startswith("// ---"):
            start = i + 2
            break
    if start is None:
        return None
    listed, sub, kind = {}, None, None
    for line in lines[start:]:
        if line.startswith("// ---") or not line.startswith("//"):
            break
        m = ENGINE_LIST_LINE.match(line.rstrip())
        if not m:
            sub = kind = None
            continue
        if m.group(1):
            sub, kind = m.group(1), None
        if m.group(2):
            kind = m.group(2)
        if sub is None or kind is None:
            continue
        for name in re.findall(r"[\w-]+\.h", m.group(3)):
            listed["%s/%s" % (sub, name)] = kind
    return listed


def check_engine_list(root, problems):
    modules = listed_modules(root)
    kinds = engine_service_kinds(root, modules)
    for folder in sorted({f for f, _ in kinds} | {m for m in modules
                                                  if os.path.isfile(os.path.join(root, "runtime", m, "engine.h"))}):
        rel = os.path.join("runtime", folder, ENGINE_LIST_FILE)
        listed = listed_engine_services(read_text(root, rel)) if os.path.isfile(os.path.join(root, rel)) else None
        if listed is None:
            problems.append('%s: no section "%s" listing the engine\'s services' % (rel, ENGINE_LIST_SECTION))
            continue
        actual = {service: kind for (f, service), kind in kinds.items() if f == folder}
        for service in sorted(actual):
            if service not in listed:
                problems.append('%s: the service %s is not in the list of "%s"' % (rel, service, ENGINE_LIST_SECTION))
            elif listed[service] != actual[service]:
                problems.append('%s: "%s" lists %s as %s; it is %s' % (rel, ENGINE_LIST_SECTION, service,
                                                                     listed[service], actual[service]))
        for service in sorted(listed):
            if service not in actual:
                problems.append('%s: "%s" lists %s, which is no service header' % (rel, ENGINE_LIST_SECTION, service))


ARCHITECTURE = os.path.join("docs", "ARCHITECTURE.md")
ENGINE_SECTION = "Inside the engine"


def engine_table_rows(root):
    """[(line, folder, [file, ...])] of the table of the section "Inside
    the engine" of docs/ARCHITECTURE.md: folder "" for the top ("(top)"),
    else the subfolder's name; the files are the words in backquotes of
    the third column."""
    rows, inside = [], False
    for number, line in enumerate(read_text(root, ARCHITECTURE).split("\n"), 1):
        if line.startswith("#"):
            inside = line.lstrip("#").strip() == ENGINE_SECTION
            continue
        cells = [c.strip() for c in line.split("|")]
        if not inside or len(cells) < 5 or not re.fullmatch(r"\d+", cells[1]):
            continue
        m = re.fullmatch(r"`([\w.-]+)/`", cells[2])
        folder = m.group(1) if m else ("" if cells[2] == "(top)" else None)
        if folder is not None:
            rows.append((number, folder, re.findall(r"`([^`]+)`", cells[3])))
    return rows


def engine_folder_files(module, folder):
    """What the files column names for the engine's `folder` ("": the
    top): its headers and the sources without a header of their name."""
    places = [(os.path.join(module, folder), ""), (os.path.join(module, "internal", folder), "internal/" if not folder else "")]
    headers, sources = {}, []
    for path, prefix in places:
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not os.path.isfile(os.path.join(path, name)):
                continue
            if name.endswith(".h"):
                headers[prefix + name] = name[:-2]
            elif name.endswith((".cc", ".cpp")) and not prefix:
                sources.append(name)
    stems = set(headers.values())
    return set(headers) | {n for n in sources if n.rsplit(".", 1)[0] not in stems}


def check_engine_files(root, problems):
    modules = listed_modules(root)
    engines = [m for m in modules if os.path.isfile(os.path.join(root, "runtime", m, "engine.h"))]
    if not engines or not os.path.isfile(os.path.join(root, ARCHITECTURE)):
        return
    module = os.path.join(root, "runtime", engines[0])
    for number, folder, named in engine_table_rows(root):
        where = "runtime/%s/%s" % (engines[0], folder + "/" if folder else "")
        actual = engine_folder_files(module, folder)
        for name in sorted(actual - set(named)):
            problems.append('%s:%d: the files of %s in "%s" miss %s' % (ARCHITECTURE, number, where, ENGINE_SECTION, name))
        for name in sorted(set(named) - actual):
            problems.append('%s:%d: the files of %s in "%s" name %s, which is no header there nor a source '
                            'without one' % (ARCHITECTURE, number, where, ENGINE_SECTION, name))


def fuzz_targets(root):
    targets = []
    for line in read_text(root, os.path.join("fuzz", "targets.txt")).split("\n"):
        m = re.match(r"([a-z0-9_]+)\s", line + " ")
        if m:
            targets.append(m.group(1))
    return targets


def check_guide(root, problems):
    if not os.path.isfile(os.path.join(root, GUIDE)):
        problems.append("%s: missing" % GUIDE)
        return
    guide = read_text(root, GUIDE)
    modules = listed_modules(root)
    for folder in modules:
        if not re.search(r"(?<![\w./-])runtime/%s/" % re.escape(folder), guide):
            problems.append("%s: the module runtime/%s/ has no place in the guide" % (GUIDE, folder))
    for service in engine_services(root, modules):
        if not re.search(r"(?<![\w.-])%s(?![\w-])" % re.escape(service), guide):
            problems.append("%s: the engine service %s is not named in the guide" % (GUIDE, service))
    for target in fuzz_targets(root):
        if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(target), guide):
            problems.append("%s: the fuzz target %s is not named in the guide" % (GUIDE, target))


ENGINE_H = ("// ---\n// Construction\n// ---\n//   events/   internal: not_read.h\n"
            "// ---\n// The services\n// ---\n// The list:\n%s// After the list.\n//   x.h\n#pragma once\n")


def self_test():
    """The guide rule on a tree that lacks one module, one engine service and
    one fuzz target in its guide (and names a test header nowhere)."""
    files = {
        "runtime/CMakeLists.txt": "set(ORVALIN_MODULES\n  json # the lowest\n  engine)\n",
        "runtime/engine/engine.h": "#pragma once\n",
        "runtime/engine/internal/engine_state.h": ENGINE_H % "//   calls/    internal: gone.h\n"
                                                             "//   prompt/   internal: embed.h\n",
        "runtime/engine/internal/run/run.h": "",
        "runtime/engine/internal/cell.h": "",
        "runtime/engine/internal/calls/execute_tool.h": "",
        "runtime/engine/prompt/embed.h": "",
        "runtime/engine/run/turn_loop.cc": "",
        "runtime/engine/tests/run/run_test_util.h": "",
        "fuzz/targets.txt": "# name library what\njson_reader  orvalin_json  text\nbody_grammar  orvalin_x  bodies\n",
        GUIDE: "Modules: `runtime/json/`. Services: `run/run.h`, `prompt/embed.h`. Fuzz targets: `json_reader`, json_reader_more.\n",
        "runtime/engine/engine.cc": "",
        "runtime/engine/internal/streaming.h": "",
        "runtime/engine/lone.cc": "",
        "runtime/engine/prompt/embed.cc": "",
        "runtime/engine/prompt/session_io.cc": "",
        "runtime/engine/calls/execute_tool.cc": "",
        ARCHITECTURE: "## Other\n| 1 | `prompt/` | `x.h` | not this table |\n### Inside the engine\n"
                      "| order | folder | files | what they hold |\n|---|---|---|---|\n"
                      "| 0 | (top) | `engine.h`, `internal/cell.h`, `internal/engine_state.h`, `lone.cc` | the top |\n"
                      "| 2 | `prompt/` | `embed.h`, `embed.cc`, `gone.h` | prompts |\n"
                      "| 3 | `calls/` | `execute_tool.h` | calls |\n| 5 | `run/` | `run.h`, `turn_loop.cc` | runs |\n",
    }
    wanted = [
        "%s: the module runtime/engine/ has no place in the guide" % GUIDE,
        "%s: the engine service calls/execute_tool.h is not named in the guide" % GUIDE,
        "%s: the fuzz target body_grammar is not named in the guide" % GUIDE,
        'runtime/engine/internal/engine_state.h: the service calls/execute_tool.h is not in the list of "The services"',
        'runtime/engine/internal/engine_state.h: "The services" lists prompt/embed.h as internal; it is public',
        'runtime/engine/internal/engine_state.h: the service run/run.h is not in the list of "The services"',
        'runtime/engine/internal/engine_state.h: "The services" lists calls/gone.h, which is no service header',
        'docs/ARCHITECTURE.md:6: the files of runtime/engine/ in "Inside the engine" miss internal/streaming.h',
        'docs/ARCHITECTURE.md:7: the files of runtime/engine/prompt/ in "Inside the engine" miss session_io.cc',
        'docs/ARCHITECTURE.md:7: the files of runtime/engine/prompt/ in "Inside the engine" name embed.cc, which is '
        'no header there nor a source without one',
        'docs/ARCHITECTURE.md:7: the files of runtime/engine/prompt/ in "Inside the engine" name gone.h, which is '
        'no header there nor a source without one',
    ]
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                f.write(text)
        problems = []
        check_guide(root, problems)
        check_engine_list(root, problems)
        check_engine_files(root, problems)
        if problems != wanted:
            print("check_docs self-test: found %r, wanted %r" % (problems, wanted))
            return 1
        with open(os.path.join(root, GUIDE), "a", encoding="utf-8") as f:
            f.write("`runtime/engine/`: `calls/execute_tool.h`; fuzzing: `body_grammar`.\n")
        with open(os.path.join(root, "runtime/engine/internal/engine_state.h"), "w", encoding="utf-8") as f:
            f.write(ENGINE_H % "//   prompt/   public:   embed.h\n"
                               "//   calls/    internal: execute_tool.h\n"
                               "//   run/      internal: run.h\n")
        with open(os.path.join(root, ARCHITECTURE), "w", encoding="utf-8") as f:
            f.write("### Inside the engine\n| order | folder | files | what they hold |\n|---|---|---|---|\n"
                    "| 0 | (top) | `engine.h`, `internal/streaming.h`, `internal/cell.h`, `internal/engine_state.h`, "
                    "`lone.cc` | the top |\n| 2 | `prompt/` | `embed.h`, `session_io.cc` | prompts |\n"
                    "| 3 | `calls/` | `execute_tool.h` | calls |\n| 5 | `run/` | `run.h`, `turn_loop.cc` | runs |\n")
        problems = []
        check_guide(root, problems)
        check_engine_list(root, problems)
        check_engine_files(root, problems)
        if problems:
            print("check_docs self-test: a complete guide gave %r" % problems)
            return 1
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    problems = []
    check_paths(problems)
    check_benchmarks(problems)
    check_guide(ROOT, problems)
    check_engine_list(ROOT, problems)
    check_engine_files(ROOT, problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
