/*
 * Runs the whole program on an in-memory host and checks what it leaves in the log, the archive
 * and the console. A test lays files into the host, starts a run with a command line and compares
 * the result, often after several runs on the same files. The host counts its calls, so a loop can
 * replay one run and put a failure, an interrupt or a kill at each call in turn. Archives are read
 * and built here by calling zlib directly, so the program's own reader and writer are held against
 * an independent one.
 */
#include "app/archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/log_replacement.h"
#include "app/test_run.h"
#include "runtime/file_access.h"
#include "runtime/gzip_member.h"
#include "runtime/interrupts.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

// The time stamp is the same in every line, so two calls with the same message give identical
// bytes and a test cannot tell such lines apart.
std::string Line(const std::string& message) { return "15/03 09:55:04 " + message + "\r\n"; }

// A Calling run, an EMSI block and LF line ends; with -NoEMSI three lines go.
const std::string kLog =
    Line("Session begins") + Line("Calling 2:5020/52") + Line("Calling 2:5020/52") +
    Line("Calling 2:5020/52") + "15/03 09:55:04 Remote date/time is 15 Mar 11 9:55\n" +
    Line("System: Moscow Station") + Line("Handshake: ZedZap") + Line("Session ends");
// In the order of the log: one of the three Calling lines and two lines of the EMSI block. The
// Remote line keeps its bare LF, as the archive holds the bytes of a line unchanged.
const std::string kDropped = Line("Calling 2:5020/52") +
                             "15/03 09:55:04 Remote date/time is 15 Mar 11 9:55\n" +
                             Line("Handshake: ZedZap");

// The texts of all members, one after the other, as zcat gives them; the
// number of members, or -1 when the data is no whole gzip file.
std::string Gunzip(const std::string& gz, int& members) {
  // An empty string gives 0 members and no text. On broken or cut-off data members becomes -1,
  // while the text decoded up to there is still returned.
  std::string out;
  z_stream z{};
  members = 0;
  if (gz.empty()) return out;
  // 15 is the largest window, and adding 32 lets zlib detect a gzip or zlib header by itself.
  inflateInit2(&z, 15 + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  for (;;) {
    char buf[4096];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // When the input runs out inside a member, inflate can make no progress and returns
    // Z_BUF_ERROR. That is neither Z_STREAM_END nor Z_OK, so a truncated member ends the loop with
    // -1.
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      ++members;
      if (z.avail_in == 0) break;
      // The reset keeps next_in and avail_in, so the next member is read from just where this one
      // ended. Without it inflate would keep returning Z_STREAM_END.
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
// What a kill does to a run: nothing after it happens, not even a cleanup.
struct Killed {};

// Each overridden call notes itself in changes where it applies, then asks Tick whether to fail,
// and only then goes on to MemoryHost. A failed call returns 5 and has done nothing, except Close.
// Calls not overridden here, such as Stat, ReadAt and Size, are not counted, so no fault can be
// placed on them.
class CountingHost : public MemoryHost {
 public:
  // Calls are numbered from 1, because Tick increments before it compares; 0 therefore means that
  // the fault never comes.
  int calls = 0, failAtCall = 0, interruptAtCall = 0, killAtCall = 0;
  // Where the swap of the log stood when the failure or interrupt hit. Tests use it to decide
  // whether the archive must be back as it was or must hold the new member.
  LogState stateAtFault = LogState::kUntouched;
  std::vector<std::string> changes;  // calls that write, create, rename or erase
  const Run* run = nullptr;          // the run at work on this host

  // True when the call is to fail. An interrupt is only noted and the call still goes through,
  // while a kill throws before the state is recorded. The run pointer is read only at a fault, so
  // it must be set before a run with a failure or an interrupt starts.
  bool Tick() {
    ++calls;
    if (calls == killAtCall) throw Killed{};
    if (calls == interruptAtCall) NoteInterrupt(InterruptKind::kHostRequest);
    if (calls == interruptAtCall || calls == failAtCall) stateAtFault = run->replacement.state;
    return calls == failAtCall;
  }
  int Open(std::string_view name, OpenMode mode, FileHandle* out) override {
    // Opening for reading changes nothing and is left out, so a dry run, which reads the log and
    // the archive, can be held to an empty list.
    if (mode != OpenMode::kRead && mode != OpenMode::kReadFileOnly) {
      changes.push_back("Open " + std::string(name));
    }
    return Tick() ? 5 : MemoryHost::Open(name, mode, out);
  }
  int Read(FileHandle h, void* buf, size_t size, size_t* got) override {
    return Tick() ? 5 : MemoryHost::Read(h, buf, size, got);
  }
  int Write(FileHandle h, const void* buf, size_t size) override {
    // Noted before Tick, so even an attempt that fails counts as a change; a dry run may not so
    // much as try.
    changes.push_back("Write");
    return Tick() ? 5 : MemoryHost::Write(h, buf, size);
  }
  int Close(FileHandle h) override {
    // Closed before Tick, unlike the other calls: a close that reports a failure, or at which the
    // run is killed, has still given the handle back.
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
  // A claim that fails is another run's: the run waits, or gives up.
  int LockFile(FileHandle h) override {
    changes.push_back("LockFile");
    // ClaimArchive takes any result but 0 as a claim held elsewhere, pauses and tries again. As
    // just one call number fails, the next try can succeed, and the run may still end with code 0.
    return Tick() ? 5 : MemoryHost::LockFile(h);
  }
  void Pause(int milliseconds) override {
    // A pause has no result, so a failure placed here has no effect, but an interrupt or a kill
    // does. ClaimArchive looks for an interrupt before it pauses, so one noted here is seen on the
    // next turn, if the claim fails again.
    Tick();
    MemoryHost::Pause(milliseconds);
  }
  Sharing SharingOf(FileHandle h, Writer* who) override {
    // Noted but not counted: no fault can be placed on this call, and it does not shift the
    // numbers of the others.
    changes.push_back("SharingOf");
    return MemoryHost::SharingOf(h, who);
  }
};

class ArchiveTest : public ::testing::Test {
 protected:
  // Makes a new run on the same host and returns the program's exit code. The host's files and its
  // call count carry over from one call to the next, so a test that wants numbers from 1 assigns a
  // fresh CountingHost first.
  int Run(const std::string& tail) {
    host.tail = tail;
    host.Install();
    run = NewRun();
    // Must come before RunProgram, because Tick looks through this pointer. Assigning a fresh host
    // sets it back to null.
    host.run = run.get();
    return RunProgram(*run);
  }
  // A copy of the data alone, by name. Created and erased files show up in a comparison, but a
  // changed attribute does not and needs a check of its own.
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> contents;
    for (const auto& [name, file] : host.files) contents[name] = file.data;
    return contents;
  }
  CountingHost host;
  // The type is qualified because plain Run means the method inside this class. Being declared
  // after the host, the run is destroyed before it.
  std::unique_ptr<kestravo::Run> run;
};

// Every line of `log` is in `newLog` or in `dropped`, once, in its order.
void ExpectEachLineOnce(const std::string& log, const std::string& newLog,
                        const std::string& dropped) {
  // Each line is matched against the new log first and against the dropped lines only if it does
  // not come next there. With kLog the first two Calling lines match the new log; for the third
  // the new log is already at System, so it must be the next dropped line.
  size_t inNew = 0, inDropped = 0;
  for (size_t at = 0, end; at < log.size(); at = end) {
    // The log must end in a newline. Otherwise find gives npos, npos + 1 wraps to 0, and the walk
    // would start again from the beginning.
    end = log.find('\n', at) + 1;
    const std::string line = log.substr(at, end - at);
    if (newLog.compare(inNew, line.size(), line) == 0) {
      inNew += line.size();
    } else {
      // ASSERT leaves only this helper, not the test that called it.
      ASSERT_EQ(dropped.compare(inDropped, line.size(), line), 0) << line;
      inDropped += line.size();
    }
  }
  // Both positions must have reached the end, or one of the two files holds something that is not
  // in the log.
  EXPECT_EQ(inNew, newLog.size());
  EXPECT_EQ(inDropped, dropped.size());
}

TEST_F(ArchiveTest, TheNewLogAndTheArchiveAreTheOldLogEachInItsOrder) {
  host.files["T-MAIL.LOG"].data = kLog;
  ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0) << host.console;
  int members = 0;
  const std::string newLog = host.files["T-MAIL.LOG"].data;
  EXPECT_EQ(Gunzip(host.files["DROP.GZ"].data, members), kDropped);
  EXPECT_EQ(members, 3);  // the run's member, its end mark and the mark of its swap
  ExpectEachLineOnce(kLog, newLog, kDropped);

  // A second run adds a member of its own after the first.
  host.files["T-MAIL.LOG"].data = kLog;
  // The other spelling of the option and another order of the options must lead to the same
  // archive.
  ASSERT_EQ(Run("--archive=DROP.GZ -NoEMSI"), 0) << host.console;
  EXPECT_EQ(Gunzip(host.files["DROP.GZ"].data, members), kDropped + kDropped);
  EXPECT_EQ(members, 6);

  // A run that drops nothing adds nothing.
  const std::string both = host.files["DROP.GZ"].data;
  // Nothing here can be dropped, so FinishArchive abandons the member and KeepArchive writes no
  // mark: the archive must stay the same to the byte.
  host.files["T-MAIL.LOG"].data = Line("Session begins");
  ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0) << host.console;
  EXPECT_EQ(host.files["DROP.GZ"].data, both);
}

// `text` as one gzip member, as another program writes it.
std::string Gzip(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window asks for a gzip header. It carries no extra field, so WalkMembers does
  // not take such a member for one of a run's.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The single deflate call below has to finish the member, so the buffer must hold all of it. The
  // extra 64 bytes cover the header, the trailer and short texts that deflate cannot shrink.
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

// The size of the gzip member at the start of `gz`.
size_t FirstMemberSize(const std::string& gz) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
  }
  // inflate stops at the end of the first member and leaves the rest unread in avail_in, so the
  // difference is the member's size. A member that is cut short or damaged gives 0.
  const size_t size = rc == Z_STREAM_END ? gz.size() - z.avail_in : 0;
  inflateEnd(&z);
  return size;
}

TEST_F(ArchiveTest, WhatAKilledRunLeftIsCutOffUnlessItsSwapWasDone) {
  // Two runs' archive, the second's then cut at each place a kill can
  // leave it: in its member, after it, in its end mark, after that (the
  // swap done or not), in the mark of its swap.
  host.files["T-MAIL.LOG"].data = kLog;
  ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0);
  const std::string first = host.files["DROP.GZ"].data;
  host.files["T-MAIL.LOG"].data = kLog;
  // The whole File is copied, not just its data, since the file's identity goes with it. Putting
  // this copy back makes the log the very one the second member records as its old log, which is
  // how Swapped learns that the swap did not happen.
  const MemoryHost::File oldLog = host.files["T-MAIL.LOG"];
  ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0);
  const std::string both = host.files["DROP.GZ"].data;
  const size_t member = FirstMemberSize(both.substr(first.size()));
  // Where the second run's end mark stops. The second run wrote its own member, then the end mark,
  // then the mark of its swap, so exactly one 50-byte mark must follow this point.
  const size_t ended = first.size() + member + FirstMemberSize(both.substr(first.size() + member));
  ASSERT_GT(member, 0u);
  ASSERT_LT(ended, both.size());
  // For example, a cut at ended + 20 leaves 20 of the 50 bytes of the swap's mark. If the log was
  // swapped, only those 20 bytes go and the second member stays; if it is still the old log, the
  // cut goes back to first.size(), as the lines are still in the log and will be archived again.
  struct Case {
    size_t cut;
    bool swapped;  // the log is the second run's new log, else its old one
    bool secondStays;
  } cases[] = {
      {first.size() + 1, false, false},
      {first.size() + 30, false, false},
      {first.size() + member / 2, false, false},
      {first.size() + member, false, false},
      {first.size() + member, true, false},  // no end mark: never swapped
      {first.size() + member + 20, false, false},
      {ended, false, false},
      {ended, true, true},
      {ended + 20, true, true},
      {ended + 20, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cut) + (c.swapped ? ", swapped" : ", not swapped"));
    const std::string broken = both.substr(0, c.cut);
    // Only the swapped case that stops exactly at ended has nothing to cut. At ended + 20 the
    // second member stays too, but the piece of a mark after it goes, and the run says so.
    const bool cut = c.cut != ended || !c.secondStays;
    auto layOut = [&] {
      if (c.swapped) {
        // Only the text is set back. The file itself stays the one an earlier run swapped in, so
        // it is not the old log that the member names.
        host.files["T-MAIL.LOG"].data = kLog;
      } else {
        host.files["T-MAIL.LOG"] = oldLog;
      }
      host.files["DROP.GZ"].data = broken;
      host.console.clear();
    };
    // A dry run only says so.
    layOut();
    ASSERT_EQ(Run("-DryRun -NoEMSI -Archive:DROP.GZ"), 0);
    EXPECT_EQ(host.console.find("Unfinished member of an earlier run in archive \"DROP.GZ\" "
                                "would be cut off.\n") != std::string::npos,
              cut)
        << host.console;
    EXPECT_EQ(host.files["DROP.GZ"].data, broken);
    // A run cuts it off and appends its own after what stays.
    layOut();
    ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0) << host.console;
    EXPECT_EQ(host.console.find("Unfinished member of an earlier run in archive \"DROP.GZ\" "
                                "cut off.\n") != std::string::npos,
              cut)
        << host.console;
    // Even where the second member stays, its swap's mark does not come back: the new member
    // starts directly at ended.
    const std::string& stays = c.secondStays ? both.substr(0, ended) : first;
    EXPECT_EQ(host.files["DROP.GZ"].data.substr(0, stays.size()), stays);
    int members = 0;
    EXPECT_EQ(Gunzip(host.files["DROP.GZ"].data, members),
              kDropped + kDropped + (c.secondStays ? kDropped : ""));
  }
  // An archive an earlier version wrote: each member with its offset alone
  // in its header, and an end mark with that offset alone.
  auto earlierVersion = [](size_t offset, const std::string& text) {
    // The tag, the length 8 in two bytes and the offset, lowest byte first, make the 12 bytes of
    // kOffsetField.
    std::string field = {'K', 'V', 8, 0};
    for (int i = 0; i < 8; ++i) field += static_cast<char>(offset >> (8 * i));
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    gz_header header{};
    header.extra = reinterpret_cast<Bytef*>(field.data());
    header.extra_len = static_cast<uInt>(field.size());
    header.os = 255;
    deflateSetHeader(&z, &header);
    std::string out(text.size() + 128, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    // These 16 bytes, 8 of offset and 10 for an empty deflate block with zero CRC and size add up
    // to 34, which is kOldEndMark. The character lists keep the zero bytes, at which a string
    // literal would end.
    std::string mark = {'\x1f', '\x8b', 8, 4, 0, 0, 0, 0, 0, '\xff', 12, 0, 'K', 'E', 8, 0};
    for (int i = 0; i < 8; ++i) mark += static_cast<char>(offset >> (8 * i));
    mark += std::string{3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return std::pair{out, mark};
  };
  const auto [oldMember, oldMark] = earlierVersion(0, "01/01 00:00:00 Calling 2:5020/1\r\n");
  const std::string oldArchive = oldMember + oldMark;
  // The offset has to be the place where the member will really lie. ReadMemberField compares the
  // two, and with another number the member would not count as a run's.
  const auto [cutMember, cutMark] = earlierVersion(oldArchive.size(), kDropped);
  for (const std::string& broken :
       {oldArchive + cutMember.substr(0, cutMember.size() / 2), oldArchive + cutMember,
        oldArchive + cutMember + cutMark.substr(0, 20)}) {
    // Members of the earlier form record no logs, so the log's identity plays no part: without a
    // whole end mark the member is cut off, back to the size of oldArchive.
    host.files["T-MAIL.LOG"] = oldLog;
    host.files["DROP.GZ"].data = broken;
    host.console.clear();
    ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0) << host.console;
    EXPECT_NE(host.console.find("cut off."), std::string::npos) << host.console;
    EXPECT_EQ(host.files["DROP.GZ"].data.substr(0, oldArchive.size()), oldArchive);
    int members = 0;
    EXPECT_EQ(Gunzip(host.files["DROP.GZ"].data, members),
              "01/01 00:00:00 Calling 2:5020/1\r\n" + kDropped);
  }
  // An archive that ends as a run leaves it, an earlier version's among
  // them, or one another program wrote, is appended to as it stands.
  for (const std::string& whole : {both, Gzip("from before\n"), both + Gzip("a note\n"), oldArchive,
                                   oldArchive + cutMember + cutMark}) {
    // Only the first of these archives is settled by its last 100 bytes and its member's header;
    // the others are walked member by member. The last one ends in the earlier form's mark, which
    // is enough to keep its member whichever log is there.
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
    // Taken from a run without faults, which also has to create the archive. Where a replay makes
    // fewer calls than this, the last numbers hit nothing and the run ends with code 0.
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
        // Just one call fails in each run, so the calls RestoreArchive makes afterwards to undo
        // the member work again.
        const int code = Run("-NoEMSI -Archive:DROP.GZ");
        const bool swapped =
            host.stateAtFault == LogState::kSwapped || host.stateAtFault == LogState::kReplaced;
        int members = 0;
        if (code == 0 || swapped) {
          // The member is there whole, with the log it belongs to.
          ++afterSwap;
          EXPECT_EQ(Gunzip(host.files["DROP.GZ"].data, members),
                    (existing ? kDropped : "") + kDropped);
          // Its end mark, and the mark of its swap unless writing that failed.
          const int marked = (existing ? 3 : 0) + 3;
          // KeepArchive does not look at the result of writing its mark, so a failure there leaves
          // one member fewer: 5 instead of 6, or 2 instead of 3. An interrupt lets the write
          // through and excuses nothing.
          EXPECT_TRUE(members == marked || (!interrupt && members == marked - 1)) << members;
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
    // Makes sure the loop really placed faults on both sides of the swap, as otherwise the checks
    // above might never have run.
    EXPECT_GT(beforeSwap, 10);
    EXPECT_GT(afterSwap, 0);
  }
}

TEST_F(ArchiveTest, AfterAKillAtAnyCallTheNextRunLeavesEachLineOnce) {
  for (bool existing : {true, false}) {
    host = CountingHost{};
    host.files["T-MAIL.LOG"].data = kLog;
    ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0);
    const std::string earlier = existing ? host.files["DROP.GZ"].data : "";
    const std::string minimized = host.files["T-MAIL.LOG"].data;
    host = CountingHost{};
    host.files["T-MAIL.LOG"].data = kLog;
    if (existing) host.files["DROP.GZ"].data = earlier;
    // Counted with the same files the loop lays out, since each number up to calls must really be
    // reached for the kill to come.
    ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0);
    const int calls = host.calls;
    int stuck = 0, cut = 0;
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(existing ? "existing archive, " : "new archive, ") +
                   "kill at call " + std::to_string(n));
      host = CountingHost{};
      host.files["T-MAIL.LOG"].data = kLog;
      if (existing) host.files["DROP.GZ"].data = earlier;
      host.killAtCall = n;
      bool killed = false;
      try {
        Run("-NoEMSI -Archive:DROP.GZ");
      } catch (const Killed&) {
        killed = true;
      }
      ASSERT_TRUE(killed);
      const std::string log = host.files["T-MAIL.LOG"].data;
      // Wherever the kill comes, the log's name must lead to the whole old text or the whole new
      // one, never to a part or to no file.
      ASSERT_TRUE(log == kLog || log == minimized) << log;
      host.killAtCall = 0;
      host.console.clear();
      const int code = Run("-NoEMSI -Archive:DROP.GZ");
      if (host.Exists("T-MAIL.BAK")) {
        // Killed between the swap and the backup's erase: the next run
        // refuses to destroy the old log, and the archive holds its lines.
        ++stuck;
        EXPECT_EQ(code, 1) << host.console;
        EXPECT_EQ(host.files["T-MAIL.BAK"].data, kLog);
        continue;
      }
      ASSERT_EQ(code, 0) << host.console;
      cut += host.console.find("cut off.") != std::string::npos;
      // Holds for both outcomes: from the old log the run makes the minimized one, and from the
      // minimized log it has nothing more to drop.
      EXPECT_EQ(host.files["T-MAIL.LOG"].data, minimized);
      const std::string archive = host.files["DROP.GZ"].data;
      ASSERT_EQ(archive.substr(0, earlier.size()), earlier);
      int members = 0;
      const std::string added = Gunzip(archive.substr(earlier.size()), members);
      ASSERT_GT(members, 0) << "no whole gzip file";
      // If the swap was not done, the killed run's member was cut off and this run wrote its own;
      // if it was done, the killed run's member stayed and this run added none. Either way the
      // lines appear once.
      ExpectEachLineOnce(kLog, minimized, added);
    }
    EXPECT_GT(stuck, 0);
    EXPECT_GT(cut, 0);
  }
}

TEST_F(ArchiveTest, AnArchiveAnotherRunHoldsIsWaitedForThenRefused) {
  struct Case {
    const char* what;
    // ClaimArchive gives up after 300 pauses, so 40 is well within its patience, while -1 makes it
    // use up all of them.
    int releasedAfter;  // pauses; -1: never
    int code;
  } cases[] = {
      {"let go at once", 1, 0},
      {"let go after a while", 40, 0},
      {"never let go", -1, 1},
  };
  for (bool created : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (created ? ", archive created" : ""));
      host = CountingHost{};
      host.files["T-MAIL.LOG"].data = kLog;
      if (!created) host.files["DROP.GZ"].data = Gzip("from before\n");
      // The other run holds the file under the name, as it found or made it.
      if (created) host.files["DROP.GZ"].data = "";
      host.claimedByAnotherRun = {"DROP.GZ"};
      host.releaseClaimsAfterPauses = c.releasedAfter;
      const auto before = Contents();
      ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), c.code) << host.console;
      if (c.code == 0) {
        int members = 0;
        EXPECT_EQ(Gunzip(host.files["DROP.GZ"].data, members),
                  (created ? "" : "from before\n") + kDropped);
        continue;
      }
      EXPECT_NE(
          host.console.find("Fatal error: archive file \"DROP.GZ\" is in use by another run."),
          std::string::npos)
          << host.console;
      // The waiting run did not create the file, so giving up must not erase or shorten it.
      EXPECT_EQ(Contents(), before);
    }
  }
}

TEST_F(ArchiveTest, LinesThatHoldAnArchivesMarksDoNotMakeAnUnfinishedMemberLookWhole) {
  // The first run's archive ends in its two marks. A second run's dropped
  // line holds those very bytes, and deflate stored them as they are (as it
  // stores bytes it cannot shrink); the run was killed just after they went
  // out, so that the archive ends in them.
  host.files["T-MAIL.LOG"].data = kLog;
  ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0);
  const std::string first = host.files["DROP.GZ"].data;
  // Two marks of 50 bytes each: the end mark and the mark of the swap.
  const std::string marks = first.substr(first.size() - 100);
  host.files["T-MAIL.LOG"].data = kLog;
  const MemoryHost::File oldLog = host.files["T-MAIL.LOG"];
  ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0) << host.console;
  // The start of the second run's real member: 12 bytes of gzip header and 56 of extra field. Its
  // offset is first.size(), so it also fits the killed member, which begins at the same place.
  const std::string head = host.files["DROP.GZ"].data.substr(first.size(), 68);
  ASSERT_EQ(head.size(), 68u);
  // The head of a stored deflate block: a zero byte for "not the last, stored", the length 0xffff
  // and its complement 0. It announces 65535 bytes, far more than follow, so the member counts as
  // cut short.
  const std::string stored = std::string{'\0'} + char(0xff) + char(0xff) + '\0' + '\0';
  for (const std::string& tail : {marks.substr(50), marks}) {
    SCOPED_TRACE(tail.size());
    // The marks in the tail still say where they lay in the first archive. TailOf builds the mark
    // expected at the file's actual end, finds another place in it and leaves the archive to
    // WalkMembers, which cuts at first.size().
    const std::string killed = first + head + stored + "15/03 09:55:04 Handshake: " + tail;
    host.files["DROP.GZ"].data = killed;
    host.files["T-MAIL.LOG"] = oldLog;
    host.console.clear();
    ASSERT_EQ(Run("-NoEMSI -Archive:DROP.GZ"), 0) << host.console;
    EXPECT_NE(host.console.find("cut off."), std::string::npos) << host.console;
    EXPECT_EQ(host.files["DROP.GZ"].data.substr(0, first.size()), first);
    int members = 0;
    EXPECT_EQ(Gunzip(host.files["DROP.GZ"].data.substr(first.size()), members), kDropped);
  }
}

TEST_F(ArchiveTest, AnArchiveThatCannotBeHadIsRefusedBeforeTheLogIsTouched) {
  // The last case is cut short just like a killed run's member, but it has no field with its own
  // offset and follows no run's member. It is therefore refused as garbage, not cut off.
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
      {"a leftover new log",
       "-Archive:T-MAIL.$$$",
       {{"T-MAIL.$$$", "part"}},
       "Fatal error: cannot append to archive file \"T-MAIL.$$$\"."},
      {"a link to the log",
       "-Archive:LINK.GZ",
       {},
       "Fatal error: cannot append to archive file \"LINK.GZ\"."},
      {"a second name of the log",
       "-Archive:HARD.GZ",
       {},
       "Fatal error: cannot append to archive file \"HARD.GZ\"."},
      {"data after the last member",
       "-Archive:DROP.GZ",
       {{"DROP.GZ", Gzip("a\n") + "junk"}},
       "Fatal error: archive file \"DROP.GZ\" does not end in a whole gzip member."},
      {"zeros after the last member",
       "-Archive:DROP.GZ",
       {{"DROP.GZ", Gzip("a\n") + std::string(16, '\0')}},
       "Fatal error: archive file \"DROP.GZ\" does not end in a whole gzip member."},
      {"a member another program did not finish",
       "-Archive:DROP.GZ",
       {{"DROP.GZ", Gzip("a\n") + Gzip(std::string(500, 'b')).substr(0, 15)}},
       "Fatal error: archive file \"DROP.GZ\" does not end in a whole gzip member."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = CountingHost{};
    host.files["T-MAIL.LOG"] = {kLog, 0, FileKind::kRegular, 77};
    // The copy carries the same identity, 77, so the two names stand for one file, as a hard link
    // does. No comparison of names could find that out.
    host.files["HARD.GZ"] = host.files["T-MAIL.LOG"];
    host.links["LINK.GZ"] = {"T-MAIL.LOG"};
    for (const auto& [name, data] : c.files) host.files[name].data = data;
    const auto before = Contents();
    for (const char* dry : {"-DryRun ", ""}) {
      EXPECT_EQ(Run(dry + c.tail), 1);
      EXPECT_NE(host.console.find(c.message), std::string::npos) << host.console;
    }
    // Once more after a refusal: the first one must not have changed anything that lets the next
    // run through.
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

// zlib refused the memory it asks for, to write the run's member or to read
// the members of an archive another program wrote: the run stops before the
// log is touched, names the archive and says why, and leaves the archive as
// it was.
TEST_F(ArchiveTest, WhenZlibCannotHaveItsMemoryTheRunStopsAndSaysSo) {
  // The limit outlives the test's own objects, so the destructor sets it back even when an ASSERT
  // leaves the test early. Gzip below calls zlib itself and is not held to it.
  struct Bounded {
    Bounded() { GzipMember::LimitMemory(64); }
    ~Bounded() { GzipMember::LimitMemory(0); }
  } bounded;
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    const char* tail;
  } cases[] = {
      {"a member to write", {}, "-Archive:DROP.GZ"},
      {"a member to read", {{"DROP.GZ", Gzip("a\n")}}, "-Archive:DROP.GZ"},
      {"a member to read, in a dry run", {{"DROP.GZ", Gzip("a\n")}}, "-DryRun -Archive:DROP.GZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = CountingHost{};
    host.files["T-MAIL.LOG"].data = kLog;
    for (const auto& [name, data] : c.files) host.files[name].data = data;
    const auto before = Contents();
    EXPECT_EQ(Run(c.tail), 1);
    EXPECT_NE(host.console.find("Fatal error: cannot append to archive file \"DROP.GZ\"."),
              std::string::npos)
        << host.console;
    const std::string why = "zlib could not have the ";
    const size_t at = host.console.find(why);
    ASSERT_NE(at, std::string::npos) << host.console;
    const size_t digits = at + why.size();
    const size_t after = host.console.find_first_not_of("0123456789", digits);
    EXPECT_GT(after, digits) << host.console;  // a number of bytes, and more than the bound
    // The message gives the size zlib asked for, which must be above the limit of 64, or it would
    // not have been refused.
    EXPECT_GT(std::stoul(host.console.substr(digits, after - digits)), 64u);
    const std::string rest = " bytes of memory it asked for.";
    EXPECT_EQ(host.console.compare(after, rest.size(), rest), 0) << host.console;
    // In the first case the run had already created the archive when its member could not begin,
    // so this also checks that the new file is erased again.
    EXPECT_EQ(Contents(), before);
  }
}

// The summary line of a run: what follows "Done. " or "Dry run: ".
std::string Sizes(const std::string& console, const std::string& lead) {
  const size_t at = console.find(lead);
  if (at == std::string::npos) return "";
  const size_t from = at + lead.size();
  // The end is looked for only after the " - ", so that an earlier " bytes." in the line does not
  // cut the text short.
  return console.substr(from, console.find(" bytes.", console.find(" - ", from)) - from);
}

TEST_F(ArchiveTest, ADryRunTellsWhatARunWouldDoAndChangesNothing) {
  std::string old;
  // Nine lines from 1 to 9 March. With the host's date at 15 March and three days to save, all
  // nine go by date, while the lines of kLog are from that day and stay.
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
    // Read-only, so that a dry run that cleared the attribute would be noticed; Contents does not
    // cover attributes.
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
    // Sizes gives an empty string when the summary is missing, and two missing summaries would
    // compare as equal.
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
    // Also empty when the run is refused: a dry run finds its reasons without claiming, creating
    // or erasing anything.
    EXPECT_EQ(host.changes, std::vector<std::string>{});
    // The cases with code 0 are left out because their message says what would be erased, which
    // only a dry run has to say.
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
