#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>

namespace zarvel::child {

// The arguments that start the server headless on the program folder, on a port of its own
// choosing, which its log then names.
QStringList headlessArguments(const QString& folder);

// N of the log's first "Listening on port N" line, or 0 while that line is not whole. end, when
// given, is set to where the output after that line begins.
quint16 listeningPort(const QByteArray& log, qsizetype* end = nullptr);

// Starts program headless on folder (headlessArguments, then extra) and reads its standard
// output into log until the log names its port, the process ends, or the limit has passed, in
// rounds of at most 50 ms that also run the caller's events. Returns the port, or 0.
quint16 startHeadless(QProcess& process, const QString& program, const QString& folder,
                      QByteArray& log, std::chrono::milliseconds limit,
                      const QStringList& extra = {});

} // namespace zarvel::child
