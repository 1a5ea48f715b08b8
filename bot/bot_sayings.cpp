/*
 * Reads key and value lines into two parallel tables and answers lookups from them. Loads and
 * lookups yield to the event loop as they go, so another load can begin in the middle of either.
 * generation_ settles which load owns the tables: beginLoad raises it, and a load that finds it
 * changed after a yield stops.
 */
#include "bot_sayings.h"

#include "event_yield.h"
#include "lower_case.h"
#include "regular_file.h"

#include <QFile>

namespace zarvel {
namespace {

constexpr QByteArrayView kSeparator = " = ";
constexpr QByteArrayView kLineBreak = "\r\n";

// Far beyond any sayings file: the table takes kMaxLines lines at most.
constexpr qint64 kMaxFileBytes = qint64{64} << 20;

} // namespace

std::optional<SayingEntry> parseSayingLine(QByteArrayView line) {
    // A line holding " = " is never blank, so that one test decides whether it counts.
    const qsizetype first = line.indexOf(kSeparator);
    if (first < 0) {
        return std::nullopt;
    }
    // For "hi = a = b" first is 2, the value starts at 5 and second is 6, which gives the key "hi"
    // and the value "a".
    const qsizetype valueStart = first + kSeparator.size();
    const qsizetype second = line.indexOf(kSeparator, valueStart);
    const QByteArrayView value =
        second < 0 ? line.sliced(valueStart) : line.sliced(valueStart, second - valueStart);
    return SayingEntry{line.first(first).toByteArray(), value.toByteArray()};
}

BotSayings::BotSayings(std::function<QString()> filePath,
                       std::function<void(const QByteArray&)> note)
    : filePath_(std::move(filePath))
    , note_(std::move(note))
    , sayingKeys_(1)
    , sayingValues_(1) {}

std::uint64_t BotSayings::beginLoad() {
    sayingKeys_.assign(1, QByteArray());
    sayingValues_.assign(1, QByteArray());
    return ++generation_;
}

void BotSayings::loadSayings() {
    // Emptied before the path is known, so an empty path or an unreadable file leaves no old
    // sayings behind.
    beginLoad();
    const QString path = filePath_();
    if (path.isEmpty()) {
        return;
    }
    const FileRead file = readRegularFile(path, kMaxFileBytes);
    if (!file.read()) {
        if (file.outcome != FileRead::Outcome::Missing && note_) {
            note_("Bot sayings " + QFile::encodeName(path) + " not read: " + file.why);
        }
        return;
    }
    const QByteArray& content = file.content;
    loadFromContent(content);
}

// The line views point into content across the yields, so the caller must keep it alive and
// unchanged until the return.
void BotSayings::loadFromContent(const QByteArray& content) {
    const std::uint64_t mine = beginLoad();
    if (content.isEmpty()) {
        return;
    }
    qsizetype start = 0;
    for (int n = 0; n < kMaxLines && start >= 0; ++n) {
        const qsizetype end = content.indexOf(kLineBreak, start);
        const QByteArrayView line = end < 0 ? QByteArrayView(content).sliced(start)
                                            : QByteArrayView(content).sliced(start, end - start);
        if (std::optional<SayingEntry> entry = parseSayingLine(line)) {
            // Line n lands at index n. Lines without an entry leave empty slots once a later entry
            // enlarges the tables; at the end of the file they add nothing.
            const auto size = static_cast<std::size_t>(n) + 1;
            sayingKeys_.resize(size);
            sayingValues_.resize(size);
            sayingKeys_.back() = std::move(entry->key);
            sayingValues_.back() = std::move(entry->value);
        }
        start = end < 0 ? -1 : end + kLineBreak.size();
        yieldToEventLoop();
        // Checked before the tables are touched again, or lines of this older content would mix
        // with the newer load's.
        if (generation_ != mine) {
            return;
        }
    }
}

QByteArray BotSayings::lookupSaying(const QByteArray& name) {
    const QByteArray wanted = lowerCase(name);
    // A reload may replace the table during a yield, so the bound is read afresh each time.
    for (std::size_t i = 0; i < sayingKeys_.size(); ++i) {
        if (lowerCase(sayingKeys_[i]) == wanted) {
            return sayingValues_[i];
        }
        yieldToEventLoop();
    }
    return QByteArrayLiteral("unknown");
}

} // namespace zarvel
