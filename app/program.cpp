#include "program.h"

#include "command_line.h"
#include "control_server.h"
#include "floor_page.h"
#include "headless_console.h"
#include "listen_hint.h"
#include "network_bans.h"
#include "operator_commands.h"
#include "pg_connection.h"
#include "program_folder.h"
#include "server_core.h"
#include "service_notifier.h"
#include "settings.h"
#include "shared_database.h"
#include "signal_watcher.h"
#include "tasks.h"
#include "world_database.h"
#include "world_directory.h"
#include "write_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

using zarvel::writeLine;

// Quit ends the process at once: no Stop runs and nothing more is sent or logged.
[[noreturn]] void endProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

QString programFolder(const zarvel::CommandLine& line, const char* argv0) {
    if (!line.folder.isEmpty()) {
        return QDir(line.folder).absolutePath();
    }
    if (QCoreApplication::instance() != nullptr) {
        return QCoreApplication::applicationDirPath();
    }
    return QFileInfo(QString::fromLocal8Bit(argv0)).absolutePath();
}

// What zarvel.ini held that could not be used, after the banner.
void logSettingsProblems(zarvel::ServerCore& core) {
    for (const QByteArray& problem : core.settings().problems) {
        core.logLine(problem);
    }
}

} // namespace

namespace zarvel {

int runProgram(int argc, char* argv[], const QString& name, WindowFront* front) {
    // A reader of standard output or a client that goes away never ends the program.
    zarvel::SignalWatcher::ignoreBrokenPipes();
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    QString error;
    std::optional<zarvel::CommandLine> line = zarvel::parseCommandLine(arguments, &error);
    if (!line) {
        writeLine(stderr, name + QStringLiteral(": ") + error);
        return 2;
    }
    if (line->help) {
        writeLine(stdout, zarvel::usageText(name, front != nullptr));
        return 0;
    }
    if (line->version) {
        writeLine(stdout, name + QStringLiteral(" " ZARVEL_VERSION));
        return 0;
    }

    if (line->task != zarvel::Task::Serve) {
        const QCoreApplication app(argc, argv);
        return zarvel::runTask(*line, programFolder(*line, argv[0]));
    }

    if (front == nullptr) {
        line->headless = true;
    }
    std::unique_ptr<QCoreApplication> app = line->headless
                                                ? std::make_unique<QCoreApplication>(argc, argv)
                                                : front->makeApplication(argc, argv);
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(QStringLiteral(ZARVEL_VERSION));

    const QString folder = programFolder(*line, argv[0]);
    if (!isProgramFolder(folder)) {
        writeLine(stderr, notProgramFolderText(name, folder));
        return 1;
    }
    zarvel::Settings settings = zarvel::Settings::load(folder);
    if (line->port) {
        settings.portInFile = settings.port;
        settings.port = *line->port;
    }
    zarvel::ServerCore core(settings);
    // Accounts in the network's database: never a silent fall back to USERS.
    if (settings.accountsInDatabase()) {
        QString databaseError;
        std::shared_ptr<db::SharedDatabase> database = openWorldDatabase(settings, &databaseError);
        if (!database) {
            writeLine(stderr, name + QStringLiteral(": ") + databaseError);
            return 1;
        }
        core.useDatabase(std::move(database), worldName(settings));
    }
    // Connected before the headless console, whose own handler ends the process.
    QObject::connect(&core.events(), &zarvel::CoreEvents::listenFailed, &core,
                     [&](const QString& /*reason*/, bool lacksPrivilege) {
                         const QString hint =
                             lacksPrivilege
                                 ? zarvel::privilegeHint(settings.port,
                                                         QCoreApplication::applicationFilePath())
                                 : zarvel::portTakenHint(settings.port, folder);
                         if (hint.isEmpty()) {
                             return;
                         }
                         if (line->headless) {
                             writeLine(stderr, hint);
                             return;
                         }
                         front->showListenHint(core, hint);
                     });
    // Under systemd: ready once the port listens, and how the server is doing.
    zarvel::ServiceNotifier service;
    service.follow(core);

    // The floor page runs as long as the program, the server started or not.
    std::unique_ptr<zarvel::FloorPage> floorPage;
    // Opened after the commands and the service exist, which tell whether it is open.
    const auto openFloorPage = [&](zarvel::control::OperatorCommands& commands) {
        if (settings.webListen.isEmpty()) {
            commands.setPageState("off ([web] listen is empty)");
            return;
        }
        floorPage = std::make_unique<zarvel::FloorPage>(core, &core);
        QString reason;
        if (!floorPage->listen(settings.webListen, &reason)) {
            // One line that names the key and the address.
            core.logLine("The floor page is off: it could not listen on [web] listen=" +
                         settings.webListen + " (" + reason.toLocal8Bit() + ")");
            commands.setPageState("off: could not listen on [web] listen=" + settings.webListen);
            service.setPageOff(true);
            floorPage.reset();
            return;
        }
        commands.setPageState("on " + floorPage->url());
    };

    zarvel::control::OperatorCommands commands(core);
    // The operator's bans, in force for every new connection and LOGIN.
    core.addConnectionCheck(
        &commands, [&commands](const QHostAddress& peer) { return commands.admits(peer); });
    core.addLoginCheck(&commands,
                       [&commands](const QByteArray& user) { return commands.barsLogin(user); });
    // The network's bans, from the same database as its accounts.
    std::unique_ptr<zarvel::control::NetworkBans> networkBans;
    if (settings.bansInDatabase()) {
        QByteArray why;
        if (settings.accountsDatabase.isEmpty() || !db::parsable(settings.accountsDatabase, &why)) {
            writeLine(stderr, name + QStringLiteral(": [bans] store = postgresql needs [accounts] "
                                                    "database, a connection string such as "
                                                    "host=/run/postgresql dbname=zarvel"));
            return 1;
        }
        networkBans = std::make_unique<zarvel::control::NetworkBans>(settings.accountsDatabase,
                                                                     worldName(settings));
        commands.useNetwork(networkBans.get());
        QObject::connect(networkBans.get(), &zarvel::control::NetworkBans::problem, &core,
                         [&core](const QByteArray& problem) { core.logLine(problem); });
    }
    // A world with a database is listed in the network's directory while it is started.
    std::unique_ptr<zarvel::control::WorldDirectory> directory;
    if (settings.accountsInDatabase() || settings.bansInDatabase()) {
        auto database = std::make_shared<db::SharedDatabase>(settings.accountsDatabase);
        database->setPreparation(zarvel::control::WorldDirectory::prepare);
        const QByteArray address = settings.networkAddress.isEmpty()
                                       ? QSysInfo::machineHostName().toUtf8()
                                       : settings.networkAddress;
        directory = std::make_unique<zarvel::control::WorldDirectory>(
            std::move(database), core,
            zarvel::control::WorldDirectory::Self{settings.networkName, address,
                                                  settings.networkPage, ZARVEL_VERSION});
        commands.useDirectory(directory.get());
        QObject::connect(directory.get(), &zarvel::control::WorldDirectory::listed, &core,
                         [&floorPage](const QByteArray& json) {
                             if (floorPage) {
                                 floorPage->setWorlds(json);
                             }
                         });
        QObject::connect(&core.events(), &zarvel::CoreEvents::startedChanged, directory.get(),
                         [&directory](bool started) {
                             if (started) {
                                 directory->start();
                             } else {
                                 directory->leave();
                             }
                         });
    }
    zarvel::control::ControlServer control(commands, core.operatorLog());
    const QString controlPath = settings.controlSocketPath();
    QObject::connect(&commands, &zarvel::control::OperatorCommands::reloadStarted, &service,
                     &zarvel::ServiceNotifier::reloading);
    QObject::connect(&commands, &zarvel::control::OperatorCommands::reloadFinished, &service,
                     &zarvel::ServiceNotifier::reloaded);
    zarvel::SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &zarvel::SignalWatcher::hangUp, &core,
                     [&commands] { commands.reload("SIGHUP"); });
    // Before the handlers that stop the server and end the process.
    QObject::connect(&signalWatcher, &zarvel::SignalWatcher::terminationRequested, &service,
                     &zarvel::ServiceNotifier::stopping);
    // Either way the program runs: the log's first lines, then the floor page, the bans and the
    // control socket, before the server starts or the windows show.
    const auto openLogAndServices = [&] {
        core.writeBanner();
        logSettingsProblems(core);
        openFloorPage(commands);
        if (directory && settings.networkPage.isEmpty() && floorPage) {
            directory->setPage(floorPage->url());
        }
        commands.readBans();
        if (networkBans) {
            networkBans->start();
        }
        if (!controlPath.isEmpty()) {
            control.listen(controlPath);
        }
    };

    if (line->headless) {
        std::unique_ptr<zarvel::HeadlessConsole> console;
        const auto exitProgram = [&](int status) {
            control.close();
            console->output().flush(std::chrono::seconds(1));
            endProcess(status);
        };
        console =
            std::make_unique<zarvel::HeadlessConsole>(core, commands, line->trace, exitProgram);
        // Without a window and without --trace nobody reads the packet viewer: it keeps nothing.
        core.packetLog().setEnabled(line->trace);
        QObject::connect(&signalWatcher, &zarvel::SignalWatcher::terminationRequested,
                         console.get(), &zarvel::HeadlessConsole::terminate);
        openLogAndServices();
        console->watchInput(STDIN_FILENO);
        core.startServer();
        return QCoreApplication::exec();
    }

    const auto quit = [&control] {
        control.close();
        endProcess(0);
    };
    QObject::connect(&signalWatcher, &zarvel::SignalWatcher::terminationRequested, &core, [&] {
        core.stopServer();
        quit();
    });
    front->makeWindows(core, quit);
    openLogAndServices();
    front->showWindows();
    return QCoreApplication::exec();
}

} // namespace zarvel
