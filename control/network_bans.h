#pragma once

#include "ban_list.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <thread>

namespace zarvel::db {
class SharedDatabase;
}

namespace zarvel::control {

// The bans of a network of worlds, kept in its database ([bans] store = postgresql). A thread
// of its own holds one connection that LISTENs on the bans' channel: on every notification,
// and every kRereadSeconds besides (should a notification be lost with its connection), it
// reads the bans in force and hands them to the event loop (read()). A ban or an unban made
// here is written by a worker of its own, in the order they were made, and announced on the
// channel, so that every world (this one too) reads it within moments.
class NetworkBans : public QObject {
    Q_OBJECT
public:
    static constexpr int kRereadSeconds = 10;

    NetworkBans(QByteArray conninfo, QByteArray world, QObject* parent = nullptr);
    ~NetworkBans() override;
    NetworkBans(const NetworkBans&) = delete;
    NetworkBans& operator=(const NetworkBans&) = delete;

    void start();

    void publish(const Ban& ban);
    void lift(const Ban& ban);

    const QByteArray& world() const { return world_; }

Q_SIGNALS:
    // The bans in force in the network, on the event loop's thread.
    void read(const QList<zarvel::control::Ban>& bans);
    // A line for the operator's log: a ban that could not be written, the database gone.
    void problem(const QByteArray& line);

private:
    void listen();

    const QByteArray conninfo_;
    const QByteArray world_;
    std::shared_ptr<db::SharedDatabase> writes_;
    QThreadPool writer_;
    std::atomic<bool> stopping_ = false;
    std::thread listener_;
};

} // namespace zarvel::control
