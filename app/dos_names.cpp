/*
 * Finds the log and its backup on disk when their letter case differs from the name given, and
 * picks the case of the backup's extension. An exact name wins for the log; otherwise both
 * searches go through FindSpelling, which changes the name only for a single match.
 */
#include "app/dos_names.h"

#include "runtime/host.h"

namespace kestravo {

namespace {

// The one entry that matches `name` case-blind; 0, 1 or more matches.
int FindSpelling(const CountedString& name, CountedString& spelling) {
  char found[kMaxStr];
  const int count = TheHost().FindCaseBlind(name.View(), found, sizeof found);
  // A match differs only in letter case, so it is as long as the name, whose length is used for
  // it.
  spelling = count == 1 ? Str(std::string_view(found, name.len)) : name;
  return count;
}

bool IsLowerExtension(std::string_view ext) {
  bool letters = false;
  for (char c : ext) {
    if (c >= 'A' && c <= 'Z') return false;
    if (c == '/' || c == '\\') return false;  // a '.' in a directory, no extension
    if (c >= 'a' && c <= 'z') letters = true;
  }
  return letters;
}

}  // namespace

ResolvedName ResolveLogNameCase(const CountedString& name) {
  ResolvedName r;
  if (TheHost().Stat(name.View()).kind != FileKind::kMissing) {
    r.name = name;
    r.match = NameMatch::kExact;
    return r;
  }
  const int count = FindSpelling(name, r.name);
  r.match = count == 0   ? NameMatch::kNone
            : count == 1 ? NameMatch::kCaseBlind
                         : NameMatch::kSeveral;
  return r;
}

CountedString MatchExtensionCase(const CountedString& logName, const CountedString& backupName) {
  const std::string_view log = logName.View(), backup = backupName.View();
  if (backup.size() < 3 || backup.substr(backup.size() - 3) != "BAK") return backupName;
  // Everything before BAK is the log's name up to its extension's '.'.
  const std::string_view stem = backup.substr(0, backup.size() - 3);
  // The order matters: once the log is known to begin with the stem it is long enough for the
  // second substr, which would otherwise throw.
  if (log.substr(0, stem.size()) != stem || !IsLowerExtension(log.substr(stem.size()))) {
    return backupName;
  }
  return StrConcat(Str(stem), Str("bak"));
}

BackupOnDisk FindBackupCaseBlind(const CountedString& backupName) {
  BackupOnDisk r;
  r.several = FindSpelling(backupName, r.name) > 1;
  return r;
}

}  // namespace kestravo
