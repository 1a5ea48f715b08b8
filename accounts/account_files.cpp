/*
 * Builds new content under a '#' name in the folder where it will end up, gives it mode, owner and
 * a sync to disk, then renames it to its real name. writeWholeFile replaces an existing target
 * this way, while createFolderWithFile refuses a name that is taken. When a step fails, the
 * temporary entry is removed again before the failure is returned. The two remove functions clear
 * what a killed process left; they cannot tell that from work in progress, so they need a moment
 * when nothing is being written.
 */
#include "account_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvel::files {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

QByteArray temporaryTemplate(const QByteArray& folder) {
    return folder + '/' + kTemporaryPrefix + "XXXXXX";
}

// A name that temporaryTemplate makes: the prefix, then what mkdtemp puts for "XXXXXX".
bool isTemporaryName(const QString& name) {
    // The size test comes first, so front() and begin() + 1 are valid. "#aB3x9Z" passes; "#aB3x9"
    // is one character short and does not.
    return name.size() == 7 && name.front() == QLatin1Char(kTemporaryPrefix) &&
           std::all_of(name.begin() + 1, name.end(), [](QChar c) {
               return c.isDigit() || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
           });
}

bool writeAll(int fd, const QByteArray& content) {
    qsizetype done = 0;
    while (done < content.size()) {
        // A write may take only part of the bytes: of 10 bytes it may take 4, and the next turn
        // then offers the 6 from offset 4. Empty content skips the loop and counts as written.
        const ssize_t n = ::write(fd, content.constData() + done,
                                  static_cast<std::size_t>(content.size() - done));
        if (n < 0) {
            // Interrupted by a signal before anything was written, so done is unchanged and the
            // same bytes are offered again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += n;
    }
    return true;
}

// The mode is set explicitly: a umask may only have taken bits away at creation.
bool makePrivate(int fd, mode_t mode, const Owner& owner) {
    // Without a change of owner fchown is not called at all, so a process that is not root does
    // not fail here.
    return ::fchmod(fd, mode) == 0 && (!owner.change || ::fchown(fd, owner.uid, owner.gid) == 0);
}

// Writes the content to the open file, on disk before it is renamed into place, and closes it.
bool fillAndClose(int fd, const QByteArray& content, const Owner& owner) {
    // Mode and owner are set while the file is still empty, and fsync comes after the last byte so
    // that it covers the whole content.
    const bool written =
        makePrivate(fd, kFileMode, owner) && writeAll(fd, content) && ::fsync(fd) == 0;
    // close stands on the left so that the descriptor is released even when writing failed; an
    // error from close itself also counts as failure.
    return ::close(fd) == 0 && written;
}

// The content in a new temporary file of the folder: its path, or empty when it could not be
// written (and then nothing is left of it).
QByteArray writeTemporary(const QByteArray& folder, const QByteArray& content, const Owner& owner) {
    // mkostemp overwrites the six X's in place, so after the call path holds the real name of the
    // file.
    QByteArray path = temporaryTemplate(folder);
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    if (!fillAndClose(fd, content, owner)) {
        ::unlink(path.constData());
        return {};
    }
    return path;
}

bool makePrivateFolder(const QByteArray& path, const Owner& owner) {
    // The folder is opened only to get a descriptor, which lets makePrivate serve folders and
    // files alike.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool done = makePrivate(fd, kFolderMode, owner);
    ::close(fd);
    return done;
}

} // namespace

Owner Owner::of(const QString& programFolder) {
    struct stat info {};
    // A change of owner needs all three: the process is root, the folder can be examined, and its
    // owner is not root. Root working on a folder of uid 1000 gives {true, 1000, its group}; a
    // failed stat gives the default, which changes nothing.
    if (::geteuid() != 0 || ::stat(native(programFolder).constData(), &info) != 0 ||
        info.st_uid == 0) {
        return {};
    }
    return {true, info.st_uid, info.st_gid};
}

bool writeWholeFile(const QString& path, const QByteArray& content, const Owner& owner) {
    const QByteArray target = native(path);
    // "a/b.txt" gives the folder "a", a bare "b.txt" gives ".", and "/b.txt" gives an empty folder
    // whose template "/#XXXXXX" is still right. The temporary file has to be in the target's own
    // folder, because rename cannot cross file systems.
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : target.left(slash);
    const QByteArray temporary = writeTemporary(folder, content, owner);
    if (temporary.isEmpty()) {
        return false;
    }
    // rename swaps an existing target in one step: a reader opening the path gets either the old
    // content or the new.
    if (::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

int removeTemporaryFolders(const QString& parent) {
    int removed = 0;
    const QFileInfoList entries = QDir(parent).entryInfoList(
        QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
        // A folder counts only when it went completely; one that could be emptied just in part is
        // not in the result.
        if (isTemporaryName(entry.fileName()) && QDir(entry.filePath()).removeRecursively()) {
            ++removed;
        }
    }
    return removed;
}

int removeTemporaryFiles(const QString& folder) {
    int removed = 0;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
        if (isTemporaryName(entry.fileName()) && QFile::remove(entry.filePath())) {
            ++removed;
        }
    }
    return removed;
}

NewFolder createFolderWithFile(const QString& parent, const QString& name, const QString& fileName,
                               const QByteArray& content, const Owner& owner) {
    const QByteArray parentPath = native(parent);
    const QByteArray target = parentPath + '/' + native(name);
    const QByteArray file = '/' + native(fileName);

    QByteArray temporary = temporaryTemplate(parentPath);
    if (::mkdtemp(temporary.data()) == nullptr) {
        return NewFolder::Failed;
    }
    // The file goes first because rmdir removes only an empty folder. When the file was not made
    // yet, unlink fails and changes nothing.
    const auto discard = [&temporary, &file] {
        ::unlink((temporary + file).constData());
        ::rmdir(temporary.constData());
    };
    const auto fail = [&discard](NewFolder outcome) {
        discard();
        return outcome;
    };
    if (!makePrivateFolder(temporary, owner)) {
        return fail(NewFolder::Failed);
    }
    const int fd =
        ::open((temporary + file).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0 || !fillAndClose(fd, content, owner)) {
        return fail(NewFolder::Failed);
    }

    // A plain rename would silently replace an empty folder of the target name; RENAME_NOREPLACE
    // makes the kernel refuse with EEXIST, so the check and the rename cannot be separated by
    // another process.
    if (::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, target.constData(),
                    RENAME_NOREPLACE) == 0) {
        return NewFolder::Created;
    }
    if (errno == EEXIST) {
        return fail(NewFolder::Exists);
    }
    // EINVAL and ENOSYS mean that this kind of rename is not supported here, and lead to the
    // fallback below. Other errors are final.
    if (errno != EINVAL && errno != ENOSYS) {
        return fail(NewFolder::Failed);
    }
    // A file system without an exclusive rename: the folder is made under its own name, and
    // removed again when the file cannot be moved into it.
    if (::mkdir(target.constData(), kFolderMode) != 0) {
        // mkdir is the exclusive step of the fallback, as it fails on any existing name. errno is
        // read for the argument before fail runs discard, whose system calls could overwrite it.
        return fail(errno == EEXIST ? NewFolder::Exists : NewFolder::Failed);
    }
    // Until this rename succeeds the target is empty, so the rmdir below can take it away again,
    // and discard then finds the file still in the temporary folder.
    if (!makePrivateFolder(target, owner) ||
        ::rename((temporary + file).constData(), (target + file).constData()) != 0) {
        ::rmdir(target.constData());
        return fail(NewFolder::Failed);
    }
    ::rmdir(temporary.constData());
    return NewFolder::Created;
}

} // namespace zarvel::files
