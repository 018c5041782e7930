"""Runs Python test modules for CTest, as `python3 -m unittest -q` does.

CTest shows one verdict for the whole module and keeps its output only in
Testing/Temporary/LastTest.log, so a test that skipped would pass unseen.
After the run this prints one line per skipped test, `skipped: ID: REASON`,
which ./run-tests.sh gathers from that log and shows.

    run-unittest.py MODULE...    (from the directory that holds the modules)
    run-unittest.py --list MODULE

--list prints the MODULE.CLASS name of every test class in MODULE that holds
a test, one a line, so that CMake can register each class as a CTest entry
of its own and `ctest -j` can run them side by side.
"""

import os
import sys
import unittest


def test_classes(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from test_classes(item)
        else:
            yield f"{type(item).__module__}.{type(item).__qualname__}"


def main(names):
    listing = names[:1] == ["--list"]
    if listing:
        names = names[1:]
    if not names:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    sys.path.insert(0, os.getcwd())
    if listing:
        # In the order of the module, each class once.
        for name in dict.fromkeys(test_classes(unittest.defaultTestLoader.loadTestsFromNames(names))):
            print(name)
        return 0
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=0).run(suite)
    sys.stdout.flush()
    for test, reason in result.skipped:
        # One line each: a reason that spans lines would be cut by the grep.
        print(f"skipped: {test.id()}: {' '.join(str(reason).split())}")
    sys.stdout.flush()
    if result.testsRun == 0:
        print("run-unittest: no test ran", file=sys.stderr)
        return 5
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
