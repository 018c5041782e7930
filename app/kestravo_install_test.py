"""`cmake --install` into a scratch prefix, then the installed program on the sample."""

import gzip
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
BIN = os.environ.get("KESTRAVO_BIN") or os.path.join(ROOT, "build", "release", "app", "kestravo")
BUILD = os.environ.get("KESTRAVO_BUILD_DIR") or os.path.join(ROOT, "build", "release")
CMAKE = os.environ.get("CMAKE_COMMAND") or "cmake"
VERSION = os.environ.get("KESTRAVO_VERSION")
SAMPLE = os.path.join(ROOT, "sample", "T-MAIL.LOG")


def run_on_sample(binary, directory, args):
    shutil.copy(SAMPLE, os.path.join(directory, "T-MAIL.LOG"))
    r = subprocess.run([binary] + args, cwd=directory, capture_output=True, timeout=60,
                       env=dict(os.environ, LC_ALL="C.UTF-8"))
    with open(os.path.join(directory, "T-MAIL.LOG"), "rb") as f:
        return r, f.read(), sorted(os.listdir(directory))


class Install(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.prefix = os.path.join(self._tmp.name, "prefix")
        r = subprocess.run([CMAKE, "--install", BUILD, "--prefix", self.prefix],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def tearDown(self):
        self._tmp.cleanup()

    def installed(self, path):
        return os.path.join(self.prefix, path)

    def test_layout(self):
        binary = self.installed("bin/kestravo")
        self.assertTrue(os.access(binary, os.X_OK))
        # Stripped, as the package's: no symbol table, no debug information.
        sections = subprocess.run(["readelf", "-S", "-W", binary], capture_output=True, text=True,
                                  timeout=60, check=True).stdout
        self.assertIn(".text", sections)
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_", sections)
        for page, source in (("share/man/man1/kestravo.1.gz", "man/kestravo.1"),
                             ("share/man/ru/man1/kestravo.1.gz", "man/ru/kestravo.1")):
            with self.subTest(page=page):
                with gzip.open(self.installed(page)) as g, open(os.path.join(ROOT, source), "rb") as f:
                    self.assertEqual(g.read(), f.read())
                with open(self.installed(page), "rb") as f:
                    head = f.read(10)
                # gzip -n: no file name stored (flag byte 3) and no time stamp (bytes 4-7).
                self.assertEqual(head[3] & 0x08, 0)
                self.assertEqual(head[4:8], b"\0\0\0\0")
        if shutil.which("man"):  # man(1) finds both pages where they were put
            env = dict(os.environ, MANPATH=self.installed("share/man"))
            for extra, page in (([], "share/man/man1/kestravo.1.gz"), (["-L", "ru"], "share/man/ru/man1/kestravo.1.gz")):
                w = subprocess.run(["man", "-w"] + extra + ["kestravo"], env=env, capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(w.stdout.strip(), self.installed(page), w.stderr)
        with open(self.installed("share/doc/kestravo/README.md"), "rb") as f, \
             open(os.path.join(ROOT, "README.md"), "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_installed_binary_rewrites_the_sample_as_the_built_one_does(self):
        binary = self.installed("bin/kestravo")
        work = os.path.join(self._tmp.name, "work")
        reference = os.path.join(self._tmp.name, "reference")
        os.mkdir(work)
        os.mkdir(reference)
        r, log, files = run_on_sample(binary, work, ["-NoEMSI"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(files, ["T-MAIL.LOG"])
        self.assertIn("Done.", r.stderr.decode())
        expected_r, expected_log, _ = run_on_sample(BIN, reference, ["-NoEMSI"])
        self.assertEqual(expected_r.returncode, 0)
        self.assertEqual(log, expected_log)
        self.assertLess(len(log), os.path.getsize(SAMPLE))

        v = subprocess.run([binary, "--version"], capture_output=True, timeout=60)
        self.assertEqual(v.returncode, 0)
        if VERSION:  # the package's version is the one --version shows
            self.assertIn(f"V{VERSION} ", v.stdout.decode())


if __name__ == "__main__":
    unittest.main()
