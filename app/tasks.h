#pragma once

#include "command_line.h"

namespace zarvel {

// Runs --init, an account command or --check-config on the program folder and gives the exit
// status: 0 done, 1 failed, with one line on standard error that says why (--check-config: a
// line on standard output for each problem of zarvel.ini). Needs a QCoreApplication.
int runTask(const CommandLine& line, const QString& folder);

} // namespace zarvel
