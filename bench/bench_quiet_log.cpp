// The benchmark's report is its whole output: the program's own log lines (the keyframe check's
// verdict on the test files, for one) would only be mixed into it. Off before any benchmark runs.
#include "src/common/log.h"

namespace {
const bool log_off = (ori::set_log_enabled(false), true);
}  // namespace
