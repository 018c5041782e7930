"""Runs Python test modules for CTest, as `python3 -m unittest -q` does.

CTest shows one verdict for the whole module and keeps its output only in
Testing/Temporary/LastTest.log, so a test that skipped would pass unseen.
After the run this prints one line per skipped test, `skipped: ID: REASON`,
which ./run-tests.sh gathers from that log and shows.

    run-unittest.py MODULE...    (from the directory that holds the modules)
"""

import os
import sys
import unittest


def main(names):
    if not names:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    sys.path.insert(0, os.getcwd())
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
