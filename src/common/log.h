#pragma once
// One line per event on standard output, "[tag] message", written whole and flushed.
#include <string_view>

namespace ori {

// Writes `line` followed by a line break to standard output in one piece, safe from any thread.
void log_line(std::string_view line);

// Turns the log off and on for the whole process (on at start). The benchmarks turn it off:
// there the report is the program's output.
void set_log_enabled(bool enabled);

}  // namespace ori
