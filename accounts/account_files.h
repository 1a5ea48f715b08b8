#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace zarvel::files {

// Account files are private: folders 0700, files 0600, whatever the umask. Each file comes
// into being whole, by a rename of a temporary file beside it, so neither a crash nor a full
// disk leaves an empty or half-written one.

// Who the files made for a program folder belong to. Run by root on a folder that another
// user owns (the service's), they go to that user, so that the service can read them;
// otherwise they stay the process's own.
struct Owner {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;

    static Owner of(const QString& programFolder);
};

// Temporary names hold a '#', which no user name holds, so that none is ever taken for an
// account or a file of one.
inline constexpr char kTemporaryPrefix = '#';

// Removes the folders of parent that a folder's assembly under a temporary name left behind
// when the process died before the rename (names of the prefix and six letters or digits).
// Nothing else is touched: no other name, no file, no link. Returns how many went.
int removeTemporaryFolders(const QString& parent);

// Removes the files of folder that a file's writing under a temporary name left behind when
// the process died before the rename (the same names as above). Nothing else is touched: no
// other name, no folder, no link. Returns how many went.
int removeTemporaryFiles(const QString& folder);

// Creates or replaces the file as a whole.
bool writeWholeFile(const QString& path, const QByteArray& content, const Owner& owner);

enum class NewFolder { Created, Exists, Failed };

// Creates the folder parent/name holding one file with its whole content, at once: the folder
// is assembled under a temporary name and renamed into place, and a name that exists already
// (a folder, empty or not, or anything else) is left as it is. On Failed nothing is left.
NewFolder createFolderWithFile(const QString& parent, const QString& name, const QString& fileName,
                               const QByteArray& content, const Owner& owner);

} // namespace zarvel::files
