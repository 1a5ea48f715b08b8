#pragma once

class QListWidget;

namespace zarvel {

class LineLog;

// Shows a log of raw payloads in a list, one entry per line: CR, LF and the other control bytes
// are shown escaped as on standard output (the items keep the text as logged), long lines scroll
// sideways, and the list follows new lines while it is scrolled to the end and keeps its place
// when the operator has scrolled up. It holds what the log holds.
void showLineLog(QListWidget& list, LineLog& log);

} // namespace zarvel
