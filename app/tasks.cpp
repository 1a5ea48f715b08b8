/*
 * Runs one command line task to its end and returns the exit status, 0 when it was done and 1 when
 * not. runTask picks the work by line.task and leaves the account and settings tasks to their own
 * functions. Errors travel back as text in error, which fail prints to standard error; results,
 * and the problems checkSettings finds, go to standard output.
 */
#include "tasks.h"

#include "account_admin.h"
#include "network_transfer.h"
#include "password_input.h"
#include "settings.h"
#include "text_escape.h"
#include "world_database.h"
#include "world_init.h"
#include "write_line.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <unistd.h>

namespace zarvel {
namespace {

// One record a line, whatever a name or path holds.
void writeRecord(std::FILE* stream, const QString& text) {
    writeLine(stream, QByteArrayView(escapeControl(text.toLocal8Bit())));
}

int fail(const QString& why) {
    writeRecord(stderr, QStringLiteral("zarvel-server: ") + why);
    return 1;
}

// Text typed at the command line or the terminal, as the world's 8-bit text.
std::optional<QByteArray> worldText(const QString& text) {
    QByteArray bytes = text.toLatin1();
    // toLatin1 does not report a character it cannot hold, so the way back shows the loss: "é"
    // returns unchanged, "€" does not and gives nothing. Empty text passes as empty bytes.
    if (QString::fromLatin1(bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

int runAccountCommand(const CommandLine& line, const QString& folder) {
    const std::optional<QByteArray> name = worldText(line.accountName);
    if (!name) {
        return fail(QStringLiteral("'%1' holds a character outside Latin-1, which names "
                                   "cannot hold")
                        .arg(line.accountName));
    }
    AccountAdmin accounts(folder);
    QString error;
    const bool adding = line.task == Task::AddAccount;
    // Asked before the prompt, so nobody types a password for a name that is refused anyway. The
    // change itself can still fail later, which is why its result is checked too.
    if (!(adding ? accounts.canAdd(*name, &error) : accounts.canSetPassword(*name, &error))) {
        return fail(error);
    }
    const std::optional<QByteArray> typed =
        readPasswordLine(STDIN_FILENO, "Password for " + *name + ": ");
    if (!typed) {
        return fail(QStringLiteral("no password on standard input"));
    }
    // The typed bytes are in the locale's encoding, not the world's: under UTF-8 an "é" arrives as
    // the two bytes C3 A9 and goes on as the one byte E9. An empty line is a typed password of no
    // bytes and also goes on from here; only input that ends at once stopped above.
    const std::optional<QByteArray> password = worldText(QString::fromLocal8Bit(*typed));
    if (!password) {
        return fail(QStringLiteral("the password holds a character outside Latin-1, which "
                                   "passwords cannot hold"));
    }
    if (adding) {
        if (!accounts.addAccount(*name, *password, &error)) {
            return fail(error);
        }
        writeRecord(stdout, QStringLiteral("added the account %1").arg(line.accountName));
    } else {
        if (!accounts.setPassword(*name, *password, &error)) {
            return fail(error);
        }
        writeRecord(stdout, QStringLiteral("set the password of %1").arg(line.accountName));
    }
    return 0;
}

// Each problem of zarvel.ini on a line of its own, as a reload would meet them: 1 when there
// is any, 0 when the file is sound.
int checkSettings(const QString& folder) {
    const QByteArray path =
        QFile::encodeName(QDir::toNativeSeparators(QDir(folder).filePath(Settings::fileName())));
    const auto say = [](const QByteArray& line) {
        writeLine(stdout, QByteArrayView(escapeControl(line)));
    };
    const SettingsFile file = SettingsFile::read(folder);
    if (!file.usable()) {
        say(path + " cannot be used: " + file.failure());
        return 1;
    }
    const QList<QByteArray> problems = file.problems();
    for (const QByteArray& problem : problems) {
        say(path + ' ' + problem);
    }
    // Problems in the file end the check here, so the database is tried only with settings that
    // were all usable.
    if (!problems.isEmpty()) {
        say(path + ": " + QByteArray::number(problems.size()) +
            (problems.size() == 1 ? " problem" : " problems"));
        return 1;
    }
    const Settings settings = Settings::load(folder);
    if (settings.accountsInDatabase()) {
        QByteArray ok;
        // ok is printed only when found is empty; otherwise the problems stand alone and the
        // status is 1.
        const QList<QByteArray> found = checkWorldDatabase(settings, &ok);
        for (const QByteArray& problem : found) {
            say(path + ": " + problem);
        }
        if (!found.isEmpty()) {
            return 1;
        }
        say(ok);
    }
    say(path + " is sound");
    return 0;
}

} // namespace

int runTask(const CommandLine& line, const QString& folder) {
    QString error;
    switch (line.task) {
    case Task::Init:
        if (!initWorld(
                folder, [](const QString& done) { writeRecord(stdout, done); }, &error,
                line.freePorts)) {
            return fail(error);
        }
        writeRecord(stdout, QStringLiteral("%1 is ready").arg(QDir::toNativeSeparators(folder)));
        return 0;
    case Task::AddAccount:
    case Task::SetPassword:
        return runAccountCommand(line, folder);
    case Task::ListAccounts: {
        const std::optional<QStringList> names = AccountAdmin(folder).listAccounts(&error);
        // Nothing means the list could not be had; an empty list is a success that prints no line.
        if (!names) {
            return fail(error);
        }
        for (const QString& name : *names) {
            writeRecord(stdout, name);
        }
        return 0;
    }
    case Task::CheckConfig:
        return checkSettings(folder);
    case Task::ExportAccounts:
    case Task::ImportAccounts:
    case Task::ImportBans: {
        const Say say = [](const QString& text) {
            writeRecord(stdout, text);
        };
        // A relative transferFolder counts from the current directory, not from folder: "out"
        // given in /tmp means /tmp/out. ImportBans makes no use of it.
        const QString other = QDir(line.transferFolder).absolutePath();
        const bool done =
            line.task == Task::ExportAccounts   ? exportAccounts(folder, other, say, &error)
            : line.task == Task::ImportAccounts ? importAccounts(folder, other, say, &error)
                                                : importBans(folder, say, &error);
        return done ? 0 : fail(error);
    }
    // runProgram serves without coming here. The case is named in place of a default, so a
    // compiler can warn when a new Task is left out of the switch; Serve itself ends in the
    // failure below.
    case Task::Serve:
        break;
    }
    return fail(QStringLiteral("nothing to do"));
}

} // namespace zarvel
