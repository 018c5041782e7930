"""Whole-program tests: the built kestravo binary in temporary directories.

The same suite runs the Windows program: KESTRAVO_RUNNER names the command
that runs it (wine), KESTRAVO_HOST=windows marks where the two hosts differ
by design, and KESTRAVO_TEST_HELPER names the helper program that holds a
log open or starts an exact command line.
"""

import datetime
import gzip
import os
import pty
import re
import select
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import tty
import unittest
import zlib

from processes import process_state

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(os.environ.get("KESTRAVO_BIN") or
                      os.path.join(HERE, "..", "build", "release", "app", "kestravo"))
SAMPLE = os.path.join(HERE, "..", "sample", "T-MAIL.LOG")
RUNNER = shlex.split(os.environ.get("KESTRAVO_RUNNER", ""))
WINDOWS = os.environ.get("KESTRAVO_HOST") == "windows"
HELPER = os.environ.get("KESTRAVO_TEST_HELPER")

# A console that is redirected: UTF-8 with LF on POSIX (the locale below),
# the code page 866 bytes themselves with CR LF on Windows.
CONSOLE_ENCODING = "cp866" if WINDOWS else "utf-8"
EOL = "\r\n" if WINDOWS else "\n"

posix_only = unittest.skipIf(WINDOWS, "POSIX host only")
windows_only = unittest.skipUnless(WINDOWS, "Windows host only")

BANNER_LINES = 4

# The system's words for a failure in the line of plain words after a fatal
# error: errno's text on Linux, the error's message under Wine.
NO_SUCH_FILE = "File not found" if WINDOWS else "No such file or directory"
NO_SUCH_PATH = "Path not found" if WINDOWS else "No such file or directory"
IS_A_DIRECTORY = "Access denied" if WINDOWS else "Is a directory"
NAME_THE_LOG = 'name the log, or its directory ending in "/", as the first argument'
DIRECTORY_ADVICE = ("the user who runs kestravo must be able to create and erase files in the "
                    "log's directory")


def log_line(day, month, message, time="12:00:00"):
    return f"{day:02d}/{month:02d} {time} {message}"


def crlf(lines):
    return "".join(line + "\r\n" for line in lines).encode("cp866")


def run_captured(cmd, **kw):
    """Runs cmd to its end with both streams captured.

    Under Wine a start now and then ends with 1 and nothing on either stream:
    twice in some ten CI runs, never in 2,400 starts in a row or 24 runs of
    the Windows suite outside CI. kestravo itself never does that: whenever
    it ends with 1 it has said why on its console first. So such a start is
    Wine's, and is made once more, with a note in the test's own output.
    """
    r = subprocess.run(cmd, capture_output=True, timeout=60, **kw)
    if RUNNER and r.returncode == 1 and not r.stdout and not r.stderr:
        print(f"\nnote: {shlex.join(cmd)} ended with 1 and no output; starting it again", file=sys.stderr)
        r = subprocess.run(cmd, capture_output=True, timeout=60, **kw)
    return r


def run(args, cwd, env_extra=None, **kw):
    env = dict(os.environ, LC_ALL="C.UTF-8")
    env.update(env_extra or {})
    return run_captured(RUNNER + [BIN] + list(args), cwd=cwd, env=env, **kw)


class Scratch(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def files(self, sub=""):
        return sorted(os.listdir(self.path(sub)))

    def console(self, result):
        return result.stderr.decode(CONSOLE_ENCODING).split(EOL)


class DefaultRun(Scratch):
    def test_sample_log_is_minimized_through_the_backup_name(self):
        with open(SAMPLE, "rb") as f:
            original = f.read()
        self.write("T-MAIL.LOG", original)
        r = run([], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"")
        out = self.read("T-MAIL.LOG")
        self.assertEqual(self.files(), ["T-MAIL.LOG"])
        lines = self.console(r)
        self.assertEqual(lines[0], "")
        self.assertIn("V2.0", lines[1])
        self.assertIn("freeware", lines[2])
        self.assertEqual(lines[3], "")
        self.assertEqual(lines[4], "Minimization processing...")
        saved = len(original) - len(out)
        pct = round(100 - len(out) * 100 / len(original))
        self.assertEqual(lines[5], f"Done. {len(original)} bytes - {len(out)} bytes. {pct} % saved ({saved} bytes).")
        # Runs of Calling/Polling lines keep their first and last line; EMSI stays whole by default.
        text = out.decode("cp866")
        self.assertEqual(text.count("Calling 2:5020/52"), 2)
        self.assertIn("Remote date/time is 15 Mar 11 0:01", text)
        self.assertIn("Location: Москва, Россия", text)

    def test_summary_arithmetic(self):
        # (log bytes, expected summary tail): a line keeps the line end it had.
        cases = [
            (b"1234567\r", "Done. 8 bytes - 8 bytes. 0 % saved (0 bytes)."),
            (b"a\n" + b"01/01 00:00:00 Polling 2:5020/52\n" * 3,
             "Done. 101 bytes - 68 bytes. 33 % saved (33 bytes)."),
            (b"", "Done. 0 bytes - 0 bytes. 0 % saved (0 bytes)."),
            (b"abc\r\n" * 200, "Done. 1000 bytes - 1000 bytes. 0 % saved (0 bytes)."),
        ]
        for data, summary in cases:
            with self.subTest(data=data[:10]):
                self.write("T-MAIL.LOG", data)
                r = run([], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.console(r)[5], summary)

    def test_missing_log_is_a_fatal_error_and_creates_nothing(self):
        r = run([], self.dir)
        self.assertEqual(r.returncode, 1)
        lines = self.console(r)
        self.assertEqual(lines[4:6], ['Fatal error: access denied to T-Mail log file "T-MAIL.LOG".',
                                      "Program terminated."])
        self.assertEqual(self.files(), [])
        self.assertEqual(r.stdout, b"")

    def test_read_only_log_becomes_an_ordinary_writable_file(self):
        self.write("T-MAIL.LOG", crlf(["a", "b"]))
        os.chmod(self.path("T-MAIL.LOG"), 0o444)
        r = run([], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        mode = os.stat(self.path("T-MAIL.LOG")).st_mode
        self.assertTrue(mode & stat.S_IWUSR)
        self.assertEqual(stat.S_IMODE(mode), 0o644)

    def test_leftover_backup(self):
        log = crlf(["x", "y"])
        # An empty leftover is removed by the probe; one with data may be the only copy of a log.
        self.write("T-MAIL.LOG", log)
        self.write("T-MAIL.BAK", b"")
        r = run([], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.files(), ["T-MAIL.LOG"])

        self.write("T-MAIL.BAK", b"older log\r\n")
        r = run([], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.console(r)[4], 'Fatal error: backup file "T-MAIL.BAK" already exists.')
        self.assertEqual(self.read("T-MAIL.BAK"), b"older log\r\n")
        self.assertEqual(self.read("T-MAIL.LOG"), log)

    def test_a_directory_as_the_log_is_refused(self):
        os.mkdir(self.path("T-MAIL.LOG"))
        r = run([], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertIn("access denied", self.console(r)[4])

    @unittest.skipIf(WINDOWS, "a new file on Windows takes the permissions its directory hands down")
    def test_the_new_log_keeps_the_old_permission_bits(self):
        self.write("T-MAIL.LOG", crlf(["a"]))
        os.chmod(self.path("T-MAIL.LOG"), 0o660)
        r = run([], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("T-MAIL.LOG")).st_mode), 0o660)

    @unittest.skipIf(WINDOWS, "Wine dies of the file size limit's signal instead of failing the write")
    def test_write_failure_leaves_the_original_log(self):
        # The file size limit makes the write of the new log fail half way.
        data = crlf([log_line(1, 1, f"line {i} " + "x" * 60) for i in range(5000)])
        self.write("T-MAIL.LOG", data)
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

        r = run([], self.dir, preexec_fn=limit)
        self.assertEqual(r.returncode, 101)
        self.assertRegex(r.stdout.decode(), r"^Runtime error 101 at [0-9A-F]{4}:[0-9A-F]{4}\.\n$")
        self.assertEqual(self.files(), ["T-MAIL.LOG"])
        self.assertEqual(self.read("T-MAIL.LOG"), data)


@unittest.skipIf(WINDOWS, "Windows matches names case-blind itself; this lookup is the Linux host's")
class DosNames(Scratch):
    """A log name finds its file whatever the letters' case, as on a DOS disk."""

    def setUp(self):
        super().setUp()
        self.write("case", b"")
        if os.path.exists(self.path("CASE")):
            self.skipTest("the scratch directory's file system ignores letter case itself")
        os.remove(self.path("case"))

    def snapshot(self):
        found = {}
        for root, dirs, files in os.walk(self.dir):
            for d in dirs:
                found[os.path.relpath(os.path.join(root, d), self.dir) + "/"] = None
            for f in files:
                rel = os.path.relpath(os.path.join(root, f), self.dir)
                link = os.path.islink(self.path(rel))
                found[rel] = ("->", os.readlink(self.path(rel))) if link else self.read(rel)
        return found

    def test_case_blind_lookup(self):
        log = crlf([log_line(15, 3, "Calling 2:5020/52")] * 3)
        mini = crlf([log_line(15, 3, "Calling 2:5020/52")] * 2)
        old = b"older log\r\n"
        denied = 'Fatal error: access denied to T-Mail log file "{}".'
        exists = 'Fatal error: backup file "{}" already exists.'
        cannot = "Fatal error: cannot creating temporary file."
        # (what, files before (a trailing "/" is a directory, ("->", target) a
        #  symbolic link), arguments, exit code, fatal error line or None, files after)
        cases = [
            ("exact name wins", {"T-MAIL.LOG": log, "t-mail.log": log}, [], 0, None,
             {"T-MAIL.LOG": mini, "t-mail.log": log}),
            ("only a lower-case file", {"t-mail.log": log}, [], 0, None, {"t-mail.log": mini}),
            ("named in lower case, lies in upper", {"T-MAIL.LOG": log}, ["t-mail.log"], 0, None,
             {"T-MAIL.LOG": mini}),
            ("two candidates, no exact one", {"t-mail.log": log, "T-Mail.Log": log}, [], 1,
             denied.format("T-MAIL.LOG"), {"t-mail.log": log, "T-Mail.Log": log}),
            ("leftover backup in another case", {"T-MAIL.LOG": log, "T-MAIL.bak": old}, [], 1,
             exists.format("T-MAIL.bak"), {"T-MAIL.LOG": log, "T-MAIL.bak": old}),
            ("empty leftover in another case", {"T-MAIL.LOG": log, "T-MAIL.bak": b""}, [], 0, None,
             {"T-MAIL.LOG": mini}),
            ("only a backup is left, in another case", {"t-mail.BAK": old}, [], 1,
             exists.format("t-mail.BAK"), {"t-mail.BAK": old}),
            ("two spellings of the backup", {"T-MAIL.LOG": log, "T-MAIL.BAK": b"", "t-mail.bak": b""}, [], 1,
             exists.format("T-MAIL.BAK"), {"T-MAIL.LOG": log, "T-MAIL.BAK": b"", "t-mail.bak": b""}),
            # The probe cannot create the backup where a directory stands: that
            # shows which spelling of BAK the run uses.
            ("lower-case extension gives bak", {"t-mail.log": log, "t-mail.bak/": None}, [], 1, cannot,
             {"t-mail.log": log, "t-mail.bak/": None}),
            ("so BAK is not in its way", {"t-mail.log": log, "T-MAIL.BAK/": None}, [], 0, None,
             {"t-mail.log": mini, "T-MAIL.BAK/": None}),
            ("upper-case extension gives BAK", {"T-MAIL.LOG": log, "T-MAIL.BAK/": None}, [], 1, cannot,
             {"T-MAIL.LOG": log, "T-MAIL.BAK/": None}),
            ("mixed-case extension gives BAK", {"T-Mail.Log": log, "T-Mail.BAK/": None}, [], 1, cannot,
             {"T-Mail.Log": log, "T-Mail.BAK/": None}),
            # The link found case-blind is followed: it stays, its target is rewritten.
            ("a lower-case link", {"real.log": log, "t-mail.log": ("->", "real.log")}, [], 0, None,
             {"real.log": mini, "t-mail.log": ("->", "real.log")}),
            ("directory parameter, lower-case log in it", {"fido/t-mail.log": log}, ["fido/"], 0, None,
             {"fido/": None, "fido/t-mail.log": mini}),
            ("the directory part is taken as given", {"fido/t-mail.log": log}, ["FIDO/"], 1,
             denied.format("FIDO/T-MAIL.LOG"), {"fido/": None, "fido/t-mail.log": log}),
        ]
        for what, before, args, code, error, after in cases:
            with self.subTest(what):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                for name, data in before.items():
                    if name.endswith("/"):
                        os.makedirs(self.path(name))
                    elif isinstance(data, tuple):
                        os.symlink(data[1], self.path(name))
                    else:
                        self.write(name, data)
                r = run(args, self.dir)
                self.assertEqual(r.returncode, code, r.stderr)
                if error is not None:
                    self.assertEqual(self.console(r)[4], error)
                self.assertEqual(self.snapshot(), after)


class Reasons(Scratch):
    """Every refusal the system caused is followed by one line of plain
    words: the file, the system's reason and, where there is one, what to
    do. The fatal error's own line stays as it always read."""

    def test_reason_lines(self):
        log = crlf([log_line(15, 3, "Calling 2:5020/52")] * 3)
        denied = 'Fatal error: access denied to T-Mail log file "{}".'
        cannot = "Fatal error: cannot creating temporary file."
        cases = [
            # (what, files (a trailing "/" is a directory), arguments, fatal error, reason)
            ("no log", {}, [], denied.format("T-MAIL.LOG"),
             f'"T-MAIL.LOG": {NO_SUCH_FILE}; {NAME_THE_LOG}.'),
            ("a log named that is not there", {"T-MAIL.LOG": log},
             ["-SaveDays:7", "7"], denied.format("7"), f'"7": {NO_SUCH_FILE}; {NAME_THE_LOG}.'),
            ("a directory that is not there", {}, ["fido/"], denied.format("fido/T-MAIL.LOG"),
             f'"fido/T-MAIL.LOG": {NO_SUCH_PATH}; {NAME_THE_LOG}.'),
            ("a directory named as the log", {"fido/": None}, ["fido"], denied.format("fido"),
             f'"fido": {IS_A_DIRECTORY}.'),
            ("a directory under the new log's name", {"T-MAIL.LOG": log, "T-MAIL.$$$/": None}, [],
             cannot, '"T-MAIL.$$$" is a directory; move it out of the way.'),
            ("a directory under the backup's name", {"T-MAIL.LOG": log, "T-MAIL.BAK/": None}, [],
             cannot, '"T-MAIL.BAK" is a directory; move it out of the way.'),
            ("the log named as its own backup", {"OLD.BAK": log}, ["OLD.BAK"], cannot,
             '"OLD.BAK" would be its own backup; give the log another name.'),
        ]
        for what, files, args, error, reason in cases:
            with self.subTest(what):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                for name, data in files.items():
                    if name.endswith("/"):
                        os.makedirs(self.path(name))
                    else:
                        self.write(name, data)
                r = run(args, self.dir)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(self.console(r)[4:], [error, "Program terminated.", reason, ""])
                self.assertEqual(r.stdout, b"")
                for name, data in files.items():
                    if data is not None:
                        self.assertEqual(self.read(name), data, what)

    def test_leftovers_are_named_as_the_directory_spells_them(self):
        # The run forms a.b.bak and a.b.$$$ for a.b.log; the directory holds
        # other spellings, and the messages give those.
        log = crlf([log_line(15, 3, "Calling 2:5020/52")] * 3)
        cases = [
            ("a backup that holds data", "a.b.BAK", b"older log\r\n",
             ['Fatal error: backup file "a.b.BAK" already exists.', "Program terminated.", ""]),
            ("a directory under the temporary name", "A.B.$$$", None,
             ["Fatal error: cannot creating temporary file.", "Program terminated.",
              '"A.B.$$$" is a directory; move it out of the way.', ""]),
        ]
        for what, name, data, console in cases:
            with self.subTest(what):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                self.write("a.b.log", log)
                if data is None:
                    os.mkdir(self.path(name))
                else:
                    self.write(name, data)
                r = run(["a.b.log"], self.dir)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(self.console(r)[4:], console)
                self.assertEqual(self.files(), sorted(["a.b.log", name]))
                self.assertEqual(self.read("a.b.log"), log)

    @posix_only
    def test_a_log_another_run_holds(self):
        import fcntl
        log = crlf([log_line(15, 3, "Calling 2:5020/52")] * 3)
        self.write("T-MAIL.LOG", log)
        with open(self.path("T-MAIL.LOG"), "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            r = run([], self.dir)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(self.console(r)[4:], [
            'Fatal error: access denied to T-Mail log file "T-MAIL.LOG".', "Program terminated.",
            '"T-MAIL.LOG" is held by another run of kestravo; run again when it has ended.', ""])
        self.assertEqual(self.files(), ["T-MAIL.LOG"])
        self.assertEqual(self.read("T-MAIL.LOG"), log)

    def test_names_as_the_user_typed_them(self):
        # Shown in the console's own character set, never read as code page
        # 866 bytes: under UTF-8, "Фидо" and not "╨д╨╕╨┤╨╛".
        log = crlf([log_line(15, 3, "Calling 2:5020/52")] * 3)
        os.mkdir(self.path("Фидо"))
        r = run(["Фидо/Нет.log"], self.dir)
        self.assertEqual(self.console(r)[4:], [
            'Fatal error: access denied to T-Mail log file "Фидо/Нет.log".', "Program terminated.",
            f'"Фидо/Нет.log": {NO_SUCH_FILE}; {NAME_THE_LOG}.', ""])
        self.write("Фидо/Нет.log", log)
        self.write("Фидо/Нет.BAK", b"older log\r\n")
        r = run(["Фидо/Нет.log"], self.dir)
        self.assertEqual(self.console(r)[4:6], [
            'Fatal error: backup file "Фидо/Нет.BAK" already exists.', "Program terminated."])
        self.assertEqual(self.read("Фидо/Нет.log"), log)

    @posix_only
    def test_names_under_a_locale_of_another_character_set(self):
        # ASCII: what it lacks is shown as "?", one for each character.
        r = run(["Фидо/Нет.log"], self.dir, {"LC_ALL": "C"})
        self.assertEqual(self.console(r)[4], 'Fatal error: access denied to T-Mail log file "????/???.log".')


def at_date(date):
    """The command prefix that runs a program with its clock on `date` at 04:10, the cron line's time."""
    return ["faketime", f"{date.isoformat()} 04:10:00"]


def days_before(date, n):
    return date - datetime.timedelta(days=n)


# The days the date rules are tried on: one in mid-year, the first of a
# month (yesterday ends the month before) and one whose last days are in
# the old year.
FIXED_DATES = (datetime.date(2027, 6, 15), datetime.date(2027, 3, 1), datetime.date(2027, 1, 3))


def dated(today, days_ago, message):
    d = days_before(today, days_ago)
    return log_line(d.day, d.month, message)


class FakedClock(Scratch):
    """Runs whose outcome depends on the date, each with its clock on a day
    of its own, so that they do the same on every day they are run."""

    def run_on(self, date, args):
        if shutil.which("faketime") is None:
            self.skipTest("faketime is not installed (apt-get install faketime)")
        # libfaketime comes before the sanitizer runtime in a sanitized build.
        env = dict(os.environ, LC_ALL="C.UTF-8", ASAN_OPTIONS="verify_asan_link_order=0")
        return run_captured(at_date(date) + RUNNER + [BIN] + list(args), cwd=self.dir, env=env)


class CommandLine(FakedClock):
    def test_log_name_forms(self):
        # (arguments, file the log lies in)
        cases = [
            (["logs/"], "logs/T-MAIL.LOG"),
            (["logs\\"], "logs/T-MAIL.LOG"),
            (["logs/my.log"], "logs/my.log"),
            (["logs\\my.log"], "logs/my.log"),
            (["dir with blank/"], "dir with blank/T-MAIL.LOG"),
            (["-NoEMSI", "T.L"], "T.L"),
        ]
        for args, where in cases:
            with self.subTest(args=args):
                self.write(where, crlf(["a", "b"]))
                r = run(args, self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertFalse(os.path.exists(self.path(where[:where.rindex(".")] + ".BAK")))

    @unittest.skipIf(WINDOWS, "on Windows, as on DOS, a word that starts with / is a switch")
    def test_absolute_path_is_a_log_name_not_a_switch(self):
        self.write("h/T-MAIL.LOG", crlf(["a"]))
        r = run([self.path("h") + "/"], "/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Done. 3 bytes - 3 bytes.", r.stderr.decode())

    def test_help_wins_whatever_else_is_on_the_line(self):
        for args in (["-?"], ["/?"], ["-h"], ["/H"], ["-help"], ["/HELP"], ["-NoEMSI", "x.log", "-h"],
                     ["--help", "--verbose", "-?"]):
            with self.subTest(args=args):
                r = run(args, self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = self.console(r)
                self.assertIn("V2.0", lines[1])
                self.assertEqual(lines[4], " Утилита минимизирующая лог T-Mail`а.")
                self.assertEqual(lines[6].rstrip(), "Usage: KESTRAVO [Log] [{-|/}NoEMSI] [{-|/}SaveDays:nn] [{-|/}[NoMin]imizating]")
                self.assertEqual(len(lines), BANNER_LINES + 24 + 1)
                self.assertEqual(self.files(), [])

    def test_help_and_version_go_to_standard_output_and_touch_no_file(self):
        log = crlf(["01/01 00:00:00 Calling 2:5020/1"] * 3)
        version = ["KESTRAVO V2.0  T-Mail log minimizer",
                   "KESTRAVO is freeware: it may be used, copied and given away free of charge."]
        # (arguments, the first long option among them)
        for args, first in ((["--help"], "help"), (["--version"], "version"),
                            (["-NoEMSI", "--version", "--help"], "version"), (["x.log", "--help", "--verbose"], "help"),
                            # The run's own long options leave the answer to the next one.
                            (["--dry-run", "--help"], "help"), (["--archive=", "--version"], "version")):
            with self.subTest(args=args):
                self.write("T-MAIL.LOG", log)
                r = run(args, self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                out = r.stdout.decode("ascii")
                self.assertTrue(out.endswith(EOL))
                lines = out.split(EOL)[:-1]
                if first == "version":
                    self.assertEqual(lines, version)
                else:
                    self.assertEqual(lines[0], "Usage: kestravo [Log] [-NoEMSI] [-SaveDays:nn] [-NoMin] [-SaveFut]")
                    for switch in ("-NoEMSI", "-SaveDays:nn", "-NoMin[imizating]", "-SaveFut[ureDays]", "-Dry[Run]",
                                   "--dry-run", "-Archive:FILE", "--archive=FILE", "-?, -h", "--help", "--version"):
                        self.assertTrue(any(line.startswith("  " + switch + " ") for line in lines), switch)
                    self.assertLessEqual(max(map(len, lines)), 79)
                self.assertEqual(self.files(), ["T-MAIL.LOG"])
                self.assertEqual(self.read("T-MAIL.LOG"), log)

    def test_unknown_long_options_are_refused(self):
        log = crlf(["01/01 00:00:00 Calling 2:5020/1"] * 3)
        for args, named in ((["--verbose"], "--verbose"), (["-NoEMSI", "--HELP"], "--HELP"),
                            (["--helpx"], "--helpx"), (["--"], "--"), (["--x", "--help"], "--x")):
            with self.subTest(args=args):
                self.write("T-MAIL.LOG", log)
                r = run(args, self.dir)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(self.console(r)[4:6], [f'Fatal error: unknown option "{named}" (see kestravo --help).',
                                                        "Program terminated."])
                self.assertEqual(r.stdout, b"")
                self.assertEqual(self.files(), ["T-MAIL.LOG"])
                self.assertEqual(self.read("T-MAIL.LOG"), log)

    def test_mistyped_switches_values_and_second_logs_are_refused_before_anything_is_touched(self):
        log = crlf(["01/01 00:00:00 Calling 2:5020/1"] * 3)
        unknown = 'Fatal error: unknown option "{}".'
        no_number = "Fatal error: value <SaveDays> is not a number."
        # (arguments, the message)
        cases = [
            (["-SaveDay:14"], unknown.format("-SaveDay:14")),
            (["-Save:14"], unknown.format("-Save:14")),
            (["-NoEMS"], unknown.format("-NoEMS")),
            (["-NoEMSI", "-SaveDays", "14"], unknown.format("-SaveDays")),
            (["-n"], unknown.format("-n")),
            (["-d"], unknown.format("-d")),
            (["-Dr"], unknown.format("-Dr")),
            (["/NoMi", "-SaveDays:14"], unknown.format("/NoMi")),
            (["-SaveDays:14", "/x"], unknown.format("/x")),
            (["-"], unknown.format("-")),
            (["-SaveDays:14d"], no_number),
            (["-SaveDays:l4"], no_number),
            (["-SaveDays:"], no_number),
            (["-SaveDays:-14"], no_number),
            (["-NoEMSI", "-SaveDays:14", "-SaveDays:14d"], no_number),
            (["T-MAIL.LOG", "OTHER.LOG"], 'Fatal error: unexpected parameter "OTHER.LOG".'),
            (["-NoEMSI", "T-MAIL.LOG", "-SaveDays:14", "T-MAIL.LOG"], 'Fatal error: unexpected parameter "T-MAIL.LOG".'),
            (["T-MAIL.LOG", "my logs/"], 'Fatal error: unexpected parameter "my logs/".'),
        ]
        if not WINDOWS:
            # A host path is a log, so it is the second one here.
            cases.append((["T-MAIL.LOG", "/home/fido/T-MAIL.LOG"], 'Fatal error: unexpected parameter "/home/fido/T-MAIL.LOG".'))
        for args, message in cases:
            with self.subTest(args=args):
                self.write("T-MAIL.LOG", log)
                r = run(args, self.dir)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(self.console(r)[4:], [message, "Program terminated.", ""])
                self.assertEqual(r.stdout, b"")
                self.assertEqual(self.files(), ["T-MAIL.LOG"])
                self.assertEqual(self.read("T-MAIL.LOG"), log)
        # The help still wins over all of them.
        for args in (["-SaveDay:14", "-?"], ["a", "b", "-SaveDays:x", "-h"], ["-NoEMS", "--help"]):
            with self.subTest(args=args):
                r = run(args, self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Usage: ", (r.stdout + r.stderr).decode(CONSOLE_ENCODING))
                self.assertEqual(self.read("T-MAIL.LOG"), log)

    def test_every_spelling_of_the_switches_still_works(self):
        # Each spelling with what it does to a log of a Calling run two days old and today.
        today = FIXED_DATES[0]
        lines = [dated(today, 2, "Calling 2:5020/1")] * 3 + [dated(today, 0, "today")]
        collapsed = [lines[0], lines[0], lines[3]]
        cases = [
            (["-NoEMSI"], collapsed), (["/noemsi"], collapsed), (["-NOEMSIX"], collapsed),
            (["-SaveDays:1"], [lines[3]]), (["/savedays:01"], [lines[3]]), (["-SaveDays:0"], collapsed),
            (["-SaveDays:1", "-NoMin"], [lines[3]]), (["-NoMinimizating", "-SaveDays:3"], lines),
            (["/nomin", "-SaveDays:3"], lines), (["-SaveFut", "-SaveDays:3"], lines),
            (["-SaveFutureDays", "/SAVEDAYS:3", "-NoEMSI"], lines),
            (["-Dry"], lines), (["/dryrun"], lines), (["-DRYRUN"], lines), (["--dry-run"], lines),
            (["-Q"], collapsed), (["/Quiet"], collapsed), (["-quiet"], collapsed), (["--quiet"], collapsed),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.write("T-MAIL.LOG", crlf(lines))
                r = self.run_on(today, args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read("T-MAIL.LOG"), crlf(expected))

    def test_an_archive_without_a_file_name_is_refused_before_any_file_is_touched(self):
        log = crlf(["01/01 00:00:00 Calling 2:5020/1"] * 3)
        # (arguments, the argument named, how to write it)
        cases = [(["--archive="], "--archive=", "--archive=FILE"), (["--archive", "old.gz"], "--archive", "--archive=FILE"),
                 (["-Archive:"], "-Archive:", "-Archive:FILE"), (["/archive:", "-NoEMSI"], "/archive:", "-Archive:FILE"),
                 (["-Archive", "old.gz"], "-Archive", "-Archive:FILE"),
                 # An archive with a blank in its name is one argument, and is read as one.
                 (["--archive=My Logs/old.gz", "--archive="], "--archive=", "--archive=FILE"),
                 (["-Archive:My Logs/old.gz", "-NoEMSI", "-Archive:"], "-Archive:", "-Archive:FILE")]
        for args, named, form in cases:
            with self.subTest(args=args):
                self.write("T-MAIL.LOG", log)
                r = run(args, self.dir)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(self.console(r)[4:6], [f'Fatal error: no file name in "{named}" (write {form}).',
                                                        "Program terminated."])
                self.assertEqual(self.files(), ["T-MAIL.LOG"])
                self.assertEqual(self.read("T-MAIL.LOG"), log)
        for arg in ("--dry-run=yes", "--Dry-Run", "--archive-to=old.gz"):
            with self.subTest(arg=arg):
                r = run([arg], self.dir)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(self.console(r)[4], f'Fatal error: unknown option "{arg}" (see kestravo --help).')
                self.assertEqual(self.read("T-MAIL.LOG"), log)

    @unittest.skipIf(WINDOWS, "Windows asks the user's interface language, not the environment")
    def test_help_in_russian_when_the_locale_says_so(self):
        # The locale need not be installed: one named for UTF-8 still gets UTF-8.
        screen_line = "Usage: KESTRAVO [Log] [{-|/}NoEMSI] [{-|/}SaveDays:nn] [{-|/}[NoMin]imizating]"
        cases = [({"LANG": "ru_RU.UTF-8"}, True), ({"LC_MESSAGES": "ru_RU.UTF-8", "LANG": "C.UTF-8"}, True),
                 ({"LC_ALL": "ru_RU.UTF-8"}, True), ({"LC_ALL": "C.UTF-8", "LANG": "ru_RU.UTF-8"}, False),
                 ({"LC_ALL": "", "LC_MESSAGES": "de_DE.UTF-8", "LANG": "ru_RU.UTF-8"}, False),
                 ({"LANG": "en_US.UTF-8"}, False)]
        for locale, russian in cases:
            with self.subTest(locale=locale):
                env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANG")}
                env.update(locale)
                r = run_captured(RUNNER + [BIN, "--help"], cwd=self.dir, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.decode("utf-8").split("\n")[:-1]
                if russian:
                    # The whole help, in Russian: every switch the English one has.
                    self.assertTrue(lines[0].startswith("Запуск: kestravo [Лог]"), lines[0])
                    for switch in ("-NoEMSI", "-SaveDays:nn", "-NoMin[imizating]", "-SaveFut[ureDays]", "-Dry[Run]",
                                   "--dry-run", "-Q[uiet]", "--quiet", "-Archive:ФАЙЛ", "--archive=ФАЙЛ", "-?, -h",
                                   "--help", "--version"):
                        self.assertTrue(any(line.startswith("  " + switch + " ") for line in lines), switch)
                    self.assertNotIn(screen_line, lines)
                    self.assertNotIn("?", "".join(lines).replace("-?", ""))
                    self.assertLessEqual(max(map(len, lines)), 79)
                else:
                    self.assertTrue(lines[0].startswith("Usage: kestravo [Log]"), lines[0])

    @unittest.skipIf(WINDOWS, "the Windows console is not set by a locale")
    def test_help_where_cyrillic_cannot_be_shown_is_the_english_help(self):
        english = run(["--help"], self.dir, env_extra={"LC_ALL": "C.UTF-8"}).stdout
        self.assertTrue(english.startswith(b"Usage: kestravo [Log]"), english)
        for locale in ({"LC_ALL": "C"}, {"LC_ALL": "", "LANG": "C"}, {"LC_ALL": "POSIX"},
                       {"LC_ALL": "ru_RU.KOI8-R"}, {"LC_ALL": "", "LANG": "ru_RU"}):
            with self.subTest(locale=locale):
                env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANG")}
                env.update(locale)
                for arg in ("-?", "-h", "/H"):
                    r = run_captured(RUNNER + [BIN, arg], cwd=self.dir, env=env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(r.stderr.split(b"\n", 4)[4], english)
                r = run_captured(RUNNER + [BIN, "--help"], cwd=self.dir, env=env)
                self.assertEqual(r.stdout, english)
        # Where the console shows it, the help screen is the one of old, byte for byte.
        r = run(["-h"], self.dir, env_extra={"LC_ALL": "C.UTF-8"})
        self.assertEqual(r.stderr.decode("utf-8").split("\n")[4], " Утилита минимизирующая лог T-Mail`а.")

    def test_a_bare_h_is_a_log_name(self):
        r = run(["h"], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.console(r)[4], 'Fatal error: access denied to T-Mail log file "h".')

    def test_too_long_command_line(self):
        self.write("T-MAIL.LOG", crlf(["a"]))
        r = run(["-NoEMSI"] * 40, self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.console(r)[4], "Fatal error: command line too long.")
        self.assertEqual(self.read("T-MAIL.LOG"), crlf(["a"]))


class SaveDays(FakedClock):
    """Log dates counted back from each of the fixed days, with the run's
    clock on that day; day and month carry no year, and the days kept are
    the same whichever year they are in."""

    @staticmethod
    def log_on(today):
        return [dated(today, 20, "Calling 2:5020/1"), dated(today, 9, "old"),
                dated(today, 3, "Calling 2:5020/1"), dated(today, 3, "Calling 2:5020/1"),
                dated(today, 2, "Calling 2:5020/1"), dated(today, 1, "Remote date/time is x"),
                dated(today, 1, "Address: 2:5020/1"), dated(today, 1, "System: Node"),
                dated(today, 1, "Handshake: EMSI"), dated(today, 0, "today"), dated(today, -1, "tomorrow")]

    def outcome(self, today, log, args):
        self.write("T-MAIL.LOG", crlf(log))
        r = self.run_on(today, args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [line[15:] for line in self.read("T-MAIL.LOG").decode("cp866").split("\r\n")[:-1]]

    def test_switch_combinations(self):
        emsi = ["Remote date/time is x", "Address: 2:5020/1", "System: Node", "Handshake: EMSI"]
        cases = [
            # The line that ends the trimming is written by itself; the pass starts after it.
            (["-SaveDays:4", "-NoEMSI"], ["Calling 2:5020/1"] * 3 + ["System: Node", "today", "tomorrow"]),
            (["-SaveDays:4"], ["Calling 2:5020/1"] * 3 + emsi + ["today", "tomorrow"]),
            (["-SaveDays:4", "-NoEMSI", "-NoMin"], ["Calling 2:5020/1"] * 3 + emsi + ["today", "tomorrow"]),
            (["-NoMin", "-NoEMSI"], ["Calling 2:5020/1", "old", "Calling 2:5020/1", "Calling 2:5020/1",
                                     "System: Node", "today", "tomorrow"]),
            (["-SaveDays:0", "-NoEMSI"], ["Calling 2:5020/1", "old", "Calling 2:5020/1", "Calling 2:5020/1",
                                          "System: Node", "today", "tomorrow"]),
            (["-SaveDays", "7"], None),  # no colon: another switch
        ]
        for today in FIXED_DATES:
            log = self.log_on(today)
            for args, expected in cases:
                with self.subTest(today=today, args=args):
                    if expected is None:
                        self.write("T-MAIL.LOG", crlf(log))
                        r = self.run_on(today, args)
                        self.assertEqual(r.returncode, 1)
                        self.assertEqual(self.console(r)[4], 'Fatal error: unknown option "-SaveDays".')
                        continue
                    self.assertEqual(self.outcome(today, log, args), expected)

    def test_head_dated_after_today(self):
        for today in FIXED_DATES:
            with self.subTest(today=today):
                log = [dated(today, -2, "future"), dated(today, 0, "today"),
                       dated(today, 5, "older, after the head")]
                self.assertEqual(self.outcome(today, log, ["-SaveDays:3"]), ["today", "older, after the head"])
                self.assertEqual(self.outcome(today, log, ["-SaveDays:3", "-SaveFut"]),
                                 ["future", "today", "older, after the head"])

    def test_too_big_leaves_the_log_untouched(self):
        log = self.log_on(FIXED_DATES[0])
        self.write("T-MAIL.LOG", crlf(log))
        r = self.run_on(FIXED_DATES[0], ["-SaveDays:2147483647"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.console(r)[4:6], ["Fatal error: value <SaveDays> too big.", "Program terminated."])
        self.assertEqual(self.read("T-MAIL.LOG"), crlf(log))
        self.assertEqual(self.files(), ["T-MAIL.LOG"])

    def test_help_with_a_missing_log(self):
        r = run(["-SaveDays:3", "-?"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.files(), [])


class LogRules(FakedClock):
    """The log's own rules on realistic logs: the turn of the year, unclosed EMSI blocks,
    Ctrl-Z, LF line ends, the backup's directory and names too long to hold."""

    def session(self, date, n):
        """The lines T-Mail writes for one session on `date`, with its EMSI block."""
        def line(message):
            return log_line(date.day, date.month, message, f"{n % 24:02d}:{n % 60:02d}:00")
        return [line("Calling 2:5020/52"), line(f"Remote date/time is {date.day} Jan 27 3:00"),
                line("Address: 2:5020/52"), line("System: Moscow Station"),
                line("Handshake: ZedZap"), line(f"Received file {n}.pkt")]

    def test_the_readme_cron_line_at_the_turn_of_the_year(self):
        # A 30-day log up to today: the last 14 days stay, the old year's among them.
        for today in (datetime.date(2027, 1, 13), datetime.date(2027, 1, 3), datetime.date(2027, 1, 1)):
            with self.subTest(today=today):
                log, expected = [], []
                for back in range(29, -1, -1):
                    day = days_before(today, back)
                    lines = self.session(day, back)
                    log += lines
                    if back < 14:
                        # The first line kept ends the trimming; the block after it
                        # begins the pass and is copied whole.
                        expected += [lines[0], lines[3], lines[5]] if expected else lines
                self.write("T-MAIL.LOG", crlf(log))
                r = self.run_on(today, ["-NoEMSI", "-SaveDays:14"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read("T-MAIL.LOG"), crlf(expected))
                self.assertEqual(self.files(), ["T-MAIL.LOG"])

    def test_the_turn_of_the_year_with_and_without_savefuturedays(self):
        # 3 January: a session a day from 14 December; the fortnight kept starts on 21 December.
        today = datetime.date(2027, 1, 3)
        days = [days_before(today, back) for back in range(20, -1, -1)]
        sessions = [self.session(day, n) for n, day in enumerate(days)]
        log = [line for lines in sessions for line in lines]
        window = [line for day, lines in zip(days, sessions) if day >= datetime.date(2026, 12, 21) for line in lines]
        # A line from a clock two days fast heads the log: after today, not a year old.
        ahead = [log_line(5, 1, "Calling 2:5020/52")]
        for args, head, expected in ((["-SaveDays:14"], [], window),
                                     (["-SaveDays:14", "-SaveFutureDays"], [], window),
                                     (["-SaveDays:14"], ahead, window),
                                     (["-SaveDays:14", "-SaveFut"], ahead, ahead + log)):
            with self.subTest(args=args, head=head):
                self.write("T-MAIL.LOG", crlf(head + log))
                r = self.run_on(today, args + ["-NoMin"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read("T-MAIL.LOG"), crlf(expected))
                self.assertEqual(self.files(), ["T-MAIL.LOG"])

    def test_a_log_without_a_dated_line_is_refused_and_left_as_it_was(self):
        today = datetime.date(2027, 5, 14)
        tmail = [line for n in range(60, 63) for line in self.session(days_before(today, n), n)]
        binkd = "".join(f"{'+-'[i % 2]} 15 Mar 12:00:{i:02d} [1234] session {i}\n" for i in range(20)).encode()
        refused = 'Fatal error: no line dated DD/MM in T-Mail log file "T-MAIL.LOG".'
        # (what, log, its permission bits, the fatal error or None, the log after the run)
        cases = [
            ("binkd's log", binkd, 0o644, refused, None),
            ("a read-only one", binkd, 0o444, refused, None),
            ("a T-Mail log pasted with indentation", crlf(["  " + line for line in tmail]), 0o644, refused, None),
            # What was asked for: every dated line is older than the cut-off.
            ("a T-Mail log older than the cut-off", crlf(tmail), 0o644, None, b""),
            ("an empty log", b"", 0o644, None, b""),
        ]
        for what, log, mode, error, after in cases:
            with self.subTest(what):
                self.write("T-MAIL.LOG", log)
                os.chmod(self.path("T-MAIL.LOG"), mode)
                before = {name: (self.read(name), os.stat(self.path(name))) for name in self.files()}
                r = self.run_on(today, ["-SaveDays:14", "-NoEMSI"])
                if error is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(self.files(), ["T-MAIL.LOG"])
                    self.assertEqual(self.read("T-MAIL.LOG"), after)
                    continue
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(self.console(r)[4:7], ["Minimization processing...", error, "Program terminated."])
                self.assertEqual(r.stdout, b"")
                # The very same file, its bytes and its permissions, and nothing beside it.
                now = {name: (self.read(name), os.stat(self.path(name))) for name in self.files()}
                self.assertEqual(now.keys(), before.keys())
                for name, (data, st) in now.items():
                    self.assertEqual(data, before[name][0])
                    self.assertEqual((st.st_ino, stat.S_IMODE(st.st_mode)),
                                     (before[name][1].st_ino, stat.S_IMODE(before[name][1].st_mode)))
                os.chmod(self.path("T-MAIL.LOG"), 0o644)

    def test_an_unclosed_block_keeps_the_lines_after_it(self):
        today = datetime.date(2027, 3, 15)
        broken = self.session(today, 1)[:4]  # the detail stops after "System:"
        transfers = [log_line(15, 3, f"Received file {i}.pkt") for i in range(1000)]
        closed = self.session(today, 2)
        self.write("T-MAIL.LOG", crlf(broken + transfers + closed))
        r = run(["-NoEMSI"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("T-MAIL.LOG"),
                         crlf(broken + transfers + [closed[0], closed[3], closed[5]]))

    def test_line_ends_and_ctrl_z(self):
        with open(SAMPLE, "rb") as f:
            sample = f.read()
        self.write("T-MAIL.LOG", sample)
        r = run(["-NoEMSI"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        reference = self.read("T-MAIL.LOG")
        # A line in the first tenth of the log, with a Ctrl-Z at its end.
        line = sample.split(b"\r\n")[len(sample.split(b"\r\n")) // 10] + b"\r\n"
        with_ctrl_z = line[:-2] + b"\x1a\r\n"
        cases = [
            ("LF line ends stay LF", sample.replace(b"\r\n", b"\n"),
             reference.replace(b"\r\n", b"\n")),
            ("CR line ends stay CR", sample.replace(b"\r\n", b"\r"),
             reference.replace(b"\r\n", b"\r")),
            ("no line end after the last line", sample[:-2], reference[:-2]),
            ("Ctrl-Z inside a line", sample.replace(line, with_ctrl_z, 1),
             reference.replace(line, with_ctrl_z, 1)),
            ("Ctrl-Z end mark", sample + b"\x1a\x1a", reference),
        ]
        for what, data, expected in cases:
            with self.subTest(what):
                self.write("T-MAIL.LOG", data)
                r = run(["-NoEMSI"], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read("T-MAIL.LOG"), expected)

    def test_the_backup_stands_beside_the_log(self):
        # (working directory, log parameter, where the log lies, an unrelated empty
        # file where a dot in a directory's name would have put the backup)
        cases = [("", "fido.d/tmail", "fido.d/tmail", "fido.BAK"),
                 ("", "x.d/log", "x.d/log", "x.BAK"),
                 ("x", "../x/log", "x/log", "x/..BAK")]
        for cwd, arg, log, unrelated in cases:
            with self.subTest(log=arg):
                self.write(log, crlf(["a", "b"]))
                self.write(unrelated, b"")
                r = run([arg], self.path(cwd))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read(log), crlf(["a", "b"]))
                self.assertTrue(os.path.exists(self.path(unrelated)))

    def nested(self, length, end=""):
        """A relative path of exactly `length` bytes made of directories, ending in `end`."""
        parts, left = [], length - len(end)
        while left > 0:
            take = min(100, left)
            parts.append("d" * (take - 1) + "/")
            left -= take
        path = "".join(parts) + end
        assert len(path) == length
        return path

    def test_names_too_long_to_hold_are_refused_before_anything_is_touched(self):
        log = crlf(["a", "b", "c"])
        self.write("target/T-MAIL.LOG", log)
        target = self.path("target", "T-MAIL.LOG")
        # A directory parameter of 246 bytes: cut to 255 bytes its log name would be
        # this link, and the log it points to would be rewritten.
        long_dir = self.nested(246)
        os.makedirs(self.path(long_dir))
        os.symlink(target, self.path(long_dir + "T-MAIL.LO"))
        # A link whose target's name is longer than 255 bytes.
        deep = self.nested(260)
        self.write(deep + "T-MAIL.LOG", log)
        os.symlink(self.path(deep, "T-MAIL.LOG"), self.path("T-MAIL.LOG"))
        # A name of 254 bytes with a one-letter extension: its backup would take 256.
        odd = self.nested(254, "x.L")
        self.write(odd, log)
        cases = [([long_dir], long_dir), ([odd], odd)]
        if not WINDOWS:  # Wine sees a Unix link as a plain file: there is no target to resolve
            cases.append(([], "T-MAIL.LOG"))
        for args, named in cases:
            with self.subTest(named=named[-20:]):
                before = sorted(os.walk(self.dir))
                r = run(args, self.dir)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(self.console(r)[4:6], [
                    f'Fatal error: access denied to T-Mail log file "{named}".', "Program terminated."])
                self.assertEqual(sorted(os.walk(self.dir)), before)
        self.assertEqual(self.read("target/T-MAIL.LOG"), log)
        self.assertEqual(self.read(deep + "T-MAIL.LOG"), log)
        self.assertTrue(os.path.islink(self.path("T-MAIL.LOG")))

        # One byte less, each fits.
        fits = self.nested(245)
        os.makedirs(self.path(fits))
        self.write(fits + "T-MAIL.LOG", log)
        r = run([fits], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)


LOG = "T-MAIL.LOG"
STRACE = shutil.which("strace")
# Far in the past: whatever a run changes in a file or in the directory
# moves its times to now.
LONG_AGO = 978_307_200  # 2001-01-01


def read_sample():
    with open(SAMPLE, "rb") as f:
        return f.read()


def lines_with_ends(data):
    """The lines of `data`, each with the line end it had (CR LF, CR or LF)."""
    return re.findall(rb"[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+\Z", data)


def gzip_members(data):
    """The texts of the gzip members in `data`, in order; a member cut
    short fails."""
    members = []
    while data:
        member = zlib.decompressobj(wbits=31)
        members.append(member.decompress(data) + member.flush())
        if not member.eof:
            raise AssertionError(f"a gzip member is cut short after {len(members[-1])} bytes")
        data = member.unused_data
    return members


def gzip_file(*texts):
    """A gzip file of one member per text, as gzip writes it."""
    return b"".join(gzip.compress(text, mtime=0) for text in texts)


def run_members(*dropped):
    """The texts of the members runs append that drop `dropped`: each run's
    member, then its two marks, empty members: the member's end, and the
    swap done."""
    return [text for lines in dropped for text in (lines, b"", b"")]


def split_of(old, kept, dropped):
    """Where each line of `old` went, "k" (kept) or "d" (dropped), when the
    two lists, each taken in order and to its end, interleave into `old`
    exactly; None when they do not. The lines of `old` must all differ, so
    that the split is unique."""
    assert len(set(old)) == len(old), "the fixture has two equal lines"
    k = d = 0
    split = []
    for line in old:
        if k < len(kept) and kept[k] == line:
            k += 1
            split.append("k")
        elif d < len(dropped) and dropped[d] == line:
            d += 1
            split.append("d")
        else:
            return None
    return split if (k, d) == (len(kept), len(dropped)) else None


def drop_counts(old, split):
    """(by date, EMSI detail, Calling/Polling runs) among the dropped lines
    of `split`: the head before the first kept line goes by date; after it
    a run's line is a Calling or Polling line, and every other is EMSI
    detail."""
    head = split.index("k") if "k" in split else len(split)
    later = [line for line, where in zip(old[head:], split[head:]) if where == "d"]
    runs = sum(1 for line in later if line[15:].startswith((b"Calling", b"Polling")))
    return head, len(later) - runs, runs


def session_lines(date, session):
    """One session of T-Mail's on `date`: a Calling run, an EMSI block, a
    file, a Polling run. Every line's time differs from every other's of the
    day for `session` below 24."""
    messages = ([f"Calling 2:5020/{session}"] * 3 +
                ["Connect 33600/ARQ/V34", f"Remote date/time is {date.day} Mar 27 3:00",
                 f"Address: 2:5020/{session}@fidonet", "System: Станция узла", "SysOp: Иван Петров",
                 "Handshake: EMSI, ZedZap", f"Received file {session:08X}.PKT"] +
                ["Polling 2:5020/100"] * 4 + ["Session complete"])
    return [log_line(date.day, date.month, m, f"{session:02d}:{i // 60:02d}:{i % 60:02d}")
            for i, m in enumerate(messages)]


def days_of_sessions(last, days, per_day=2):
    return [line for back in range(days - 1, -1, -1) for s in range(per_day)
            for line in session_lines(days_before(last, back), s)]


def long_lines_log():
    """Two days of sessions with lines of 256, 4096 and 10 MiB characters
    kept, dropped from a Calling run, a Polling run and EMSI detail, and a
    last one of 4096 without a line end."""
    def pad(line, size):
        return line + " " + "x" * (size - len(line) - 1)

    lines = days_of_sessions(datetime.date(2027, 5, 14), 2)
    # session_lines: 0-2 Calling, 4-8 the EMSI block (6 its System: line),
    # 9 a file, 10-13 Polling.
    for at, size in [(1, 10 << 20), (5, 4096), (6, 256), (9, 10 << 20), (11, 256), (15 + 7, 4096),
                     (15 + 12, 4096), (30 + 9, 256)]:
        lines[at] = pad(lines[at], size)
    lines[-1] = pad(lines[-1], 4096)
    return crlf(lines)[:-2]


DONE = re.compile(r"^Done\. (\d+) bytes - (\d+) bytes\. (-?\d+) % saved \((-?\d+) bytes\)\.$")

# Open flags and calls that change a file, a name or a lock.
WRITING_OPEN = re.compile(r"\bO_(WRONLY|RDWR|CREAT|TRUNC)\b")
CHANGING_CALLS = {
    "creat", "unlink", "unlinkat", "rename", "renameat", "renameat2", "link", "linkat", "symlink",
    "symlinkat", "mkdir", "mkdirat", "rmdir", "mknod", "mknodat", "chmod", "fchmod", "fchmodat",
    "fchmodat2", "chown", "fchown", "lchown", "fchownat", "setxattr", "lsetxattr", "fsetxattr",
    "removexattr", "lremovexattr", "fremovexattr", "truncate", "ftruncate", "fallocate", "utime",
    "utimes", "utimensat", "futimesat", "flock", "copy_file_range", "sendfile", "splice"}
WRITE_CALLS = {"write", "writev", "pwrite64", "pwritev", "pwritev2"}
LOCKING_FCNTL = re.compile(r"\bF_(SETLEASE|SETLKW?|OFD_SETLKW?)\b")
SETTING_IOCTL = re.compile(r"\b(FS_IOC_SETFLAGS|FS_IOC_FSSETXATTR|FICLONE\w*)\b")
# libfaketime keeps the faked clock in shared memory that it opens for
# writing and maps.
FAKETIME_MEMORY = re.compile(r'"/dev/shm/(sem\.)?faketime_[^"]*".* = (\d+)$')
TRACED_CALL = re.compile(r"^(\w+)\((\d+)?")
# A pipe the process makes for itself (a sanitizer's runtime probes memory
# by writing to one): writes into it change no file.
PIPE_FDS = re.compile(r"^pipe2?\(\[(\d+), (\d+)\]")
MMAP_FD = re.compile(r"^mmap\([^,]+, \d+, [^,]+, [^,]+, (-?\d+),")


def changing_calls(trace_prefix, binary):
    """The calls in strace's per-process files (`strace -ff -o trace_prefix`)
    that change a file, a name or a lock, or write anywhere but to standard
    output and standard error: those of `binary` from its execve on, and of
    any process that never ran another program."""
    found = []
    folder, stem = os.path.split(trace_prefix)
    for name in sorted(os.listdir(folder)):
        if not name.startswith(stem + "."):
            continue
        with open(os.path.join(folder, name), errors="replace") as f:
            lines = f.read().splitlines()
        execs = [i for i, line in enumerate(lines) if line.startswith("execve(")]
        ours = [i for i in execs if lines[i].startswith(f'execve("{binary}",') and lines[i].endswith("= 0")]
        if ours:
            lines = lines[ours[0] + 1:]
        elif execs:
            continue  # another program: faketime, setpriv
        faketime_fds, pipe_fds = set(), set()
        for line in lines:
            m = TRACED_CALL.match(line)
            if not m:
                continue
            call, fd = m.group(1), m.group(2)
            piped = PIPE_FDS.match(line)
            if piped:
                pipe_fds.update(piped.groups())
                continue
            if call in WRITE_CALLS and fd in pipe_fds:
                continue
            faked = FAKETIME_MEMORY.search(line)
            if faked:
                faketime_fds.add(faked.group(2))
                continue
            if call == "close":
                faketime_fds.discard(fd)
                pipe_fds.discard(fd)
            mapped = MMAP_FD.match(line)
            if mapped and mapped.group(1) in faketime_fds:
                continue
            if (call in CHANGING_CALLS or
                    (call in ("open", "openat", "openat2") and WRITING_OPEN.search(line)) or
                    (call in WRITE_CALLS and fd not in ("1", "2")) or
                    (call == "fcntl" and LOCKING_FCNTL.search(line)) or
                    (call == "ioctl" and SETTING_IOCTL.search(line)) or
                    (call == "mmap" and "PROT_WRITE" in line and "MAP_SHARED" in line)):
                found.append(line)
    return found


class Traced(Scratch):
    """Runs the program at a date, as another user and under strace, with a
    folder of its own for traces and for a copy of the program."""

    def setUp(self):
        super().setUp()
        self._aside = tempfile.TemporaryDirectory()
        self.aside = self._aside.name
        os.chmod(self.aside, 0o755)
        self.binary = BIN

    def tearDown(self):
        self._aside.cleanup()
        super().tearDown()

    def lay_out(self, files):
        """Empties the directory and writes `files` ({name: bytes}), each and
        the directory dated long ago."""
        shutil.rmtree(self.dir)
        os.mkdir(self.dir)
        for name, data in files.items():
            self.write(name, data)
        for root, dirs, names in os.walk(self.dir, topdown=False):
            for name in dirs + names:
                os.utime(os.path.join(root, name), (LONG_AGO, LONG_AGO))
        os.utime(self.dir, (LONG_AGO, LONG_AGO))

    def snapshot(self):
        """Every name under the directory, the directory itself included, with
        its kind, mode, owner, links, times and content."""
        state = {}
        for root, dirs, names in os.walk(self.dir):
            for p in [root] + [os.path.join(root, n) for n in dirs + names]:
                st = os.lstat(p)
                changed = () if WINDOWS else (st.st_ctime_ns,)  # Wine keeps the POSIX times its own way
                entry = (st.st_mode, st.st_uid, st.st_gid, st.st_nlink, st.st_mtime_ns) + changed
                if stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        entry += (f.read(),)
                elif stat.S_ISLNK(st.st_mode):
                    entry += (os.readlink(p),)
                state[os.path.relpath(p, self.dir)] = entry
        return state

    def as_other_user(self, uid):
        """From here on the program runs as `uid`, from a copy it can reach."""
        self.binary = os.path.join(self.aside, "kestravo")
        shutil.copy(BIN, self.binary)
        os.chmod(self.binary, 0o755)
        self.user = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]

    user = []
    tracing = bool(STRACE) and not WINDOWS and not RUNNER

    def run_program(self, args, date=None, trace=False, **kw):
        """Runs the program in the directory, at `date` when given; under
        strace when `trace`, giving also the calls that changed something
        (None where strace cannot tell)."""
        prefix, trace_prefix = [], None
        if trace and self.tracing:
            trace_prefix = os.path.join(self.aside, f"trace{len(os.listdir(self.aside))}")
            prefix = [STRACE, "-ff", "-qq", "-o", trace_prefix, "-e", "trace=%file,%desc,%process"]
        if date is not None:
            if shutil.which("faketime") is None:
                self.skipTest("faketime is not installed (apt-get install faketime)")
            prefix += at_date(date)
        # libfaketime comes before the sanitizer runtime in a sanitized build;
        # LeakSanitizer cannot look at a process strace traces.
        asan = "verify_asan_link_order=0" + (":detect_leaks=0" if trace_prefix else "")
        env = dict(os.environ, LC_ALL="C.UTF-8", ASAN_OPTIONS=asan)
        r = run_captured(prefix + self.user + RUNNER + [self.binary] + list(args), cwd=self.dir, env=env, **kw)
        changes = None if trace_prefix is None else changing_calls(trace_prefix, self.binary)
        return r, changes

    def done_line(self, r):
        """The summary of a real run, its last line: before, after, percent,
        saved."""
        self.assertEqual(r.returncode, 0, r.stderr)
        console = self.console(r)
        self.assertEqual(console[-3:-2], ["Minimization processing..."], console)
        m = DONE.match(console[-2])
        self.assertTrue(m, console)
        return tuple(int(g) for g in m.groups())


def is_dry_switch(arg):
    return arg == "--dry-run" or (arg[:1] in "-/" and len(arg) >= 4 and "dryrun".startswith(arg[1:].lower()))


def archive_named(args):
    """The archive's file in `args`, or None."""
    for arg in args:
        if arg.startswith("--archive="):
            return arg[len("--archive="):]
        if arg[:1] in "-/" and arg[1:].lower().startswith("archive:"):
            return arg[len("-archive:"):]
    return None


class DryRun(Traced):
    """A dry run tells what the same run would do and changes nothing: not a
    name, a byte, a mode or a time in the directory, and under strace not
    one call that opens a file for writing, writes to one, renames, links,
    erases, chmods, chowns, sets an attribute, truncates or locks."""

    def dry_then_real(self, files, args, date=None):
        """A dry run and then the real one with an archive, on `files`. Gives
        the dry run's console after the banner, the counts the archive shows
        and the real run's summary."""
        self.lay_out(files)
        before = self.snapshot()
        dry, changes = self.run_program(args, date, trace=True)
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual(dry.stdout, b"")
        self.assertEqual(self.snapshot(), before)
        if changes is not None:
            self.assertEqual(changes, [])
        real_args = [a for a in args if not is_dry_switch(a)]
        archive = archive_named(real_args)
        if archive is None:
            archive = "dropped.gz"
            real_args.append("-Archive:" + archive)
        real, changes = self.run_program(real_args, date, trace=True)
        summary = self.done_line(real)
        if changes is not None:
            # What the same check makes of a run that does change the directory.
            self.assertTrue(any('"T-MAIL.$$$"' in line and "O_CREAT" in line for line in changes), changes)
            self.assertTrue(any(line.startswith(("unlink", "link", "rename")) for line in changes), changes)
        old = lines_with_ends(files[LOG])
        new = self.read(LOG)
        members = gzip_members(self.read(archive))
        self.assertEqual(members[-2:], [b"", b""], "no marks after the run's member")
        split = split_of(old, lines_with_ends(new), lines_with_ends(members[-3]))
        self.assertIsNotNone(split, "the new log and the archive are not the old log")
        self.assertEqual(summary[:2], (len(files[LOG]), len(new)))
        return self.console(dry)[4:], drop_counts(old, split), summary

    def test_against_real_runs(self):
        sample = read_sample()
        march_16 = datetime.date(2027, 3, 16)
        month = days_of_sessions(datetime.date(2027, 5, 14), 20)
        cases = [
            # (what, files, arguments, date or None, lines it drops: by date,
            #  EMSI detail, runs; the leftovers it would erase)
            ("the sample", {LOG: sample}, ["-DryRun"], None, "r", []),
            ("the sample, -NoEMSI", {LOG: sample}, ["-NoEMSI", "/dry"], None, "er", []),
            ("the sample by date", {LOG: sample}, ["-dryrun", "-SaveDays:2", "-NoEMSI"], march_16, "der", []),
            ("by date, -NoMin", {LOG: crlf(month)}, ["--dry-run", "-SaveDays:7", "-NoMin"],
             datetime.date(2027, 5, 14), "dr", []),
            ("a month, -NoEMSI by date", {LOG: crlf(month)}, ["-SaveDays:10", "-NoEMSI", "/DRYRUN"],
             datetime.date(2027, 5, 14), "der", []),
            ("LF line ends", {LOG: sample.replace(b"\r\n", b"\n")}, ["-Dry", "-NoEMSI"], None, "er", []),
            ("an archive asked for", {LOG: sample}, ["-Dry", "-Archive:dropped.gz", "-NoEMSI"], None, "er", []),
            ("an archive of earlier runs", {LOG: sample, "old.gz": gzip_file(b"a\r\n", b"b\r\n")},
             ["--dry-run", "--archive=old.gz"], None, "r", []),
            ("an empty leftover backup", {LOG: sample, "T-MAIL.BAK": b""}, ["-Dry"], None, "r",
             ['Empty backup file "T-MAIL.BAK" would be erased.']),
            ("a leftover new log", {LOG: sample, "T-MAIL.$$$": sample[:100]}, ["-Dry", "-NoEMSI"], None, "er",
             ['Unfinished new log "T-MAIL.$$$" would be erased.']),
            ("long lines", {LOG: long_lines_log()}, ["-DryRun", "-NoEMSI"], None, "er", []),
        ]
        for what, files, args, date, drops, mentions in cases:
            with self.subTest(what):
                console, counts, (before, after, percent, saved) = self.dry_then_real(files, args, date)
                self.assertEqual(tuple(n > 0 for n in counts), tuple(c in drops for c in "der"), counts)
                self.assertEqual(console, mentions + [
                    "Minimization processing...",
                    f"Dry run: {before} bytes - {after} bytes. {percent} % would be saved ({saved} bytes).",
                    "Lines to drop: {} by date, {} of EMSI detail, {} of Calling/Polling runs.".format(*counts),
                    "Nothing was changed.", ""])
                # The real run erased the leftovers the dry run only named.
                self.assertNotIn("T-MAIL.BAK", self.files())
                self.assertNotIn("T-MAIL.$$$", self.files())

    def test_refusals_are_a_real_runs(self):
        sample = read_sample()
        binkd = b"".join(f"+ 15 Mar 12:00:{i:02d} [1234] session {i}\n".encode() for i in range(5))
        cases = [
            # (what, files, arguments, console after the banner)
            ("no log", {}, ["-DryRun"],
             ['Fatal error: access denied to T-Mail log file "T-MAIL.LOG".', "Program terminated.",
              f'"T-MAIL.LOG": {NO_SUCH_FILE}; {NAME_THE_LOG}.']),
            ("a backup that holds data", {LOG: sample, "T-MAIL.BAK": b"older log\r\n"}, ["/dry"],
             ['Fatal error: backup file "T-MAIL.BAK" already exists.']),
            ("only the backup is left", {"T-MAIL.BAK": sample}, ["-Dry"],
             ['Fatal error: backup file "T-MAIL.BAK" already exists.']),
            ("SaveDays too big", {LOG: sample}, ["-dry", "-SaveDays:99999999"],
             ["Fatal error: value <SaveDays> too big."]),
            ("no dated line", {LOG: binkd}, ["--dry-run", "-SaveDays:14"],
             ["Minimization processing...", 'Fatal error: no line dated DD/MM in T-Mail log file "T-MAIL.LOG".']),
            ("an archive that is no gzip file", {LOG: sample, "notes.txt": b"dropped lines\n"},
             ["-DryRun", "-Archive:notes.txt"], ['Fatal error: archive file "notes.txt" is not a gzip file.']),
        ]
        for what, files, args, console in cases:
            with self.subTest(what):
                self.lay_out(files)
                real, _ = self.run_program([a for a in args if not is_dry_switch(a)])
                self.assertEqual(real.returncode, 1, real.stderr)
                if "Program terminated." not in console:
                    console = console + ["Program terminated."]
                self.assertEqual(self.console(real)[4:], console + [""])
                self.lay_out(files)
                before = self.snapshot()
                dry, changes = self.run_program(args, trace=True)
                self.assertEqual((dry.returncode, self.console(dry)[4:]), (1, self.console(real)[4:]))
                self.assertEqual(dry.stdout, b"")
                self.assertEqual(self.snapshot(), before)
                if changes is not None:
                    self.assertEqual(changes, [])

    def test_an_archive_the_real_run_cannot_create_is_refused(self):
        # A missing archive that the real run cannot create where it is
        # named, or that would take the name of the log's backup or new log:
        # the dry run must not tell the sysop that the same command works.
        for name in ("gone/old.gz", "T-MAIL.BAK", "T-MAIL.$$$", "t-mail.bak"):
            with self.subTest(name):
                self.lay_out({LOG: read_sample()})
                real, _ = self.run_program(["-Archive:" + name])
                self.assertEqual(real.returncode, 1, real.stderr)
                reason = ['"gone/old.gz": there is no directory "gone/" to create it in.'] if "/" in name else []
                self.assertEqual(self.console(real)[4:], [
                    f'Fatal error: cannot append to archive file "{name}".', "Program terminated."] +
                    reason + [""])
                self.assertEqual(self.files(), [LOG])
                dry, _ = self.run_program(["-DryRun", "-Archive:" + name])
                self.assertEqual((dry.returncode, self.console(dry)[4:]), (1, self.console(real)[4:]))
                self.assertEqual(self.files(), [LOG])

    @posix_only
    def test_a_user_who_may_only_read_the_log(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run as another user")
        sample = read_sample()
        files = {LOG: sample, "T-MAIL.BAK": b"", "old.gz": gzip_file(b"a\r\n")}
        args = ["-NoEMSI", "-Archive:old.gz"]
        self.lay_out(files)
        for name in files:
            os.chmod(self.path(name), 0o444)
        # The log is theirs; the directory is not theirs to change, so they
        # cannot do the run itself, not even erase the empty backup.
        os.chown(self.path(LOG), 65534, 65534)
        os.chmod(self.dir, 0o555)
        self.as_other_user(65534)
        real, _ = self.run_program(args)
        self.assertEqual(self.console(real)[4:], ["Fatal error: cannot creating temporary file.",
                                                   "Program terminated.",
                                                   f'"T-MAIL.BAK": Permission denied; {DIRECTORY_ADVICE}.',
                                                   ""])
        before = self.snapshot()
        dry, changes = self.run_program(["-DryRun"] + args, trace=True)
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual(self.snapshot(), before)
        if changes is not None:
            self.assertEqual(changes, [])
        # What root's run then does.
        self.user, self.binary = [], BIN
        os.chmod(self.dir, 0o755)
        before, after, percent, saved = self.done_line(self.run_program(args)[0])
        old = lines_with_ends(sample)
        split = split_of(old, lines_with_ends(self.read(LOG)),
                         lines_with_ends(gzip_members(self.read("old.gz"))[-3]))
        self.assertEqual(self.console(dry)[4:], [
            'Empty backup file "T-MAIL.BAK" would be erased.', "Minimization processing...",
            f"Dry run: {before} bytes - {after} bytes. {percent} % would be saved ({saved} bytes).",
            "Lines to drop: {} by date, {} of EMSI detail, {} of Calling/Polling runs.".format(
                *drop_counts(old, split)),
            "Nothing was changed.", ""])


class Archive(Traced):
    """-Archive:FILE: the lines a run drops, in one gzip member per run (and
    its end mark), so that the new log and the archive together are the old
    log."""

    def test_the_new_log_and_the_archive_are_the_old_log_line_by_line(self):
        sample = read_sample()
        may = datetime.date(2027, 5, 14)
        ends = [b"\r\n", b"\n", b"\r"]
        mixed = b"".join(line.rstrip(b"\r\n") + ends[i % 3]
                         for i, line in enumerate(lines_with_ends(sample)))[:-1]
        cases = [
            # (what, files, the log, arguments, date or None, archive)
            ("the sample, -NoEMSI", {LOG: sample}, LOG, ["-NoEMSI", "-Archive:dropped.gz"], None, "dropped.gz"),
            ("by date, the long form", {LOG: crlf(days_of_sessions(may, 12))}, LOG,
             ["-SaveDays:5", "-NoEMSI", "--archive=dropped.gz"], may, "dropped.gz"),
            ("LF line ends", {LOG: sample.replace(b"\r\n", b"\n")}, LOG, ["/archive:dropped.gz", "-NoEMSI"],
             None, "dropped.gz"),
            ("mixed line ends, none after the last line", {LOG: mixed}, LOG, ["-NoEMSI", "-ARCHIVE:dropped.gz"],
             None, "dropped.gz"),
            # The archive's name is taken from the current directory, not the log's.
            ("a log in another directory", {"fido/" + LOG: sample, "old/.keep": b""}, "fido/" + LOG,
             ["fido/", "-NoEMSI", "-Archive:old/dropped.gz"], None, "old/dropped.gz"),
            ("lines of 256, 4096 and 10 MiB characters", {LOG: long_lines_log()}, LOG,
             ["-NoEMSI", "-Archive:dropped.gz"], None, "dropped.gz"),
        ]
        for what, files, log, args, date, archive in cases:
            with self.subTest(what):
                self.lay_out(files)
                plain = [a for a in args if archive_named([a]) is None]
                self.done_line(self.run_program(plain, date)[0])
                expected = self.read(log)
                self.lay_out(files)
                self.done_line(self.run_program(args, date)[0])
                new = self.read(log)
                self.assertEqual(new, expected, "the archive changed the new log")
                members = gzip_members(self.read(archive))
                self.assertEqual(members[1:], [b"", b""], "no marks after the run's member")
                split = split_of(lines_with_ends(files[log]), lines_with_ends(new), lines_with_ends(members[0]))
                self.assertIsNotNone(split, "the new log and the archive are not the old log")
                self.assertIn("d", split)
                self.assertEqual(sorted(self.snapshot()), sorted(["."] + list(files) + [archive] +
                                                                 [os.path.dirname(n) for n in files if "/" in n]))
                if shutil.which("zcat") and not WINDOWS:
                    self.assertEqual(subprocess.run(["zcat", self.path(archive)], capture_output=True,
                                                    check=True).stdout, members[0])

    def test_each_run_appends_its_member(self):
        sample = read_sample()
        self.lay_out({LOG: sample})
        self.done_line(self.run_program(["-NoEMSI"])[0])
        new = self.read(LOG)
        dropped = b"".join(line for line in lines_with_ends(sample) if line not in lines_with_ends(new))
        earlier = gzip_file(b"01/01 00:00:00 Calling 2:5020/1\r\n", b"")
        cases = [
            # (what, the archive before or None, the members it holds)
            ("missing", None, []),
            ("empty", b"", []),
            ("two members gzip wrote", earlier, gzip_members(earlier)),
        ]
        for what, before, members in cases:
            with self.subTest(what):
                self.lay_out({LOG: sample} if before is None else {LOG: sample, "dropped.gz": before})
                for run in (1, 2):
                    self.done_line(self.run_program(["-NoEMSI", "-Archive:dropped.gz"])[0])
                    now = self.read("dropped.gz")
                    self.assertEqual(now[:len(before or b"")], before or b"", "the archive was not appended to")
                    self.assertGreater(len(now), len(before or b""))
                    self.assertEqual(gzip_members(now), members + run_members(*[dropped] * run))
                    if shutil.which("gzip") and not WINDOWS:
                        self.assertEqual(subprocess.run(["gzip", "-t", self.path("dropped.gz")]).returncode, 0)
                    before = now
                    self.write(LOG, sample)

    def test_only_the_unfinished_member_of_a_killed_run_is_cut_off(self):
        sample = read_sample()
        self.lay_out({LOG: sample})
        self.done_line(self.run_program(["-NoEMSI", "-Archive:dropped.gz"])[0])
        one = self.read("dropped.gz")
        dropped = gzip_members(one)[0]
        self.write(LOG, sample)
        self.done_line(self.run_program(["-NoEMSI", "-Archive:dropped.gz"])[0])
        two = self.read("dropped.gz")
        self.assertEqual(two[:len(one)], one)
        first_member = zlib.decompressobj(wbits=31)
        first_member.decompress(two[len(one):])
        member = two[len(one):len(two) - len(first_member.unused_data)]  # the second run's, without its end mark
        note = gzip.compress("the sysop's own note\n".encode(), mtime=0)

        def stored(data):
            """`data` as deflate's stored blocks, the last of them not ended:
            bytes a member holds as they are, cut short."""
            return b"".join(b"\0" + struct.pack("<HH", len(part), len(part) ^ 0xFFFF) + part
                            for part in (data[at:at + 0xFFFF] for at in range(0, len(data), 0xFFFF)))

        head = member[:68]  # the second run's header, which names its place
        cases = [
            # (what, the archive before, what stays of it, cut off)
            ("two whole runs", two, two, False),
            ("a member cut short", one + member[:len(member) // 2], one, True),
            ("a member without its end mark", one + member, one, True),
            # Killed just after its dropped lines' copy of the marks before it went out.
            ("a member that ends in the bytes of the marks before it",
             one + head + stored(b"15/03 09:55:04 Handshake: " + one[-100:]), one, True),
            ("a member cut short after more than 64 MiB", one + head + stored(bytes(65 << 20)), one, True),
            ("members gzip wrote", gzip_file(b"a\n", b"b\n"), gzip_file(b"a\n", b"b\n"), False),
            # A member the program did not write is no unfinished member of its own.
            ("a member gzip wrote after a run's", one + note, one + note, False),
        ]
        said = 'Unfinished member of an earlier run in archive "dropped.gz" {}.'
        for what, before, stays, cut in cases:
            with self.subTest(what):
                self.lay_out({LOG: sample, "dropped.gz": before})
                dry, _ = self.run_program(["-DryRun", "-NoEMSI", "-Archive:dropped.gz"])
                self.assertEqual(dry.returncode, 0, dry.stderr)
                self.assertEqual(self.console(dry)[4:5],
                                 [said.format("would be cut off") if cut else "Minimization processing..."])
                self.assertEqual(self.read("dropped.gz"), before)
                r, _ = self.run_program(["-NoEMSI", "-Archive:dropped.gz"])
                self.done_line(r)
                self.assertEqual(self.console(r)[4:5], [said.format("cut off") if cut else "Minimization processing..."])
                after = self.read("dropped.gz")
                self.assertEqual(after[:len(stays)], stays)
                self.assertEqual(gzip_members(after[len(stays):]), run_members(dropped))

    @posix_only
    def test_a_created_archive_takes_the_logs_owner_group_and_mode(self):
        owner = (4321, 4322) if os.geteuid() == 0 else (os.getuid(), os.getgid())
        for mode in (0o640, 0o600, 0o660, 0o604):
            for umask in (0o022, 0o077, 0o000):
                with self.subTest(mode=oct(mode), umask=oct(umask)):
                    self.lay_out({LOG: read_sample()})
                    os.chmod(self.path(LOG), mode)
                    os.chown(self.path(LOG), *owner)
                    r, _ = self.run_program(["-Archive:dropped.gz"], preexec_fn=lambda: os.umask(umask))
                    self.done_line(r)
                    st = os.stat(self.path("dropped.gz"))
                    self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (mode,) + owner)
        # An archive that is there keeps its own.
        self.lay_out({LOG: read_sample(), "dropped.gz": b""})
        os.chmod(self.path(LOG), 0o644)
        os.chown(self.path(LOG), *owner)
        os.chmod(self.path("dropped.gz"), 0o600)
        mine = os.stat(self.path("dropped.gz"))
        self.done_line(self.run_program(["-Archive:dropped.gz"])[0])
        st = os.stat(self.path("dropped.gz"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o600, mine.st_uid, mine.st_gid))

    def test_refused_archives_leave_every_file_as_it_was(self):
        sample = read_sample()
        cannot = 'Fatal error: cannot append to archive file "{}".'
        no_gzip = 'Fatal error: archive file "{}" is not a gzip file.'
        cases = [
            # (what, files beside the log (a name ending in "/" is a directory), archive, error)
            ("a text file", {"notes.txt": b"dropped lines\r\n"}, "notes.txt", no_gzip),
            ("the first byte of a gzip file only", {"cut.gz": b"\x1f"}, "cut.gz", no_gzip),
            ("the log itself", {}, LOG, cannot),
            ("a directory", {"dir.gz/": None}, "dir.gz", cannot, f'"dir.gz": {IS_A_DIRECTORY}.'),
            ("a directory that is missing", {}, "gone/dropped.gz", cannot,
             '"gone/dropped.gz": there is no directory "gone/" to create it in.'),
            ("the backup's name", {}, "T-MAIL.BAK", cannot),
            ("the new log's name", {}, "T-MAIL.$$$", cannot),
        ]
        if not WINDOWS:
            # The log's files under every other name they have.
            cases += [
                ("the log, in its directory", {}, "./" + LOG, cannot),
                ("the log by its full name", {}, None, cannot),
                ("the log in another letter case", {}, LOG.lower(), cannot),
                ("a second name of the log", {"hard.gz": lambda: os.link(self.path(LOG), self.path("hard.gz"))},
                 "hard.gz", cannot),
                ("a link to the log", {"sym.gz": lambda: os.symlink(LOG, self.path("sym.gz"))}, "sym.gz", cannot),
                ("the backup, in its directory", {}, "./T-MAIL.BAK", cannot),
                ("the backup in another letter case", {}, "./t-mail.bak", cannot),
                ("a leftover new log", {"T-MAIL.$$$": b"a new log a run left"}, "T-MAIL.$$$", cannot),
                ("the new log's name, in its directory", {}, "./T-MAIL.$$$", cannot),
            ]
        not_whole = 'Fatal error: archive file "{}" does not end in a whole gzip member.'
        cases += [
            ("data after the last member", {"junk.gz": gzip_file(b"a\r\n") + b"junk"}, "junk.gz", not_whole),
            ("zeros after the last member", {"zero.gz": gzip_file(b"a\r\n") + bytes(512)}, "zero.gz", not_whole),
            ("a member gzip did not finish", {"cut.gz": gzip_file(b"a\r\n", b"b" * 900)[:-6]}, "cut.gz",
             not_whole),
        ]
        for what, beside, archive, error, *reason in cases:
            archive = archive or self.path(LOG)
            for form in ("-Archive:", "--archive="):
                with self.subTest(what, form=form):
                    self.lay_out({LOG: sample, **{n: d for n, d in beside.items()
                                                  if d is not None and not callable(d)}})
                    for name, d in beside.items():
                        if name.endswith("/"):
                            os.mkdir(self.path(name))
                        elif callable(d):
                            d()
                    before = self.snapshot()
                    del before["."]  # a file made and taken away again moves the directory's times
                    r, _ = self.run_program(["-NoEMSI", form + archive])
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(self.console(r)[4:],
                                     [error.format(archive), "Program terminated."] + reason + [""])
                    self.assertEqual(r.stdout, b"")
                    after = self.snapshot()
                    del after["."]
                    self.assertEqual(after, before)

    @posix_only
    def test_a_linked_archive_is_followed_by_the_logs_rule(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to own links as other users")
        # In a sticky, world-writable directory of another user: the link is
        # followed only when its owner is the run's user (root) or owns the
        # file it points to.
        earlier = gzip_file(b"01/01 00:00:00 Calling 2:5020/1\r\n")
        dir_owner, stranger = 4321, 4999
        for link_owner, file_owner, followed in [(0, 0, True), (stranger, stranger, True),
                                                 (stranger, 0, False), (dir_owner, 0, False)]:
            with self.subTest(link_owner=link_owner, file_owner=file_owner):
                self.lay_out({LOG: read_sample(), "store/kept.gz": earlier})
                os.chown(self.dir, dir_owner, dir_owner)
                os.chmod(self.dir, 0o1777)
                os.chown(self.path("store/kept.gz"), file_owner, file_owner)
                os.symlink("store/kept.gz", self.path("dropped.gz"))
                os.lchown(self.path("dropped.gz"), link_owner, link_owner)
                r, _ = self.run_program(["-NoEMSI", "-Archive:dropped.gz"])
                self.assertEqual(os.readlink(self.path("dropped.gz")), "store/kept.gz")
                self.assertEqual(sorted(os.listdir(self.path("store"))), ["kept.gz"])
                members = gzip_members(self.read("store/kept.gz"))
                if followed:
                    self.done_line(r)
                    self.assertEqual(self.read("store/kept.gz")[:len(earlier)], earlier)
                    self.assertEqual(members[2:], [b"", b""])
                    self.assertIsNotNone(split_of(lines_with_ends(read_sample()), lines_with_ends(self.read(LOG)),
                                                  lines_with_ends(members[1])))
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(self.console(r)[4], 'Fatal error: cannot append to archive file "dropped.gz".')
                    self.assertEqual(self.read("store/kept.gz"), earlier)
                    self.assertEqual(self.read(LOG), read_sample())


def screen_of(output, rows=25):
    """The rows a terminal shows after `output` (UTF-8 text with the few
    control sequences a console writer uses), trailing blanks dropped."""
    screen = [[] for _ in range(rows)]
    row = col = 0
    for m in re.finditer(r"\x1b\[(\??)([0-9;]*)([A-Za-z])|\r|\n|[^\x1b\r\n]", output.decode("utf-8")):
        token = m.group(0)
        if token == "\r":
            col = 0
        elif token == "\n":
            row = min(row + 1, rows - 1)
        elif m.group(3) and not m.group(1):
            args = [int(a) if a else 0 for a in m.group(2).split(";")]
            n = max(args[0], 1)
            op = m.group(3)
            if op == "A":
                row = max(row - n, 0)
            elif op == "B":
                row = min(row + n, rows - 1)
            elif op == "C":
                col += n
            elif op == "D":
                col = max(col - n, 0)
            elif op == "H":
                row, col = max(args[0], 1) - 1, (max(args[1], 1) - 1 if len(args) > 1 else 0)
            elif op == "K":
                del screen[row][col:]
        elif not m.group(3):
            line = screen[row]
            line.extend(" " * (col + 1 - len(line)))
            line[col] = token
            col += 1
    return ["".join(line).rstrip() for line in screen]


def read_pty(master, seen=lambda output: None):
    """What the program writes to the terminal until it closes it (or is
    silent for 10 s); `seen` is shown the output so far after each read."""
    output = b""
    while select.select([master], [], [], 10)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
        seen(output)
    return output


class Quiet(Scratch):
    """-Quiet for cron: a night that succeeds says nothing, any other says
    what it says without the switch."""

    def test_a_run_that_succeeds_says_nothing(self):
        with open(SAMPLE, "rb") as f:
            original = f.read()
        self.write("T-MAIL.LOG", original)
        self.assertEqual(run([], self.dir).returncode, 0)
        minimized = self.read("T-MAIL.LOG")
        self.assertNotEqual(minimized, original)
        for args in (["-Quiet"], ["/quiet"], ["-QUIET"], ["-Q"], ["/q", "T-MAIL.LOG"], ["--quiet"],
                     ["T-MAIL.LOG", "-SaveDays:3650", "-Quie"]):
            with self.subTest(args=args):
                self.write("T-MAIL.LOG", original)
                r = run(args, self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual((r.stdout, r.stderr), (b"", b""))
                self.assertEqual(self.read("T-MAIL.LOG"), minimized)
                self.assertEqual(self.files(), ["T-MAIL.LOG"])

    def test_failures_refusals_and_the_dry_run_read_as_without_it(self):
        log = crlf(["01/01 00:00:00 Calling 2:5020/1"] * 3)
        # (what is in the directory, the arguments)
        cases = [({}, []), ({"T-MAIL.LOG": log}, ["-NoEMS"]), ({"T-MAIL.LOG": log}, ["-SaveDays:2147483647"]),
                 ({"T-MAIL.LOG": log}, ["-SaveDays:14d"]), ({"T-MAIL.LOG": log}, ["T-MAIL.LOG", "x.log"]),
                 ({"T-MAIL.LOG": log}, ["-Archive:"]), ({"T-MAIL.LOG": log, "T-MAIL.BAK": b"older"}, []),
                 ({"T-MAIL.LOG/x": b""}, []), ({"T-MAIL.LOG": crlf(["+ 15 Mar binkd"])}, ["-SaveDays:3"]),
                 ({"T-MAIL.LOG": log}, ["-DryRun"]), ({"T-MAIL.LOG": log}, ["--dry-run", "-SaveDays:3"]),
                 ({"T-MAIL.LOG": log}, ["-?"])]
        for files, args in cases:
            with self.subTest(files=sorted(files), args=args):
                ends = []
                for quiet in ([], ["-Quiet"], ["--quiet"]):
                    shutil.rmtree(self.dir)
                    os.mkdir(self.dir)
                    for name, data in files.items():
                        self.write(name, data)
                    r = run(quiet + args if quiet == ["--quiet"] else args + quiet, self.dir)
                    ends.append((r.returncode, r.stdout, r.stderr, self.files(),
                                 self.read("T-MAIL.LOG") if os.path.isfile(self.path("T-MAIL.LOG")) else None))
                self.assertNotEqual(ends[0][2], b"")
                self.assertEqual(ends[1], ends[0])
                self.assertEqual(ends[2], ends[0])


class Terminal(Scratch):
    def run_on_pty(self, args):
        master, slave = pty.openpty()
        tty.setraw(slave)  # no ONLCR: see the bytes exactly as the program wrote them
        env = dict(os.environ, LC_ALL="C.UTF-8")
        p = subprocess.Popen(RUNNER + [BIN] + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=slave, env=env)
        os.close(slave)
        output = read_pty(master)
        p.wait(timeout=30)
        p.stdout.close()
        os.close(master)
        return p.returncode, output

    def test_summary_takes_the_place_of_the_progress_line(self):
        self.write("T-MAIL.LOG", crlf(["a", "b", "c"]))
        code, output = self.run_on_pty([])
        self.assertEqual(code, 0)
        rows = screen_of(output)
        self.assertEqual(rows[1:6], ["KESTRAVO V2.0  T-Mail log minimizer", rows[2], "",
                                     "Done. 9 bytes - 9 bytes. 0 % saved (0 bytes).", ""])
        if not WINDOWS:  # a Windows console redraws in its own way
            progress = output.index(b"Minimization processing...\r\n")
            tail = output[progress + len(b"Minimization processing...\r\n"):]
            # Up one row, back to column 1, clear the row, then the summary.
            self.assertTrue(tail.startswith(b"\x1b[1A\r\x1b[KDone. 9 bytes - 9 bytes."), tail)

    def test_a_quiet_run_that_succeeds_writes_nothing_to_the_terminal(self):
        self.write("T-MAIL.LOG", crlf(["a", "b", "c"]))
        self.assertEqual(self.run_on_pty(["-Quiet"]), (0, b""))
        code, output = self.run_on_pty(["-Quiet", "-NoEMS"])
        self.assertEqual(code, 1)
        self.assertIn("Fatal error: unknown option", "\n".join(screen_of(output)))

    def test_help_shows_in_the_terminals_characters(self):
        code, output = self.run_on_pty(["-?"])
        self.assertEqual(code, 0)
        self.assertIn(" Утилита минимизирующая лог T-Mail`а.", screen_of(output, rows=40))


class WindowsHost(Scratch):
    """What the Windows host does of its own: the raw command line, code
    page 866 names and console text, Ctrl-C, a full disk, a log another
    program holds open."""

    def setUp(self):
        super().setUp()
        if not WINDOWS:
            self.skipTest("Windows host only")

    def run_exact(self, tail):
        # Wine re-quotes arguments; the helper starts this line as written.
        line = '"' + BIN + '"' + tail
        return run_captured(RUNNER + [HELPER, "run"], cwd=self.dir,
                            env=dict(os.environ, LC_ALL="C.UTF-8", KESTRAVO_COMMAND_LINE=line))

    def test_command_lines_as_typed_in_cmd(self):
        log = [log_line(1, 1, m) for m in ("start", "Remote date/time is x", "Address: 2:5020/1",
                                           "System: Node", "Handshake: EMSI", "end")]
        cut = [log[0], log[3], log[5]]
        drive_path = "Z:" + self.dir.replace("/", "\\")
        # (command tail, the log's name before and after the run, NoEMSI given). Names
        # are matched case-blind; the new log takes the letters the command line gave.
        cases = [
            (' "Fido Logs\\" -NoEMSI', "Fido Logs/T-MAIL.LOG", "Fido Logs/T-MAIL.LOG", True),
            (' "' + drive_path + '\\Fido Logs\\"', "Fido Logs/T-MAIL.LOG", "Fido Logs/T-MAIL.LOG", False),
            (' /NoEMSI "Fido Logs\\t-mail.log"', "Fido Logs/T-MAIL.LOG", "Fido Logs/t-mail.log", True),
            ('\t-NoEMSI\tplain.log', "plain.log", "plain.log", True),
        ]
        for tail, before, after, no_emsi in cases:
            with self.subTest(tail=tail):
                self.write(before, crlf(log))
                r = self.run_exact(tail)
                self.assertEqual(r.returncode, 0, r.stderr)
                where = os.path.dirname(after)
                self.assertEqual([f for f in self.files(where) if f != "Fido Logs"], [os.path.basename(after)])
                self.assertEqual(self.read(after), crlf(cut if no_emsi else log))
                os.remove(self.path(after))

    def test_help_and_version_through_cmd_and_as_typed(self):
        log = crlf(["a", "b"])
        self.write("T-MAIL.LOG", log)
        exe = "Z:" + BIN.replace("/", "\\")
        env = dict(os.environ, LC_ALL="C.UTF-8")
        usage = "Usage: kestravo [Log] [-NoEMSI] [-SaveDays:nn] [-NoMin] [-SaveFut]"
        version = "KESTRAVO V2.0  T-Mail log minimizer"
        cmd = lambda tail: run_captured(RUNNER + ["cmd", "/c", exe] + tail, cwd=self.dir, env=env)
        # (how it is started, exit code, first line on standard output, fatal error on the console)
        cases = [("cmd /c --help", cmd(["--help"]), 0, usage, None),
                 ("cmd /c --version", cmd(["-NoEMSI", "--version"]), 0, version, None),
                 ("quoted in cmd's way", self.run_exact(' "--version"'), 0, version, None),
                 ("unknown", self.run_exact(' --verbose -NoEMSI'), 1, None,
                  'Fatal error: unknown option "--verbose" (see kestravo --help).')]
        for what, r, code, first, error in cases:
            with self.subTest(what):
                self.assertEqual(r.returncode, code, r.stderr)
                if first is not None:
                    self.assertEqual(r.stdout.decode("ascii").split("\r\n")[0], first)
                    self.assertEqual(r.stderr, b"")
                else:
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(self.console(r)[4], error)
                self.assertEqual(self.files(), ["T-MAIL.LOG"])
                self.assertEqual(self.read("T-MAIL.LOG"), log)

    def test_help_follows_the_users_interface_language(self):
        # Wine takes the user's interface language from the locale's name.
        r = run(["--help"], self.dir, env_extra={"LC_ALL": "ru_RU.UTF-8"})
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode("cp866").split("\r\n")
        # The whole help in Russian, not the help screen of old.
        self.assertTrue(lines[0].startswith("Запуск: kestravo [Лог]"), lines[0])
        for switch in ("-Dry[Run]", "-Q[uiet]", "--quiet", "-Archive:ФАЙЛ", "--help", "--version"):
            self.assertTrue(any(line.startswith("  " + switch + " ") for line in lines), switch)
        self.assertEqual(r.stderr, b"")
        # Another language gets the English help; the console shows code page
        # 866 whatever the language, so -? keeps its screen.
        for locale in ("C", "en_US.UTF-8"):
            with self.subTest(locale=locale):
                r = run(["--help"], self.dir, env_extra={"LC_ALL": locale})
                self.assertTrue(r.stdout.startswith(b"Usage: kestravo [Log]"), r.stdout)
                r = run(["-?"], self.dir, env_extra={"LC_ALL": locale})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.console(r)[4], " Утилита минимизирующая лог T-Mail`а.")

    def test_names_outside_code_page_866(self):
        self.write("лог.log", crlf(["a"]))
        r = run(["лог.log"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.files(), ["лог.log"])
        # é has no place in code page 866: the name the program tries is "caf?.log".
        self.write("café.log", crlf(["a"]))
        r = run(["café.log"], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.console(r)[4], 'Fatal error: access denied to T-Mail log file "caf?.log".')
        self.assertEqual(self.read("café.log"), crlf(["a"]))

    def test_redirected_help_is_code_page_866_with_crlf(self):
        r = run(["-?"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(" Утилита минимизирующая лог T-Mail`а.".encode("cp866") + b"\r\n", r.stderr)
        self.assertIsNone(re.search(rb"(?<!\r)\n", r.stderr))
        self.assertNotIn(b"\x1b", r.stderr)

    def test_ctrl_c_on_the_console_puts_the_log_back(self):
        # Wine turns SIGINT into Ctrl-C for a program that has a console,
        # which it gives a program whose standard error is a terminal.
        log = crlf([log_line(1, 1, "Calling 2:5020/1 " + "x" * 60)] * 500_000)
        self.write("T-MAIL.LOG", log)
        master, slave = pty.openpty()
        p = subprocess.Popen(RUNNER + [BIN], cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=slave, env=dict(os.environ, LC_ALL="C.UTF-8"))
        os.close(slave)
        interrupted = []

        def interrupt_once_under_way(output):
            if not interrupted and b"Minimization processing..." in output:
                p.send_signal(signal.SIGINT)  # the pass is under way: the log is at its backup name
                interrupted.append(True)

        output = read_pty(master, interrupt_once_under_way)
        os.close(master)
        self.assertEqual(p.wait(timeout=30), 255, output)
        self.assertIn("^C", screen_of(output))
        self.assertNotIn("Done.", output.decode("utf-8", "replace"))
        self.assertEqual(self.files(), ["T-MAIL.LOG"])
        self.assertEqual(self.read("T-MAIL.LOG"), log)

    def test_a_full_disk_is_a_runtime_error_and_the_log_is_put_back(self):
        # Wine's server opens files for the program, so the small file system
        # must be mounted where the server sees it too, not in a private namespace.
        disk = self.path("disk")
        os.mkdir(disk)
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "none", disk],
                                               capture_output=True).returncode != 0:
            self.skipTest("mounting a small tmpfs needs root")
        try:
            log = crlf([log_line(1, 1, f"line {i} " + "x" * 30) for i in range(900)])  # 45 KiB, twice won't fit
            with open(os.path.join(disk, "T-MAIL.LOG"), "wb") as f:
                f.write(log)
            r = run([], disk)
            self.assertEqual(r.returncode, 101, r.stderr)
            self.assertRegex(r.stdout.decode(), r"^Runtime error 101 at [0-9A-F]{4}:[0-9A-F]{4}\.\r\n$")
            self.assertEqual(sorted(os.listdir(disk)), ["T-MAIL.LOG"])
            with open(os.path.join(disk, "T-MAIL.LOG"), "rb") as f:
                self.assertEqual(f.read(), log)
        finally:
            subprocess.run(["umount", disk], check=True)

    def test_a_mailer_appending_during_the_run_keeps_its_lines(self):
        # A DOS-style writer opens the log for each line, without letting it
        # be deleted: its lines go to the old log during the pass and are
        # carried, or to the new log after the swap, which waits for the
        # moments the writer lets go.
        log = crlf([log_line(1, 1, f"Calling 2:5020/{i % 3}") for i in range(200_000)])
        self.write("T-MAIL.LOG", log)
        alone = run([], self.dir)
        self.assertEqual(alone.returncode, 0, alone.stderr)
        minimized = self.read("T-MAIL.LOG")
        self.write("T-MAIL.LOG", log)
        writer = subprocess.Popen(RUNNER + [HELPER, "append", "T-MAIL.LOG", "3000"], cwd=self.dir,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        r = run([], self.dir)
        out, err = writer.communicate(timeout=120)
        self.assertEqual(writer.returncode, 0, err)
        # The writer creates the log when it finds it missing, as it may
        # inside ReplaceFileW: then the old log goes back under its name with
        # the writer's lines (a few runs in a hundred under Wine).
        back = b"again during the swap; the old log is back under its name" in r.stderr
        self.assertEqual(r.returncode, 1 if back else 0, r.stderr)
        self.assertEqual(self.files(), ["T-MAIL.LOG"])
        data = self.read("T-MAIL.LOG")
        lines = data.split(b"\r\n")
        theirs = [line for line in lines if b" writer line " in line]
        ours = b"".join(line + b"\r\n" for line in lines[:-1] if b" writer line " not in line)
        expected = [f"31/03 23:59:59 writer line {i:07d}".encode() for i in range(3000)]
        # Every line of the old log stays, in its order.
        self.assertEqual(ours, log if back else minimized)
        # The writer's lines, each whole and once. The writer seeks to the
        # end and then writes, and Wine writes even at "the end" as a size
        # taken first and a write at it (seen with strace); so a line the
        # writer adds in the instant the carry adds one can land on it, and
        # the two lose one of the writer's: one at most for each of the
        # carry's writes, a few in a run. A fault of the protocol
        # would lose far more: alone, such a run takes about half a second
        # under Wine and the writer adds about three lines a millisecond, all
        # of them carried while the pass reads.
        self.assertEqual(len(set(theirs)), len(theirs))
        self.assertTrue(set(theirs) <= set(expected), sorted(set(theirs) - set(expected))[:3])
        missing = sorted(set(expected) - set(theirs))
        self.assertLessEqual(len(missing), 4, missing[:10])

    def test_a_mailer_that_creates_the_log_for_each_line_never_splits_it(self):
        # The writer opens the log with OPEN_ALWAYS for every line, so it
        # creates the log's name whenever that stands empty, as it does inside
        # ReplaceFileW between its two renames (under Wine 1 to 9 runs in 300
        # measured). Every run ends with one log under the log's name: the new
        # one (exit code 0), or the old one with the writer's lines at its end.
        log = crlf([log_line(1, 1, f"Calling 2:5020/{i % 3}") for i in range(20_000)])
        self.write("T-MAIL.LOG", log)
        writer = subprocess.Popen(RUNNER + [HELPER, "append", "T-MAIL.LOG", "100000000", "eager"], cwd=self.dir,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        runs = 60
        try:
            for i in range(runs):
                r = run([], self.dir)
                files = self.files()
                with self.subTest(run=i):
                    self.assertEqual(files, ["T-MAIL.LOG"], self.console(r)[4:])
                    if r.returncode != 0:
                        self.assertEqual(r.returncode, 1, r.stderr)
                        self.assertEqual(self.console(r)[5:8], [
                            'Fatal error: cannot rename T-Mail log file "T-MAIL.LOG".',
                            "Program terminated.",
                            'another program created the log "T-MAIL.LOG" again during the swap; '
                            "the old log is back under its name, that program's lines at its end."])
                if files != ["T-MAIL.LOG"]:
                    break
        finally:
            writer.kill()
            writer.wait(timeout=30)
            writer.stderr.close()
        lines = self.read("T-MAIL.LOG").split(b"\r\n")
        theirs = [int(m.group(1)) for m in (re.fullmatch(rb"31/03 23:59:59 writer line (\d{7})", line)
                                            for line in lines) if m]
        self.assertEqual(len(set(theirs)), len(theirs))
        # Lines of the old log are never cut or overwritten; the writer's
        # can be, by Wine's appends (see the test above), a few in a run.
        ours = {line for line in lines if line.startswith(b"01/01 ")}
        self.assertTrue(ours <= set(log.split(b"\r\n")), sorted(ours)[:3])
        missing = sorted(set(range(max(theirs) + 1)) - set(theirs))
        self.assertLessEqual(len(missing), 4 * runs, missing[:10])

    def start_helper(self, *args):
        """Starts the helper on the log; it has the log open once it says so."""
        helper = subprocess.Popen(RUNNER + [HELPER] + list(args), cwd=self.dir,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertEqual(helper.stdout.readline().strip(), b"held")
        return helper

    @staticmethod
    def end_helper(helper):
        helper.stdin.close()
        helper.wait(timeout=30)
        helper.stdout.close()

    @staticmethod
    def add_line(keeper, line):
        """Has the keeper add `line` to its file, and waits until it has."""
        keeper.stdin.write(line + b"\n")
        keeper.stdin.flush()
        assert keeper.stdout.readline().strip() == b"ok"
        return line + b"\r\n"

    def test_a_writer_that_holds_the_log_stops_the_run_before_anything_is_made(self):
        # A mailer that keeps its log (no delete sharing: the swap could not
        # replace it), and a writer that would let the swap go on and then
        # write into the old log: both hold it open for writing, and the run
        # refuses while it has changed nothing.
        log = crlf(["line one", "line two"])
        for holder in ("hold", "keep"):
            with self.subTest(holder=holder):
                self.write("T-MAIL.LOG", log)
                helper = self.start_helper(holder, "T-MAIL.LOG")
                try:
                    r = run([], self.dir)
                    late = self.add_line(helper, b"31/03 23:59:59 after the run") if holder == "keep" else b""
                finally:
                    self.end_helper(helper)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(self.console(r)[4:7], [
                    'Fatal error: cannot rename T-Mail log file "T-MAIL.LOG".',
                    "Program terminated.",
                    '"T-MAIL.LOG" is open for writing by a process this run cannot see'])
                self.assertEqual(self.files(), ["T-MAIL.LOG"])
                self.assertEqual(self.read("T-MAIL.LOG"), log + late)

    def test_readers_of_the_log_never_stop_the_run_before_the_swap(self):
        # A reader like tail lets the log be renamed: the run goes through.
        # One that does not keeps the swap from replacing the log: after
        # its retries the swap gives up, erasing the new log.
        log = crlf([log_line(1, 1, "Calling 2:5020/1")] * 3 + [log_line(1, 1, "end")])
        self.write("T-MAIL.LOG", log)
        alone = run([], self.dir)
        self.assertEqual(alone.returncode, 0, alone.stderr)
        minimized = self.read("T-MAIL.LOG")
        self.assertNotEqual(minimized, log)
        for reader, code, console, after in [
                ("reader", 0, ["Minimization processing...", "Done. "], minimized),
                ("undeleting-reader", 1, ["Minimization processing...",
                                          'Fatal error: cannot rename T-Mail log file "T-MAIL.LOG".'], log)]:
            with self.subTest(reader=reader):
                self.write("T-MAIL.LOG", log)
                helper = self.start_helper("hold", "T-MAIL.LOG", reader)
                try:
                    r = run([], self.dir)
                finally:
                    self.end_helper(helper)
                self.assertEqual(r.returncode, code, r.stderr)
                lines = self.console(r)
                self.assertEqual(lines[4], console[0])
                self.assertTrue(lines[5].startswith(console[1]), lines[5])
                self.assertEqual(self.files(), ["T-MAIL.LOG"])
                self.assertEqual(self.read("T-MAIL.LOG"), after)

    def stop_with_the_new_log_aside(self, log):
        """Starts a run and stops it (SIGSTOP) while its new log is aside:
        past the look for writers, before the swap. Gives the stopped run."""
        for attempt in range(5):
            self.write("T-MAIL.LOG", log)
            p = subprocess.Popen(RUNNER + [BIN], cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            aside = lambda: os.path.exists(self.path("T-MAIL.$$$"))
            while not aside() and p.poll() is None:
                pass
            if p.poll() is None:
                os.kill(p.pid, signal.SIGSTOP)
                while p.poll() is None and process_state(p.pid) != "T":
                    pass
                if p.poll() is None and aside():
                    return p
                os.kill(p.pid, signal.SIGCONT)
            p.communicate(timeout=60)
            for name in self.files():
                os.remove(self.path(name))
        self.skipTest("the run was never caught with its new log aside in 5 runs")

    def test_a_writer_that_opened_the_log_before_the_swap_keeps_the_old_log(self):
        # The writer opens the log after the run looked for writers, letting
        # it be renamed: the swap goes on, and the writer still writes into
        # the old log. It keeps it open, so the run cannot hold it from
        # writers: the old log stays under the backup name with every line,
        # and the run ends with 5, saying so.
        log = crlf([log_line(1, 1, f"Calling 2:5020/{i % 3}") for i in range(200_000)])
        self.write("T-MAIL.LOG", log)
        alone = run([], self.dir)
        self.assertEqual(alone.returncode, 0, alone.stderr)
        minimized = self.read("T-MAIL.LOG")
        p = self.stop_with_the_new_log_aside(log)
        keeper = None
        try:
            keeper = self.start_helper("keep", "T-MAIL.LOG")
            written = [self.add_line(keeper, b"31/03 23:59:59 written before the swap")]
            os.kill(p.pid, signal.SIGCONT)
            while p.poll() is None:
                written.append(self.add_line(keeper, f"31/03 23:59:59 written during {len(written)}".encode()))
            out, err = p.communicate(timeout=60)
            after = self.add_line(keeper, b"31/03 23:59:59 written after the run")
        finally:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGCONT)
                p.communicate(timeout=60)
            if keeper is not None:
                self.end_helper(keeper)
        self.assertEqual(p.returncode, 5, err)
        self.assertRegex(out.decode(), r"^Runtime error 005 at [0-9A-F]{4}:[0-9A-F]{4}\.\r\n$")
        self.assertIn('Access denied: the new log is "T-MAIL.LOG"; the old log is kept as "T-MAIL.BAK", '
                      "open for writing by a process this run cannot see.", err.decode("cp866"))
        self.assertEqual(self.files(), ["T-MAIL.BAK", "T-MAIL.LOG"])
        self.assertEqual(self.read("T-MAIL.BAK"), log + b"".join(written) + after)
        # The new log has the lines carried while the run looked, the first
        # of them in their order, and none after.
        new = self.read("T-MAIL.LOG")
        self.assertTrue(new.startswith(minimized), new[:200])
        carried = new[len(minimized):]
        self.assertTrue(carried.startswith(written[0]) and carried.endswith(b"\r\n"), carried[:200])
        self.assertTrue(b"".join(written).startswith(carried), carried[-200:])


if __name__ == "__main__":
    unittest.main()
