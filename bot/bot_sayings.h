#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

namespace zarvel {

// The bot's sayings: BOTS/vexari-<language code>.txt, lines "key = value" separated by CR LF,
// kept in a table indexed by line number.
class BotSayings {
public:
    // filePath gives the path of the sayings file for the language code in force at the
    // moment of a load.
    explicit BotSayings(std::function<QString()> filePath);

    // Replaces the table by the content of the file; yields once per line.
    void loadSayings();

    // The value of the first key equal to name without regard to case, else "unknown";
    // yields once per entry that does not match.
    QByteArray lookupSaying(const QByteArray& name);

    const std::vector<QByteArray>& sayingKeys() const { return sayingKeys_; }
    const std::vector<QByteArray>& sayingValues() const { return sayingValues_; }

private:
    std::function<QString()> filePath_;
    std::vector<QByteArray> sayingKeys_;
    std::vector<QByteArray> sayingValues_;
};

} // namespace zarvel
