#include "app/settings.h"

namespace kestravo {

void ReadSettings() { Settings.LogName = Str("T-MAIL.LOG"); }

}  // namespace kestravo
