#pragma once

#include "command_line.h"

namespace zarvel {

// Runs --init or an account command on the program folder and gives the exit status: 0 done,
// 1 failed, with one line on standard error that says why. Needs a QCoreApplication.
int runTask(const CommandLine& line, const QString& folder);

} // namespace zarvel
