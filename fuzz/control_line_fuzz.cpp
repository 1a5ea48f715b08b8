#include "command_table.h"

#include <cstdint>
#include <cstdlib>

using namespace zarvel::control;

namespace {

// Handlers that only note which command a line reached and with what.
class Recorder final : public CommandHandlers {
public:
    const Request* reached = nullptr;
    Request last;

#define ZARVEL_RECORD(member)                                                                      \
    Answer member(const Request& request) override {                                               \
        last = request;                                                                            \
        reached = &last;                                                                           \
        return {};                                                                                 \
    }
    ZARVEL_RECORD(status)
    ZARVEL_RECORD(who)
    ZARVEL_RECORD(kick)
    ZARVEL_RECORD(ban)
    ZARVEL_RECORD(unban)
    ZARVEL_RECORD(listBans)
    ZARVEL_RECORD(broadcast)
    ZARVEL_RECORD(language)
    ZARVEL_RECORD(start)
    ZARVEL_RECORD(stop)
    ZARVEL_RECORD(reloadFiles)
    ZARVEL_RECORD(log)
    ZARVEL_RECORD(follow)
    ZARVEL_RECORD(help)
    ZARVEL_RECORD(quit)
    ZARVEL_RECORD(worlds)
#undef ZARVEL_RECORD
};

} // namespace

// A control socket's request line reaches a handler only as a command of that place, within its
// count of arguments, none of them empty or holding a space; every other line is answered with
// the reason it is none.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray line(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const Place place : {Place::Socket, Place::Console}) {
        Recorder handlers;
        const Answer answer = runCommand(handlers, line, place);
        const std::optional<FoundCommand> found = findCommand(line);
        if (handlers.reached == nullptr) {
            if (answer.outcome != Answer::Outcome::Usage || answer.text.isEmpty()) {
                std::abort();
            }
            continue;
        }
        const auto count = handlers.last.line.arguments.size();
        if (!found || !found->command->usableAt(place) || count < found->command->minArguments ||
            (found->command->maxArguments >= 0 && count > found->command->maxArguments)) {
            std::abort();
        }
        for (const QByteArray& argument : handlers.last.line.arguments) {
            if (argument.isEmpty() || argument.contains(' ')) {
                std::abort();
            }
        }
    }
    return 0;
}
