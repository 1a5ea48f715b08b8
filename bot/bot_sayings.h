#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zarvel {

// One line of a sayings file that counts: the key before the first " = ", untrimmed, and the
// value up to the second " = " or the end of the line.
struct SayingEntry {
    QByteArray key;
    QByteArray value;
};

// The entry of one line, or nothing when the line is blank or holds no " = ".
std::optional<SayingEntry> parseSayingLine(QByteArrayView line);

// The bot's sayings: BOTS/vexari-<language code>.txt, lines "key = value" separated by CR LF,
// kept in a table indexed by line number.
class BotSayings {
public:
    // Table indices are 16-bit, so only this many lines of a file are read.
    static constexpr int kMaxLines = 32768;

    // filePath gives the path of the sayings file for the language code in force at the
    // moment of a load; note takes the one log line of a load that found no regular file.
    explicit BotSayings(std::function<QString()> filePath,
                        std::function<void(const QByteArray&)> note = {});

    // Replaces the table by the content of the file; yields once per line. Only a regular file
    // is read: a FIFO, a device or a folder of that name reads as a missing file, so that
    // nothing can make a load wait.
    void loadSayings();

    // Replaces the table by the lines of content, as a load of a file holding it; yields once
    // per line. A load started during one of its yields supersedes it, and it stops there.
    void loadFromContent(const QByteArray& content);

    // The value of the first key equal to name without regard to case, else "unknown";
    // yields once per entry that does not match.
    QByteArray lookupSaying(const QByteArray& name);

    const std::vector<QByteArray>& sayingKeys() const { return sayingKeys_; }
    const std::vector<QByteArray>& sayingValues() const { return sayingValues_; }

private:
    // Empties the table to its single empty entry and makes every running load stale.
    std::uint64_t beginLoad();

    std::function<QString()> filePath_;
    std::function<void(const QByteArray&)> note_;
    std::vector<QByteArray> sayingKeys_;
    std::vector<QByteArray> sayingValues_;
    std::uint64_t generation_ = 0;
};

} // namespace zarvel
