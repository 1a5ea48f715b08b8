#include "abuse.h"
#include "scenario.h"

#include <QCoreApplication>

#include <cstdio>

// Usage: zarvel-loadtest --server PATH [--seconds N] [--scenario load|abuse]
// Exit status 0 when every check held, 1 when one failed, 2 for bad usage or a failed set-up.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    zarvel::load::Options options;
    bool abuse = false;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--server") && i + 1 < args.size()) {
            options.server = args[++i];
        } else if (args[i] == QStringLiteral("--scenario") && i + 1 < args.size() &&
                   (args[i + 1] == QStringLiteral("load") ||
                    args[i + 1] == QStringLiteral("abuse"))) {
            abuse = args[++i] == QStringLiteral("abuse");
        } else if (args[i] == QStringLiteral("--seconds") && i + 1 < args.size()) {
            options.seconds = std::clamp(args[++i].toInt(), 5, 24 * 3600);
        } else {
            options.server.clear();
            break;
        }
    }
    if (options.server.isEmpty()) {
        std::fprintf(
            stderr, "usage: zarvel-loadtest --server PATH [--seconds N] [--scenario load|abuse]\n");
        return 2;
    }
    const int failed = abuse ? zarvel::load::AbuseRun(options.server).run()
                             : zarvel::load::Scenario(options).run();
    return failed < 0 ? 2 : failed == 0 ? 0 : 1;
}
