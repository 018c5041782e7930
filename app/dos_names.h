// DOS names on a disk that tells letter case apart.
//
// A log written under DOS, or by a mailer on a shared drive, often lies on
// disk as `t-mail.log` while the sysop (and the default) says `T-MAIL.LOG`.
// DOS would take one for the other; so does the program, when the name as
// given names nothing. Only ASCII letters are folded: a name on disk is in
// the host's own encoding (UTF-8 on a modern Linux), where folding code
// page 866 letters byte by byte would pair unrelated characters, and T-Mail's
// own names are plain ASCII. Only the last component of a name is matched;
// the directory part is taken as given.
#pragma once

#include "runtime/counted_string.h"

namespace kestravo {

enum class NameMatch : uint8_t {
  kExact,      // the name itself exists
  kCaseBlind,  // the one entry that matches it case-blind
  kNone,       // nothing matches: the name as given
  kSeveral,    // more than one entry matches and none exactly: the name as given
};

struct ResolvedName {
  CountedString name;
  NameMatch match = NameMatch::kNone;
};

// The log's name as it lies on disk. With none or several candidates the
// name stays as given, so opening it fails as for any missing log and the
// report names what the sysop wrote.
ResolvedName ResolveLogNameCase(const CountedString& name);

// `backupName` as FormBackupName gives it for `logName`, ending in BAK, with
// bak instead when the log's extension is written in lower-case letters:
// t-mail.log gives t-mail.bak. Upper-case, mixed-case, letterless or no
// extension at all keeps BAK.
CountedString MatchExtensionCase(const CountedString& logName, const CountedString& backupName);

struct BackupOnDisk {
  CountedString name;    // the spelling found, or the backup name itself
  bool several = false;  // more than one spelling of it stands in the directory
};

// A backup left in the log's directory under the backup name in any letter
// case: the one entry that matches, else the name itself. When several
// match, none can be told to be the one a killed run left behind.
BackupOnDisk FindBackupCaseBlind(const CountedString& backupName);

// The backup name beside `logName`: the extension of its last component
// replaced by BAK, or .BAK appended when it has none.
CountedString FormBackupName(const CountedString& logName);
// The temporary name of the new log, formed the same way with $$$.
CountedString FormTemporaryName(const CountedString& logName);
// Whether those names fit in a name's 255 bytes.
bool BackupNameFits(const CountedString& logName);

}  // namespace kestravo
