/*
 * Builds a made-up mailer log in memory for the benchmarks. SyntheticLog picks kinds of event with
 * a random generator and passes their text to a Writer, which stamps each line from its own
 * running clock and appends it to the result. Emsi and Transfers add the parts that dialled and
 * received calls share. They draw from the same generator, so an added or removed draw shifts the
 * choices after it.
 */
#include "bench/bench_support.h"

#include <cstdio>
#include <random>

namespace kestravo::bench {

namespace {

// Code page 866 bytes of a few Russian texts.
const char* const kRussian[] = {
    "\x91\xa5\xa0\xad\xe1 \xa7\xa0\xa2\xa5\xe0\xe8\xf1\xad "
    "\xe3\xe1\xaf\xa5\xe8\xad\xae",                  // Сеанс завершён успешно
    "\x8c\xae\xe1\xaa\xae\xa2\xe1\xaa\xa0\xef BBS",  // Московская BBS
    "\x88\xa2\xa0\xad \x8f\xa5\xe2\xe0\xae\xa2",     // Иван Петров
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Line(const char* message, int seconds = 1) {
    second_ += seconds;
    // One carry is enough because no step passed in exceeds 600 seconds. Months have 28 days here,
    // so each date exists in every month, and month 12 is followed by 12 % 12 + 1 = 1.
    if (second_ >= 86400) {
      second_ -= 86400;
      if (++day_ > 28) {
        day_ = 1;
        month_ = month_ % 12 + 1;
      }
    }
    char stamp[24];
    // The stamp takes 15 bytes, so the message starts at column 16.
    std::snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d:%02d ", day_, month_, second_ / 3600,
                  second_ / 60 % 60, second_ % 60);
    out_ += stamp;
    out_ += message;
    out_ += "\r\n";
  }

 private:
  std::string& out_;
  int day_ = 1, month_ = 1, second_ = 0;
};

void Emsi(Writer& w, std::mt19937& rng) {
  w.Line("Remote date/time is 15 Mar 11 0:01", 2);
  w.Line("Remote uses BinkleyTerm/T-Mail EMSI");
  w.Line("Address: 2:5020/52@fidonet");
  char system[64];
  std::snprintf(system, sizeof system, "System: %s", kRussian[1]);
  w.Line(system);
  char sysop[64];
  std::snprintf(sysop, sizeof sysop, "SysOp: %s", kRussian[2]);
  w.Line(sysop);
  w.Line("Location: Moscow, Russia");
  if (rng() % 3 == 0) w.Line("Flags: CM,XA,V34,V42B");
  w.Line("Handshake: EMSI, ZedZap, 33600 bps");
}

void Transfers(Writer& w, std::mt19937& rng) {
  for (unsigned i = rng() % 4; i > 0; --i) {
    char line[80];
    std::snprintf(line, sizeof line, "Receiving %08X.PKT (%u bytes)", static_cast<unsigned>(rng()),
                  static_cast<unsigned>(rng() % 400000));
    w.Line(line, 10);
    w.Line("CPS: 3120 (92%)");
  }
  if (rng() % 3 == 0) w.Line(kRussian[0]);
  w.Line("Session complete, 12450 bytes received");
  w.Line("Hang up");
}

}  // namespace

std::string SyntheticLog(size_t size) {
  std::string out;
  // The size is tested only between events, so the last one may run past it; the extra 4096 bytes
  // hold it without reallocating.
  out.reserve(size + 4096);
  std::mt19937 rng(1);
  Writer w(out);
  w.Line("T-Mail 2608 started, line 1", 0);
  while (out.size() < size) {
    switch (rng() % 5) {
      case 0:
      case 1: {
        for (unsigned i = rng() % 12 + 1; i > 0; --i) w.Line("Calling 2:5020/52", 40);
        w.Line("Connect 33600/ARQ/V34/LAPM/V42BIS", 20);
        Emsi(w, rng);
        Transfers(w, rng);
        break;
      }
      case 2:
        for (unsigned i = rng() % 10 + 1; i > 0; --i) w.Line("Polling 2:5020/100", 300);
        break;
      case 3:
        w.Line("RING", 30);
        w.Line("Connect 28800/ARQ/V34");
        Emsi(w, rng);
        Transfers(w, rng);
        break;
      default: w.Line(rng() % 2 ? "Event: mail hour ends" : kRussian[0], 600); break;
    }
  }
  return out;
}

}  // namespace kestravo::bench
