#pragma once

#include <QtGlobal>

namespace zarvel {

// The sockets of the world, watched for input that arrives: one system call tells whether any of
// them has received something since the last time it was asked, however many there are (an
// epoll set, edge-triggered). What a yield asks before it makes a pass of the event loop.
class ReadySet {
public:
    ReadySet();
    ~ReadySet();
    ReadySet(const ReadySet&) = delete;
    ReadySet& operator=(const ReadySet&) = delete;

    void add(qintptr descriptor);
    void remove(qintptr descriptor);
    // Whether input arrived on any of them since the last call; true when it cannot be told.
    bool inputArrived();

private:
    int epoll_ = -1;
};

} // namespace zarvel
