"""Faults injected into whole runs of the built kestravo binary.

Every test checks one invariant: after the run, the file under the log's name
is byte for byte the original log or exactly what a clean run makes of it; no
backup file is left (unless the run was killed with SIGKILL, and then the old
log is whole under one of the two names); the exit code and the message tell
what happened; the log keeps its permission bits, owner and group.

Faults come from strace (`-e inject=SYSCALL:error=ERRNO:when=N` and
`:signal=SIG`), from RLIMIT_FSIZE, from a small tmpfs in a private mount
namespace, from a read-only directory, and from a second run or a writer
working on the same log at the same time.

By default the sweeps run over a log of about 120 KB; the errno sweeps take
every call N = 1, 2, ... of each swept kind until the run no longer reaches
it, and signals go only into the calls made after the handlers are in place
(SIGKILL into every call). Every call means every one strace can inject
into: not the execve that starts the program, which strace leaves out of
its count. Set KESTRAVO_FULL_SWEEP=1 for a log of about 850 KB, errno sweeps
over more kinds of calls, signals at every system call of the run, start-up
included, and more rounds of concurrent runs:

    KESTRAVO_FULL_SWEEP=1 KESTRAVO_BIN=build/release/app/kestravo \\
        python3 -m unittest -v kestravo_fault_test      (from app/)
"""

import fcntl
import gzip
import grp
import os
import pwd
import random
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from processes import process_state

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(os.environ.get("KESTRAVO_BIN") or
                      os.path.join(HERE, "..", "build", "release", "app", "kestravo"))
STRACE = shutil.which("strace")
UNSHARE = shutil.which("unshare")
FULL = os.environ.get("KESTRAVO_FULL_SWEEP") == "1"
IS_ROOT = os.geteuid() == 0

LOG = "T-MAIL.LOG"
BAK = "T-MAIL.BAK"
TMP = "T-MAIL.$$$"  # the new log while it is written
LOG_MODE = 0o640
OWNER = (4321, 4322)  # given to the log when the tests run as root

ENV = dict(os.environ, LC_ALL="C.UTF-8")
F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)

# The calls whose failure the program has to survive, and the codes it
# reports for each injected errno.
ERROR_CALLS = ["write", "close", "fsync", "renameat", "renameat2", "unlinkat", "fchmod", "fchown"]
if FULL:
    # The log is read at offsets it keeps itself (pread64); a plain read is
    # the loader's or the C library's, before the log is reached. The old
    # log's attributes are listed before they are copied: a failure there is
    # a failure to read the old log.
    ERROR_CALLS += ["pread64", "openat", "lseek", "newfstatat", "flock", "flistxattr"]
ERRNO_CODES = {"ENOSPC": {101}, "EIO": {160, 161}}
REPORT = re.compile(rb"^Runtime error (\d{3}) at [0-9A-F]{4}:[0-9A-F]{4}\.\n$")
TRACE_CALL = re.compile(r"^\d+\s+(\w+)\(")

FATAL_MESSAGES = (
    'Fatal error: access denied to T-Mail log file "',
    "Fatal error: cannot creating temporary file.",
    'Fatal error: cannot rename T-Mail log file "',
    'Fatal error: backup file "',
)


def log_text(lines_wanted):
    """A T-Mail log with EMSI blocks, Calling and Polling runs and Cyrillic
    text, ending in plain lines, so that a clean run changes it and a second
    clean run changes it no more."""
    lines = []
    n = 0
    while len(lines) < lines_wanted:
        day = 1 + (n // 40) % 28
        stamp = f"{day:02d}/03 {n % 24:02d}:{n % 60:02d}:{(n * 7) % 60:02d} "
        lines += [stamp + f"Calling 2:5020/{n % 97}" for _ in range(n % 5 + 1)]
        lines += [stamp + "Connect 33600/ARQ/V34/LAPM/V42BIS",
                  stamp + f"Remote date/time is {day} Mar 11 {n % 24}:01",
                  stamp + f"Address: 2:5020/{n % 97}@fidonet",
                  stamp + "System: Станция номер " + str(n),
                  stamp + "SysOp: Иван Петров",
                  stamp + "Handshake: EMSI, ZedZap, 33600 bps",
                  stamp + f"Receiving {n:08X}.MO0 (12450 bytes)"]
        lines += [stamp + "Polling 2:5020/100" for _ in range(n % 4 + 1)]
        lines += [stamp + "Сеанс завершён, " + "x" * (n % 50)]
        n += 1
    lines.append("31/03 23:59:59 T-Mail 2608 stopped")
    return "".join(line + "\r\n" for line in lines).encode("cp866")


ORIGINAL = log_text(20000 if FULL else 2800)


def run_binary(cwd, argv_prefix=(), timeout=120, args=(), **kw):
    """Runs the program with `args` (under `argv_prefix`, e.g. strace); a
    run that hangs is killed with everything it started and gives the exit
    code None."""
    p = subprocess.Popen(list(argv_prefix) + [BIN] + list(args), cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=ENV, start_new_session=True, **kw)
    try:
        out, err = p.communicate(timeout=timeout)
        return subprocess.CompletedProcess(p.args, p.returncode, out, err)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        return subprocess.CompletedProcess(p.args, None, out, err)


def clean_result(original):
    """What a clean run makes of `original`."""
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, LOG), "wb") as f:
            f.write(original)
        r = run_binary(d)
        if r.returncode != 0:
            raise AssertionError(f"clean run failed: {r.returncode} {r.stderr!r}")
        with open(os.path.join(d, LOG), "rb") as f:
            return f.read()


_MINIMIZED = {}


def minimized(original):
    if original not in _MINIMIZED:
        _MINIMIZED[original] = clean_result(original)
    return _MINIMIZED[original]


def trace_calls(path):
    """The trace as (line, name of the call) pairs."""
    calls = []
    with open(path, errors="replace") as f:
        for line in f:
            m = TRACE_CALL.match(line)
            calls.append((line, m.group(1) if m else None))
    return calls


def stop_in_state(p, in_state):
    """Waits for `in_state()` while the process `p` runs and stops it with
    SIGSTOP at once. Then `in_state()` is asked again, about the stopped
    process: True means `p` is stopped in that state (the caller sends what
    it tests, then SIGCONT); False means the state was missed (the run went
    past it or ended) and `p` has been let go."""
    while not in_state():
        if p.poll() is not None:
            return False
    os.kill(p.pid, signal.SIGSTOP)
    # A stop is asynchronous: wait until the process is really stopped.
    while p.poll() is None and not process_state(p.pid).startswith("T"):
        pass
    if p.poll() is None and in_state():
        return True
    os.kill(p.pid, signal.SIGCONT)
    return False


def blocked_writing_a_pipe(pid):
    """Whether `pid` sleeps in a write into a pipe; None when /proc cannot
    tell (it shows neither the wait channel nor the system call)."""
    if process_state(pid) != "S":
        return False
    try:
        with open(f"/proc/{pid}/wchan") as f:
            channel = f.read().strip()
    except OSError:
        channel = ""
    if channel not in ("", "0"):
        return "pipe_write" in channel
    try:
        with open(f"/proc/{pid}/syscall") as f:
            call = f.read().split()
    except OSError:
        return None
    return None if not call or call[0] == "running" else call[0] == "1"


def pipe_with_room(room_left):
    """A pipe whose buffer takes only `room_left` more bytes: (read end,
    write end, bytes it holds). The bytes go in with one write, so what the
    program writes later is merged into the last page while it fits."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    held = os.write(write_end, b"x" * (fcntl.fcntl(write_end, F_GETPIPE_SZ) - room_left))
    if room_left == 0:
        try:
            while True:
                held += os.write(write_end, b"x")
        except BlockingIOError:
            pass
    os.set_blocking(write_end, True)
    return read_end, write_end, held


class Scratch(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="kestravo-fault-")
        self.dir = os.path.join(self._tmp.name, "work")
        os.mkdir(self.dir)
        self.trace = os.path.join(self._tmp.name, "trace")

    def tearDown(self):
        for root, dirs, _ in os.walk(self._tmp.name):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def reset(self, files):
        """Empties the work directory and lays out `files` ({name: bytes})."""
        for name in os.listdir(self.dir):
            p = self.path(name)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.unlink(p)
        for name, data in files.items():
            with open(self.path(name), "wb") as f:
                f.write(data)
            os.chmod(self.path(name), LOG_MODE)
            if IS_ROOT:
                os.chown(self.path(name), *OWNER)

    def binary_for(self, uid):
        """The program where user `uid` can run it, and a preexec function
        that turns the child into that user (nothing when not root)."""
        def drop():
            if IS_ROOT:
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)

        if not IS_ROOT:
            return BIN, drop
        os.chmod(self._tmp.name, 0o755)
        binary = os.path.join(self._tmp.name, "kestravo")
        if not os.path.exists(binary):
            shutil.copy(BIN, binary)
            os.chmod(binary, 0o755)
        return binary, drop

    # Root passes any permission check, so as root a run that must meet one
    # drops to another user first.
    OTHER_USER = 65534

    def hand_to_another_user(self, dir_mode):
        """Gives the work directory and the log to the other user (as root)
        and the directory `dir_mode`."""
        if IS_ROOT:
            os.chown(self.dir, self.OTHER_USER, self.OTHER_USER)
            os.chown(self.path(LOG), self.OTHER_USER, self.OTHER_USER)
        os.chmod(self.dir, dir_mode)

    def run_as_another_user(self):
        def drop():
            if IS_ROOT:
                os.setgroups([])
                os.setgid(self.OTHER_USER)
                os.setuid(self.OTHER_USER)

        binary = BIN
        if IS_ROOT:
            # The other user must reach the program and the directory.
            os.chmod(self._tmp.name, 0o755)
            binary = os.path.join(self._tmp.name, "kestravo")
            shutil.copy(BIN, binary)
            os.chmod(binary, 0o755)
        return subprocess.run([binary], cwd=self.dir, capture_output=True, env=ENV, timeout=60,
                              preexec_fn=drop)

    def strace(self, inject, timeout=30, args=(), **kw):
        return run_binary(self.dir, [STRACE, "-f", "-o", self.trace, "-e", inject],
                          timeout=timeout, args=args, **kw)

    def clean_trace(self, files, args=()):
        """Runs cleanly under strace and gives the trace's calls."""
        self.reset(files)
        r = self.strace("trace=all", args=args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return trace_calls(self.trace)

    def assertLogKept(self, where, expected_any):
        """The log is one of `expected_any`, with its mode, owner and group."""
        self.assertTrue(os.path.isfile(self.path(LOG)), f"{where}: no log left")
        data = self.read(LOG)
        self.assertIn(data, expected_any, f"{where}: the log is neither the original nor the "
                                          f"minimized one ({len(data)} bytes)")
        st = os.stat(self.path(LOG))
        self.assertEqual(stat.S_IMODE(st.st_mode), LOG_MODE, f"{where}: permission bits")
        if IS_ROOT:
            self.assertEqual((st.st_uid, st.st_gid), OWNER, f"{where}: owner and group")
        return data

    def assertNoBackup(self, where):
        self.assertFalse(os.path.lexists(self.path(BAK)), f"{where}: backup file left")
        self.assertFalse(os.path.lexists(self.path(TMP)), f"{where}: temporary file left")

    def assertOutcome(self, where, r, original, codes, console_ok=True, stdout_ok=True,
                      probe_stuck=False, fatal_messages=FATAL_MESSAGES):
        """The invariant for a run that was not killed; `codes` are the
        run-time error numbers the fault may be reported with. A message is
        looked for only where its stream was not broken on purpose; an empty
        temporary file may stay only where erasing it was made to fail. A
        failure after the swap leaves the new log under the log's name and
        the old one under the backup name, and says so."""
        new = minimized(original)
        console = r.stderr.decode("utf-8", "replace")
        if probe_stuck and os.path.exists(self.path(TMP)):
            self.assertNotEqual(r.returncode, 0, where)
            os.unlink(self.path(TMP))
        swapped = os.path.lexists(self.path(BAK))
        if swapped:
            self.assertNotIn(r.returncode, (0, 1), f"{where}: {console!r}")
            self.assertEqual(self.read(BAK), original, where)
            if console_ok:
                self.assertIn(f'the old log is kept as "{BAK}".', console, where)
            os.unlink(self.path(BAK))
        self.assertNoBackup(where)
        self.assertEqual(sorted(os.listdir(self.dir)), [LOG], f"{where}: stray files")
        if r.returncode == 0:
            self.assertLogKept(where, [new])
            if console_ok:
                self.assertIn("Done. ", console, where)
            self.assertEqual(r.stdout, b"", where)
        elif r.returncode == 1:
            self.assertLogKept(where, [original])
            if console_ok:
                self.assertTrue(any(m in console for m in fatal_messages), f"{where}: {console!r}")
                self.assertIn("Program terminated.", console, where)
        else:
            self.assertIn(r.returncode, codes, f"{where}: exit code, {r.stdout!r} {console!r}")
            # The last step, the directory's sync, comes after the backup's
            # erase: the log is replaced and only the exit code tells.
            data = self.assertLogKept(where, [new] if swapped else [original, new])
            if console_ok and not swapped:
                # The plain-words line after the report says where the log is.
                state = "is as it was" if data == original else "is replaced"
                self.assertIn(f'the log "{LOG}" {state}.', console, where)
            if stdout_ok:
                m = REPORT.match(r.stdout)
                self.assertTrue(m, f"{where}: no run-time error report: {r.stdout!r}")
                self.assertEqual(int(m.group(1)), r.returncode, where)


def new_log_fd(line, name):
    """The descriptor of the new log if `line` creates it, else None: the new
    log is the one file the run creates exclusively."""
    m = re.search(r"= (\d+)$", line.rstrip())
    return m.group(1) if name == "openat" and "O_EXCL" in line and m else None


def new_log_writes(trace):
    """The numbers (among all write calls) of the writes to the new log."""
    fd_new, count, found = None, 0, []
    for line, name in trace:
        fd_new = new_log_fd(line, name) or fd_new
        if name == "write":
            count += 1
            if fd_new is not None and f"write({fd_new}," in line:
                found.append(count)
    return found


def needs_strace(cls):
    return unittest.skipUnless(STRACE, "strace is not installed")(cls)


def startup_failure(r):
    """The dynamic loader, or a sanitizer's runtime in a sanitized build,
    gave up before the program ran: both treat some failed calls of their own
    as fatal."""
    return ((r.returncode == 127 and b"error while loading shared libraries" in r.stderr) or
            b"CHECK failed" in r.stderr)


@needs_strace
class ErrnoSweep(Scratch):
    """ENOSPC and EIO at every call of a kind, one call at a time (when=N),
    and from one call on (when=N+, a disk that stays full)."""

    def sweep(self, call, err, persistent=False):
        reached = 0
        for n in range(1, 100000):
            self.reset({LOG: ORIGINAL})
            when = f"{n}+" if persistent else str(n)
            r = self.strace(f"inject={call}:error={err}:when={when}")
            trace = trace_calls(self.trace)
            hits = [line for line, _ in trace if "(INJECTED)" in line]
            if not hits:
                self.assertEqual(r.returncode, 0, f"{call} #{n}: {r.stderr!r}")
                break
            reached += 1
            where = f"{err} at {call} #{n}{'+' if persistent else ''}: {hits[0].strip()}"
            if startup_failure(r) or not any(f'"{LOG}"' in line for line, _ in trace):
                # The run never came to its log (a persistent failure may
                # even silence the runtime's own report of it).
                self.assertEqual(self.read(LOG), ORIGINAL, where)
                self.assertNoBackup(where)
                continue
            # A failed console write is ignored by design; from then on only
            # the files and the exit code can tell.
            console_ok = not any("write(2," in line for line in hits)
            stdout_ok = not (persistent and call == "write")
            probe_stuck = any("unlinkat(" in line and f'"{TMP}"' in line for line in hits)
            codes = ERRNO_CODES[err]
            if call == "newfstatat" and any(f'"{BAK}"' in line for line in hits):
                # Past the swap the backup's name is looked at before the old
                # log is erased under it. A name that cannot be looked at is
                # neither the old log nor gone: it stays, and the run says it
                # as a hardware failure (162), the errno having no part in it.
                codes = {162}
            self.assertOutcome(where, r, ORIGINAL, codes, console_ok, stdout_ok, probe_stuck)
        return reached

    def test_single_failures(self):
        for call in ERROR_CALLS:
            for err in ERRNO_CODES:
                with self.subTest(call=call, err=err):
                    self.sweep(call, err)

    def test_failures_that_persist(self):
        # Closing, writing and syncing keep failing from the N-th call on;
        # putting the log back needs none of them to succeed.
        for call in ["write", "close", "fsync"]:
            for err in ERRNO_CODES:
                with self.subTest(call=call, err=err):
                    self.sweep(call, err, persistent=True)

    def test_the_sweep_reaches_the_new_logs_writes(self):
        # Guards the sweeps above against passing vacuously: the new log is
        # written in several blocks, each of them a call the sweep hits.
        self.assertGreaterEqual(len(new_log_writes(self.clean_trace({LOG: ORIGINAL}))), 2)

    def test_the_exhaustive_sweep_reaches_the_logs_reads(self):
        # Guards the exhaustive sweep the same way: the log's text comes in
        # through pread64 on the log's descriptor, in more than one call.
        trace = self.clean_trace({LOG: ORIGINAL})
        fd = next(re.search(r"= (\d+)$", line.rstrip()).group(1) for line, name in trace
                  if name == "openat" and f'"{LOG}", O_RDONLY' in line and "O_PATH" not in line)
        reads = [line for line, name in trace if name == "pread64" and f"pread64({fd}," in line]
        self.assertGreaterEqual(len(reads), 2, reads)

    def test_failure_after_the_swap_keeps_both_logs(self):
        # The erase of the backup fails: the new log stands under the log's
        # name, the old one under the backup name, the console says so, and
        # the next run refuses to touch either until a person looks.
        trace = self.clean_trace({LOG: ORIGINAL})
        unlinks = [line for line, name in trace if name == "unlinkat"]
        n = 1 + next(i for i, line in enumerate(unlinks) if f'"{BAK}"' in line)
        self.reset({LOG: ORIGINAL})
        r = self.strace(f"inject=unlinkat:error=EIO:when={n}")
        self.assertIn(r.returncode, ERRNO_CODES["EIO"], r.stderr)
        self.assertRegex(r.stdout, REPORT)
        self.assertIn(f': the new log is "{LOG}"; the old log is kept as "{BAK}".',
                      r.stderr.decode())
        self.assertEqual(self.read(LOG), minimized(ORIGINAL))
        self.assertEqual(self.read(BAK), ORIGINAL)
        again = run_binary(self.dir)
        self.assertEqual(again.returncode, 1)
        self.assertIn(f'backup file "{BAK}" already exists', again.stderr.decode())
        self.assertEqual(self.read(BAK), ORIGINAL)
        self.assertEqual(self.read(LOG), minimized(ORIGINAL))


def strace_started_it(name, n):
    """Whether the N-th call of `name` in a trace is strace's own start of
    the program: strace shows that execve but leaves it out of the calls it
    counts for an injection (`when=1` is the next execve), so no sweep can
    reach it."""
    return name == "execve" and n == 1


def signal_steps(trace, everywhere):
    """(call, N) for the calls of a clean trace at which a signal is sent:
    every call from the installing of the handlers on, or every call of the
    run when `everywhere`."""
    steps, seen, armed = [], {}, everywhere
    for line, name in trace:
        if name is None:
            continue
        seen[name] = seen.get(name, 0) + 1
        if "rt_sigaction(SIGINT," in line:
            armed = True
            continue
        if (armed and name not in ("exit_group", "rt_sigreturn")
                and not strace_started_it(name, seen[name])):
            steps.append((name, seen[name]))
    return steps


def delivered(trace, sig):
    """Index of the line where strace delivered the injected signal, or None."""
    for i, (line, _) in enumerate(trace):
        if line.split(None, 1)[-1].startswith(f"--- {sig} ") or f"+++ killed by {sig}" in line:
            return i
    return None


def index_of(trace, pred, before=None):
    for i, (line, name) in enumerate(trace[:before]):
        if pred(line, name):
            return i
    return None


def handler_installed(sig):
    return lambda line, _: f"rt_sigaction({sig}," in line


def summary_written(line, name):
    return name == "write" and '"Done. ' in line


def swapped(line, name):
    """The call that gives the old log the backup name: from here the run
    no longer turns back."""
    return name == "linkat" and f'"{BAK}"' in line


def signal_name(number):
    """A signal's name as strace writes it."""
    return f"SIGRT_{number - 32}" if number >= 32 else signal.Signals(number).name


# Every signal whose default action ends the process and that the program
# can catch. SIGINT is the user's break; every other one is the host's
# request to stop. Those a fault can raise, and SIGIO, which the kernel
# sends when an opener breaks the moment's lease that looks for writers,
# are acted on only when
# another process sends them (a signal strace injects looks like the
# kernel's to them); SIGPIPE and SIGXFSZ stay ignored, so that a write to a
# closed pipe or past the file size limit fails instead.
ASYNC_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                 signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU,
                 signal.SIGPWR, signal.SIGSTKFLT, signal.SIGABRT]
FAULT_SIGNALS = [signal.SIGILL, signal.SIGTRAP, signal.SIGBUS, signal.SIGFPE, signal.SIGSEGV,
                 signal.SIGSYS, signal.SIGIO]
REALTIME_SIGNALS = list(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
IGNORED_SIGNALS = [signal.SIGPIPE, signal.SIGXFSZ]


@needs_strace
class QuietFailures(Scratch):
    """-Quiet beside a run-time error, a fatal error and interrupts: the run
    says exactly what it says without the switch."""

    def test_each_ending_reads_as_without_the_switch(self):
        faults, seen, renamed = [], {}, False
        for line, name in self.clean_trace({LOG: ORIGINAL}):
            if name is None:
                continue
            seen[name] = seen.get(name, 0) + 1
            if name in ("read", "pread64") and "Calling" in line and not faults:
                # The first read of the log's text: the handlers are installed.
                faults += [f"{name}:signal=SIGINT:when={seen[name]}", f"{name}:signal=SIGTERM:when={seen[name]}"]
            if name == "fsync" and seen[name] == 1:
                faults.append("fsync:error=EIO:when=1")  # a run-time error
            if name in ("link", "linkat", "rename", "renameat", "renameat2") and not renamed:
                # The log's first change of name: refused, a fatal error.
                faults.append(f"{name}:error=EIO:when={seen[name]}")
                renamed = True
        self.assertEqual(len(faults), 4, faults)
        for inject in faults:
            with self.subTest(inject=inject):
                ends = []
                for args in ([], ["-Quiet"], ["--quiet"]):
                    self.reset({LOG: ORIGINAL})
                    r = self.strace(f"inject={inject}", args=args)
                    ends.append((r.returncode, r.stdout, r.stderr, self.read(LOG), sorted(os.listdir(self.dir))))
                self.assertGreater(ends[0][0], 0, ends[0])
                self.assertNotEqual(ends[0][2], b"")
                self.assertEqual(ends[1], ends[0])
                self.assertEqual(ends[2], ends[0])


@needs_strace
class Signals(Scratch):
    """Every catchable signal that would end the process, sent at each step
    of the run, at a moment of the pass, and into a write that blocks."""

    def test_every_step(self):
        steps = signal_steps(self.clean_trace({LOG: ORIGINAL}), FULL)
        self.assertGreater(len(steps), 20)
        new = minimized(ORIGINAL)
        # The real-time signals share one handler: the first and the last
        # stand for the others here, all of them are sent in the timed test.
        swept = [int(s) for s in ASYNC_SIGNALS] + [signal.SIGRTMIN, signal.SIGRTMAX]
        for number in swept:
            sig = signal_name(number)
            with self.subTest(sig=sig):
                for call, n in steps:
                    self.reset({LOG: ORIGINAL})
                    r = self.strace(f"inject={call}:signal={number}:when={n}")
                    trace = trace_calls(self.trace)
                    at = delivered(trace, sig)
                    where = f"{sig} at {call} #{n}"
                    if at is None:
                        self.assertEqual(r.returncode, 0, where)
                        continue
                    where += f": {trace[at - 1][0].strip()}" if at else ""
                    self.assertNoBackup(where)
                    if index_of(trace, handler_installed(sig), at) is None:
                        # Still the system's default action.
                        self.assertEqual(r.returncode, -number, where)
                        self.assertEqual(self.read(LOG), ORIGINAL, where)
                        continue
                    swap = index_of(trace, swapped)
                    if swap is not None and swap < at:
                        # Once the new log has the log's name, other programs
                        # append to it: the run no longer turns back, and
                        # the interrupt changes nothing.
                        self.assertEqual(r.returncode, 0, f"{where}: {r.stderr!r}")
                        self.assertIn("Done. ", r.stderr.decode("utf-8", "replace"), where)
                        self.assertEqual(r.stdout, b"", where)
                        self.assertLogKept(where, [new])
                        continue
                    self.assertEqual(r.returncode, 255, f"{where}: {r.stderr!r}")
                    self.assertEqual(r.stdout, b"", where)
                    console = r.stderr.decode("utf-8", "replace")
                    self.assertEqual("^C" in console, sig == "SIGINT", f"{where}: {console!r}")
                    self.assertLogKept(where, [ORIGINAL])

    def test_timed_kill_in_the_middle_of_a_large_log(self):
        # Without strace: a real signal, sent by another process while the
        # pass is copying. The run is stopped as soon as the new log appears
        # under the temporary name, and the signal goes in only when the
        # stopped run is seen to be mid-pass (the new log still there and
        # short of its final size), so the outcome does not depend on the
        # machine's speed.
        big = log_text(400000)
        final = len(minimized(big))
        sent = ASYNC_SIGNALS + FAULT_SIGNALS + REALTIME_SIGNALS + IGNORED_SIGNALS

        def mid_pass():
            try:
                return os.stat(self.path(TMP)).st_size < final
            except OSError:
                return False

        for number in map(int, sent):
            sig = signal_name(number)
            with self.subTest(sig=sig):
                for attempt in range(5):
                    self.reset({LOG: big})
                    p = subprocess.Popen([BIN], cwd=self.dir, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=ENV)
                    caught = stop_in_state(p, mid_pass)
                    if caught:
                        p.send_signal(number)
                        os.kill(p.pid, signal.SIGCONT)
                    out, err = p.communicate(timeout=120)
                    if caught:
                        break
                else:
                    self.skipTest("the pass was never caught under way in 5 runs")
                where = f"{sig}: {err!r}"
                self.assertEqual(out, b"")
                self.assertNoBackup(where)
                if number in IGNORED_SIGNALS:
                    self.assertEqual(p.returncode, 0, where)
                    self.assertLogKept(where, [minimized(big)])
                else:
                    self.assertEqual(p.returncode, 255, where)
                    self.assertLogKept(where, [big])
                    self.assertTrue(err.decode().endswith(
                        f'Interrupted: the log "{LOG}" is as it was.\n'), where)

    def sigterm_into_a_blocked_console(self, room_left, moved):
        """Runs the program with standard error on a pipe with `room_left`
        bytes free, waits until it is blocked writing there, sends SIGTERM
        and gives the exit code; the run must end within a second."""
        read_end, write_end, held = pipe_with_room(room_left)
        try:
            p = subprocess.Popen([BIN], cwd=self.dir, stdout=subprocess.PIPE, stderr=write_end,
                                 env=ENV)
            os.close(write_end)
            write_end = None
            deadline = time.monotonic() + 60
            while not blocked_writing_a_pipe(p.pid):
                if blocked_writing_a_pipe(p.pid) is None:
                    os.read(read_end, held)
                    p.communicate(timeout=60)
                    self.skipTest("/proc shows no wait channel")
                self.assertIsNone(p.poll(), "the run did not block on the full pipe")
                self.assertLess(time.monotonic(), deadline, "the run never blocked")
            self.assertEqual(os.path.exists(self.path(TMP)), moved)
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=1)
            except subprocess.TimeoutExpired:
                os.read(read_end, held)  # let it go on, then fail
                p.wait(timeout=60)
                self.fail("SIGTERM did not end the blocked run within a second")
            finally:
                p.stdout.close()
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        return p.returncode

    def test_sigterm_while_the_console_blocks(self):
        # Standard error is a pipe nobody reads. Full from the start, the
        # run blocks on the first line of its banner, before anything is
        # done; with room for the banner only, on its progress line, with
        # the new log begun aside. Either way SIGTERM ends the run at once
        # and leaves the log and its directory as they were.
        banner = run_binary(self.dir).stderr  # no log: the banner and a fatal error
        banner = banner[:banner.index(b"Fatal error")]
        for what, room_left, moved in [("full from the start", 0, False),
                                       ("room for the banner", len(banner), True)]:
            with self.subTest(what):
                self.reset({LOG: ORIGINAL})
                before = sorted(os.listdir(self.dir))
                self.assertEqual(self.sigterm_into_a_blocked_console(room_left, moved), 255)
                self.assertLogKept(what, [ORIGINAL])
                self.assertNoBackup(what)
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_interrupted_writes_give_up(self):
        # Every write from the N-th on is cut short by SIGTERM (EINTR): one
        # of the console's and one of the new log's. Retrying would never
        # end; the run must put the log back and end as interrupted.
        trace = self.clean_trace({LOG: ORIGINAL})
        writes = [line for line, name in trace if name == "write"]
        progress = next(i for i, line in enumerate(writes, 1) if "Minimization" in line)
        for what, n in [("the progress line", progress),
                        ("the new log", new_log_writes(trace)[0])]:
            with self.subTest(what):
                self.reset({LOG: ORIGINAL})
                r = self.strace(f"inject=write:error=EINTR:signal=SIGTERM:when={n}+", timeout=20)
                self.assertEqual(r.returncode, 255, f"{what}: {r.stderr!r}")
                self.assertEqual(r.stdout, b"")
                self.assertLogKept(what, [ORIGINAL])
                self.assertNoBackup(what)


@needs_strace
class Killed(Scratch):
    """SIGKILL at each step: the log's name always holds a complete log, the
    old one or the new one. An unattended rerun finishes the job, except
    after a kill between the swap and the backup's erase, where the next
    run refuses to destroy the old log."""

    def test_every_step(self):
        steps = signal_steps(self.clean_trace({LOG: ORIGINAL}), True)
        new = minimized(ORIGINAL)
        stuck = recovered = 0
        for call, n in steps:
            self.reset({LOG: ORIGINAL})
            r = self.strace(f"inject={call}:signal=SIGKILL:when={n}")
            trace = trace_calls(self.trace)
            if delivered(trace, "SIGKILL") is None:
                continue
            where = f"SIGKILL at {call} #{n}"
            self.assertEqual(r.returncode, -signal.SIGKILL, where)
            left = self.assertLogKept(where, [ORIGINAL, new])
            backup = self.read(BAK) if os.path.exists(self.path(BAK)) else None
            two_names = backup is not None and os.path.samefile(self.path(BAK), self.path(LOG))
            again = run_binary(self.dir)
            if backup is not None and not two_names:
                stuck += 1
                self.assertEqual((left, backup), (new, ORIGINAL), where)
                self.assertEqual(again.returncode, 1, where)
                self.assertIn(f'Fatal error: backup file "{BAK}" already exists.',
                              again.stderr.decode(), where)
                self.assertEqual(self.read(BAK), ORIGINAL, where)
                self.assertEqual(self.read(LOG), new, where)
                continue
            recovered += os.path.exists(self.path(TMP)) or two_names
            self.assertEqual(again.returncode, 0, f"{where}: {again.stderr!r}")
            self.assertLogKept(where, [new])
            self.assertNoBackup(where)
        self.assertGreater(stuck, 0, "no step was killed between the swap and the erase")
        self.assertGreater(recovered, 0, "no step left a temporary file or two names")


# The archive lies beside the work directory, which holds the log's files
# only; the run names it relative to its own directory.
ARCHIVE = "dropped.gz"
ARCHIVE_ARGS = ["-Archive:../" + ARCHIVE]
ARCHIVE_FATAL = FATAL_MESSAGES + ('Fatal error: cannot append to archive file "',
                                  'Fatal error: archive file "')


def archive_log():
    """A log whose dropped lines, inner lines of Calling runs with bytes
    deflate cannot shrink, fill its 64 KiB output several times: the member
    goes out in several writes, among the new log's."""
    rng = random.Random(11)
    lines = []
    for n in range(600):
        stamp = f"{1 + n // 40:02d}/03 {n % 24:02d}:{n % 60:02d}:{(n * 7) % 60:02d} "
        for _ in range(n % 4 + 3):
            noise = bytes(rng.randrange(0x20, 0xff) for _ in range(60))
            lines.append(stamp.encode() + f"Calling 2:5020/{n % 97} ".encode() + noise)
        lines.append(stamp.encode() + f"Connect 33600/ARQ/V34 session {n}".encode())
    lines.append(b"31/03 23:59:59 T-Mail 2608 stopped")
    return b"".join(line + b"\r\n" for line in lines)


def gzip_texts(data, whole=True):
    """The texts of the gzip members in `data`, in order. A member cut short
    fails, or gives None when not `whole`."""
    texts = []
    while data:
        member = zlib.decompressobj(wbits=31)
        try:
            texts.append(member.decompress(data) + member.flush())
        except zlib.error:
            texts.append(None)
        if not member.eof:
            if not whole:
                return None
            raise AssertionError(f"a gzip member is cut short after {len(texts[-1] or b'')} bytes")
        data = member.unused_data
    return texts


_ARCHIVED = {}


def archived(original, before=None):
    """The archive a clean run on `original` leaves of the archive `before`
    (none when None): what it held, then the run's member and end mark."""
    if (original, before) not in _ARCHIVED:
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "work"))
            with open(os.path.join(d, "work", LOG), "wb") as f:
                f.write(original)
            if before is not None:
                with open(os.path.join(d, ARCHIVE), "wb") as f:
                    f.write(before)
            r = run_binary(os.path.join(d, "work"), args=ARCHIVE_ARGS)
            if r.returncode != 0:
                raise AssertionError(f"clean run failed: {r.returncode} {r.stderr!r}")
            with open(os.path.join(d, ARCHIVE), "rb") as f:
                _ARCHIVED[original, before] = f.read()
    return _ARCHIVED[original, before]


def archive_steps(trace, kinds=None, everywhere=False):
    """(call, N) for the calls of a clean trace that a sweep hits: of
    `kinds` (every call but the exit when None), from the first call that
    names the archive on, or all of them when `everywhere`."""
    steps, seen, armed, pipes = [], {}, everywhere, set()
    for line, name in trace:
        if name is None:
            continue
        seen[name] = seen.get(name, 0) + 1
        armed = armed or (name != "execve" and f'"{ARCHIVE}"' in line)
        # A sanitizer's runtime probes memory through a pipe of its own: a
        # failure there is its, not the program's.
        piped = re.search(r"\bpipe2?\(\[(\d+), (\d+)\]", line)
        if piped:
            pipes.update(piped.groups())
        on_fd = re.match(r"^\d+\s+(?:write|close)\((\d+),?", line)
        if on_fd and on_fd.group(1) in pipes:
            continue
        if (armed and name not in ("exit_group", "rt_sigreturn") and (kinds is None or name in kinds)
                and not strace_started_it(name, seen[name])):
            steps.append((name, seen[name]))
    return steps


@needs_strace
class ArchiveFaults(Scratch):
    """A run with -Archive, on an archive of earlier runs and on none: a
    failure at each call, a signal at each step, a kill at each step. Before
    the swap the archive stays byte for byte as it was (absent when it was
    missing); once the swap is done it holds what it held and after it the
    run's member and end mark."""

    LOG_DATA = None
    # What earlier runs left: a member gzip wrote, then one of a run of this
    # program and its end mark.
    EARLIER = None

    # The calls whose failure the sweeps inject, and the errnos for each.
    KINDS = ERROR_CALLS + ["read", "pread64", "openat", "newfstatat", "flock", "fcntl"]
    DISK_FULL_KINDS = {"write", "fsync", "close"}

    @classmethod
    def setUpClass(cls):
        if cls.LOG_DATA is None:
            ArchiveFaults.LOG_DATA = archive_log()
            ArchiveFaults.EARLIER = archived(b"01/01 00:00:00 Calling 2:5020/2\r\n" * 3,
                                             gzip.compress(b"01/01 00:00:00 Calling 2:5020/1\r\n", mtime=0))

    def archive_path(self):
        return os.path.join(self._tmp.name, ARCHIVE)

    def lay_out(self, before):
        """The log, and the archive `before` (none when None)."""
        self.reset({LOG: self.LOG_DATA})
        if os.path.lexists(self.archive_path()):
            os.unlink(self.archive_path())
        if before is not None:
            with open(self.archive_path(), "wb") as f:
                f.write(before)

    def archive_now(self):
        if not os.path.lexists(self.archive_path()):
            return None
        with open(self.archive_path(), "rb") as f:
            return f.read()

    def dropped(self):
        return gzip_texts(archived(self.LOG_DATA))[0]

    def assertArchive(self, where, before, swapped, mark_may_fail=False):
        """The archive `before` the run, kept as it was or, once `swapped`,
        with the run's member and its two marks after it (the second missing
        when `mark_may_fail` and writing it failed)."""
        now = self.archive_now()
        if not swapped:
            self.assertEqual(now, before, f"{where}: the archive changed before the swap")
            return
        self.assertIsNotNone(now, f"{where}: no archive")
        kept = before or b""
        self.assertEqual(now[:len(kept)], kept, f"{where}: what the archive held changed")
        texts = gzip_texts(now[len(kept):])
        if mark_may_fail and texts == [self.dropped(), b""]:
            return
        self.assertEqual(texts, [self.dropped(), b"", b""], where)

    def variants(self):
        return [("an archive of earlier runs", self.EARLIER), ("no archive yet", None)]

    def clean_steps(self, before, kinds=None):
        """The steps to sweep, from a clean run on the archive `before`."""
        self.lay_out(before)
        r = self.strace("trace=all", args=ARCHIVE_ARGS)
        self.assertEqual(r.returncode, 0, r.stderr)
        return archive_steps(trace_calls(self.trace), kinds, FULL)

    def test_the_member_goes_out_in_several_writes(self):
        # Guards the sweeps below against passing too easily: a failure can
        # come in the middle of the member, between the new log's writes.
        self.lay_out(self.EARLIER)
        r = self.strace("trace=openat,write", args=ARCHIVE_ARGS)
        self.assertEqual(r.returncode, 0, r.stderr)
        trace = trace_calls(self.trace)
        archive_fd = next(re.search(r"= (\d+)$", line.rstrip()).group(1) for line, name in trace
                          if name == "openat" and f'"{ARCHIVE}"' in line and "O_PATH" not in line)
        new_fd = next(new_log_fd(line, name) for line, name in trace if new_log_fd(line, name))
        fds = [re.match(r"^\d+\s+write\((\d+),", line).group(1) for line, name in trace if name == "write"]
        # Two pieces of the member or more, and its end mark; the first
        # before the new log is all written.
        self.assertGreaterEqual(fds.count(archive_fd), 3, fds)
        self.assertLess(fds.index(archive_fd), len(fds) - 1 - fds[::-1].index(new_fd), fds)

    def test_a_failure_at_each_call(self):
        for what, before in self.variants():
            steps = self.clean_steps(before, self.KINDS)
            for kind in self.KINDS:
                for err in ["EIO", "ENOSPC"] if kind in self.DISK_FULL_KINDS else ["EIO"]:
                    with self.subTest(what, call=kind, err=err):
                        self.sweep(before, [(call, n) for call, n in steps if call == kind], err)

    def sweep(self, before, steps, err):
        """`err` injected at each of `steps`, one run each."""
        for call, n in steps:
            where = f"{err} at {call} #{n}"
            self.lay_out(before)
            r = self.strace(f"inject={call}:error={err}:when={n}", args=ARCHIVE_ARGS)
            trace = trace_calls(self.trace)
            hits = [line for line, _ in trace if "(INJECTED)" in line]
            self.assertTrue(hits, f"{where}: the run no longer reaches the call")
            where += f": {hits[0].strip()}"
            if startup_failure(r) or not any(f'"{LOG}"' in line for line, _ in trace):
                # The run never came to its log.
                self.assertEqual(self.read(LOG), self.LOG_DATA, where)
                self.assertArchive(where, before, False)
                continue
            codes = ERRNO_CODES[err]
            if call == "newfstatat":
                # A name the host cannot look at gives no error number of
                # its own: after the swap the run says it as a hardware
                # failure (162) rather than end as if the log were replaced.
                codes = codes | {162}
            self.assertOutcome(where, r, self.LOG_DATA, codes,
                               console_ok=not any("write(2," in line for line in hits),
                               fatal_messages=ARCHIVE_FATAL)
            self.assertArchive(where, before, self.read(LOG) != self.LOG_DATA, mark_may_fail=True)

    def test_a_signal_at_each_step(self):
        for what, before in self.variants():
            steps = self.clean_steps(before)
            for number in ([signal.SIGINT, signal.SIGTERM, signal.SIGHUP] if FULL else [signal.SIGTERM]):
                sig = signal_name(number)
                with self.subTest(what, sig=sig):
                    codes = set()
                    for call, n in steps:
                        where = f"{sig} at {call} #{n}"
                        self.lay_out(before)
                        r = self.strace(f"inject={call}:signal={number}:when={n}", args=ARCHIVE_ARGS)
                        trace = trace_calls(self.trace)
                        at = delivered(trace, sig)
                        self.assertIsNotNone(at, f"{where}: the run no longer reaches the call")
                        where += f": {trace[at - 1][0].strip()}"
                        self.assertNoBackup(where)
                        if index_of(trace, handler_installed(sig), at) is None:
                            self.assertEqual(r.returncode, -number, where)
                            self.assertEqual(self.read(LOG), self.LOG_DATA, where)
                            self.assertArchive(where, before, False)
                            continue
                        swap = index_of(trace, swapped)
                        after_swap = swap is not None and swap < at
                        self.assertEqual(r.returncode, 0 if after_swap else 255, f"{where}: {r.stderr!r}")
                        codes.add(r.returncode)
                        self.assertEqual(r.stdout, b"", where)
                        self.assertLogKept(where, [minimized(self.LOG_DATA) if after_swap else self.LOG_DATA])
                        self.assertArchive(where, before, after_swap)
                    self.assertEqual(codes, {0, 255}, "no signal came on both sides of the swap")

    def test_a_kill_at_each_step_and_the_next_run(self):
        # A kill leaves what the run wrote of its member. The next run cuts
        # off a member whose swap was not done, whole or not, and appends its
        # own; one whose swap was done stays, and the next run, dropping
        # nothing, adds nothing. Each line of the log is then once in the
        # new log or the archive.
        new = minimized(self.LOG_DATA)
        before = self.EARLIER
        seen = set()
        for call, n in self.clean_steps(before):
            where = f"SIGKILL at {call} #{n}"
            self.lay_out(before)
            r = self.strace(f"inject={call}:signal=SIGKILL:when={n}", args=ARCHIVE_ARGS)
            if delivered(trace_calls(self.trace), "SIGKILL") is None:
                self.fail(f"{where}: the run no longer reaches the call")
            self.assertEqual(r.returncode, -signal.SIGKILL, where)
            left = self.assertLogKept(where, [self.LOG_DATA, new])
            killed = self.archive_now()
            self.assertEqual(killed[:len(before)], before, f"{where}: what the archive held changed")
            whole = gzip_texts(killed[len(before):], whole=False)
            finished = whole is not None and whole[:2] == [self.dropped(), b""]
            if left == new:
                self.assertTrue(finished, f"{where}: swapped without the whole member")
            again = run_binary(self.dir, args=ARCHIVE_ARGS)
            console = again.stderr.decode("utf-8", "replace")
            if os.path.exists(self.path(BAK)) and not os.path.samefile(self.path(BAK), self.path(LOG)):
                # Killed between the swap and the backup's erase: the next
                # run refuses, and the archive keeps the killed run's member.
                self.assertEqual(again.returncode, 1, f"{where}: {console!r}")
                self.assertEqual(self.archive_now(), killed, where)
                continue
            self.assertEqual(again.returncode, 0, f"{where}: {console!r}")
            self.assertLogKept(where, [new])
            cut = left == self.LOG_DATA and killed != before
            seen.add("swapped" if left == new else "whole, not swapped" if finished else
                     "cut short" if cut else "untouched")
            self.assertEqual(f'Unfinished member of an earlier run in archive "../{ARCHIVE}" cut off.' in console,
                             cut, f"{where}: {console!r}")
            now = self.archive_now()
            kept = killed if left == new else before
            self.assertEqual(now[:len(kept)], kept, where)
            # Exactly once: the killed run's lines, or the next run's.
            texts = gzip_texts(now[len(before):])
            self.assertEqual([t for t in texts if t], [self.dropped()], where)
            self.assertEqual(gzip_texts(now[len(kept):]), [] if left == new else [self.dropped(), b"", b""],
                             where)
            if shutil.which("gzip"):
                self.assertEqual(subprocess.run(["gzip", "-t", self.archive_path()]).returncode, 0, where)
        # The kills left every state of the archive there is to leave.
        self.assertEqual(seen, {"untouched", "cut short", "whole, not swapped", "swapped"})


def wait_for_line(path, pred, p):
    """Waits until the trace at `path` has a line for which `pred` holds, or
    the process `p` has ended; gives that line or None."""
    while True:
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                for line in f:
                    if pred(line):
                        return line
        if p.poll() is not None:
            return None


@needs_strace
class SharedArchive(Scratch):
    """Two runs on two logs and one archive. The first is stopped halfway
    through writing its member; the second, started then, must wait for the
    archive. The first then goes on, fails or is killed, and the second goes
    on after it: the archive ends as whole members of the two, each run's
    lines in it once."""

    def test_the_second_run_waits_for_the_first(self):
        data = archive_log()
        dropped = gzip_texts(archived(data))[0]
        new = minimized(data)
        earlier = gzip.compress(b"01/01 00:00:00 Calling 2:5020/1\r\n", mtime=0)
        archive = os.path.join(self._tmp.name, ARCHIVE)
        args = ["-Archive:" + archive]
        other = os.path.join(self._tmp.name, "other")
        os.mkdir(other)
        # Where the first run's member is half written: its second write to
        # the archive, counted among all its writes.
        self.reset({LOG: data})
        with open(archive, "wb") as f:
            f.write(earlier)
        r = self.strace("trace=openat,write", args=args)
        self.assertEqual(r.returncode, 0, r.stderr)
        trace = trace_calls(self.trace)
        fd = next(re.search(r"= (\d+)$", line.rstrip()).group(1) for line, name in trace
                  if name == "openat" and f'"{ARCHIVE}"' in line and "O_PATH" not in line)
        writes = [re.match(r"^\d+\s+write\((\d+),", line).group(1) for line, name in trace if name == "write"]
        half = [i + 1 for i, w in enumerate(writes) if w == fd][1]
        for fate in ("goes on", "fails", "is killed"):
            with self.subTest(fate):
                self.reset({LOG: data})
                with open(os.path.join(other, LOG), "wb") as f:
                    f.write(data)
                with open(archive, "wb") as f:
                    f.write(earlier)
                second_trace = os.path.join(self._tmp.name, "second")
                for path in (self.trace, second_trace):
                    if os.path.exists(path):
                        os.unlink(path)
                inject = ["-e", f"inject=write:signal=SIGSTOP:when={half}"]
                first = subprocess.Popen([STRACE, "-f", "-o", self.trace, "-e", "trace=write,flock"] +
                                         inject + [BIN] + args, cwd=self.dir, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=ENV, start_new_session=True)
                stopped = wait_for_line(self.trace, lambda line: "stopped by SIGSTOP" in line, first)
                self.assertIsNotNone(stopped, "the first run was not stopped")
                pid = int(stopped.split()[0])
                self.addCleanup(lambda p=first: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
                second = subprocess.Popen([STRACE, "-o", second_trace, "-e", "trace=flock", BIN] + args,
                                          cwd=other, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV,
                                          start_new_session=True)
                self.addCleanup(lambda p=second: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
                # Its claim on its own log goes through; the archive's does not.
                self.assertIsNotNone(wait_for_line(second_trace, lambda line: "EWOULDBLOCK" in line
                                                   or "EAGAIN" in line, second),
                                     f"the second run did not wait: {second.stderr.read() if second.poll() is not None else ''}")
                self.assertEqual(self.read(LOG), data)
                with open(os.path.join(other, LOG), "rb") as f:
                    self.assertEqual(f.read(), data, "the second run went on while the first held the archive")
                if fate == "fails":
                    # A file under the backup's name since: its swap is refused.
                    with open(self.path(BAK), "wb") as f:
                        f.write(b"not ours\r\n")
                os.kill(pid, signal.SIGKILL if fate == "is killed" else signal.SIGCONT)
                out1, err1 = first.communicate(timeout=120)
                out2, err2 = second.communicate(timeout=120)
                where = f"the first run {fate}: {err1!r} {err2!r}"
                self.assertEqual(second.returncode, 0, where)
                with open(os.path.join(other, LOG), "rb") as f:
                    self.assertEqual(f.read(), new, where)
                with open(archive, "rb") as f:
                    now = f.read()
                self.assertEqual(now[:len(earlier)], earlier, where)
                one_run = [dropped, b"", b""]
                if fate == "goes on":
                    self.assertEqual(first.returncode, 0, where)
                    self.assertEqual(self.read(LOG), new, where)
                    self.assertEqual(gzip_texts(now[len(earlier):]), one_run + one_run, where)
                    continue
                self.assertEqual(self.read(LOG), data, where)
                self.assertEqual(gzip_texts(now[len(earlier):]), one_run, where)
                if fate == "fails":
                    self.assertEqual(first.returncode, 1, where)
                    os.unlink(self.path(BAK))
                self.assertEqual('Unfinished member of an earlier run in archive' in err2.decode(),
                                 fate == "is killed", where)
                # The first log's run again: its lines once, after the second's.
                again = run_binary(self.dir, args=args)
                self.assertEqual(again.returncode, 0, again.stderr)
                with open(archive, "rb") as f:
                    self.assertEqual(gzip_texts(f.read()[len(earlier):]), one_run + one_run, where)


    def test_an_archive_held_for_good_is_refused(self):
        # Another run holds the archive and never lets go; the run's pauses
        # are made to take no time, so that its wait ends at once.
        earlier = gzip.compress(b"01/01 00:00:00 Calling 2:5020/1\r\n", mtime=0)
        archive = os.path.join(self._tmp.name, ARCHIVE)
        for exists in (True, False):
            with self.subTest(exists=exists):
                self.reset({LOG: ORIGINAL})
                if os.path.exists(archive):
                    os.unlink(archive)
                with open(archive, "ab+") as holder:
                    holder.write(earlier if exists else b"")
                    holder.flush()
                    fcntl.flock(holder, fcntl.LOCK_EX)
                    r = self.strace("inject=clock_nanosleep:retval=0", args=["-Archive:" + archive])
                    paused = sum(1 for _, name in trace_calls(self.trace) if name == "clock_nanosleep")
                self.assertGreater(paused, 1, "the run did not wait")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f'Fatal error: archive file "{archive}" is in use by another run.',
                              r.stderr.decode())
                self.assertEqual(self.read(LOG), ORIGINAL)
                self.assertEqual(sorted(os.listdir(self.dir)), [LOG])
                with open(archive, "rb") as f:
                    self.assertEqual(f.read(), earlier if exists else b"")


class FatalConditions(Scratch):
    """Conditions that stop the run before anything is changed."""

    def check_refused(self, message, files_before, r, reason=None):
        """`message` is the fatal error's text, and `reason` the line of
        plain words after the report (None: no such line), each the text or
        a pattern for it."""
        self.assertEqual(r.returncode, 1, r.stderr)
        console = r.stderr.decode("utf-8", "replace")
        as_pattern = lambda text: text.pattern if isinstance(text, re.Pattern) else re.escape(text)
        after = "" if reason is None else as_pattern(reason) + "\n"
        self.assertRegex(console,
                         f"Fatal error: {as_pattern(message)}\\.\nProgram terminated\.\n{after}$")
        self.assertEqual(r.stdout, b"")
        self.assertEqual(self.snapshot(), files_before)

    def snapshot(self):
        """Every name in the work directory with its kind and content."""
        state = {}
        for root, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                p = os.path.join(root, name)
                rel = os.path.relpath(p, self.dir)
                if os.path.islink(p):
                    state[rel] = ("link", os.readlink(p))
                elif os.path.isfile(p):
                    with open(p, "rb") as f:
                        state[rel] = ("file", f.read())
                else:
                    state[rel] = ("other", stat.S_IFMT(os.lstat(p).st_mode))
        return state

    def test_table(self):
        denied = f'access denied to T-Mail log file "{LOG}"'
        # A device or a link is reported under the name it resolves to.
        denied_resolved = re.compile('access denied to T-Mail log file "[^"]+"')

        def fifo():
            os.mkfifo(self.path(LOG))

        def device():
            if IS_ROOT:
                os.mknod(self.path(LOG), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            else:
                os.symlink("/dev/null", self.path(LOG))

        def link_to_directory():
            os.mkdir(self.path("logs"))
            os.symlink("logs", self.path(LOG))

        def backup_is_a_directory():
            self.reset({LOG: ORIGINAL})
            os.mkdir(self.path(BAK))

        def killed_run_left_the_backup():
            self.reset({BAK: ORIGINAL})

        def leftover_backup_with_data():
            self.reset({LOG: ORIGINAL, BAK: b"older log\r\n"})

        not_regular = re.compile('"[^"]+": Not a regular file\\.')
        cases = [
            # (case, how it is made, the fatal error, the reason line)
            ("a FIFO", fifo, denied, f'"{LOG}": Not a regular file.'),
            ("a device", device, denied_resolved, not_regular),
            ("a link to a directory", link_to_directory, denied_resolved,
             re.compile('"[^"]*logs": Is a directory\\.')),
            ("backup name is a directory", backup_is_a_directory,
             "cannot creating temporary file", f'"{BAK}" is a directory; move it out of the way.'),
            ("only the backup is left", killed_run_left_the_backup,
             f'backup file "{BAK}" already exists', None),
            ("a non-empty backup beside the log", leftover_backup_with_data,
             f'backup file "{BAK}" already exists', None),
        ]
        for name, make, message, reason in cases:
            with self.subTest(name):
                self.reset({})
                make()
                before = self.snapshot()
                r = run_binary(self.dir, timeout=20)
                self.check_refused(message, before, r, reason)

    def test_read_only_directory(self):
        # The probe cannot create the backup name.
        self.reset({LOG: ORIGINAL})
        self.hand_to_another_user(0o555)
        before = self.snapshot()
        r = self.run_as_another_user()
        self.check_refused("cannot creating temporary file", before, r,
                           f'"{TMP}": Permission denied; the user who runs kestravo must be able to '
                           "create and erase files in the log's directory.")

    def test_read_only_log_beside_a_leftover_backup_stays_read_only(self):
        self.reset({LOG: ORIGINAL, BAK: b"older log\r\n"})
        os.chmod(self.path(LOG), 0o444)
        before = self.snapshot()
        r = run_binary(self.dir, timeout=20)
        self.check_refused(f'backup file "{BAK}" already exists', before, r)
        self.assertEqual(stat.S_IMODE(os.stat(self.path(LOG)).st_mode), 0o444)

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_swap_fails(self):
        # The backup name cannot be linked, or the new log cannot be renamed
        # over the log once it has: nothing is changed.
        for call in ["linkat", "renameat"]:
            for err in ["EXDEV", "EACCES", "EIO"]:
                with self.subTest(call=call, err=err):
                    self.reset({LOG: ORIGINAL})
                    before = self.snapshot()
                    r = self.strace(f"inject={call}:error={err}:when=1")
                    self.check_refused(f'cannot rename T-Mail log file "{LOG}"', before, r)


class ClosedStreams(Scratch):
    """Standard streams the caller closed (`<&-`, `>&-`, `2>&-`): no file
    the program opens may take their descriptors, or its messages would be
    written into the log."""

    def test_table(self):
        new = minimized(ORIGINAL)
        older = b"older log\r\n"

        def one_byte_files():
            # The new log's first write fails: a run-time error report.
            resource.setrlimit(resource.RLIMIT_FSIZE, (1, 1))

        runs = [
            # (run, files before, limit, exit code, files after, console text)
            ("clean", {LOG: ORIGINAL}, None, 0, {LOG: new}, "Done. "),
            ("fatal error", {LOG: ORIGINAL, BAK: older}, None, 1, {LOG: ORIGINAL, BAK: older},
             f'Fatal error: backup file "{BAK}" already exists.'),
            ("run-time error", {LOG: ORIGINAL}, one_byte_files, 101, {LOG: ORIGINAL}, ""),
        ]
        for closed in [(0,), (1,), (2,), (0, 1, 2)]:
            for run, files, limit, code, after, console in runs:
                with self.subTest(closed=closed, run=run):
                    self.reset(files)

                    def prepare():
                        if limit:
                            limit()
                        for fd in closed:
                            os.close(fd)

                    r = run_binary(self.dir, preexec_fn=prepare)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertEqual({name: self.read(name) for name in os.listdir(self.dir)},
                                     after)
                    if 2 not in closed:
                        self.assertIn(console, r.stderr.decode("utf-8", "replace"))
                    if 1 not in closed:
                        self.assertEqual(r.stdout != b"", code == 101, r.stdout)


@needs_strace
class NewLogMode(Scratch):
    """The new log is never open to more users than the old log was, at any
    system call of the run, whatever the umask; it has its final mode and
    owner before its first byte is written."""

    CREATE = re.compile(r'openat\(AT_FDCWD, "([^"]+)", [^,]*O_CREAT[^,]*, (0[0-7]*)\) = (\d+)')
    FCHMOD = re.compile(r"fchmod\((\d+), (0[0-7]*)\) = 0")
    SETS = ("fchmod", "fchown", "fsetxattr")

    def test_modes_at_every_call(self):
        for old in [0o600, 0o640, 0o644, 0o604, 0o660, 0o400]:
            allowed = old | stat.S_IWUSR  # a read-only log is made writable
            for umask in [0o022, 0o000, 0o077]:
                where = f"log {old:04o}, umask {umask:03o}"
                with self.subTest(where):
                    self.reset({LOG: ORIGINAL})
                    os.chmod(self.path(LOG), old)
                    r = run_binary(self.dir, [STRACE, "-f", "-o", self.trace, "-e", "trace=all"],
                                   preexec_fn=lambda: os.umask(umask))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    modes, written = {}, set()  # by descriptor of a file the run created
                    for line, name in trace_calls(self.trace):
                        created = self.CREATE.search(line)
                        changed = self.FCHMOD.search(line)
                        fd = re.split(r"[(,)]", line, 2)[1] if name else None
                        if created:
                            fd = created.group(3)
                            modes[fd] = int(created.group(2), 8) & ~umask
                            written.discard(fd)
                        elif changed and fd in modes:
                            modes[fd] = int(changed.group(2), 8)
                        elif name == "write" and fd in modes:
                            written.add(fd)
                        elif name in self.SETS and fd in written:
                            self.fail(f"{where}: set after the first write: {line}")
                        elif name == "close":
                            modes.pop(fd, None)
                        for fd, mode in modes.items():
                            self.assertEqual(mode & ~allowed, 0,
                                             f"{where}: {mode:04o} at {line.strip()}")
                    self.assertEqual(stat.S_IMODE(os.stat(self.path(LOG)).st_mode), allowed, where)


def has_tools(*names):
    return all(shutil.which(name) for name in names)


def supports_acls_and_xattrs(directory):
    """Whether the file system under `directory` keeps ACLs and user.*
    attributes (a tmpfs may not)."""
    if not has_tools("setfacl", "getfacl", "getfattr"):
        return False
    with tempfile.NamedTemporaryFile(dir=directory) as f:
        try:
            os.setxattr(f.name, "user.kestravo", b"x")
        except OSError:
            return False
        return subprocess.run(["setfacl", "-m", "u:4444:rw", f.name],
                              capture_output=True).returncode == 0


@unittest.skipUnless(has_tools("setfacl", "getfacl", "getfattr"),
                     "setfacl/getfacl/getfattr missing (apt-get install acl attr)")
@needs_strace
class Attributes(Scratch):
    """A log with an ACL that lets the mailer's user append, a user.*
    attribute, and a group entry narrower than the ACL's mask."""

    def setUp(self):
        super().setUp()
        if not supports_acls_and_xattrs(self.dir):
            self.skipTest(f"the file system under {self.dir} keeps no ACLs or user attributes")

    def attributes(self):
        """Every attribute, ACL included, and the mode, owner and group."""
        names = subprocess.run(["getfattr", "--absolute-names", "-d", "-m", "-", "-e", "hex",
                                self.path(LOG)], capture_output=True, check=True).stdout
        acl = subprocess.run(["getfacl", "-n", "--absolute-names", self.path(LOG)],
                             capture_output=True, check=True).stdout
        st = os.stat(self.path(LOG))
        return names, acl, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid

    def test_table(self):
        new = minimized(ORIGINAL)
        cases = [
            # (case, injection, exit code, log after, attributes kept)
            ("copied", None, 0, new, True),
            # Skipped as an owner that may not be given is; the group keeps
            # its own entry, not the mask.
            ("not permitted", "inject=fsetxattr:error=EPERM", 0, new, False),
            ("no room for the second", "inject=fsetxattr:error=ENOSPC:when=2", 101, ORIGINAL,
             True),
        ]
        for case, inject, code, after, kept in cases:
            with self.subTest(case):
                self.reset({LOG: ORIGINAL})
                subprocess.run(["setfacl", "-m", "u:4444:rw,g::r", self.path(LOG)], check=True)
                os.setxattr(self.path(LOG), "user.kestravo.origin", b"mailer 2:5020/1")
                before = self.attributes()
                self.assertEqual(before[2], 0o660, "the ACL's mask shows as the group bits")
                r = self.strace(inject or "trace=fsetxattr")
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(self.read(LOG), after)
                self.assertNoBackup(case)
                if kept:
                    self.assertEqual(self.attributes(), before)
                else:
                    names, acl, mode, uid, gid = self.attributes()
                    self.assertEqual(names, b"")
                    self.assertEqual((mode, uid, gid), (0o640,) + before[3:])


class DirectoryWithoutRead(Scratch):
    """A directory of mode 0311 (write and search, no read) cannot be opened
    to sync it: the run goes on without."""

    def test_0311(self):
        self.reset({LOG: ORIGINAL})
        self.hand_to_another_user(0o311)
        r = self.run_as_another_user()
        os.chmod(self.dir, 0o755)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(os.listdir(self.dir), [LOG])
        self.assertEqual(self.read(LOG), minimized(ORIGINAL))


class FileSizeLimit(Scratch):
    """RLIMIT_FSIZE: SIGXFSZ is ignored, the write fails with EFBIG and the
    log is left as it was."""

    def test_limits(self):
        new = minimized(ORIGINAL)
        for limit in [0, 1, 65535, 65536, 65537, len(new) - 1, len(new)]:
            with self.subTest(limit=limit):
                self.reset({LOG: ORIGINAL})

                def cap():
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                r = run_binary(self.dir, preexec_fn=cap)
                self.assertOutcome(f"limit {limit}", r, ORIGINAL, {101})
                self.assertEqual(r.returncode, 0 if limit >= len(new) else 101)


def can_mount_tmpfs():
    if not UNSHARE:
        return False
    r = subprocess.run([UNSHARE, "-m", "sh", "-c", "mount -t tmpfs -o size=64k none /mnt"],
                       capture_output=True)
    return r.returncode == 0


@unittest.skipUnless(can_mount_tmpfs(), "cannot mount a tmpfs in a private mount namespace")
class FullDisk(Scratch):
    """A small tmpfs that fills up while the new log is written beside the
    old one."""

    def test_sizes(self):
        new = minimized(ORIGINAL)
        outside = os.path.join(self._tmp.name, "after")
        source = os.path.join(self._tmp.name, "log")
        with open(source, "wb") as f:
            f.write(ORIGINAL)
        kib = (len(ORIGINAL) + len(new)) // 1024
        for size in [len(ORIGINAL) // 1024 + 4, kib - 8, kib + 64]:
            with self.subTest(size_kib=size):
                shutil.rmtree(outside, ignore_errors=True)
                chown = f'chown {OWNER[0]}:{OWNER[1]} "$1/{LOG}" && ' if IS_ROOT else ""
                script = (f'mount -t tmpfs -o size={size}k none "$1" && cp "$2" "$1/{LOG}" && '
                          f'chmod {LOG_MODE:o} "$1/{LOG}" && {chown}cd "$1" && "$4"; rc=$?; '
                          f'cp -a "$1" "$3"; exit $rc')
                r = subprocess.run([UNSHARE, "-m", "sh", "-c", script, "sh", self.dir,
                                    source, outside, BIN], capture_output=True, env=ENV,
                                   timeout=120)
                self.dir = outside
                try:
                    self.assertOutcome(f"tmpfs of {size} KiB", r, ORIGINAL, {101})
                finally:
                    self.dir = os.path.join(self._tmp.name, "work")
                self.assertEqual(r.returncode, 0 if size >= kib + 64 else 101, r.stderr)



SUMMARY = re.compile(r"Done\. (\d+) bytes - (\d+) bytes\.")


def run_released_together(cwd, count, scratch):
    """Starts `count` runs that wait at one gate until all are forked, then
    opens the gate; gives (exit code, stdout, stderr) of each."""
    gate_r, gate_w = os.pipe()
    kids = []
    for k in range(count):
        out = os.path.join(scratch, f"out{k}")
        err = os.path.join(scratch, f"err{k}")
        pid = os.fork()
        if pid == 0:
            try:
                os.close(gate_w)
                os.chdir(cwd)
                os.dup2(os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 1)
                os.dup2(os.open(err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
                os.read(gate_r, 1)
                os.execve(BIN, [BIN], ENV)
            finally:
                os._exit(127)
        kids.append((pid, out, err))
    os.close(gate_r)
    os.write(gate_w, b"g" * count)
    os.close(gate_w)
    results = []
    for pid, out, err in kids:
        _, status = os.waitpid(pid, 0)
        with open(out, "rb") as f, open(err, "rb") as g:
            results.append((os.waitstatus_to_exitcode(status), f.read(), g.read()))
    return results


class TwoRuns(Scratch):
    """Two runs on the same log, released at the same moment."""

    def test_at_the_same_moment(self):
        new = minimized(ORIGINAL)
        self.assertEqual(minimized(new), new, "the test log must not shrink twice")
        outcomes = {}
        for i in range(1000 if FULL else 150):
            self.reset({LOG: ORIGINAL})
            results = run_released_together(self.dir, 2, self._tmp.name)
            where = f"round {i}: {results!r}"
            self.assertNoBackup(where)
            self.assertEqual(sorted(os.listdir(self.dir)), [LOG], where)
            data = self.assertLogKept(where, [ORIGINAL, new])
            codes = tuple(sorted(rc for rc, _, _ in results))
            self.assertIn(codes, [(0, 0), (0, 1), (1, 1)], where)
            for rc, out, err in results:
                console = err.decode("utf-8", "replace")
                self.assertEqual(out, b"", where)
                if rc == 1:
                    self.assertTrue(any(m in console for m in FATAL_MESSAGES), where)
                else:
                    # The summary tells the sizes of what this run really read
                    # and wrote.
                    m = SUMMARY.search(console)
                    self.assertTrue(m, where)
                    self.assertIn(int(m.group(1)), [len(ORIGINAL), len(new)], where)
                    self.assertEqual(int(m.group(2)), len(new), where)
            if codes == (1, 1):
                self.assertEqual(data, ORIGINAL, where)
            if codes == (0, 0):
                # One after the other: only the first can have read the original.
                befores = [int(SUMMARY.search(err.decode()).group(1)) for _, _, err in results]
                self.assertLessEqual(befores.count(len(ORIGINAL)), 1, where)
            outcomes[codes] = outcomes.get(codes, 0) + 1
        # Both orders of events must have come up, or the loop proved little.
        self.assertIn((0, 1), outcomes, outcomes)


@unittest.skipUnless(STRACE, "strace is not installed")
class AppendingWriter(Scratch):
    """A program opens the log once the run has begun and goes on appending
    to that descriptor across the swap, then closes it. Lines it adds while
    the pass runs, and lines it adds after the swap into the old log, now the
    backup, must all reach the new log; a line whose CR LF is split across
    the end of the pass stays one line."""

    def test_no_appended_line_is_lost(self):
        big = log_text(250000)
        during = [f"31/03 23:59:58 line {i:03d} added while the pass runs\r\n".encode()
                  for i in range(49)]
        during.append(b"31/03 23:59:58 line 049 ends as the pass ends\r")
        after = [b"\n"] + [f"31/03 23:59:59 line {i:03d} added after the swap\r\n".encode()
                            for i in range(50)]
        # A line longer than the reader's buffer in each: whole in the new log.
        during[10] = during[10][:-2] + b"d" * 100000 + b"\r\n"
        after[20] = after[20][:-2] + b"a" * 100000 + b"\r\n"
        self.reset({LOG: big})
        old_log = os.stat(self.path(LOG)).st_ino
        # The first sync after the swap is held up: the second burst goes
        # into the old log while it has the backup name.
        p = subprocess.Popen([STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                              "-e", "inject=fsync:delay_enter=500000:when=2", BIN],
                             cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=ENV)

        def wait_for(test, what):
            deadline = time.monotonic() + 60
            while not test():
                if p.poll() is not None:
                    self.fail(f"the run ended before {what}: {p.communicate()!r}")
                self.assertLess(time.monotonic(), deadline, what)

        def swapped_in():
            try:
                return os.stat(self.path(BAK)).st_ino == old_log
            except OSError:
                return False

        def burst(lines):
            for line in lines:
                os.write(writer, line)
            # Written while the old log still had a name: the new log must
            # have them.
            self.assertGreater(os.fstat(writer).st_nlink, 0, "the backup was erased")

        writer = None
        try:
            wait_for(lambda: os.path.exists(self.path(TMP)), "the pass began")
            writer = os.open(self.path(LOG), os.O_WRONLY | os.O_APPEND)
            self.assertEqual(os.fstat(writer).st_ino, old_log)
            burst(during)
            wait_for(swapped_in, "the swap")
            burst(after)
            os.close(writer)
            writer = None
            out, err = p.communicate(timeout=120)
        finally:
            if writer is not None:
                os.close(writer)
        self.assertEqual(p.returncode, 0, err)
        self.assertNoBackup("appending writer")
        self.assertEqual(self.read(LOG), minimized(big) + b"".join(during + after))


class LinkedLog(Scratch):
    """A log that is a symbolic link is rewritten where it lies."""

    def layout(self):
        self.reset({})
        os.mkdir(self.path("store"))
        with open(self.path("store", "real.log"), "wb") as f:
            f.write(ORIGINAL)
        os.chmod(self.path("store", "real.log"), LOG_MODE)
        if IS_ROOT:
            os.chown(self.path("store", "real.log"), *OWNER)
        os.symlink(os.path.join("store", "real.log"), self.path(LOG))

    def check(self, r, expected, where):
        self.assertEqual(os.readlink(self.path(LOG)), os.path.join("store", "real.log"), where)
        self.assertEqual(sorted(os.listdir(self.dir)), [LOG, "store"], where)
        self.assertEqual(os.listdir(self.path("store")), ["real.log"], where)
        self.assertLogKept(where, [expected])

    def test_clean_run(self):
        self.layout()
        r = run_binary(self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check(r, minimized(ORIGINAL), "clean run")

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_failed_run_puts_the_target_back(self):
        self.layout()
        first = new_log_writes(self.clean_trace({LOG: ORIGINAL}))[0]
        self.layout()
        r = self.strace(f"inject=write:error=ENOSPC:when={first}")
        self.assertEqual(r.returncode, 101, r.stderr)
        self.check(r, ORIGINAL, "failed run")



class LinkLeftover(Scratch):
    """Where the file system cannot rename without replacing, the rename
    links the backup name and then unlinks the log's name; a run killed
    between the two leaves one file under both names."""

    def test_log_under_both_names_is_taken_as_the_leftover(self):
        self.reset({LOG: ORIGINAL})
        os.link(self.path(LOG), self.path(BAK))
        r = run_binary(self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNoBackup("link leftover")
        self.assertLogKept("link leftover", [minimized(ORIGINAL)])


def append_until(path, written, stop, dos_style=False):
    """Adds numbered lines to `path`, opening it for each, until `stop` is
    set; each line goes into `written` once it is in. A DOS-style writer
    opens the log, seeks to its end and writes there, as a DOS mailer
    appends under an emulator; the other opens it for appending."""
    while not stop.is_set():
        line = f"31/03 23:59:59 writer line {len(written):07d}\r\n".encode()
        if dos_style:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT, LOG_MODE)
            os.lseek(fd, 0, os.SEEK_END)
        else:
            fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, LOG_MODE)
        os.write(fd, line)
        os.close(fd)
        written.append(line)


def writer_lines(data):
    """Splits a log into the writer's lines and the others (CR LF ends)."""
    assert data.endswith(b"\r\n"), data[-40:]
    lines = data[:-2].split(b"\r\n")
    theirs = [line for line in lines if b" writer line " in line]
    ours = b"".join(line + b"\r\n" for line in lines if b" writer line " not in line)
    return theirs, ours


class ReopeningWriter(Scratch):
    """A program that opens the log by its name for every line it adds, as
    fast as it can, while a log of 16 MB is rewritten. Every line it adds is
    in the log afterwards, whole; every other line is what the run makes of
    the log without it. Its lines go to the old log until the swap (read by
    the pass or carried after it) and to the new log from then on; its opens
    of the new log wait until the carry is done, so they stand in the order
    written. Without leases nothing makes them wait, and a few may stand
    before older ones."""

    _big = None

    def big(self):
        if ReopeningWriter._big is None:
            ReopeningWriter._big = log_text(400000)
        return ReopeningWriter._big

    def write_beside(self, argv, start_when, dos_style=False):
        """Runs `argv` in the work directory; once `start_when()` holds, a
        writer thread adds lines (see append_until) until the run has ended.
        Gives the result and the lines written."""
        written, stop = [], threading.Event()

        p = subprocess.Popen(argv, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=ENV)
        deadline = time.monotonic() + 60
        while not start_when() and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.0002)
        t = threading.Thread(target=append_until, args=(self.path(LOG), written, stop, dos_style))
        t.start()
        try:
            out, err = p.communicate(timeout=120)
        finally:
            stop.set()
            t.join()
        return subprocess.CompletedProcess(argv, p.returncode, out, err), written

    def new_log_begun(self):
        return os.path.exists(self.path(TMP))

    def check(self, where, r, written, ordered=True):
        self.assertEqual(r.returncode, 0, f"{where}: {r.stderr!r}")
        self.assertNoBackup(where)
        self.assertGreater(len(written), 0, where)
        theirs, ours = writer_lines(self.read(LOG))
        self.assertEqual(theirs if ordered else sorted(theirs), [line[:-2] for line in written],
                         where)
        self.assertEqual(ours, minimized(self.big()), where)

    # Every fcntl fails as on a file system without leases: the writer cannot
    # be looked for by a lease, and nothing else changes.
    WITHOUT_LEASES = [STRACE, "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e", "trace=fcntl",
                      "-e", "inject=fcntl:error=EINVAL", BIN]

    def test_rounds(self):
        for i in range(3):
            self.reset({LOG: self.big()})
            r, written = self.write_beside([BIN], self.new_log_begun)
            self.check(f"round {i}", r, written)

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_rounds_without_leases(self):
        for i in range(2):
            self.reset({LOG: self.big()})
            r, written = self.write_beside(self.WITHOUT_LEASES, self.new_log_begun)
            self.check(f"round {i}", r, written, ordered=False)

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_dos_style_writer_without_leases(self):
        # Open, seek to the end, write: lines land where the end was a
        # moment before. Before the swap that is the old log, which the run
        # only reads, and the new log is not the log's yet.
        for i in range(2):
            self.reset({LOG: self.big()})
            r, written = self.write_beside(self.WITHOUT_LEASES, self.new_log_begun,
                                           dos_style=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNoBackup("DOS-style writer")
            # The rewritten log comes first, whole: the writer never sees the
            # new log before the swap. After it stand the writer's lines,
            # carried or its own; where it sought an end that the carry had
            # moved on from meanwhile, it overwrote some of those, never a
            # line of the old log.
            data = self.read(LOG)
            new = minimized(self.big())
            self.assertEqual(data[:len(new)], new, f"round {i}")
            self.assertIn(b" writer line ", data[len(new):], f"round {i}")

    def round_under_strace(self, where, call, injection):
        argv = [STRACE, "-f", "-qq", "-o", "/dev/null", "-e", f"trace={call}",
                "-e", f"inject={call}:{injection}", BIN]
        self.reset({LOG: self.big()})
        r, written = self.write_beside(argv, self.new_log_begun)
        self.check(where, r, written)

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_writer_at_the_moment_of_the_swap(self):
        # The rename that gives the new log the log's name is held up, with
        # the writer adding lines to the old log meanwhile: the log's name
        # never stands empty, and every line is carried.
        self.round_under_strace("held-up swap", "renameat", "delay_enter=300000:when=1")

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_writer_where_the_file_system_has_no_hard_links(self):
        # As exFAT or FAT through FUSE: no hard links; the names are then
        # exchanged in one step.
        self.round_under_strace("no hard links", "linkat", "error=EPERM")


    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_writer_that_creates_the_log_inside_a_swap_by_two_renames(self):
        # No links, no exchange, no no-replace rename: the swap is two
        # renames, and the first (after the exchange's move and its undo) is
        # held up with the log's name empty, which the writer creates. The
        # old log goes back by renames too, which a writer this fast (and a
        # run slowed by strace) may beat every time: then the run keeps the
        # old log under the backup name and says so. Either way every line
        # is in one of the two, and the new log is gone.
        argv = [STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=link,linkat,renameat2,renameat",
                "-e", "inject=link,linkat:error=EPERM", "-e", "inject=renameat2:error=EINVAL",
                "-e", "inject=renameat:delay_exit=300000:when=3", BIN]
        self.reset({LOG: self.big()})
        r, written = self.write_beside(argv, self.new_log_begun)
        where = "swap by two renames"
        self.assertEqual(r.returncode, 1, f"{where}: {r.stderr!r}")
        self.assertIn(b'another program created the log "T-MAIL.LOG" again during the swap', r.stderr)
        back = b"the old log is back under its name" in r.stderr
        self.assertEqual(sorted(os.listdir(self.dir)), [LOG] if back else [BAK, LOG], r.stderr)
        theirs, ours = writer_lines(self.read(LOG))
        if not back:
            self.assertIn(b'the old log is kept as "T-MAIL.BAK"', r.stderr)
            self.assertEqual(ours, b"", where)
            kept_theirs, ours = writer_lines(self.read(BAK))
            theirs += kept_theirs
        self.assertEqual(sorted(theirs), [line[:-2] for line in written], where)
        self.assertEqual(ours, self.big(), where)


@needs_strace
class PoorFileSystems(Scratch):
    """File systems that lack what the swap and the new log's ownership
    would use (FUSE drivers for FAT and exFAT): the run still replaces the
    log."""

    def test_table(self):
        cases = [
            ("no hard links", ["inject=linkat:error=EPERM"]),
            ("no hard links, no exchange", ["inject=linkat:error=EPERM",
                                            "inject=renameat2:error=EINVAL:when=1"]),
            ("no links, no exchange, no no-replace rename",
             ["inject=linkat:error=EPERM", "inject=renameat2:error=EINVAL"]),
            ("no owners or modes", ["inject=fchown,fchmod:error=ENOSYS"]),
            ("owners and modes not supported", ["inject=fchown,fchmod:error=EOPNOTSUPP"]),
        ]
        for what, injections in cases:
            with self.subTest(what):
                self.reset({LOG: ORIGINAL})
                argv = [STRACE, "-f", "-qq", "-o", "/dev/null"]
                for injection in injections:
                    argv += ["-e", injection]
                r = run_binary(self.dir, argv)
                self.assertEqual(r.returncode, 0, f"{what}: {r.stderr!r}")
                self.assertNoBackup(what)
                self.assertEqual(sorted(os.listdir(self.dir)), [LOG])
                self.assertEqual(self.read(LOG), minimized(ORIGINAL))


class WriterBesideAFailedRun(Scratch):
    """A program appends to the log while a run fails or is interrupted:
    the log was never touched, so every line it added is in it, after the
    old log, in the order written."""

    def run_with_writer(self, argv, act=None):
        written, stop = [], threading.Event()
        p = subprocess.Popen(argv, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=ENV)
        while not os.path.exists(self.path(TMP)) and p.poll() is None:
            pass
        t = threading.Thread(target=append_until, args=(self.path(LOG), written, stop))
        t.start()
        try:
            if act is not None:
                act(p)
            out, err = p.communicate(timeout=120)
        finally:
            stop.set()
            t.join()
        return p.returncode, err, written

    def check(self, where, code, expected, err, original, written):
        self.assertEqual(code, expected, f"{where}: {err!r}")
        self.assertNoBackup(where)
        self.assertEqual(sorted(os.listdir(self.dir)), [LOG], where)
        self.assertEqual(self.read(LOG), original + b"".join(written), where)

    def test_interrupted(self):
        big = log_text(400000)
        final = len(minimized(big))

        def mid_pass():
            try:
                return os.stat(self.path(TMP)).st_size < final
            except OSError:
                return False

        def interrupt(p):
            if stop_in_state(p, mid_pass):
                p.send_signal(signal.SIGTERM)
                os.kill(p.pid, signal.SIGCONT)

        for attempt in range(5):
            self.reset({LOG: big})
            code, err, written = self.run_with_writer([BIN], interrupt)
            if code == 255:
                break
        else:
            self.skipTest("the pass was never caught under way in 5 runs")
        self.check("SIGTERM", code, 255, err, big, written)

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_disk_full(self):
        first = new_log_writes(self.clean_trace({LOG: ORIGINAL}))[0]
        self.reset({LOG: ORIGINAL})
        argv = [STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
                "-e", f"inject=write:error=ENOSPC:when={first}+", BIN]
        code, err, written = self.run_with_writer(argv)
        self.check("disk full", code, 101, err, ORIGINAL, written)


class FollowingReader(Scratch):
    """`tail -F` follows the log across a run: it reopens the log's name at
    the swap and shows the lines added after the run. Its open, made without
    waiting, may meet the new log while the run still holds it from openers;
    it then says the log has become inaccessible, and once the run lets go
    that it has become accessible again."""

    @unittest.skipUnless(shutil.which("tail"), "tail is not installed")
    def test_tail_follows_across_the_run(self):
        self.reset({LOG: ORIGINAL})
        tail = subprocess.Popen(["tail", "-F", "-n", "0", "-s", "0.05", self.path(LOG)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            r = run_binary(self.dir)
            self.assertEqual(r.returncode, 0, r.stderr)
            line = b"31/03 23:59:59 written after the run\r\n"
            with open(self.path(LOG), "ab") as f:
                f.write(line)
            seen = b""
            deadline = time.monotonic() + 30
            os.set_blocking(tail.stdout.fileno(), False)
            while line not in seen:
                self.assertLess(time.monotonic(), deadline, f"tail showed {seen[-200:]!r}")
                chunk = tail.stdout.read()
                seen += chunk or b""
        finally:
            tail.kill()
            _, err = tail.communicate()
        if b"has become inaccessible" in err:
            self.assertIn(b"has become accessible", err)


@unittest.skipUnless(IS_ROOT, "needs root to act as two users")
class LinkSwapper(Scratch):
    """Another user keeps putting, in the place of the log, a link to a file
    only root may read, or a FIFO, while root runs the program over and
    over. No run reads the file or hangs: each either rewrites the real log
    or refuses."""

    def test_two_hundred_runs(self):
        user = 4999
        self.reset({})
        os.chown(self.dir, user, user)
        os.chmod(self.dir, 0o1777)
        secret = os.path.join(self._tmp.name, "secret")
        with open(secret, "wb") as f:
            f.write(b"31/03 23:59:59 SECRET\r\n" * 100)
        os.chmod(secret, 0o600)
        with open(self.path(LOG), "wb") as f:
            f.write(ORIGINAL)
        os.chown(self.path(LOG), user, user)
        # The other user's loop: the log moves aside, a link to the secret
        # (or, every other time, a FIFO) takes its name, and the log comes
        # back over it.
        script = ('d=$1; s=$2; i=0; while :; do i=$((i+1)); mv -f "$d/T-MAIL.LOG" "$d/real"; '
                  'if [ $((i % 2)) = 1 ]; then ln -sf "$s" "$d/T-MAIL.LOG"; '
                  'else mkfifo "$d/T-MAIL.LOG"; fi; mv -f "$d/real" "$d/T-MAIL.LOG"; done')

        def drop():
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)

        swapper = subprocess.Popen(["/bin/sh", "-c", script, "sh", self.dir, secret],
                                   preexec_fn=drop, stderr=subprocess.DEVNULL)
        try:
            for i in range(200):
                r = run_binary(self.dir, timeout=30)
                self.assertIsNotNone(r.returncode, f"run {i} hung")
                self.assertIn(r.returncode, (0, 1), f"run {i}: {r.stderr!r}")
        finally:
            swapper.kill()
            swapper.wait()
        with open(secret, "rb") as f:
            self.assertEqual(f.read(), b"31/03 23:59:59 SECRET\r\n" * 100)
        for name in os.listdir(self.dir):
            p = self.path(name)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    self.assertNotIn(b"SECRET", f.read(), name)


@unittest.skipUnless(IS_ROOT and UNSHARE, "needs root and unshare for a PID namespace")
class WriterInAnotherPidNamespace(Scratch):
    """The run sees its own /proc only, as in a container: a writer outside
    holds the log open, the lease says someone has it open and /proc shows
    no one. The run refuses instead of going on."""

    def test_unseen_writer(self):
        self.reset({LOG: ORIGINAL})
        writer = os.open(self.path(LOG), os.O_WRONLY | os.O_APPEND)
        try:
            r = subprocess.run([UNSHARE, "-p", "-f", "--mount-proc", BIN], cwd=self.dir,
                               capture_output=True, env=ENV, timeout=60)
            os.write(writer, b"31/03 23:59:59 still writing\r\n")
        finally:
            os.close(writer)
        if r.returncode != 1 and b"unshare" in r.stderr:
            self.skipTest(f"no PID namespace here: {r.stderr!r}")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(f'Fatal error: cannot rename T-Mail log file "{LOG}".\nProgram terminated.\n'
                      f'"{LOG}" is open for writing by a process this run cannot see\n',
                      r.stderr.decode())
        self.assertNoBackup("unseen writer")
        self.assertEqual(self.read(LOG), ORIGINAL + b"31/03 23:59:59 still writing\r\n")


class HeldOpenWriter(Scratch):
    """A program that holds the log open for writing across the run would go
    on writing into the old log after it is erased. The run refuses before
    it changes anything, and no line the program writes is lost."""

    def test_writer_open_before_during_and_after(self):
        self.reset({LOG: ORIGINAL})
        line = lambda when, i: f"31/03 23:59:59 line {i} written {when}\r\n".encode()
        writer = os.open(self.path(LOG), os.O_WRONLY | os.O_APPEND)
        try:
            before = [line("before", i) for i in range(3)]
            for x in before:
                os.write(writer, x)
            p = subprocess.Popen([BIN], cwd=self.dir, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=ENV)
            during = []
            while p.poll() is None:
                during.append(line("during", len(during)))
                os.write(writer, during[-1])
                time.sleep(0.005)
            out, err = p.communicate()
            after = [line("after", i) for i in range(3)]
            for x in after:
                os.write(writer, x)
        finally:
            os.close(writer)
        self.assertEqual(p.returncode, 1, err)
        self.assertIn(f'Fatal error: cannot rename T-Mail log file "{LOG}".\nProgram terminated.\n'
                      f'"{LOG}" is open for writing by process {os.getpid()} (', err.decode())
        self.assertNoBackup("held open")
        self.assertEqual(self.read(LOG), ORIGINAL + b"".join(before + during + after))

    @unittest.skipUnless(IS_ROOT, "needs root to run the program as another user")
    def test_as_a_user_who_does_not_own_the_log(self):
        # Not the log's owner, the run could not give the new log the old
        # one's owner: it refuses before it looks for writers at all,
        # whoever holds the log open.
        uid = 65534
        binary, drop = self.binary_for(uid)
        os.chmod(self.dir, 0o777)
        holder = ["/bin/sh", "-c", 'exec 3>>"$1"; echo; exec sleep 60', "sh", self.path(LOG)]
        for holder_uid in (uid, 0):
            with self.subTest(holder_uid=holder_uid):
                self.reset({LOG: ORIGINAL})
                os.chmod(self.path(LOG), 0o666)
                h = subprocess.Popen(holder, stdout=subprocess.PIPE,
                                     preexec_fn=drop if holder_uid == uid else None)
                try:
                    h.stdout.readline()  # the log is open
                    r = subprocess.run([binary], cwd=self.dir, capture_output=True, env=ENV,
                                       timeout=60, preexec_fn=drop)
                finally:
                    h.kill()
                    h.wait()
                self.assertNoBackup("not the owner")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f'Fatal error: T-Mail log file "{LOG}" belongs to '
                              f'{user_name(OWNER[0])}.', r.stderr.decode())
                self.assertEqual(self.read(LOG), ORIGINAL)


def user_name(uid):
    """A user as the program names one: by name, by number where it has none."""
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def group_name(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


def fat_through_fuse():
    """Whether a FAT image can be mounted through FUSE here."""
    return (IS_ROOT and os.path.exists("/dev/fuse") and shutil.which("fusefat") is not None
            and shutil.which("mkfs.vfat") is not None and shutil.which("fusermount") is not None)


@unittest.skipUnless(IS_ROOT, "needs root to run the program as other users")
class AnotherUsersRun(Scratch):
    """The new log is its creator's unless the run may give it the old log's
    owner and group: a run that could not refuses before it creates or
    erases anything, and so does its dry run. Where the file system keeps
    no owners, every file is the mount's and the run goes on."""

    USER = 65534
    MAILER = (4321, 4322)

    def run_as(self, uid, args=()):
        binary, drop = self.binary_for(uid)
        return subprocess.run([binary, *args], cwd=self.dir, capture_output=True, env=ENV,
                              timeout=60, preexec_fn=drop)

    def test_owner_and_group(self):
        refused_owner = ('T-Mail log file "T-MAIL.LOG" belongs to {0}.',
                         "the new log would not be {0}'s: run kestravo as {0} or as root.")
        refused_group = ('T-Mail log file "T-MAIL.LOG" belongs to {0}:{1}.',
                         "the new log would not be in the group {1}: run kestravo as root, or as "
                         "{0} in the group {1}.")
        cases = [
            # (case, the log's owner and group, refusal or None: the run goes on)
            ("another user's log", self.MAILER, refused_owner),
            ("the user's own log in a group not theirs", (self.USER, self.MAILER[1]),
             refused_group),
            ("the user's own log and group", (self.USER, self.USER), None),
        ]
        os.chmod(self.dir, 0o777)
        for case, (uid, gid), refusal in cases:
            for args in ([], ["-DryRun"]):
                with self.subTest(case, args=args):
                    self.reset({LOG: ORIGINAL, BAK: b""})
                    os.chown(self.path(LOG), uid, gid)
                    os.chmod(self.path(LOG), 0o664)
                    before = os.stat(self.path(LOG))
                    r = self.run_as(self.USER, args)
                    after = os.stat(self.path(LOG))
                    self.assertEqual((after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)),
                                     (uid, gid, 0o664), case)
                    if refusal is None:
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(self.read(LOG),
                                         ORIGINAL if args else minimized(ORIGINAL))
                        continue
                    message, reason = (t.format(user_name(uid), group_name(gid))
                                       for t in refusal)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(r.stderr.decode().split("\n")[-4:],
                                     ["Fatal error: " + message, "Program terminated.", reason, ""])
                    # Not even the empty leftover backup was erased.
                    self.assertEqual(sorted(os.listdir(self.dir)), [BAK, LOG])
                    self.assertEqual(self.read(LOG), ORIGINAL)
                    self.assertEqual(after.st_mtime_ns, before.st_mtime_ns)

    @unittest.skipUnless(fat_through_fuse(), "needs root, /dev/fuse, fusefat and mkfs.vfat")
    def test_a_file_system_without_owners(self):
        image, mount = self.path("fat.img"), os.path.join(self._tmp.name, "fat")
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run(["mkfs.vfat", image], check=True, capture_output=True)
        os.mkdir(mount)
        subprocess.run(["fusefat", "-o", "rw+,allow_other", image, mount], check=True,
                       capture_output=True)
        try:
            with open(os.path.join(mount, LOG), "wb") as f:
                f.write(ORIGINAL)
            r = subprocess.run([self.binary_for(self.USER)[0]], cwd=mount, capture_output=True,
                               env=ENV, timeout=60, preexec_fn=self.binary_for(self.USER)[1])
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(mount, LOG), "rb") as f:
                self.assertEqual(f.read(), minimized(ORIGINAL))
            self.assertEqual(os.listdir(mount), [LOG])
        finally:
            subprocess.run(["fusermount", "-u", mount], check=False)


# The numbers of the calls that sleep, by machine: after the swap the run
# sleeps only while it waits for a moment without a writer of the old log.
SLEEP_CALLS = {"x86_64": {"35", "230"}, "aarch64": {"101", "115"}}.get(os.uname().machine)


def sleeping(pid):
    """Whether `pid` is in a call that sleeps."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            call = f.read().split()
    except OSError:
        return False
    return bool(call) and call[0] in SLEEP_CALLS


@unittest.skipUnless(SLEEP_CALLS, "which calls sleep is not known for this machine")
class WriterBeforeTheErase(Scratch):
    """A program opens the log while the pass runs and writes to that
    descriptor after the swap, into the old log, now the backup; the run has
    carried what there was and waits to erase the backup. It erases it only
    once no one has it open for writing: what the program wrote until it
    closed the log is carried. A program that keeps it open keeps it: the
    run ends with both logs and names the program, and no line is lost."""

    line = staticmethod(lambda what: f"31/03 23:59:59 {what}\r\n".encode())

    def writer_across_the_swap(self):
        """Starts a run, opens the log while the run has its new log aside,
        writes a line, and stops the run once it waits to hold the old log.
        Gives the stopped run and the writer's descriptor."""
        for attempt in range(5):
            self.reset({LOG: ORIGINAL})
            old_log = os.stat(self.path(LOG)).st_ino
            p = subprocess.Popen([BIN], cwd=self.dir, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=ENV)
            if stop_in_state(p, lambda: os.path.exists(self.path(TMP))):
                break
            p.communicate()
        else:
            self.skipTest("the run was never caught with its new log aside in 5 runs")
        writer = os.open(self.path(LOG), os.O_WRONLY | os.O_APPEND)
        self.assertEqual(os.fstat(writer).st_ino, old_log)
        os.write(writer, self.line("written before the swap"))
        os.kill(p.pid, signal.SIGCONT)

        def waiting():
            try:
                return os.stat(self.path(BAK)).st_ino == old_log and sleeping(p.pid)
            except OSError:
                return False

        if not stop_in_state(p, waiting):
            os.close(writer)
            out, err = p.communicate()
            self.fail(f"the run never waited for the writer: {p.returncode} {err!r}")
        return p, writer

    def test_writer_that_closes(self):
        p, writer = self.writer_across_the_swap()
        try:
            os.write(writer, self.line("written after the last round"))
        finally:
            os.close(writer)
        os.kill(p.pid, signal.SIGCONT)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertNoBackup("writer that closes")
        self.assertEqual(self.read(LOG), minimized(ORIGINAL) +
                         self.line("written before the swap") +
                         self.line("written after the last round"))

    def test_writer_that_keeps_the_log_open(self):
        p, writer = self.writer_across_the_swap()
        try:
            os.write(writer, self.line("written after the last round"))
            os.kill(p.pid, signal.SIGCONT)
            out, err = p.communicate(timeout=60)
            os.write(writer, self.line("written after the run"))
        finally:
            os.close(writer)
        self.assertEqual(p.returncode, 5, err)
        self.assertTrue(REPORT.match(out), out)
        self.assertIn(f'Access denied: the new log is "{LOG}"; the old log is kept as "{BAK}", '
                      f'open for writing by process {os.getpid()} (', err.decode())
        carried = self.line("written before the swap") + self.line("written after the last round")
        self.assertEqual(self.read(LOG), minimized(ORIGINAL) + carried)
        self.assertEqual(self.read(BAK), ORIGINAL + carried + self.line("written after the run"))


def in_call(pid, number, argument=None):
    """Whether `pid` is in (or about to enter) system call `number`, with its
    second argument `argument` when given."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            call = f.read().split()
    except OSError:
        return False
    return (len(call) > 2 and call[0] == str(number) and
            (argument is None or int(call[2], 16) == argument))


def traced_child(tracer):
    """The process strace (`tracer`) runs, once it runs."""
    try:
        with open(f"/proc/{tracer}/task/{tracer}/children") as f:
            children = f.read().split()
    except OSError:
        return None
    return int(children[0]) if children else None


@needs_strace
@unittest.skipUnless(os.uname().machine == "x86_64", "the call numbers are x86_64's")
class OpenerOfTheHeldBackup(Scratch):
    """A program opens the old log by the backup's name, for writing, while
    the run holds it before the erase: its open waits. The run lets it in
    instead of erasing the file under it, and carries its line."""

    FCNTL, OPENAT, F_GETLEASE = 72, 257, 1025

    def test_its_line_is_carried(self):
        trace = self.clean_trace({LOG: ORIGINAL})
        fcntls = [line for line, name in trace if name == "fcntl"]
        asks = [i + 1 for i, line in enumerate(fcntls) if "F_GETLEASE" in line]
        self.assertTrue(asks, "the run never asks whether a writer waits")
        self.reset({LOG: ORIGINAL})
        line = b"31/03 23:59:59 written through the backup's name\r\n"
        # The run is held as it is about to ask; meanwhile the opener comes.
        p = subprocess.Popen([STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fcntl",
                              "-e", f"inject=fcntl:delay_enter=1000000:when={asks[0]}", BIN],
                             cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=ENV)
        opener = {}

        def open_the_backup():
            opener["tid"] = threading.get_native_id()
            fd = os.open(self.path(BAK), os.O_WRONLY | os.O_APPEND)
            os.write(fd, line)
            os.close(fd)

        t = threading.Thread(target=open_the_backup)
        try:
            while not in_call(traced_child(p.pid), self.FCNTL, self.F_GETLEASE):
                self.assertIsNone(p.poll(), "the run ended before it asked")
            t.start()
            while "tid" not in opener or not in_call(f"{os.getpid()}/task/{opener['tid']}",
                                                     self.OPENAT):
                self.assertTrue(t.is_alive() or "tid" not in opener, "the open did not wait")
            out, err = p.communicate(timeout=60)
        finally:
            if t.is_alive() or "tid" in opener:
                t.join()
        self.assertEqual(p.returncode, 0, err)
        self.assertNoBackup("opener of the backup")
        self.assertEqual(self.read(LOG), minimized(ORIGINAL) + line)


class LineAtATimeWriter(Scratch):
    """A program opens the log, appends one line and closes it, for every
    line and as fast as it can (as binkd does), while the log is rewritten
    hundreds of times over: no run is refused, and every line it wrote is in
    the log once, in the order written."""

    def test_hundreds_of_runs(self):
        small = log_text(300)
        self.reset({LOG: small})
        written, stop = [], threading.Event()

        def write_lines():
            while not stop.is_set():
                line = f"31/03 23:59:59 writer line {len(written):07d}\r\n".encode()
                fd = os.open(self.path(LOG), os.O_WRONLY | os.O_APPEND)
                os.write(fd, line)
                os.close(fd)
                written.append(line)
                time.sleep(0.0005)

        t = threading.Thread(target=write_lines)
        t.start()
        try:
            for i in range(300):
                r = run_binary(self.dir, timeout=60)
                self.assertEqual(r.returncode, 0, f"run {i}: {r.stderr!r}")
        finally:
            stop.set()
            t.join()
        self.assertGreater(len(written), 300)
        self.assertEqual(sorted(os.listdir(self.dir)), [LOG])
        theirs, ours = writer_lines(self.read(LOG))
        self.assertEqual(theirs, [line[:-2] for line in written])
        self.assertEqual(ours, minimized(small))


def open_files(pid):
    """The inodes of the files process `pid` has open now."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for fd in fds:
        try:
            inodes.add(os.stat(f"/proc/{pid}/fd/{fd}").st_ino)
        except OSError:
            pass  # closed meanwhile
    return inodes


@unittest.skipUnless(IS_ROOT, "needs root to act as several users")
class Readers(Scratch):
    """A program that only reads the log never stops a run, whoever runs it
    and whoever runs the program: `tail -f` of the log's owner or of another
    user, beside a run as root or as the log's owner."""

    @unittest.skipUnless(shutil.which("tail"), "tail is not installed")
    def test_tail_f_of_each_user(self):
        owner, other = OWNER[0], self.OTHER_USER
        for run_as, reader in [(0, owner), (0, other), (owner, owner), (owner, other)]:
            with self.subTest(run_as=run_as, reader=reader):
                self.reset({LOG: ORIGINAL})
                os.chmod(self.path(LOG), 0o644)
                os.chown(self.dir, *OWNER)
                binary, drop = self.binary_for(run_as) if run_as else (BIN, None)
                if run_as:
                    def drop():  # the owner in the log's group, so that it may run on it
                        os.setgroups([])
                        os.setgid(OWNER[1])
                        os.setuid(OWNER[0])
                _, as_reader = self.binary_for(reader)
                tail = subprocess.Popen(["tail", "-f", "-n", "0", self.path(LOG)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        preexec_fn=as_reader)
                try:
                    log = os.stat(self.path(LOG)).st_ino
                    while log not in open_files(tail.pid):
                        if tail.poll() is not None:
                            self.fail(f"tail ended: {tail.stderr.read()!r}")
                    r = subprocess.run([binary], cwd=self.dir, capture_output=True, env=ENV,
                                       timeout=60, preexec_fn=drop)
                finally:
                    tail.kill()
                    tail.communicate()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNoBackup("reader")
                self.assertEqual(self.read(LOG), minimized(ORIGINAL))


@unittest.skipUnless(IS_ROOT, "needs root to own links as other users")
class PlantedLink(Scratch):
    """In a sticky, world-writable directory another user, or the
    directory's owner, plants T-MAIL.LOG as a link to a file of root's. Run
    as root there, the link is refused and the file is untouched."""

    def test_link_owners(self):
        # Followed only when its owner could change the file it points to
        # anyway: the run's own user (root here), or the file's owner.
        dir_owner, stranger = OWNER[0], 4999
        for link_owner, file_owner, followed in [(stranger, 0, False), (dir_owner, 0, False),
                                                 (dir_owner, dir_owner, True), (0, 0, True)]:
            with self.subTest(link_owner=link_owner, file_owner=file_owner):
                self.reset({})
                os.chown(self.dir, dir_owner, dir_owner)
                os.chmod(self.dir, 0o1777)
                target = os.path.join(self._tmp.name, "system-file")
                with open(target, "wb") as f:
                    f.write(ORIGINAL)
                os.chmod(target, 0o644)
                os.chown(target, file_owner, file_owner)
                os.symlink(target, self.path(LOG))
                os.lchown(self.path(LOG), link_owner, link_owner)
                r = run_binary(self.dir)
                self.assertEqual(os.readlink(self.path(LOG)), target)
                self.assertEqual(os.listdir(self.dir), [LOG])
                self.assertEqual(sorted(os.listdir(self._tmp.name)), ["system-file", "work"])
                with open(target, "rb") as f:
                    data = f.read()
                if followed:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(data, minimized(ORIGINAL))
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(f'Fatal error: access denied to T-Mail log file "{LOG}".\n',
                                  r.stderr.decode())
                    self.assertEqual(data, ORIGINAL)
                    self.assertEqual(os.stat(target).st_uid, file_owner)
                os.unlink(target)

    def test_planted_link_in_the_path(self):
        # The rule holds for a link among the directories of the log's path.
        self.reset({})
        os.chmod(self.dir, 0o1777)
        store = os.path.join(self._tmp.name, "store")
        os.mkdir(store)
        with open(os.path.join(store, LOG), "wb") as f:
            f.write(ORIGINAL)
        os.symlink(store, self.path("logs"))
        os.lchown(self.path("logs"), 4999, 4999)
        r = subprocess.run([BIN, f"logs/{LOG}"], cwd=self.dir, capture_output=True, env=ENV,
                           timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(f'Fatal error: access denied to T-Mail log file "logs/{LOG}".\n',
                      r.stderr.decode())
        self.assertEqual(os.listdir(store), [LOG])
        with open(os.path.join(store, LOG), "rb") as f:
            self.assertEqual(f.read(), ORIGINAL)

# Run as another user: exchanges the two names of argv in one step, twice
# a round, until SIGTERM, so that each name ends where it began.
EXCHANGER = r"""
import ctypes, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = (n.encode() for n in sys.argv[1:3])
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
def exchange():
    if libc.renameat2(-100, a, -100, b, 2) != 0:  # AT_FDCWD, RENAME_EXCHANGE
        raise OSError(ctypes.get_errno(), "renameat2")
exchange(); exchange()
print("ready", flush=True)
while not stop:
    exchange(); exchange()
"""


# A Python the other user may run: the one running the tests may be in root's
# home.
SYSTEM_PYTHON = shutil.which("python3", path="/usr/bin:/bin")


@unittest.skipUnless(IS_ROOT and SYSTEM_PYTHON, "needs root and a Python for another user")
class SwappedDirectory(Scratch):
    """Another user owns the directory that holds the log's directory (or
    the archive's) and keeps exchanging that directory with a link of its
    own to a directory only root may enter, where root's own file lies,
    while root runs the program over and over. The link is one the run must
    not follow: every run works on the user's files or refuses, and root's
    directory is never touched."""

    USER = 4999
    RUNS = 300
    SMALL = log_text(160)

    def test_directory_exchanged_during_runs(self):
        secret_gz = gzip.compress(b"root's archive\r\n")
        # (what is exchanged, what root's directory holds)
        cases = [("log", {LOG: self.SMALL}), ("archive", {"a.gz": secret_gz}),
                 ("archive", {})]
        for swapped, secret_files in cases:
            with self.subTest(swapped=swapped, secret=sorted(secret_files)):
                self.exchange_during_runs(swapped, secret_files)

    def exchange_during_runs(self, swapped, secret_files):
        top = tempfile.mkdtemp(dir=self._tmp.name)
        os.chmod(self._tmp.name, 0o755)
        os.chmod(top, 0o755)
        home = os.path.join(top, "home")
        secret = os.path.join(top, "secret")
        os.mkdir(home)
        os.mkdir(secret, 0o700)
        for name, data in secret_files.items():
            with open(os.path.join(secret, name), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(secret, name), 0o600)
        os.symlink(secret, os.path.join(home, "link"))
        mine = os.path.join(home, "dir")
        os.mkdir(mine)
        for p in (home, mine):
            os.chown(p, self.USER, self.USER)
        os.lchown(os.path.join(home, "link"), self.USER, self.USER)
        # The test reaches the user's files through descriptors, whatever
        # name the directory has at the moment.
        mine_fd = os.open(mine, os.O_RDONLY | os.O_DIRECTORY)
        log_fd = mine_fd if swapped == "log" else os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        log_name = os.path.join(mine if swapped == "log" else self.dir, LOG)
        args = [log_name] if swapped == "log" else [f"-Archive:{mine}/a.gz", log_name]
        before = {name: os.stat(os.path.join(secret, name)) for name in secret_files}

        def drop():
            os.setgroups([])
            os.setgid(self.USER)
            os.setuid(self.USER)

        exchanger = subprocess.Popen([SYSTEM_PYTHON, "-c", EXCHANGER, mine,
                                      os.path.join(home, "link")], preexec_fn=drop,
                                     stdout=subprocess.PIPE)
        outcomes = set()
        try:
            self.assertEqual(exchanger.stdout.readline(), b"ready\n")
            for i in range(self.RUNS):
                for name in os.listdir(mine_fd):
                    os.unlink(name, dir_fd=mine_fd)
                fd = os.open(LOG, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=log_fd)
                os.write(fd, self.SMALL)
                os.close(fd)
                os.chown(LOG, self.USER, self.USER, dir_fd=log_fd)
                r = run_binary(top, args=args, timeout=30)
                outcomes.add(r.returncode)
                self.assertEqual(sorted(os.listdir(secret)), sorted(secret_files), f"run {i}")
                for name, data in secret_files.items():
                    p = os.path.join(secret, name)
                    with open(p, "rb") as f:
                        self.assertEqual(f.read(), data, f"run {i}: {name}")
                    now = os.stat(p)
                    self.assertEqual((now.st_ino, now.st_mode, now.st_nlink, now.st_uid),
                                     (before[name].st_ino, before[name].st_mode, 1, 0),
                                     f"run {i}: {name}")
                with open(os.open(LOG, os.O_RDONLY, dir_fd=log_fd), "rb") as f:
                    log = f.read()
                left = sorted(os.listdir(log_fd))
                if swapped == "archive":
                    left += sorted("archive " + n for n in os.listdir(mine_fd))
                if r.returncode == 0:
                    self.assertEqual(log, minimized(self.SMALL), f"run {i}")
                    if swapped == "archive":
                        self.assertEqual(left, [LOG, "archive a.gz"], f"run {i}")
                        with open(os.open("a.gz", os.O_RDONLY, dir_fd=mine_fd), "rb") as f:
                            self.assertTrue(gzip.decompress(f.read()), f"run {i}")
                    else:
                        self.assertEqual(left, [LOG], f"run {i}")
                else:
                    self.assertEqual(r.returncode, 1, f"run {i}: {r.stderr!r}")
                    self.assertIn(b"Fatal error: ", r.stderr, f"run {i}")
                    self.assertEqual(log, self.SMALL, f"run {i}")
                    self.assertEqual(left, [LOG], f"run {i}")
        finally:
            exchanger.terminate()
            exchanger.wait()
            exchanger.stdout.close()
            os.close(mine_fd)
            if log_fd != mine_fd:
                os.close(log_fd)
        # Some runs met the link and refused, others found the directory:
        # the exchanges did come in the middle of runs.
        self.assertEqual(outcomes, {0, 1}, "the runs met only one side of the exchange")


LINE_END = re.compile(rb"\r\n|\r|\n")


def lines_as_read(data):
    """The lines a reader gets, each whole with the line end it had: a line
    ends at CR LF, CR or LF, Ctrl-Z bytes that only Ctrl-Z bytes follow are
    the end mark."""
    data = data.rstrip(b"\x1a")
    lines, pos = [], 0
    while pos < len(data):
        end = LINE_END.search(data, pos)
        text = data[pos:end.start() if end else len(data)]
        lines.append(text + (end.group() if end else b""))
        pos = end.end() if end else len(data)
    return lines


class BadInput(Scratch):
    """Logs no mailer writes: huge, endless lines, garbage, NUL, only Ctrl-Z."""

    def test_table(self):
        rng = random.Random(5)
        garbage = bytes(rng.randrange(256) for _ in range(300000))
        cases = [
            # (name, make the log, expected new log, a number n for n NUL bytes,
            #  or None for "lines as read"): every line whole
            ("4 GiB sparse log", lambda p: os.truncate(p, 4 << 30), 4 << 30),
            ("one 10 MB line without line ends", lambda p: self.fill(p, b"x" * (10 << 20)),
             b"x" * (10 << 20)),
            ("binary garbage", lambda p: self.fill(p, garbage), None),
            ("NUL bytes", lambda p: self.fill(p, b"a\0b\r\n\0\0\r\n\0"), b"a\0b\r\n\0\0\r\n\0"),
            ("only Ctrl-Z", lambda p: self.fill(p, b"\x1a" * 3), b""),
        ]
        for name, make, expected in cases:
            with self.subTest(name):
                self.reset({})
                if isinstance(expected, int) and shutil.disk_usage(self.dir).free < expected + (1 << 30):
                    self.skipTest(f"the new log of the {name} takes {expected >> 30} GiB, and the "
                                  "scratch directory's file system has not that much free")
                open(self.path(LOG), "wb").close()
                make(self.path(LOG))
                before = os.path.getsize(self.path(LOG))
                if expected is None:
                    # No keyword stands at column 16 of these lines: all of
                    # them stay, each with its line end.
                    expected = b"".join(lines_as_read(self.read(LOG)))
                r = run_binary(self.dir, timeout=300)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(os.listdir(self.dir)), [LOG])
                if isinstance(expected, int):
                    # Too much to hold in memory: looked at a part at a time.
                    self.assertEqual(os.path.getsize(self.path(LOG)), expected)
                    with open(self.path(LOG), "rb") as f:
                        for part in iter(lambda: f.read(1 << 24), b""):
                            self.assertEqual(part.count(0), len(part), "not all NUL bytes")
                    after = expected
                else:
                    out = self.read(LOG)
                    self.assertTrue(out == expected, "the new log is not the lines as read")
                    after = len(out)
                saved = 0 if before == 0 else 100 - after * 100 / before
                percent = int(abs(saved) + 0.5) * (1 if saved >= 0 else -1)  # halves away from 0
                self.assertIn(f"Done. {before} bytes - {after} bytes. {percent} % saved "
                              f"({before - after} bytes).", r.stderr.decode("utf-8", "replace"))

    @staticmethod
    def fill(path, data):
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    unittest.main()
