#pragma once

#include <QMetaObject>
#include <QObject>
#include <QTcpSocket>

#include <utility>

// ThreadSanitizer cannot see the locks inside Qt that order a call queued to another thread
// after the code that queued it, nor the caller of a blocking call after its end. The page's
// calls between its thread and the world's, and the tests' virtual time firing a timer of
// another thread, go through these, which tell it so; in any other build they are the plain
// calls.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace zarvel {
namespace handoff {

#if defined(__SANITIZE_THREAD__)
inline char token;
inline void release() {
    __tsan_release(&token);
}
inline void acquire() {
    __tsan_acquire(&token);
}
#else
inline void release() {}
inline void acquire() {}
#endif

// A function to run on another thread: what made it comes before it runs, and what it did
// before whatever waited for it.
template <class Function> class Call {
public:
    explicit Call(Function function)
        : function_(std::move(function)) {}
    Call(Call&& other) noexcept
        : function_(std::move(other.function_)) {
        release(); // the last move is into the queued call
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    Call& operator=(Call&&) = delete;
    ~Call() = default;

    void operator()() {
        acquire();
        function_();
        release();
    }

private:
    Function function_;
};

} // namespace handoff

// A socket on its way to another thread inside a queued call. When the call never runs (its
// receiver went first, as at the end of the program), the socket goes with the call instead of
// being lost.
class SocketInFlight {
public:
    explicit SocketInFlight(QTcpSocket* socket)
        : socket_(socket) {}
    SocketInFlight(SocketInFlight&& other) noexcept
        : socket_(std::exchange(other.socket_, nullptr)) {}
    SocketInFlight(const SocketInFlight&) = delete;
    SocketInFlight& operator=(const SocketInFlight&) = delete;
    SocketInFlight& operator=(SocketInFlight&&) = delete;
    ~SocketInFlight() { delete socket_; }

    QTcpSocket* take() { return std::exchange(socket_, nullptr); }

private:
    QTcpSocket* socket_;
};

// Queues the function to the receiver's thread.
template <class Function> void queueTo(QObject* receiver, Function function) {
    QMetaObject::invokeMethod(receiver, handoff::Call<Function>(std::move(function)),
                              Qt::QueuedConnection);
}

// Runs the function on the receiver's thread and waits for it.
template <class Function> void runOn(QObject* receiver, Function function) {
    QMetaObject::invokeMethod(receiver, handoff::Call<Function>(std::move(function)),
                              Qt::BlockingQueuedConnection);
    handoff::acquire();
}

} // namespace zarvel
