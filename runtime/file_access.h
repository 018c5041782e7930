// The program's own file operations: each returns its I/O result (0 for
// success) and leaves the file's status at 0, so callers decide what a failure means.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"
#include "runtime/text_file.h"

namespace kestravo {

// Attribute words.
constexpr uint16_t kAttrReadOnly = 1, kAttrHidden = 2, kAttrSystem = 4, kAttrDirectory = 16,
                   kAttrArchive = 32;

// Creates the file of a bound name, which must not exist, for writing.
int RewriteText(TextFile& f);
// Opens the file of a bound name for reading, only if it is a regular file
// and the name's last component is not a link.
int OpenTextFileOnly(TextFile& f);

// Puts the buffer out and has the host commit the file to stable storage.
int CommitText(TextFile& f);
int CommitDirectoryOf(const CountedString& name);

}  // namespace kestravo
