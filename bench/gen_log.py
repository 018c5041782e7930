#!/usr/bin/env python3
"""Writes a synthetic T-Mail log of a given size, the same bytes for the same seed.

Lines are "DD/MM HH:MM:SS message" with CR LF ends, the message from column 16,
text in code page 866. The log holds what a busy FidoNet node logs: dial-out
sessions with runs of "Calling" lines of varying length, polls with runs of
"Polling" lines, incoming calls, EMSI handshakes with their detail lines, file
transfers, events and Russian messages, over a spread of dates that crosses
month and year ends. A few lines are there to keep a minimizer honest: a
keyword one column late, a keyword inside the text, empty lines, a line
longer than 255 characters, a crash's run of NUL bytes joining two calls
into one long line inside a run, an EMSI block right after a cut run of
calls, EMSI detail that breaks off before its Handshake: line, a line with a
lone LF end, Ctrl-Z inside a line.

Usage: gen_log.py SIZE OUTPUT [--seed N]
SIZE is a byte count with an optional K, M or G suffix (powers of 1024). The
log ends at a whole session, so it is shorter than SIZE by less than one
session's lines.
"""

import argparse
import random
import sys

DAYS_IN_MONTH = (31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)

SYSTEMS = [
    "Московская BBS", "Узел \"Север\"", "Fido Point Station", "Радио-Клуб BBS",
    "Sunrise BBS", "Сибирский узел", "The Black Cat", "Казанская сеть",
    "Невский проспект", "Hobbit Hole", "Уральский терминал", "Dark Side of the Moon",
]
SYSOPS = [
    "Иван Петров", "Сергей Смирнов", "Alex Ivanov", "Пётр Кузнецов", "Андрей Волков",
    "Dmitry Orlov", "Наталья Соколова", "Михаил Лебедев", "Oleg Morozov",
]
LOCATIONS = [
    "Москва, Россия", "Санкт-Петербург", "Новосибирск", "Kazan, Russia", "Екатеринбург",
    "Нижний Новгород", "Kiev, Ukraine", "Самара", "Минск, Беларусь",
]
MAILERS = [
    "T-Mail/2608", "BinkleyTerm/T-Mail EMSI", "FrontDoor 2.12", "SF-Mail 2.10", "Argus 3.210",
]
PROTOCOLS = ["ZedZap", "Hydra", "DirZap", "Janus"]
CONNECTS = [
    "33600/ARQ/V34/LAPM/V42BIS", "28800/ARQ/V34", "14400/ARQ/V32bis/LAPM", "2400/NONE",
    "31200/ARQ/V34/LAPM/V42BIS", "9600/ARQ/V32",
]
FAILURES = ["Busy", "No carrier", "No dial tone", "No answer", "Voice", "Занято", "Нет несущей"]
RUSSIAN = [
    "Сеанс завершён успешно", "Ошибка при передаче файла, повтор", "Связь прервана удалённой стороной",
    "Пакет принят и распакован", "Модем не отвечает, сброс", "Почтовый час начался",
    "Получено писем: 12, отправлено: 3", "Внимание: мало места на диске",
]
EVENTS = [
    "Event: mail hour begins", "Event: mail hour ends", "Event: Calling window opens",
    "Event: exit to tosser, errorlevel 20", "Init modem", "Modem ready", "Rescanning outbound",
]
MONTH_NAMES = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def cp866(text):
    return text.encode("cp866")


class Log:
    """The clock of the log and its output buffer."""

    def __init__(self, rng, out, limit):
        self.rng = rng
        self.out = out
        self.limit = limit
        self.written = 0
        self.pending = []
        self.pending_size = 0
        self.session = []
        self.session_size = 0
        self.year = 1996 + rng.randrange(8)
        self.month = 1 + rng.randrange(12)
        self.day = 1 + rng.randrange(28)
        self.second = rng.randrange(86400)
        self._stamp()

    def _stamp(self):
        s = self.second
        self.prefix = b"%02d/%02d %02d:%02d:%02d " % (
            self.day, self.month, s // 3600, s // 60 % 60, s % 60)

    def tick(self, seconds):
        if seconds <= 0:
            return
        self.second += seconds
        while self.second >= 86400:
            self.second -= 86400
            self.day += 1
            if self.day > DAYS_IN_MONTH[self.month - 1] + (self.month == 2 and self.year % 4 == 0):
                self.day = 1
                self.month += 1
                if self.month > 12:
                    self.month = 1
                    self.year += 1
        self._stamp()

    def line(self, message, seconds=0):
        self.tick(seconds)
        text = self.prefix + message + b"\r\n"
        self.session.append(text)
        self.session_size += len(text)

    def raw(self, text):
        self.session.append(text)
        self.session_size += len(text)

    def end_session(self):
        """Keeps the session's lines if they fit; False when the log is full."""
        if self.written + self.pending_size + self.session_size > self.limit:
            return False
        self.pending.extend(self.session)
        self.pending_size += self.session_size
        self.session = []
        self.session_size = 0
        if self.pending_size >= 1 << 20:
            self.flush()
        return True

    def flush(self):
        self.out.write(b"".join(self.pending))
        self.written += self.pending_size
        self.pending = []
        self.pending_size = 0


def node(rng):
    return b"2:%d/%d" % (rng.choice((5020, 5030, 463, 450, 5010)), rng.randrange(1, 2000))


def emsi_block(log, rng, address):
    r = rng.random()
    month = MONTH_NAMES[log.month - 1].encode()
    log.line(b"Remote date/time is %d %s %02d %d:%02d" % (
        log.day, month, log.year % 100, log.second // 3600, log.second // 60 % 60), 2)
    if r < 0.7:
        log.line(b"Remote uses " + cp866(rng.choice(MAILERS)))
    log.line(b"Address: " + address + b"@fidonet")
    for _ in range(rng.choice((0, 0, 0, 1, 2))):
        log.line(b"Address: " + node(rng) + b"@fidonet")
    log.line(b"System: " + cp866(rng.choice(SYSTEMS)), 1)
    log.line(b"SysOp: " + cp866(rng.choice(SYSOPS)))
    log.line(b"Location: " + cp866(rng.choice(LOCATIONS)))
    if r < 0.4:
        log.line(b"Flags: CM,XA,V34,V42B")
    if r < 0.3:
        log.line(b"Password protected session")
    log.line(b"Handshake: EMSI, %s, %s bps" % (
        cp866(rng.choice(PROTOCOLS)), rng.choice(CONNECTS).split("/")[0].encode()), 1)


def transfers(log, rng):
    total = 0
    for _ in range(rng.randrange(0, 5)):
        size = rng.randrange(100, 400000)
        total += size
        name = b"%08X.%s" % (rng.randrange(1 << 32), rng.choice((b"PKT", b"MO0", b"TU1", b"WE2", b"ZIP")))
        verb = b"Sending" if rng.random() < 0.5 else b"Receiving"
        log.line(b"%s %s (%d bytes)" % (verb, name, size), rng.randrange(1, 30))
        log.line(b"CPS: %d (%d%%)" % (rng.randrange(200, 3400), rng.randrange(20, 100)), 1)
    if rng.random() < 0.3:
        log.line(cp866(rng.choice(RUSSIAN)))
    log.line(b"Session complete, %d bytes transferred" % total, 1)
    log.line(b"Hang up", 1)


def dial_out(log, rng):
    address = node(rng)
    attempts = min(int(rng.expovariate(1 / 5)) + 1, 60)
    for i in range(attempts):
        log.line(b"Calling " + address, rng.randrange(20, 60))
        if rng.random() < 0.1 and i + 1 < attempts:
            log.line(cp866(rng.choice(FAILURES)), 1)
    if rng.random() < 0.2:
        log.line(cp866(rng.choice(FAILURES)), 5)
        return
    log.line(b"Connect " + rng.choice(CONNECTS).encode(), 20)
    if rng.random() < 0.9:
        emsi_block(log, rng, address)
        if rng.random() < 0.03:  # the link dropped at once: redial
            for _ in range(rng.randrange(1, 6)):
                log.line(b"Calling " + address, rng.randrange(20, 60))
            return
    else:
        log.line(b"Remote uses FTS-0001", 2)
    transfers(log, rng)


def poll(log, rng):
    address = node(rng)
    for _ in range(min(int(rng.expovariate(1 / 6)) + 1, 80)):
        log.line(b"Polling " + address, 300)
    if rng.random() < 0.5:
        log.line(b"Connect " + rng.choice(CONNECTS).encode(), 30)
        emsi_block(log, rng, address)
        transfers(log, rng)


def incoming(log, rng):
    log.line(b"RING", 1)
    log.line(b"Connect " + rng.choice(CONNECTS).encode(), 15)
    emsi_block(log, rng, node(rng))
    transfers(log, rng)


def odd_lines(log, rng):
    r = rng.random()
    if r < 0.2:  # a keyword one column late: not a run
        for _ in range(3):
            log.line(b" Calling " + node(rng), 30)
    elif r < 0.4:
        log.raw(b"\r\n")  # an empty line
    elif r < 0.5:  # too long for a line buffer
        files = b" ".join(b"FILE%04d.ZIP" % rng.randrange(10000) for _ in range(rng.randrange(20, 40)))
        log.line(b"Outbound files: " + files, 1)
    elif r < 0.6:  # a session whose EMSI detail breaks off: no block to cut
        log.line(b"Remote date/time is %d Jan 97 0:00" % log.day, 2)
        log.line(b"Address: " + node(rng) + b"@fidonet")
        log.line(b"System: " + cp866(rng.choice(SYSTEMS)))
        log.line(b"Carrier lost", 1)
    elif r < 0.7:  # a line end converted to a lone LF
        log.tick(1)
        log.raw(log.prefix + b"Modem reset\n")
    elif r < 0.75:  # line noise: Ctrl-Z inside a line is text
        log.line(b"Noise on line: \x1a\x1a", 1)
    elif r < 0.8:  # a crash: NUL bytes after a broken-off call, the next line joined to it
        address = node(rng)
        log.line(b"Calling " + address, 30)
        log.tick(30)
        log.raw(log.prefix + b"Calling " + address + b"\0" * rng.randrange(200, 5000))
        log.line(b"Calling " + address, 30)
    else:
        log.line(b"Text: Polling and Calling schedules reloaded", 1)


def generate(out, size, seed):
    rng = random.Random(seed)
    log = Log(rng, out, size)
    log.line(b"T-Mail 2608 started, line 1")
    while True:
        r = rng.random()
        if r < 0.40:
            dial_out(log, rng)
        elif r < 0.55:
            poll(log, rng)
        elif r < 0.75:
            incoming(log, rng)
        elif r < 0.90:
            log.line(cp866(rng.choice(EVENTS)), rng.randrange(60, 900))
        elif r < 0.97:
            log.line(cp866(rng.choice(RUSSIAN)), rng.randrange(10, 300))
        else:
            odd_lines(log, rng)
        log.tick(rng.randrange(10, 600))
        if not log.end_session():
            break
    log.flush()


def parse_size(text):
    factor = 1
    suffix = text[-1:].upper()
    if suffix in ("K", "M", "G"):
        factor = 1024 ** ("KMG".index(suffix) + 1)
        text = text[:-1]
    return int(text) * factor


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("size", type=parse_size)
    parser.add_argument("output")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    with open(args.output, "wb") as out:
        generate(out, args.size, args.seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
