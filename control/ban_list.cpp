/*
 * Brings ban targets, file lines and peers into comparable forms and answers whether a name or
 * address is banned. parseTarget gives the normal form that add and remove compare, so two
 * spellings of the same network meet. load and save carry the list from and to its file, with
 * Ban::line writing what load reads. Expired bans may remain in bans_, so the queries also ask
 * inForce.
 */
#include "ban_list.h"

#include "address_list.h"
#include "regular_file.h"

#include <QSaveFile>

namespace zarvel::control {
namespace {

constexpr char kForever[] = "forever";
// Far beyond any list of bans an operator keeps.
constexpr qint64 kMaxFileBytes = qint64{64} << 20;

// Latin-1 both ways, so a byte stays a byte and accented letters such as É are folded too.
QByteArray lowerCased(const QByteArray& text) {
    return QString::fromLatin1(text).toLower().toLatin1();
}

// An address has a colon (IPv6) or four dotted parts; anything else is taken as a name, so a
// short number is never read as an address.
bool looksLikeAddress(const QByteArray& text) {
    return text.contains(':') || text.count('.') == 3;
}

// ::ffff:0:0/96, where IPv4 addresses are seen by a dual-stack listener.
constexpr int kMappedPrefix = 96;

bool isMapped(const QHostAddress& address) {
    if (address.protocol() != QAbstractSocket::IPv6Protocol) {
        return false;
    }
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

// 10.1.2.3 as ::ffff:10.1.2.3.
QHostAddress mappedAddress(const QHostAddress& v4) {
    Q_IPV6ADDR bytes = {};
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    const quint32 value = v4.toIPv4Address();
    for (int i = 0; i < 4; ++i) {
        bytes[12 + i] = static_cast<quint8>(value >> (24 - 8 * i));
    }
    return QHostAddress(bytes);
}

} // namespace

QByteArray Ban::line() const {
    QByteArray text = kind == Kind::Name ? "name " : "address ";
    text += target + ' ';
    // The time is in UTC to the second, as in 2030-01-02T03:04:05Z, a form without blanks because
    // load splits the line at them.
    text += until.isValid() ? until.toUTC().toString(Qt::ISODate).toLatin1() : QByteArray(kForever);
    if (!reason.isEmpty()) {
        text += ' ' + reason;
    }
    return text;
}

bool Ban::covers(const QHostAddress& peer) const {
    if (kind != Kind::Address) {
        return false;
    }
    const QHostAddress plain = plainAddress(peer);
    if (plain.isInSubnet(network, bits)) {
        return true;
    }
    return plain.protocol() == QAbstractSocket::IPv4Protocol &&
           network.protocol() == QAbstractSocket::IPv6Protocol &&
           mappedAddress(plain).isInSubnet(network, bits);
}

std::optional<Ban> parseTarget(const QByteArray& text) {
    if (text.isEmpty()) {
        return std::nullopt;
    }
    Ban ban;
    const qsizetype slash = text.indexOf('/');
    const QByteArray address = slash < 0 ? text : text.left(slash);
    if (!looksLikeAddress(address)) {
        if (slash >= 0) {
            return std::nullopt;
        }
        ban.kind = Ban::Kind::Name;
        ban.target = lowerCased(text);
        return ban;
    }
    QHostAddress host(QString::fromLatin1(address));
    // Text that looks like an address but is none, such as a.b.c.d, is refused and not taken for a
    // name.
    if (host.isNull()) {
        return std::nullopt;
    }
    int full = host.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
    int bits = full;
    if (slash >= 0) {
        bool ok = false;
        bits = text.mid(slash + 1).toInt(&ok);
        if (!ok || bits < 0 || bits > full) {
            return std::nullopt;
        }
    }
    // A mapped address and a network within the mapped range are their IPv4 selves.
    if (isMapped(host) && bits >= kMappedPrefix) {
        host = plainAddress(host);
        full = 32;
        bits -= kMappedPrefix;
    }
    // The network itself, whatever host bits were typed, so that unban finds it again.
    const std::pair<QHostAddress, int> network =
        QHostAddress::parseSubnet(host.toString() + QLatin1Char('/') + QString::number(bits));
    if (network.first.isNull()) {
        return std::nullopt;
    }
    ban.kind = Ban::Kind::Address;
    ban.network = network.first;
    ban.bits = bits;
    ban.target = network.first.toString().toLatin1();
    if (bits != full) {
        ban.target += '/' + QByteArray::number(bits);
    }
    return ban;
}

BanList::BanList(QString path)
    : path_(std::move(path))
    , clock_([] { return QDateTime::currentDateTimeUtc(); }) {}

QList<QByteArray> BanList::load(bool* read) {
    QList<QByteArray> problems;
    const FileRead file = readRegularFile(path_, kMaxFileBytes);
    if (read != nullptr) {
        *read = file.read() || file.outcome == FileRead::Outcome::Missing;
    }
    if (file.outcome == FileRead::Outcome::Missing) {
        bans_.clear();
        return problems;
    }
    if (!file.read()) {
        // bans_ is untouched on this path, so a read failure lifts no ban. A missing file, by
        // contrast, empties the list.
        const qsizetype kept = current().size();
        problems.append("not read: " + file.why + "; the " + QByteArray::number(kept) +
                        (kept == 1 ? " ban in force stays" : " bans in force stay"));
        return problems;
    }
    bans_.clear();
    const QList<QByteArray> lines = file.content.split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QByteArray line = lines[n].trimmed();
        if (line.isEmpty() || line.startsWith('#')) {
            continue;
        }
        const QList<QByteArray> words = line.simplified().split(' ');
        std::optional<Ban> ban;
        // The count is tested first because the first three words are read by index; the reason
        // after them may be absent.
        if (words.size() >= 3 && (words[0] == "name" || words[0] == "address")) {
            ban = parseTarget(words[1]);
        }
        const bool kindMatches = ban && (ban->kind == Ban::Kind::Name) == (words[0] == "name");
        if (kindMatches && words[2] != kForever) {
            ban->until = QDateTime::fromString(QString::fromLatin1(words[2]), Qt::ISODate);
            if (!ban->until.isValid()) {
                ban.reset();
            }
        }
        // Both tests are needed: a bad time empties ban after kindMatches was already found true.
        if (!ban || !kindMatches) {
            problems.append("line " + QByteArray::number(n + 1) +
                            " is not a ban: " + line.left(200));
            continue;
        }
        ban->reason = words.mid(3).join(' ');
        // Going through add lets a later line for the same target replace the earlier one.
        add(std::move(*ban));
    }
    return problems;
}

bool BanList::save(QString* error) {
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error != nullptr) {
            *error = file.errorString();
        }
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray text = "# One ban a line: name NAME or address ADDRESS[/BITS], then forever or\n"
                      "# the time it ends (UTC), then the reason. Read at start and at reload.\n";
    QList<Ban> kept;
    for (const Ban& ban : std::as_const(bans_)) {
        if (inForce(ban)) {
            text += ban.line() + '\n';
            kept.append(ban);
        }
    }
    // QSaveFile remembers a failed write and makes commit fail, so the result is tested once,
    // there.
    file.write(text);
    if (!file.commit()) {
        if (error != nullptr) {
            *error = file.errorString();
        }
        return false;
    }
    // Taken over only after the commit, so a failed save leaves the list in memory as it was.
    bans_ = std::move(kept);
    return true;
}

void BanList::add(Ban ban) {
    for (Ban& existing : bans_) {
        // Kind and target together are the key. The new ban takes over the old one's place in the
        // list, end time and reason included.
        if (existing.kind == ban.kind && existing.target == ban.target) {
            existing = std::move(ban);
            return;
        }
    }
    bans_.append(std::move(ban));
}

bool BanList::remove(const Ban& target) {
    return bans_.removeIf([&](const Ban& ban) {
        return ban.kind == target.kind && ban.target == target.target;
    }) > 0;
}

bool BanList::inForce(const Ban& ban) const {
    // The comparison is strict, so a ban ending at 12:00:00 is over at that very moment.
    return !ban.until.isValid() || ban.until > clock_();
}

bool BanList::nameBanned(const QByteArray& name) const {
    // parseTarget stores names lower-cased, so the name asked about is folded the same way.
    const QByteArray lower = lowerCased(name);
    return std::any_of(bans_.begin(), bans_.end(), [&](const Ban& ban) {
        return ban.kind == Ban::Kind::Name && ban.target == lower && inForce(ban);
    });
}

bool BanList::addressBanned(const QHostAddress& peer) const {
    return std::any_of(bans_.begin(), bans_.end(),
                       [&](const Ban& ban) { return ban.covers(peer) && inForce(ban); });
}

QList<Ban> BanList::current() const {
    QList<Ban> list;
    for (const Ban& ban : bans_) {
        if (inForce(ban)) {
            list.append(ban);
        }
    }
    return list;
}

} // namespace zarvel::control
