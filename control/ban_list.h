#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace zarvel::control {

// One ban: of a user name (any letter case) or of an address or network, until a time or
// until it is lifted.
struct Ban {
    enum class Kind { Name, Address };
    Kind kind = Kind::Name;
    QByteArray target; // the lower-cased name, or the network as ADDRESS/BITS
    QHostAddress network;
    int bits = 0;
    QDateTime until; // invalid: until lifted
    QByteArray reason;
    // Kept in the network's database: the world that made it, and when.
    QByteArray world;
    QDateTime made;

    // The line of BANS.TXT and of the bans command: KIND TARGET UNTIL [REASON].
    QByteArray line() const;
    // Whether the peer is in the network, an IPv4 peer also as its IPv4-mapped IPv6 address
    // (so that ::/0 covers everybody).
    bool covers(const QHostAddress& peer) const;
};

// What a ban command names: a name, or an address with an optional prefix length. An
// IPv4-mapped IPv6 address (::ffff:10.1.2.3) is its IPv4 address, as the connections see it.
std::optional<Ban> parseTarget(const QByteArray& text);

// The bans in force, kept in BANS.TXT in the program folder: one ban a line, lines starting
// with '#' and blank lines ignored. Written whole through a temporary file and a rename.
class BanList {
public:
    using Clock = std::function<QDateTime()>;

    explicit BanList(QString path);

    // Replaces the list by the file's content (a missing file is an empty list). Gives one
    // text for every line it could not read. A file that is not a regular one (a FIFO, a
    // folder), too large or unreadable is never waited for: the bans in force stay, one text
    // says why, and *read (when given) is false.
    QList<QByteArray> load(bool* read = nullptr);
    // Writes the bans in force; expired ones are dropped here. False when the file could not
    // be written (error says why).
    bool save(QString* error = nullptr);

    // Adds a ban, or replaces the one of the same target.
    void add(Ban ban);
    // Lifts the ban of the target; false when there was none.
    bool remove(const Ban& target);
    // The whole list at once: the network's, as its database holds it.
    void replace(QList<Ban> bans) { bans_ = std::move(bans); }

    bool nameBanned(const QByteArray& name) const;
    bool addressBanned(const QHostAddress& peer) const;
    // The bans in force now.
    QList<Ban> current() const;

    const QString& path() const { return path_; }
    void setClock(Clock clock) { clock_ = std::move(clock); }
    QDateTime now() const { return clock_(); }

private:
    bool inForce(const Ban& ban) const;

    QString path_;
    QList<Ban> bans_;
    Clock clock_;
};

} // namespace zarvel::control
