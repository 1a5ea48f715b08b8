/*
 * Reads one line from a descriptor, and on a terminal shows a prompt on standard error and hides
 * the typing until the line is read.
 */
#include "password_input.h"

#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace zarvel {
namespace {

constexpr qsizetype kMaxLine = 4096;

// Turns echo off for as long as it lives.
class HiddenTyping {
public:
    explicit HiddenTyping(int fd)
        : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH also discards what was typed but not yet read. Settings are restored later
            // only if this call succeeded.
            active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~HiddenTyping() {
        if (active_) {
            ::tcsetattr(fd_, TCSAFLUSH, &saved_);
            // The Enter key was not echoed, so the cursor is still on the prompt's line.
            std::fputc('\n', stderr);
        }
    }
    HiddenTyping(const HiddenTyping&) = delete;
    HiddenTyping& operator=(const HiddenTyping&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

} // namespace

std::optional<QByteArray> readPasswordLine(int fd, const QByteArray& prompt) {
    const bool terminal = ::isatty(fd) == 1;
    if (terminal) {
        std::fwrite(prompt.constData(), 1, static_cast<std::size_t>(prompt.size()), stderr);
        std::fflush(stderr);
    }
    std::optional<HiddenTyping> hidden;
    if (terminal) {
        hidden.emplace(fd);
    }
    QByteArray line;
    bool gotAny = false;
    char c = 0;
    // One byte at a time, so that nothing after the line is taken from the input.
    while (line.size() < kMaxLine && ::read(fd, &c, 1) == 1) {
        gotAny = true;
        if (c == '\n') {
            break;
        }
        line.append(c);
    }
    // An end of input or a read error before the first byte gives nullopt, while a bare line break
    // gives an empty password line.
    if (!gotAny) {
        return std::nullopt;
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    return line;
}

} // namespace zarvel
