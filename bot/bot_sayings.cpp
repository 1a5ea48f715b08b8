#include "bot_sayings.h"

namespace zarvel {

BotSayings::BotSayings(std::function<QString()> filePath)
    : filePath_(std::move(filePath))
    , sayingKeys_(1)
    , sayingValues_(1) {}

void BotSayings::loadSayings() {}

QByteArray BotSayings::lookupSaying(const QByteArray& /*name*/) {
    return QByteArrayLiteral("unknown");
}

} // namespace zarvel
