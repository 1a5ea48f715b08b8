#include "bot_sayings.h"
#include "event_yield.h"

#include <cstdint>
#include <cstdlib>

using zarvel::BotSayings;

// The input up to its first NUL is a sayings file; what follows is a second one, loaded in the
// middle of a lookup, as a reload during a yield would. The table must stay whole throughout.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype cut = input.indexOf('\0');
    const QByteArray first = cut < 0 ? input : input.left(cut);
    BotSayings sayings([] { return QString(); });
    int yields = 0;
    zarvel::setYieldFunction([&] {
        if (++yields == 3 && cut >= 0) {
            sayings.loadFromContent(input.mid(cut + 1));
        }
    });
    sayings.loadFromContent(first);
    const auto whole = [&] {
        return !sayings.sayingKeys().empty() &&
               sayings.sayingKeys().size() == sayings.sayingValues().size();
    };
    if (!whole()) {
        std::abort();
    }
    yields = 0;
    const QByteArray key = sayings.sayingKeys().back();
    const QByteArray value = sayings.lookupSaying(key + "?");
    sayings.lookupSaying(key);
    zarvel::setYieldFunction(nullptr);
    if (!whole() || value.isNull()) {
        std::abort();
    }
    return 0;
}
