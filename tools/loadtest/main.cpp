#include "abuse.h"
#include "capacity.h"
#include "login_rate.h"
#include "outage.h"
#include "scenario.h"

#include <QCoreApplication>

#include <cstdio>

// Usage: zarvel-loadtest --server PATH [--seconds N]
//                        [--scenario load|abuse|capacity|outage|logins] [--worlds N]
//                        [--database CONNINFO] [--postgres SCRIPT]
// (--database: in the capacity run, every world's accounts and bans in that database.
// --postgres: in the outage and logins runs, scripts/test-postgres, which gives each a database
// server of its own: to kill and start again, or to measure LOGINs with.)
// Exit status 0 when every check held, 1 when one failed, 2 for bad usage or a failed set-up.
// (--walkers PORT CLIENTS SECONDS runs one world's clients for the capacity run.)
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 5 && args[1] == QStringLiteral("--walkers")) {
        return zarvel::load::runWalkers(args[2].toUShort(), args[3].toInt(), args[4].toInt());
    }
    zarvel::load::Options options;
    QString scenario = QStringLiteral("load");
    int worlds = 1;
    QByteArray database;
    QString postgres;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--server") && i + 1 < args.size()) {
            options.server = args[++i];
        } else if (args[i] == QStringLiteral("--scenario") && i + 1 < args.size() &&
                   (args[i + 1] == QStringLiteral("load") ||
                    args[i + 1] == QStringLiteral("abuse") ||
                    args[i + 1] == QStringLiteral("capacity") ||
                    args[i + 1] == QStringLiteral("outage") ||
                    args[i + 1] == QStringLiteral("logins"))) {
            scenario = args[++i];
        } else if (args[i] == QStringLiteral("--seconds") && i + 1 < args.size()) {
            options.seconds = std::clamp(args[++i].toInt(), 5, 24 * 3600);
        } else if (args[i] == QStringLiteral("--database") && i + 1 < args.size()) {
            database = args[++i].toLocal8Bit();
        } else if (args[i] == QStringLiteral("--postgres") && i + 1 < args.size()) {
            postgres = args[++i];
        } else if (args[i] == QStringLiteral("--worlds") && i + 1 < args.size()) {
            worlds = std::clamp(args[++i].toInt(), 1, 500);
        } else {
            options.server.clear();
            break;
        }
    }
    if ((scenario == QStringLiteral("outage") || scenario == QStringLiteral("logins")) &&
        postgres.isEmpty()) {
        options.server.clear();
    }
    if (options.server.isEmpty()) {
        std::fprintf(
            stderr,
            "usage: zarvel-loadtest --server PATH [--seconds N] "
            "[--scenario load|abuse|capacity|outage|logins] [--worlds N] [--database CONNINFO] "
            "[--postgres SCRIPT]\n");
        return 2;
    }
    int failed = 0;
    if (scenario == QStringLiteral("abuse")) {
        failed = zarvel::load::AbuseRun(options.server).run();
    } else if (scenario == QStringLiteral("logins")) {
        failed = zarvel::load::runLoginRate({options.server, postgres, options.seconds});
    } else if (scenario == QStringLiteral("outage")) {
        failed = zarvel::load::runOutage({options.server, postgres});
    } else if (scenario == QStringLiteral("capacity")) {
        failed = zarvel::load::runCapacity({options.server, QCoreApplication::applicationFilePath(),
                                            worlds, options.seconds, database});
    } else {
        failed = zarvel::load::Scenario(options).run();
    }
    return failed < 0 ? 2 : failed == 0 ? 0 : 1;
}
