/*
 * Checks the case-blind search for the log and its backup, and the choice between BAK and bak,
 * with tables of names. The two search tests fill a fresh MemoryHost for each row, so no file of
 * one row is seen by the next; the extension test needs no host.
 */
#include "app/dos_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/memory_host.h"

namespace kestravo {
namespace {

MemoryHost& HostWith(MemoryHost& host, const std::vector<std::string>& names) {
  // The names alone matter to the search; one byte is enough to make each file exist.
  for (const std::string& n : names)
    host.files[n].data.assign(1, 'x');  // not = "x": g++ 12 warns wrongly of an overlap
  host.Install();
  return host;
}

TEST(ResolveLogNameCase, FindsTheOneSpellingOnDisk) {
  // An exact name wins even beside another spelling, while two inexact ones leave the name as
  // given. FIDO does not find fido, as the directory part is not folded.
  struct {
    std::vector<std::string> files;
    const char* given;
    const char* used;
    NameMatch match;
  } cases[] = {
      {{"T-MAIL.LOG", "t-mail.log"}, "T-MAIL.LOG", "T-MAIL.LOG", NameMatch::kExact},
      {{"T-MAIL.LOG", "t-mail.log"}, "t-mail.log", "t-mail.log", NameMatch::kExact},
      {{"t-mail.log"}, "T-MAIL.LOG", "t-mail.log", NameMatch::kCaseBlind},
      {{"fido/T-Mail.Log"}, "fido/T-MAIL.LOG", "fido/T-Mail.Log", NameMatch::kCaseBlind},
      {{"t-mail.log", "T-Mail.Log"}, "T-MAIL.LOG", "T-MAIL.LOG", NameMatch::kSeveral},
      {{"fido/t-mail.log"}, "FIDO/T-MAIL.LOG", "FIDO/T-MAIL.LOG", NameMatch::kNone},
      {{}, "T-MAIL.LOG", "T-MAIL.LOG", NameMatch::kNone},
  };
  for (const auto& c : cases) {
    MemoryHost host;
    HostWith(host, c.files);
    const ResolvedName r = ResolveLogNameCase(Str(c.given));
    EXPECT_EQ(r.name.View(), c.used) << c.given;
    EXPECT_EQ(r.match, c.match) << c.given;
  }
}

TEST(MatchExtensionCase, BakFollowsTheLogsExtension) {
  // One lower-case letter among digits is enough, as in l0g, but 001 has none. For log.d/tmail the
  // part after the stem is d/tmail, and its slash rules it out as an extension.
  struct {
    const char* log;
    const char* formed;
    const char* backup;
  } cases[] = {
      {"T-MAIL.LOG", "T-MAIL.BAK", "T-MAIL.BAK"},
      {"t-mail.log", "t-mail.BAK", "t-mail.bak"},
      {"T-MAIL.log", "T-MAIL.BAK", "T-MAIL.bak"},  // the extension decides, not the name
      {"t-mail.Log", "t-mail.BAK", "t-mail.BAK"},
      {"t-mail.l0g", "t-mail.BAK", "t-mail.bak"},
      {"t-mail.001", "t-mail.BAK", "t-mail.BAK"},
      {"fido/t.l", "fido/t.BAK", "fido/t.bak"},
      {"tmail", "tmail.BAK", "tmail.BAK"},
      {"tmail.", "tmail.BAK", "tmail.BAK"},
      // A '.' found in a directory part is no extension of the log's.
      {"log.d/tmail", "log.BAK", "log.BAK"},
      {"log.d\\tmail", "log.BAK", "log.BAK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchExtensionCase(Str(c.log), Str(c.formed)).View(), c.backup) << c.log;
  }
}

TEST(FindBackupCaseBlind, GivesTheSpellingALeftoverHas) {
  // Unlike the log's name, an exact match does not settle it here: T-MAIL.BAK beside t-mail.bak
  // still counts as several.
  struct {
    std::vector<std::string> files;
    const char* backup;
    const char* found;
    bool several;
  } cases[] = {
      {{}, "T-MAIL.BAK", "T-MAIL.BAK", false},
      {{"T-MAIL.BAK"}, "T-MAIL.BAK", "T-MAIL.BAK", false},
      {{"T-MAIL.bak", "T-MAIL.LOG"}, "T-MAIL.BAK", "T-MAIL.bak", false},
      {{"fido/t-mail.BAK"}, "fido/t-mail.bak", "fido/t-mail.BAK", false},
      {{"T-MAIL.BAK", "t-mail.bak"}, "T-MAIL.BAK", "T-MAIL.BAK", true},
  };
  for (const auto& c : cases) {
    MemoryHost host;
    HostWith(host, c.files);
    const BackupOnDisk r = FindBackupCaseBlind(Str(c.backup));
    EXPECT_EQ(r.name.View(), c.found) << c.files.size();
    EXPECT_EQ(r.several, c.several) << c.files.size();
  }
}

}  // namespace
}  // namespace kestravo
