/*
 * Turns the argument list into a CommandLine in one pass, and builds the help text. Each argument
 * is split at its "=" if it has one, matched against the known options, and may take the next
 * argument as its value. The first bad argument ends the parse with a message in error and no
 * result. Rules about which options go together wait until after the loop, so their order does not
 * matter; only a second task is refused on the spot. Nothing is carried out here: the result just
 * records what was asked for.
 */
#include "command_line.h"

#include "command_table.h"

namespace zarvel {
namespace {

// Port 0 is accepted, so callers must test whether the optional has a value, not whether the port
// is zero.
std::optional<quint16> parsePort(const QString& text) {
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    // ok is false for text such as "" or "-1". 65536 does parse, but the cast below would turn it
    // into 0, so the range is checked first.
    if (!ok || value > 65535) {
        return std::nullopt;
    }
    return static_cast<quint16>(value);
}

} // namespace

std::optional<CommandLine> parseCommandLine(const QStringList& arguments, QString* error) {
    CommandLine line;
    // The task option as it was typed, empty for as long as the task is Serve. It reveals a second
    // task and names the first one in messages.
    QString taskOption;
    const auto setTask = [&](Task task, const QString& option) {
        // Repeating an option counts as a clash too: "--init --init" is refused.
        if (!taskOption.isEmpty()) {
            *error = QStringLiteral("%1 and %2 cannot be used together").arg(taskOption, option);
            return false;
        }
        line.task = task;
        taskOption = option;
        return true;
    };
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        QString value;
        // Tells "--folder=", which gives an empty value, from "--folder", whose value is the next
        // argument.
        bool hasValue = false;
        QString name = argument;
        // The split is at the first "=", so "--folder=a=b" gives the name --folder and the value
        // a=b. Arguments with a single dash are left whole, and so "-h=1" ends up as an unknown
        // option.
        if (const qsizetype eq = argument.indexOf(QLatin1Char('='));
            argument.startsWith(QStringLiteral("--")) && eq > 0) {
            name = argument.left(eq);
            value = argument.mid(eq + 1);
            hasValue = true;
        }
        // Called only by options that need a value. It leaves the value in value, whichever way it
        // was written, and fails when the option is the last argument.
        auto takeValue = [&]() -> bool {
            if (hasValue) {
                return true;
            }
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("option %1 needs a value").arg(name);
                return false;
            }
            // Moving i on keeps the loop from reading the value as an option. The next argument is
            // taken whatever it looks like: "--port --trace" tries "--trace" as a port number and
            // fails.
            value = arguments[++i];
            return true;
        };
        // A switch matches only without a value, so "--headless=1" is reported as unknown instead
        // of having its "1" silently ignored.
        if (name == QStringLiteral("--headless") && !hasValue) {
            line.headless = true;
        } else if (name == QStringLiteral("--trace") && !hasValue) {
            line.trace = true;
        } else if ((name == QStringLiteral("--help") || name == QStringLiteral("-h")) &&
                   !hasValue) {
            line.help = true;
        } else if (name == QStringLiteral("--version") && !hasValue) {
            line.version = true;
        } else if (name == QStringLiteral("--port")) {
            if (!takeValue()) {
                return std::nullopt;
            }
            line.port = parsePort(value);
            if (!line.port) {
                *error =
                    QStringLiteral("--port takes a number from 0 to 65535, not '%1'").arg(value);
                return std::nullopt;
            }
        } else if (name == QStringLiteral("--init") && !hasValue) {
            if (!setTask(Task::Init, name)) {
                return std::nullopt;
            }
        } else if (name == QStringLiteral("--free-ports") && !hasValue) {
            line.freePorts = true;
        } else if (name == QStringLiteral("--list-accounts") && !hasValue) {
            if (!setTask(Task::ListAccounts, name)) {
                return std::nullopt;
            }
        } else if (name == QStringLiteral("--import-bans") && !hasValue) {
            if (!setTask(Task::ImportBans, name)) {
                return std::nullopt;
            }
        } else if (name == QStringLiteral("--export-accounts") ||
                   name == QStringLiteral("--import-accounts")) {
            // takeValue goes first because it fills value. Each of the two calls writes its own
            // message, and the first failure stops the other from replacing it.
            if (!takeValue() ||
                !setTask(name == QStringLiteral("--export-accounts") ? Task::ExportAccounts
                                                                     : Task::ImportAccounts,
                         name)) {
                return std::nullopt;
            }
            // takeValue accepts an empty value, as in "--export-accounts=", so it is caught here.
            if (value.isEmpty()) {
                *error = QStringLiteral("%1 needs a folder").arg(name);
                return std::nullopt;
            }
            // Both directions share this field; the task says whether the folder is written or
            // read.
            line.transferFolder = value;
        } else if (name == QStringLiteral("--check-config") && !hasValue) {
            if (!setTask(Task::CheckConfig, name)) {
                return std::nullopt;
            }
        } else if (name == QStringLiteral("--add-account") ||
                   name == QStringLiteral("--set-password")) {
            if (!takeValue() ||
                !setTask(name == QStringLiteral("--add-account") ? Task::AddAccount
                                                                 : Task::SetPassword,
                         name)) {
                return std::nullopt;
            }
            // The name is taken as typed, even when empty: no rule for user names is applied in
            // this parser.
            line.accountName = value;
        } else if (name == QStringLiteral("--folder")) {
            if (!takeValue()) {
                return std::nullopt;
            }
            // An empty folder in the result stands for the default one, so an empty value must be
            // refused or it would quietly select the default.
            if (value.isEmpty()) {
                *error = QStringLiteral("--folder needs a folder");
                return std::nullopt;
            }
            line.folder = value;
        } else {
            *error = QStringLiteral("unknown option '%1' (try --help)").arg(argument);
            return std::nullopt;
        }
    }
    // line.port asks whether a port was given at all, so "--init --port 0" is refused as well.
    // taskOption cannot be empty here, since setTask fills it whenever it changes the task.
    if (line.task != Task::Serve && (line.headless || line.trace || line.port)) {
        *error = QStringLiteral("%1 works with --folder only").arg(taskOption);
        return std::nullopt;
    }
    // Checked after the loop so that --free-ports may stand before or after --init. Without a
    // task, the task is Serve and the option is refused.
    if (line.freePorts && line.task != Task::Init) {
        *error = QStringLiteral("--free-ports works with --init only");
        return std::nullopt;
    }
    if (line.trace && !line.headless) {
        *error = QStringLiteral("--trace works with --headless only");
        return std::nullopt;
    }
    // --help and --version do not cut the parse short: "--help --bogus" still fails.
    return line;
}

// The text is built in pieces, and each piece fills its own placeholders: %1 is the program's name
// in the first, but a remark about --headless in the last.
QString usageText(const QString& program, bool windows) {
    QString text =
        QStringLiteral("Usage: %1 %2[--port N] [--folder DIR] [--trace]\n"
                       "       %1 --init [--free-ports] [--folder DIR]\n"
                       "       %1 --add-account NAME | --set-password NAME [--folder DIR]\n"
                       "       %1 --list-accounts [--folder DIR]\n"
                       "       %1 --check-config [--folder DIR]\n"
                       "       %1 --export-accounts DIR | --import-accounts DIR\n"
                       "              [--folder DIR]\n"
                       "       %1 --import-bans [--folder DIR]\n"
                       "\n")
            .arg(program, windows ? QStringLiteral("[--headless] ") : QString());
    text += windows ? QStringLiteral("Runs the Zarvel server. Without --headless the operator "
                                     "window opens.\n\n"
                                     "  --headless     no window: start at once, log to standard\n"
                                     "                 output, read the commands below from\n"
                                     "                 standard input\n")
                    : QStringLiteral("Runs the Zarvel server without a window: it starts at once, "
                                     "logs to\nstandard output and reads the commands below from "
                                     "standard input.\n\n");
    // Both placeholders become empty when there is no window. The second text begins with a space
    // because it follows a word directly.
    text += QStringLiteral(
                "  --port N       the port to listen on and for the bot to use (default 91)\n"
                "  --folder DIR   the program folder with USERS, BOTS and zarvel.ini\n"
                "                 (default: the folder that holds the program)\n"
                "  --trace        %1also print the packet viewer as [packet]\n"
                "                 lines and the bot log as [bot] lines\n"
                "  --init         prepare the program folder: USERS, BOTS with the bot's\n"
                "                 sayings, zarvel.ini and the bot's account; nothing that\n"
                "                 exists already is changed\n"
                "  --free-ports   with --init: a new zarvel.ini takes the first free\n"
                "                 ports of [server] port_range for the world and its page\n"
                "  --add-account NAME   create an account; the password is read from\n"
                "                 standard input\n"
                "  --set-password NAME  give an account a new password, read from\n"
                "                 standard input\n"
                "  --list-accounts      list the accounts, one name a line\n"
                "  --check-config       check zarvel.ini: print each problem and exit 1,\n"
                "                 or exit 0 when it is sound\n"
                "  --export-accounts DIR  copy the accounts of [accounts] database into\n"
                "                 DIR/USERS\n"
                "  --import-accounts DIR  copy DIR/USERS's accounts into the database\n"
                "  --import-bans        copy BANS.TXT into the network's bans\n"
                "  --help         show this text\n"
                "  --version      show the version\n"
                "\n"
                "Commands on standard input%2, one a line (zarvel-ctl sends the same to a\n"
                "running server, but quit):\n")
                .arg(windows ? QStringLiteral("with --headless: ") : QString(),
                     windows ? QStringLiteral(" with --headless") : QString());
    // The operator commands come from the command table's own help, so they need no second list
    // here.
    text += QString::fromLatin1(control::helpText(control::Place::Console, 2));
    return text;
}

} // namespace zarvel
