#pragma once

// The process's console: standard output, or standard error while standard output carries the
// bridge (--stdio). Diagnostics that are not log lines go here.

#include <string_view>

namespace ltv::sys {

void setConsoleToStandardError(bool toStandardError);
// Writes the text and a line break as one write.
void printToConsole(std::string_view line);

}  // namespace ltv::sys
