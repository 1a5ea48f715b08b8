#include "bot_sayings.h"

#include "event_yield.h"
#include "lower_case.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvel {
namespace {

constexpr QByteArrayView kSeparator = " = ";
constexpr QByteArrayView kLineBreak = "\r\n";

// What a file that is not a regular one is, for the log.
const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "something else";
}

// Opens path for reading when it is a regular file (a link to one included). Anything else is
// never opened, since opening a FIFO waits for a writer and opening a device may act on it;
// *kind then says what it is. A missing or unreadable file leaves *kind null.
bool openRegularFile(const QString& path, QFile& file, const char** kind) {
    *kind = nullptr;
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (name.isEmpty() || ::stat(name.constData(), &info) != 0) {
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *kind = kindOf(info.st_mode);
        return false;
    }
    // The name may be replaced between the look and the open: the open does not wait, and the
    // file is checked again once it is open.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool known = ::fstat(fd, &info) == 0;
    if (known && !S_ISREG(info.st_mode)) {
        *kind = kindOf(info.st_mode);
    }
    if (!known || *kind != nullptr ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace

std::optional<SayingEntry> parseSayingLine(QByteArrayView line) {
    // A line holding " = " is never blank, so that one test decides whether it counts.
    const qsizetype first = line.indexOf(kSeparator);
    if (first < 0) {
        return std::nullopt;
    }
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
    beginLoad();
    const QString path = filePath_();
    QFile file;
    const char* kind = nullptr;
    if (!openRegularFile(path, file, &kind)) {
        if (kind != nullptr && note_) {
            note_("Bot sayings " + QFile::encodeName(path) + " not read: it is " + kind +
                  ", not a regular file");
        }
        return;
    }
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return;
    }
    loadFromContent(content);
}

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
            const auto size = static_cast<std::size_t>(n) + 1;
            sayingKeys_.resize(size);
            sayingValues_.resize(size);
            sayingKeys_.back() = std::move(entry->key);
            sayingValues_.back() = std::move(entry->value);
        }
        start = end < 0 ? -1 : end + kLineBreak.size();
        yieldToEventLoop();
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
