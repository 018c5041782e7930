#include "app/archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "app/log_replacement.h"
#include "app/main_program.h"
#include "runtime/file_access.h"
#include "runtime/memory_host.h"
#include "runtime/termination.h"

namespace kestravo {
namespace {

std::string Line(const std::string& message) { return "15/03 09:55:04 " + message + "\r\n"; }

// A Calling run, an EMSI block and LF line ends; with -NoEMSI three lines go.
const std::string kLog =
    Line("Session begins") + Line("Calling 2:5020/52") + Line("Calling 2:5020/52") +
    Line("Calling 2:5020/52") + "15/03 09:55:04 Remote date/time is 15 Mar 11 9:55\n" +
    Line("System: Moscow Station") + Line("Handshake: ZedZap") + Line("Session ends");
const std::string kDropped = Line("Calling 2:5020/52") +
                             "15/03 09:55:04 Remote date/time is 15 Mar 11 9:55\n" +
                             Line("Handshake: ZedZap");

// The texts of all members, one after the other, as zcat gives them; the
// number of members, or -1 when the data is no whole gzip file.
std::string Gunzip(const std::string& gz, int& members) {
  std::string out;
  z_stream z{};
  members = 0;
  if (gz.empty()) return out;
  inflateInit2(&z, 15 + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  for (;;) {
    char buf[4096];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      ++members;
      if (z.avail_in == 0) break;
      inflateReset(&z);
    } else if (rc != Z_OK) {
      members = -1;
      break;
    }
  }
  inflateEnd(&z);
  return out;
}

// Calls counted, each of them may be made to fail or to bring an interrupt,
// and those that could change a file are noted.
class CountingHost : public MemoryHost {
 public:
  int calls = 0, failAtCall = 0, interruptAtCall = 0;
  LogState stateAtFault = LogState::kUntouched;
  std::vector<std::string> changes;  // calls that write, create, rename or erase

  bool Tick() {
    ++calls;
    if (calls == interruptAtCall) NoteInterrupt(InterruptKind::kHostRequest);
    if (calls == interruptAtCall || calls == failAtCall) stateAtFault = ReplacementState();
    return calls == failAtCall;
  }
  int Open(std::string_view name, OpenMode mode, FileHandle* out) override {
    if (mode != OpenMode::kRead && mode != OpenMode::kReadFileOnly) {
      changes.push_back("Open " + std::string(name));
    }
    return Tick() ? 5 : MemoryHost::Open(name, mode, out);
  }
  int Read(FileHandle h, void* buf, size_t size, size_t* got) override {
    return Tick() ? 5 : MemoryHost::Read(h, buf, size, got);
  }
  int Write(FileHandle h, const void* buf, size_t size) override {
    changes.push_back("Write");
    return Tick() ? 5 : MemoryHost::Write(h, buf, size);
  }
  int Close(FileHandle h) override {
    const int rc = MemoryHost::Close(h);
    return Tick() ? 5 : rc;
  }
  int Sync(FileHandle h) override { return Tick() ? 5 : MemoryHost::Sync(h); }
  int Truncate(FileHandle h, int64_t size) override {
    changes.push_back("Truncate");
    return Tick() ? 5 : MemoryHost::Truncate(h, size);
  }
  int Erase(std::string_view name) override {
    changes.push_back("Erase " + std::string(name));
    return Tick() ? 5 : MemoryHost::Erase(name);
  }
  int SwapIn(std::string_view log, std::string_view fresh, std::string_view backup,
             FileHandle h) override {
    changes.push_back("SwapIn");
    return Tick() ? 5 : MemoryHost::SwapIn(log, fresh, backup, h);
  }
  int Rename(std::string_view from, std::string_view to, bool replace) override {
    changes.push_back("Rename");
    return Tick() ? 5 : MemoryHost::Rename(from, to, replace);
  }
  int SetAttr(std::string_view name, uint16_t attr) override {
    changes.push_back("SetAttr");
    return Tick() ? 5 : MemoryHost::SetAttr(name, attr);
  }
  int CopyOwnership(FileHandle from, FileHandle to) override {
    changes.push_back("CopyOwnership");
    return Tick() ? 5 : MemoryHost::CopyOwnership(from, to);
  }
  int LockFile(FileHandle h) override {
    changes.push_back("LockFile");
    return MemoryHost::LockFile(h);
  }
  Sharing SharingOf(FileHandle h, Writer* who) override {
    changes.push_back("SharingOf");
    return MemoryHost::SharingOf(h, who);
  }
};

class ArchiveTest : public ::testing::Test {
 protected:
  int Run(const std::string& tail) {
    host.tail = tail;
    host.Install();
    StartProgram();
    return ExitCodeOf(RunProgram);
  }
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> contents;
    for (const auto& [name, file] : host.files) contents[name] = file.data;
    return contents;
  }
  CountingHost host;
};

TEST_F(ArchiveTest, TheNewLogAndTheArchiveAreTheOldLogEachInItsOrder) {
  host.files["T-MAIL.LOG"].data = kLog;
  ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0) << host.console;
  int members = 0;
  const std::string newLog = host.files["T-MAIL.LOG"].data;
  EXPECT_EQ(Gunzip(host.files["DROP.GZ"].data, members), kDropped);
  EXPECT_EQ(members, 2);  // the run's member and its end mark
  // Every line of the old log is the next of one of the two, in order.
  size_t inNew = 0, inDropped = 0;
  for (size_t at = 0, end; at < kLog.size(); at = end) {
    end = kLog.find('\n', at) + 1;
    const std::string line = kLog.substr(at, end - at);
    if (newLog.compare(inNew, line.size(), line) == 0) {
      inNew += line.size();
    } else {
      ASSERT_EQ(kDropped.compare(inDropped, line.size(), line), 0) << line;
      inDropped += line.size();
    }
  }
  EXPECT_EQ(inNew, newLog.size());
  EXPECT_EQ(inDropped, kDropped.size());

  // A second run adds a member of its own after the first.
  host.files["T-MAIL.LOG"].data = kLog;
  ASSERT_EQ(Run("--archive=DROP.GZ -NoEMSI"), 0) << host.console;
  EXPECT_EQ(Gunzip(host.files["DROP.GZ"].data, members), kDropped + kDropped);
  EXPECT_EQ(members, 4);
}

// `text` as one gzip member, as another program writes it.
std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

TEST_F(ArchiveTest, AnUnfinishedMemberOfAKilledRunIsCutOffBeforeTheNextIsAppended) {
  // Two runs' archive, the second's member then cut in the middle, as a run
  // killed while it wrote it leaves it.
  host.files["T-MAIL.LOG"].data = kLog;
  ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0);
  const std::string first = host.files["DROP.GZ"].data;
  host.files["T-MAIL.LOG"].data = kLog;
  ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0);
  const std::string both = host.files["DROP.GZ"].data;
  for (size_t cut : {first.size() + 1, first.size() + 30, both.size() - 40, both.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::string broken = both.substr(0, cut);
    // A dry run only says so.
    host.files["T-MAIL.LOG"].data = kLog;
    host.files["DROP.GZ"].data = broken;
    host.console.clear();
    ASSERT_EQ(Run("-DryRun -NoEMSI -Archive:DROP.GZ"), 0);
    EXPECT_NE(host.console.find("Unfinished member of an earlier run in archive \"DROP.GZ\" "
                                "would be cut off.\n"),
              std::string::npos)
        << host.console;
    EXPECT_EQ(host.files["DROP.GZ"].data, broken);
    // A run cuts it off and appends its own after the first run's.
    host.console.clear();
    ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0) << host.console;
    EXPECT_NE(host.console.find("Unfinished member of an earlier run in archive \"DROP.GZ\" "
                                "cut off.\n"),
              std::string::npos)
        << host.console;
    EXPECT_EQ(host.files["DROP.GZ"].data.substr(0, first.size()), first);
    int members = 0;
    EXPECT_EQ(Gunzip(host.files["DROP.GZ"].data, members), kDropped + kDropped);
    EXPECT_EQ(members, 4);
  }
  // An archive that ends as a run leaves it, or one another program wrote,
  // is appended to as it stands.
  for (const std::string& whole : {both, Gzip("from before\n"), both + Gzip("a note\n")}) {
    host.files["T-MAIL.LOG"].data = kLog;
    host.files["DROP.GZ"].data = whole;
    host.console.clear();
    ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0);
    EXPECT_EQ(host.console.find("Unfinished"), std::string::npos) << host.console;
    EXPECT_EQ(host.files["DROP.GZ"].data.substr(0, whole.size()), whole);
  }
}

TEST_F(ArchiveTest, AFailureOrInterruptBeforeTheSwapLeavesTheArchiveAsItWas) {
  for (bool existing : {true, false}) {
    host = CountingHost{};
    host.files["T-MAIL.LOG"].data = kLog;
    ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0);
    const std::string before = existing ? host.files["DROP.GZ"].data : "";
    const int calls = host.calls;
    int beforeSwap = 0, afterSwap = 0;
    for (int n = 1; n <= calls; ++n) {
      for (bool interrupt : {true, false}) {
        SCOPED_TRACE(std::string(existing ? "existing archive, " : "new archive, ") +
                     (interrupt ? "interrupt at call " : "failure at call ") + std::to_string(n));
        host = CountingHost{};
        host.files["T-MAIL.LOG"].data = kLog;
        if (existing) host.files["DROP.GZ"].data = before;
        (interrupt ? host.interruptAtCall : host.failAtCall) = n;
        const int code = Run("-NoEMSI -Archive:DROP.GZ");
        const bool swapped =
            host.stateAtFault == LogState::kSwapped || host.stateAtFault == LogState::kReplaced;
        int members = 0;
        if (code == 0 || swapped) {
          // The member is there whole, with the log it belongs to.
          ++afterSwap;
          EXPECT_EQ(Gunzip(host.files["DROP.GZ"].data, members),
                    (existing ? kDropped : "") + kDropped);
          EXPECT_EQ(members, existing ? 4 : 2);
          continue;
        }
        ++beforeSwap;
        EXPECT_EQ(host.files["T-MAIL.LOG"].data, kLog);
        if (existing) {
          EXPECT_EQ(host.files["DROP.GZ"].data, before);
        } else {
          EXPECT_FALSE(host.Exists("DROP.GZ")) << "code " << code;
        }
      }
    }
    EXPECT_GT(beforeSwap, 10);
    EXPECT_GT(afterSwap, 0);
  }
}

TEST_F(ArchiveTest, AnArchiveThatCannotBeHadIsRefusedBeforeTheLogIsTouched) {
  struct Case {
    const char* what;
    std::string tail;
    std::map<std::string, std::string> files;
    const char* message;
  } cases[] = {
      {"not a gzip file",
       "-Archive:DROP.GZ",
       {{"DROP.GZ", "plain text\r\n"}},
       "Fatal error: archive file \"DROP.GZ\" is not a gzip file."},
      {"one byte",
       "-Archive:DROP.GZ",
       {{"DROP.GZ", "\x1f"}},
       "Fatal error: archive file \"DROP.GZ\" is not a gzip file."},
      {"the log itself",
       "-Archive:t-mail.log",
       {},
       "Fatal error: cannot append to archive file \"t-mail.log\"."},
      {"the backup's name",
       "-Archive:T-MAIL.BAK",
       {},
       "Fatal error: cannot append to archive file \"T-MAIL.BAK\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = CountingHost{};
    host.files["T-MAIL.LOG"].data = kLog;
    for (const auto& [name, data] : c.files) host.files[name].data = data;
    const auto before = Contents();
    EXPECT_EQ(Run(c.tail), 1);
    EXPECT_NE(host.console.find(c.message), std::string::npos) << host.console;
    EXPECT_EQ(Contents(), before);
  }
  // A directory under the name cannot be appended to either.
  host = CountingHost{};
  host.files["T-MAIL.LOG"].data = kLog;
  host.files["DROP.GZ"].kind = FileKind::kDirectory;
  EXPECT_EQ(Run("-Archive:DROP.GZ"), 1);
  EXPECT_NE(host.console.find("Fatal error: cannot append to archive file \"DROP.GZ\"."),
            std::string::npos)
      << host.console;
  EXPECT_EQ(host.files["T-MAIL.LOG"].data, kLog);
}

// The summary line of a run: what follows "Done. " or "Dry run: ".
std::string Sizes(const std::string& console, const std::string& lead) {
  const size_t at = console.find(lead);
  if (at == std::string::npos) return "";
  const size_t from = at + lead.size();
  return console.substr(from, console.find(" bytes.", console.find(" - ", from)) - from);
}

TEST_F(ArchiveTest, ADryRunTellsWhatARunWouldDoAndChangesNothing) {
  std::string old;
  for (int day = 1; day <= 9; ++day) old += "0" + std::to_string(day) + "/03 00:00:00 old line\r\n";
  struct Case {
    std::string tail;
    std::string log;
    const char* drops;  // the breakdown line
  } cases[] = {
      {"", kLog, "Lines to drop: 0 by date, 0 of EMSI detail, 1 of Calling/Polling runs."},
      {"-NoEMSI", kLog, "Lines to drop: 0 by date, 2 of EMSI detail, 1 of Calling/Polling runs."},
      {"-NoEMSI -NoMin -SaveDays:3", old + kLog,
       "Lines to drop: 9 by date, 0 of EMSI detail, 0 of Calling/Polling runs."},
      {"-SaveDays:3 -Archive:DROP.GZ", old + kLog,
       "Lines to drop: 9 by date, 0 of EMSI detail, 1 of Calling/Polling runs."},
      {"", "", "Lines to drop: 0 by date, 0 of EMSI detail, 0 of Calling/Polling runs."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    host = CountingHost{};
    host.today = Date{2011, 3, 15, 2};
    host.files["T-MAIL.LOG"] = {c.log, kAttrReadOnly};
    const auto before = Contents();
    ASSERT_EQ(Run("-DryRun " + c.tail), 0) << host.console;
    EXPECT_EQ(Contents(), before);
    EXPECT_EQ(host.files["T-MAIL.LOG"].attr, kAttrReadOnly);
    EXPECT_EQ(host.changes, std::vector<std::string>{});
    EXPECT_NE(host.console.find(c.drops), std::string::npos) << host.console;
    EXPECT_NE(host.console.find("Nothing was changed.\n"), std::string::npos);
    const std::string wouldBe = Sizes(host.console, "Dry run: ");
    // The real run reports the same two sizes.
    host = CountingHost{};
    host.today = Date{2011, 3, 15, 2};
    host.files["T-MAIL.LOG"].data = c.log;
    ASSERT_EQ(Run(c.tail), 0) << host.console;
    EXPECT_EQ(Sizes(host.console, "Done. "), wouldBe);
    EXPECT_NE(wouldBe, "");
  }
}

TEST_F(ArchiveTest, ADryRunRefusesWhatARunWouldRefuseAndOnlyMentionsWhatItWouldErase) {
  struct Case {
    const char* what;
    std::string tail;
    std::map<std::string, std::string> files;
    int code;
    const char* says;
  } cases[] = {
      {"missing log", "", {}, 1, "Fatal error: access denied to T-Mail log file \"T-MAIL.LOG\"."},
      {"backup with data",
       "",
       {{"T-MAIL.LOG", kLog}, {"T-MAIL.BAK", "x"}},
       1,
       "Fatal error: backup file \"T-MAIL.BAK\" already exists."},
      {"SaveDays too big",
       "-SaveDays:99999999",
       {{"T-MAIL.LOG", kLog}},
       1,
       "Fatal error: value <SaveDays> too big."},
      {"archive no gzip file",
       "-Archive:A.GZ",
       {{"T-MAIL.LOG", kLog}, {"A.GZ", "text"}},
       1,
       "Fatal error: archive file \"A.GZ\" is not a gzip file."},
      {"archive under the backup's name",
       "-Archive:t-mail.bak",
       {{"T-MAIL.LOG", kLog}},
       1,
       "Fatal error: cannot append to archive file \"t-mail.bak\"."},
      {"empty backup",
       "",
       {{"T-MAIL.LOG", kLog}, {"T-MAIL.BAK", ""}},
       0,
       "Empty backup file \"T-MAIL.BAK\" would be erased.\n"},
      {"unfinished new log",
       "",
       {{"T-MAIL.LOG", kLog}, {"T-MAIL.$$$", "part"}},
       0,
       "Unfinished new log \"T-MAIL.$$$\" would be erased.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = CountingHost{};
    for (const auto& [name, data] : c.files) host.files[name].data = data;
    const auto before = Contents();
    EXPECT_EQ(Run("--dry-run " + c.tail), c.code);
    EXPECT_NE(host.console.find(c.says), std::string::npos) << host.console;
    EXPECT_EQ(Contents(), before);
    EXPECT_EQ(host.changes, std::vector<std::string>{});
    if (c.code != 0) {
      // The same refusal, word for word, from a real run.
      host = CountingHost{};
      for (const auto& [name, data] : c.files) host.files[name].data = data;
      EXPECT_EQ(Run(c.tail), c.code);
      EXPECT_NE(host.console.find(c.says), std::string::npos) << host.console;
    }
  }
}

}  // namespace
}  // namespace kestravo
