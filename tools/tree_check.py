"""What the tree checks (check_code.py, check_includes.py) share: their
self-test, which writes a small tree that breaks each rule and expects
exactly the listed problems, and their command line.

    sys.exit(tree_check.main(sys.argv, "check_code", check, SELF_TEST_TREE, SELF_TEST_EXPECTED))
"""

import os
import tempfile


def self_test(name, check, tree, expected):
    """Runs `check` over `tree` (relative path -> text) written to a
    temporary folder; every problem must start with one of `expected`, and
    each of those must be found. 0 when so, else 1 with what differs."""
    with tempfile.TemporaryDirectory() as root:
        for rel, text in tree.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        problems = check(root)
    missing = [e for e in expected if not any(p.startswith(e) for p in problems)]
    extra = [p for p in problems if not any(p.startswith(e) for e in expected)]
    for e in missing:
        print("%s self-test: not found: %s" % (name, e))
    for p in extra:
        print("%s self-test: unexpected: %s" % (name, p))
    return 1 if missing or extra else 0


def main(argv, name, check, tree, expected):
    """`--self-test`: the self-test above; else `check` over the project's
    tree (the parent of tools/), each problem printed. The exit status."""
    if argv[1:] == ["--self-test"]:
        return self_test(name, check, tree, expected)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for p in problems:
        print(p)
    return 1 if problems else 0
