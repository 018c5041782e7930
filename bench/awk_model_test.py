"""The rules against their independent model: kestravo and bench/minimize.awk
(run by mawk) must give the same bytes for generated logs of several seeds,
with and without -NoEMSI."""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(os.environ.get("KESTRAVO_BIN") or
                      os.path.join(HERE, "..", "build", "release", "app", "kestravo"))
MAWK = shutil.which("mawk")
GEN = os.path.join(HERE, "gen_log.py")
AWK = os.path.join(HERE, "minimize.awk")
ENV = dict(os.environ, LC_ALL="C")


@unittest.skipUnless(MAWK, "mawk is not installed")
class AwkModel(unittest.TestCase):
    def test_generated_logs(self):
        with tempfile.TemporaryDirectory(prefix="kestravo-awk-") as d:
            for seed in (1, 2, 3):
                log = os.path.join(d, f"seed{seed}.log")
                subprocess.run(["python3", GEN, "300K", log, "--seed", str(seed)], check=True)
                for switches, noemsi in (["-NoEMSI"], "1"), ([], "0"):
                    with self.subTest(seed=seed, switches=switches):
                        work = os.path.join(d, "work")
                        shutil.rmtree(work, ignore_errors=True)
                        os.mkdir(work)
                        shutil.copy(log, os.path.join(work, "T-MAIL.LOG"))
                        r = subprocess.run([BIN] + switches, cwd=work, capture_output=True,
                                           env=ENV, timeout=60)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        model = subprocess.run([MAWK, "-v", f"noemsi={noemsi}", "-f", AWK, log],
                                               capture_output=True, env=ENV, check=True,
                                               timeout=60).stdout
                        with open(os.path.join(work, "T-MAIL.LOG"), "rb") as f:
                            ours = f.read()
                        self.assertGreater(len(model), 0)
                        self.assertLess(len(model), os.path.getsize(log))
                        self.assertEqual(ours, model)


if __name__ == "__main__":
    unittest.main()
