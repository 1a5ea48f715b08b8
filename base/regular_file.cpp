/*
 * Reads a whole file into memory within a bound, or says why not. readRegularFile looks at the
 * name with stat, opens it without waiting, looks again with fstat at what it really opened, and
 * only then reads. The small helpers make the results that carry a reason, and once the file is
 * open every path reaches the one close at the end.
 */
#include "regular_file.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvel {
namespace {

// What a file that is not a regular one is, for the log.
const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "something else";
}

FileRead fail(FileRead::Outcome outcome, QByteArray why) {
    FileRead result;
    result.outcome = outcome;
    result.why = std::move(why);
    return result;
}

FileRead notRegular(mode_t mode) {
    return fail(FileRead::Outcome::NotRegular,
                QByteArray("it is ") + kindOf(mode) + ", not a regular file");
}

// Takes errno by value, so that building the text cannot change it first.
FileRead unreadable(int error) {
    return fail(FileRead::Outcome::Unreadable,
                QByteArray("it cannot be read (") + std::strerror(error) + ')');
}

// Whole MiB are told as such: 1048576 gives 1 MiB, while 1500000 is told in bytes.
QByteArray tooLargeText(qint64 maxBytes) {
    if (maxBytes >= (qint64{1} << 20) && maxBytes % (qint64{1} << 20) == 0) {
        return "it is larger than " + QByteArray::number(maxBytes >> 20) + " MiB";
    }
    return "it is larger than " + QByteArray::number(maxBytes) + " bytes";
}

} // namespace

FileRead readRegularFile(const QString& path, qint64 maxBytes) {
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    // An empty name never reaches stat, so errno says nothing about it. ENOTDIR, a path that goes
    // through something that is no folder, counts as missing too.
    if (name.isEmpty() || ::stat(name.constData(), &info) != 0) {
        if (!name.isEmpty() && errno != ENOENT && errno != ENOTDIR) {
            return unreadable(errno);
        }
        return fail(FileRead::Outcome::Missing, "there is no such file");
    }
    if (!S_ISREG(info.st_mode)) {
        return notRegular(info.st_mode);
    }
    if (info.st_size > maxBytes) {
        return fail(FileRead::Outcome::TooLarge, tooLargeText(maxBytes));
    }
    // The name may be replaced between the look and the open: the open does not wait, and the
    // file is looked at again once it is open.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? fail(FileRead::Outcome::Missing, "there is no such file")
                               : unreadable(errno);
    }
    FileRead result;
    if (::fstat(fd, &info) != 0) {
        result = unreadable(errno);
    } else if (!S_ISREG(info.st_mode)) {
        result = notRegular(info.st_mode);
    } else {
        result.outcome = FileRead::Outcome::Read;
        // A file of 100 bytes under a bound of 1000 gets 101 bytes of room, so the read that finds
        // the end needs no growth.
        QByteArray buffer(static_cast<qsizetype>(std::min<qint64>(info.st_size, maxBytes)) + 1,
                          Qt::Uninitialized);
        qsizetype filled = 0;
        // One byte beyond the bound tells a file that grew past it since the look.
        while (filled < buffer.size()) {
            const ssize_t got =
                ::read(fd, buffer.data() + filled, static_cast<size_t>(buffer.size() - filled));
            // A signal broke the read off before any byte came, so it is tried again.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                result = unreadable(errno);
                break;
            }
            if (got == 0) {
                break;
            }
            filled += got;
            // Full but still within the bound: the file grew since fstat. The room doubles, 101 to
            // 202 and at last to 1001, so the loop ends even if the file keeps growing.
            if (filled == buffer.size() && filled <= maxBytes) {
                buffer.resize(std::min<qint64>(filled * 2, maxBytes + 1));
            }
        }
        if (result.read()) {
            buffer.resize(filled);
            if (filled > maxBytes) {
                result = fail(FileRead::Outcome::TooLarge, tooLargeText(maxBytes));
            } else {
                result.content = std::move(buffer);
            }
        }
    }
    ::close(fd);
    return result;
}

} // namespace zarvel
