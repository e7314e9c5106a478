#!/usr/bin/env python3
"""Checks that every module includes only what its CMakeLists.txt declares.

The modules are the folders that runtime/CMakeLists.txt lists in
ORVALIN_MODULES; each one's layer is read from the table "Modules by layer"
of docs/ARCHITECTURE.md (a row per module: `| <layer> | `runtime/<folder>/` |
...`). Those two are the only places that name the module folders: renaming
a folder means editing them (and the folder's own CMakeLists.txt), not this
script.

The rule, for every `#include "<folder>/..."` of a module's files:

1. A source or header of module M (its folder, tests/ aside) may include
   a header of M itself, or of a module whose library M names directly in
   the DEPS of its orvalin_module(...) call. A module reached only through
   another module's DEPS does not count: a module names every module it
   includes.
2. A file of M's tests (its tests/ folder) may include what M's sources may,
   plus the modules named in the DEPS of M's orvalin_tests(...) calls, and
   "support/..." (tests/support/) when those DEPS name
   orvalin_test_support.
3. The included module's layer is lower than M's. A DEPS entry naming a
   module of M's layer or a higher one is refused too.
4. A quoted include that names no module and is no file beside the
   including file (or under its module folder) is refused: it would be a
   header found by accident.
5. Private is a path. A module's internal headers are those under its
   internal/ folder (`#include "<folder>/internal/..."`); only the
   module's own sources (.cc), its internal headers and its tests include
   one. A public header (any other header of the module) includes none,
   not even of its own module, and no other module, nor src/, bench/,
   fuzz/ or tests/ (the shared test support and the header tests) does.
   The engine's state, the cells behind `engine_state(engine)`, is such a
   header (engine/internal/engine_state.h): outside the engine's sources,
   internal headers and tests nothing reaches a cell. src/, bench/,
   fuzz/ and tests/ include, of the modules, public headers only, and
   only headers that exist.
6. Inside the engine, its subfolders are ordered too: the table of the
   section "Inside the engine" of docs/ARCHITECTURE.md gives each one its
   order (a row `| <order> | `<subfolder>/` | ...`); the files at the top
   of the engine's folder are of order 0. A file of the engine (tests
   aside) includes headers of its own subfolder and of lower orders only,
   so the top includes no subfolder. The internal/ folder mirrors the
   engine's folders: runtime/<engine>/internal/run/run.h is of the order
   of run/, runtime/<engine>/internal/cell.h of the top. A subfolder
   without a row is refused.

7. nlohmann's header (`#include <nlohmann/...>`) is included by
   runtime/json/json.h alone, in every folder of the tree: that header
   gives `Json` its own way of letting go of a value, which every file
   that uses `Json` must see before it uses it.

Other angle-bracket includes (<asio/...>, <gtest/...>, the standard
library) are not checked.

Prints each problem as "file:line: message" and exits 1 when there is one,
else prints nothing and exits 0. With --self-test it checks a small tree of
its own making in which each rule is broken once, and fails unless every
break is found.

    python3 tools/check_includes.py            # the tree this script is in
    python3 tools/check_includes.py --self-test
"""

import os
import re
import sys

import tree_check

SOURCE_EXTENSIONS = (".h", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
NLOHMANN = re.compile(r'^\s*#\s*include\s*<(nlohmann/[^>]+)>')
JSON_HEADER = "runtime/json/json.h"
NLOHMANN_FOLDERS = ("runtime", "src", "bench", "fuzz", "tests")
INTERNAL = "internal"
OUTSIDE_FOLDERS = ("src", "bench", "fuzz", "tests")
LAYER_ROW = re.compile(r"^\|\s*(\d+)\s*\|\s*`runtime/([\w.-]+)/`\s*\|")
ORDER_ROW = re.compile(r"^\|\s*(\d+)\s*\|\s*`([\w.-]+)/`\s*\|")
ENGINE_SECTION = "Inside the engine"
KEYWORDS = {"SOURCES", "INTERNAL_HEADERS", "DEPS", "PROGRAM", "LABELS"}


def target_name(folder):
    """The library target of a module folder (cmake/orvalin.cmake)."""
    return "orvalin_" + folder.replace("-", "_")


def strip_cmake_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.split("\n"))


def cmake_calls(text, command):
    """The argument words of each call of `command` in CMake text."""
    text = strip_cmake_comments(text)
    calls = []
    for m in re.finditer(r"\b%s\s*\(" % re.escape(command), text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        calls.append(text[m.end():i - 1].split())
    return calls


def keyword_values(words, keyword):
    out, on = [], False
    for w in words:
        if w in KEYWORDS:
            on = w == keyword
        elif on:
            out.append(w)
    return out


def read_modules(root):
    """The module folders in the order runtime/CMakeLists.txt lists them."""
    with open(os.path.join(root, "runtime", "CMakeLists.txt"), encoding="utf-8") as f:
        calls = cmake_calls(f.read(), "set")
    for words in calls:
        if words and words[0] == "ORVALIN_MODULES" and not words[1].startswith("${"):
            return words[1:]
    raise SystemExit("runtime/CMakeLists.txt: no set(ORVALIN_MODULES ...)")


def read_layers(root):
    layers = {}
    with open(os.path.join(root, "docs", "ARCHITECTURE.md"), encoding="utf-8") as f:
        for line in f:
            m = LAYER_ROW.match(line)
            if m:
                layers[m.group(2)] = int(m.group(1))
    return layers


def read_engine_order(root):
    """{subfolder: order} from the table of the section "Inside the engine"."""
    order, inside = {}, False
    with open(os.path.join(root, "docs", "ARCHITECTURE.md"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                inside = line.lstrip("#").strip() == ENGINE_SECTION
            elif inside:
                m = ORDER_ROW.match(line)
                if m:
                    order[m.group(2)] = int(m.group(1))
    return order


def check_engine_order(root, folder, problems):
    """Rule 6 for the engine module `folder`."""
    order = read_engine_order(root)
    module_dir = os.path.join(root, "runtime", folder)
    def folders(top):
        return {d for d in os.listdir(top) if d not in ("tests", INTERNAL) and os.path.isdir(os.path.join(top, d))}

    internal_dir = os.path.join(module_dir, INTERNAL)
    subfolders = folders(module_dir) | (folders(internal_dir) if os.path.isdir(internal_dir) else set())
    subfolders = sorted(subfolders)
    for sub in subfolders:
        if sub not in order:
            problems.append('docs/ARCHITECTURE.md: the engine subfolder runtime/%s/%s/ has no row in the table of "%s"'
                            % (folder, sub, ENGINE_SECTION))
    for path in source_files(module_dir):
        parts = os.path.relpath(path, module_dir).split(os.sep)
        if parts[0] == "tests":
            continue
        if parts[0] == INTERNAL:
            parts = parts[1:]
        own = parts[0] if len(parts) > 1 else None
        own_order = order.get(own, 0) if own else 0
        for number, name in includes(path):
            words = name.split("/")
            if len(words) > 1 and words[1] == INTERNAL:
                words = words[:1] + words[2:]
            if len(words) < 3 or words[0] != folder or words[1] not in subfolders or words[1] == own:
                continue
            their = order.get(words[1])
            if their is not None and their >= own_order:
                problems.append("%s:%d: includes %s, of the engine's order %d, not below this file's order %d"
                                % (os.path.relpath(path, root), number, name, their, own_order))


def read_deps(root, folder):
    """(DEPS of the library, DEPS of its test programs) as target names."""
    with open(os.path.join(root, "runtime", folder, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    lib, tests = [], []
    for words in cmake_calls(text, "orvalin_module"):
        lib += keyword_values(words[1:], "DEPS")
    for words in cmake_calls(text, "orvalin_tests"):
        tests += keyword_values(words[1:], "DEPS")
    return lib, tests


def source_files(top):
    for base, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_EXTENSIONS):
                yield os.path.join(base, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def is_internal(name):
    """Whether an include names a module's internal header."""
    return name.split("/")[1:2] == [INTERNAL]


def check_outside(root, modules, problems):
    """Rule 5 for the folders outside runtime/: public module headers only."""
    runtime = os.path.join(root, "runtime")
    for top in OUTSIDE_FOLDERS:
        for path in source_files(os.path.join(root, top)):
            rel = os.path.relpath(path, root)
            for number, name in includes(path):
                first = name.split("/", 1)[0]
                where = "%s:%d" % (rel, number)
                if first in modules:
                    if is_internal(name):
                        problems.append("%s: includes %s, internal to runtime/%s/" % (where, name, first))
                    elif not os.path.isfile(os.path.join(runtime, name)):
                        problems.append("%s: includes %s, which is no module's header" % (where, name))


def check(root):
    problems = []
    modules = read_modules(root)
    layers = read_layers(root)
    by_target = {target_name(m): m for m in modules}
    runtime = os.path.join(root, "runtime")
    engine = [m for m in modules if os.path.isfile(os.path.join(runtime, m, "engine.h"))]

    for folder in modules:
        cmake = "runtime/%s/CMakeLists.txt" % folder
        if folder not in layers:
            problems.append("docs/ARCHITECTURE.md: the module runtime/%s/ has no row in the layers table" % folder)
            continue
        lib_deps, test_deps = read_deps(root, folder)
        allowed = {folder}
        for dep in lib_deps:
            if dep in by_target:
                allowed.add(by_target[dep])
                if layers.get(by_target[dep], 0) >= layers[folder]:
                    problems.append("%s: DEPS names %s, of layer %d, not below this module's layer %d"
                                    % (cmake, dep, layers[by_target[dep]], layers[folder]))
        test_allowed = set(allowed) | {by_target[d] for d in test_deps if d in by_target}
        support = "orvalin_test_support" in test_deps

        module_dir = os.path.join(runtime, folder)
        for path in source_files(module_dir):
            rel = os.path.relpath(path, root)
            inner = os.path.relpath(path, module_dir).split(os.sep)
            in_tests = "tests" in inner[:-1]
            public_header = path.endswith(".h") and inner[0] not in ("tests", INTERNAL)
            may = test_allowed if in_tests else allowed
            for number, name in includes(path):
                first = name.split("/", 1)[0]
                where = "%s:%d" % (rel, number)
                if first in layers and first in modules and is_internal(name):
                    if first != folder:
                        problems.append("%s: includes %s, internal to runtime/%s/" % (where, name, first))
                    elif public_header:
                        problems.append("%s: includes %s, but this public header may include no internal one"
                                        % (where, name))
                if first in layers and first in modules:
                    if first not in may:
                        problems.append("%s: includes %s, but runtime/%s/ is not named in %s's %sDEPS"
                                        % (where, name, first, cmake, "test " if in_tests else ""))
                    elif first != folder and layers[first] >= layers[folder]:
                        problems.append("%s: includes %s, of layer %d, not below this module's layer %d"
                                        % (where, name, layers[first], layers[folder]))
                elif first == "support" and "/" in name:
                    if not (in_tests and support):
                        problems.append("%s: includes %s, but orvalin_test_support is not named in %s's test DEPS"
                                        % (where, name, cmake))
                elif not (os.path.isfile(os.path.join(os.path.dirname(path), name))
                          or os.path.isfile(os.path.join(module_dir, name))):
                    problems.append("%s: includes %s, which is no module's header nor a file beside it"
                                    % (where, name))

    # Rule 6: the engine's subfolders include one way.
    for folder in engine:
        check_engine_order(root, folder, problems)

    # Rule 5, outside runtime/: public headers only.
    check_outside(root, modules, problems)

    # Rule 7: nlohmann's header through json/json.h only.
    for top in NLOHMANN_FOLDERS:
        for path in source_files(os.path.join(root, top)):
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if rel == JSON_HEADER:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = NLOHMANN.match(line)
                    if m:
                        problems.append("%s:%d: includes <%s>; include \"json/json.h\" instead"
                                        % (rel, number, m.group(1)))
    return problems


# -- self-test --------------------------------------------------------------------

SELF_TEST_TREE = {
    "runtime/CMakeLists.txt": "set(ORVALIN_MODULES\n  low\n  mid\n  top)\n",
    "docs/ARCHITECTURE.md": "| layer | module |\n|---|---|\n| 0 | `runtime/low/` |\n| 1 | `runtime/mid/` |\n"
                            "| 2 | `runtime/top/` |\n"
                            "### Inside the engine\n| order | folder |\n|---|---|\n| 0 | (top) |\n"
                            "| 1 | `lower/` |\n| 2 | `upper/` |\n## Next\n| 3 | `odd/` |\n",
    "runtime/low/CMakeLists.txt": "orvalin_module(low SOURCES a.cc)\n",
    "runtime/low/a.h": "#pragma once\n",
    "runtime/low/a.cc": '#include "low/a.h"\n#include "mid/b.h"\n',                 # higher layer, undeclared
    "runtime/mid/CMakeLists.txt": "orvalin_module(mid SOURCES b.cc DEPS orvalin_low orvalin_top)\n"  # higher DEPS
                                  "orvalin_tests(mid SOURCES tests/b_test.cc)\n",
    "runtime/mid/b.h": '#pragma once\n#include "low/a.h"\n',                        # fine
    "runtime/mid/b.cc": '#include "mid/b.h"\n#include "nowhere/c.h"\n',             # no module's header
    "runtime/mid/tests/b_test.cc": '#include "mid/b.h"\n#include "support/x.h"\n',  # support undeclared
    "runtime/top/CMakeLists.txt": "orvalin_module(top SOURCES c.cc DEPS orvalin_mid)\n",
    "runtime/top/engine.h": "#pragma once\n",
    "runtime/top/c.cc": '#include "low/a.h"\n',                                     # only through mid
    "runtime/top/lower/d.h": '#pragma once\n#include "top/engine.h"\n',             # fine: the top
    "runtime/top/lower/d.cc": '#include "top/lower/d.h"\n#include "top/upper/e.h"\n',  # a higher subfolder
    "runtime/top/upper/e.h": '#pragma once\n#include "top/lower/d.h"\n',           # fine: a lower one
    "runtime/top/upper/e.cc": '#include "top/upper/e.h"\n',                         # fine: its own
    "runtime/top/f.cc": '#include "top/engine.h"\n#include "top/lower/d.h"\n',     # the top, a subfolder
    "runtime/top/odd/g.h": '#pragma once\n',                                        # no row in the section
    "runtime/top/tests/upper/t.cc": '#include "top/upper/e.h"\n',                   # tests aside
    "runtime/low/internal/p.h": "#pragma once\n",                                  # an internal header
    "runtime/low/internal/q.h": '#pragma once\n#include "low/internal/p.h"\n',   # fine: internal to internal
    "runtime/low/p.cc": '#include "low/internal/p.h"\n',                          # fine: its own source
    "runtime/low/tests/p_test.cc": '#include "low/internal/q.h"\n',               # fine: its own tests
    "runtime/low/open.h": '#pragma once\n#include "low/internal/p.h"\n',         # public includes internal
    "runtime/mid/peek.cc": '#include "mid/b.h"\n#include "low/internal/p.h"\n',  # another module's internal
    "runtime/mid/tests/peek_test.cc": '#include "low/internal/q.h"\n',            # not even from tests
    "runtime/top/internal/engine_state.h": '#pragma once\n#include "top/engine.h"\n',  # the engine's state
    "runtime/top/internal/lower/h.h": '#pragma once\n#include "top/internal/engine_state.h"\n',  # fine
    "runtime/top/lower/h.cc": '#include "top/internal/lower/h.h"\n',               # fine: its own order
    "runtime/top/lower/i.cc": '#include "top/internal/upper/j.h"\n',               # a higher order, internal
    "runtime/top/internal/upper/j.h": '#pragma once\n',                            # fine
    "src/m.cc": '#include "top/engine.h"\n#include "top/internal/engine_state.h"\n',  # the state from src/
    "bench/b.cc": '#include "low/a.h"\n#include "low/internal/p.h"\n',           # internal from bench/
    "bench/c.cc": '#include "low/gone.h"\n#include "support/x.h"\n',            # no such header; support fine
    "runtime/json/json.h": "#pragma once\n#include <nlohmann/json.hpp>\n",        # fine: the one place
    "tests/n.cc": "#include <nlohmann/json.hpp>\n",                               # nlohmann elsewhere
}
SELF_TEST_EXPECTED = [
    "runtime/low/a.cc:2: includes mid/b.h",
    "runtime/mid/CMakeLists.txt: DEPS names orvalin_top",
    "runtime/mid/b.cc:2: includes nowhere/c.h",
    "runtime/mid/tests/b_test.cc:2: includes support/x.h",
    "runtime/top/c.cc:1: includes low/a.h",
    "runtime/top/f.cc:2: includes top/lower/d.h, of the engine's order 1",
    "runtime/top/lower/d.cc:2: includes top/upper/e.h, of the engine's order 2",
    "docs/ARCHITECTURE.md: the engine subfolder runtime/top/odd/",
    "runtime/low/open.h:2: includes low/internal/p.h, but this public header",
    "runtime/mid/peek.cc:2: includes low/internal/p.h, internal to runtime/low/",
    "runtime/mid/tests/peek_test.cc:1: includes low/internal/q.h, internal to runtime/low/",
    "runtime/top/lower/i.cc:1: includes top/internal/upper/j.h, of the engine's order 2",
    "src/m.cc:2: includes top/internal/engine_state.h, internal to runtime/top/",
    "bench/b.cc:2: includes low/internal/p.h, internal to runtime/low/",
    "bench/c.cc:1: includes low/gone.h, which is no module's header",
    "tests/n.cc:1: includes <nlohmann/json.hpp>",
]


if __name__ == "__main__":
    sys.exit(tree_check.main(sys.argv, "check_includes", check, SELF_TEST_TREE, SELF_TEST_EXPECTED))
