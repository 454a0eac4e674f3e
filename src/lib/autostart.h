#pragma once
#include "src/common/app.h"

namespace ori {

// Rewrites an existing Run-key value into "\"<program>\" --hidden"; only logs.
void normalize_autostart_entry(App app);

}  // namespace ori
