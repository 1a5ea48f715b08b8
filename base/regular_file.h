#pragma once

#include <QByteArray>
#include <QString>

namespace zarvel {

// A file the server reads at start or at a reload (zarvel.ini, BANS.TXT, the sayings, the
// page's key), read so that nothing on its path can hold the event loop up: only a regular
// file (a link to one included) is opened, without waiting, and read up to a bound. A FIFO is
// never opened, since opening one waits for a writer, nor a device, which opening may act on.
struct FileRead {
    enum class Outcome {
        Read,       // content holds the whole file
        Missing,    // there is no such file
        NotRegular, // a folder, a FIFO, a device, a socket: never opened
        TooLarge,   // larger than the bound
        Unreadable, // it could not be opened or read
    };
    Outcome outcome = Outcome::Missing;
    QByteArray content;
    // Unless Read: why not, in plain words ("it is a FIFO, not a regular file").
    QByteArray why;

    bool read() const { return outcome == Outcome::Read; }
};

FileRead readRegularFile(const QString& path, qint64 maxBytes);

} // namespace zarvel
