#pragma once

#include <QString>

namespace zarvel {

// Whether folder is a program folder: it holds zarvel.ini, USERS or BOTS. Any one will do (a
// world made before zarvel.ini existed has none), but none at all means a folder the operator
// did not mean, where nobody could register or log in and the bot would find no account.
bool isProgramFolder(const QString& folder);

// The one line for a folder that is not one: which folder, and the --init that prepares it.
QString notProgramFolderText(const QString& program, const QString& folder);

} // namespace zarvel
