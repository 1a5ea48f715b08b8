/*
 * Polls an epoll set without blocking; it closes its own epoll descriptor, not the sockets added.
 */
#include "ready_set.h"

#include <sys/epoll.h>
#include <unistd.h>

namespace zarvel {

ReadySet::ReadySet()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

ReadySet::~ReadySet() {
    if (epoll_ >= 0) {
        ::close(epoll_);
    }
}

void ReadySet::add(qintptr descriptor) {
    if (epoll_ < 0 || descriptor < 0) {
        return;
    }
    epoll_event event{};
    // Edge-triggered: input left unread is not reported again until more arrives.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = static_cast<int>(descriptor);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, static_cast<int>(descriptor), &event);
}

void ReadySet::remove(qintptr descriptor) {
    if (epoll_ >= 0 && descriptor >= 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, static_cast<int>(descriptor), nullptr);
    }
}

bool ReadySet::inputArrived() {
    if (epoll_ < 0) {
        return true;
    }
    constexpr int kEvents = 64;
    epoll_event events[kEvents];
    // A failed wait gives -1, which also counts as input; with over 64 ready, later calls report
    // the rest.
    return ::epoll_wait(epoll_, events, kEvents, 0) != 0;
}

} // namespace zarvel
