// One run of the program: everything it holds from the command line to its
// end, made by RunProgram and handed to each step.
#pragma once

#include "app/archive.h"
#include "app/log_replacement.h"
#include "app/settings.h"

namespace kestravo {

struct Run {
  SettingsRecord settings;
  Replacement replacement;
  Archive archive;
};

}  // namespace kestravo
