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

// How a name beside the log is formed: the first `kept` characters of the
// log's name, then the new extension.
struct NameForm {
  int kept;
  bool dot;  // a '.' goes before the extension
};

NameForm NameFormOf(const CountedString& logName) {
  // The '.' of the extension, searched from the second-to-last character
  // back to the start of the last component: a '.' in a directory's name
  // would put the backup into another directory.
  int p = logName.len - 1;
  while (p >= 1 && logName.At(p) != '.' && logName.At(p) != '/' && logName.At(p) != '\\') --p;
  if (p >= 1 && logName.At(p) == '.') return {p, false};
  // No extension at all: append one instead of running off the name.
  int kept = logName.len;
  if (kept > 0 && logName.At(kept) == '.') --kept;
  return {kept, true};
}

CountedString WithExtension(const CountedString& logName, std::string_view ext) {
  const NameForm form = NameFormOf(logName);
  CountedString name = StrCopy(logName, 1, form.kept);
  if (form.dot) name = StrConcat(name, StrOfChar('.'));
  return StrConcat(name, Str(ext));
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

CountedString FormBackupName(const CountedString& logName) { return WithExtension(logName, "BAK"); }

// Three characters as the backup's extension: a name that fits one fits the
// other, and both stay 8.3 names where the log's is one.
CountedString FormTemporaryName(const CountedString& logName) {
  return WithExtension(logName, "$$$");
}

bool BackupNameFits(const CountedString& logName) {
  const NameForm form = NameFormOf(logName);
  return form.kept + (form.dot ? 4 : 3) <= kMaxStr;
}

}  // namespace kestravo
