#pragma once

#include "address_list.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <span>
#include <utility>
#include <variant>

namespace zarvel {

namespace ini {
struct Entry;
}
class SettingsFile;

// zarvel.ini is read once at start and once at each reload into the typed values below; every
// member is set from the table of keys in settings.cpp, which holds each key's section, type,
// range and its one default: a default-made Limits or Settings has every default. Users read
// the members and never the file, nor a default of their own.

// The [limits] section: what a client may do before the server slows it down or refuses it.
// The defaults lie far beyond what a user of the world's client reaches; 0 switches a limit
// off.
struct Limits {
    Limits();

    int loginFailures{}; // failed LOGINs from one address within loginWindow seconds ...
    int loginWindow{};   // ...
    int loginLockout{};  // ... refuse its LOGINs for this many seconds
    int packetBurst{};   // packets a connection may send at once
    int packetRate{};    // packets a second it earns back
    int byteBurst{};
    int byteRate{};
    int worldByteBurst{};       // bytes that every receiver must take, for the whole world at once
    int worldByteRate{};        // ... and a second, shared among the senders
    int idleUnauthenticated{};  // seconds before a connection that never logged in may be
                                // closed for a newcomer when every slot is taken
    int loginDeadline{};        // seconds after which it may be, whatever it sends
    int perAddress{};           // connections from one address at a time
    int registrationsPerHour{}; // REGISTERs from one address an hour that create a folder
    AddressList exempt;         // addresses and networks the per-address limits leave alone
};

// The [web] section's bounds on the floor page's connections.
struct WebLimits {
    int connections{};      // page connections at once: pages, live pages, plain requests
    int perAddress{};       // ... from one address, unless [limits] exempt lists it
    int headerTimeout{};    // seconds from connecting until a request's whole head is in
    int keepAliveTimeout{}; // seconds a kept-alive connection may wait for its next request
};

// What the operator can set: on the command line, and in zarvel.ini in the program folder
// (a missing file or key means the default).
struct Settings {
    Settings();

    QString folder; // the program folder: USERS, BOTS and zarvel.ini live here
    quint16 port{}; // [server] port; --port wins over it
    // When --port replaced [server] port: the file's, for a reload to compare with.
    std::optional<quint16> portInFile;
    // [server] port_range, as FROM-TO: where --init --free-ports finds the ports of the new
    // worlds below this one's worlds/ folder.
    QByteArray portRange;
    QByteArray botName;
    QByteArray botPassword;
    QByteArray botLanguage; // the initial language code of the bot window
    bool botEnabled{};      // false: Start does not connect the bot
    Limits limits;
    // Where the floor page listens, as address:port ("[::]:8091" for IPv6); empty: no page.
    QByteArray webListen;
    WebLimits webLimits;
    // [web] play: the browser's way into the world, the WebSocket /play; origins besides the
    // page's own that may open it, joined by ",", and the proxies whose X-Forwarded-For names
    // the browser.
    bool webPlay{};
    QByteArray webOrigins;
    AddressList webTrustedProxies;
    // [web] hosts: the names besides its listening address that the page answers to, joined
    // by ","; a request for any other name is refused.
    QByteArray webHosts;
    // [web] certificate and key (PEM files, relative to the folder unless absolute): the page
    // and both WebSockets over TLS; empty: plain HTTP.
    QString webCertificate;
    QString webKey;
    // [control] socket: the operator's control socket, relative to the folder unless absolute;
    // empty switches it off.
    QString controlSocket;
    // [accounts] store: "folder" (USERS in the folder) or "postgresql" (the database of
    // [accounts] database, a libpq connection string or URI, shared by a network of worlds).
    QByteArray accountsStore;
    QByteArray accountsDatabase;
    bool accountsInDatabase() const { return accountsStore == "postgresql"; }
    // [bans] store: "folder" (BANS.TXT) or "postgresql" (the network's, in the database of
    // [accounts] database).
    QByteArray bansStore;
    bool bansInDatabase() const { return bansStore == "postgresql"; }
    // [network] name, address and page: how the directory of worlds lists this world (with a
    // database); empty: the machine's name with the port, the machine's name, no page.
    QByteArray networkName;
    QByteArray networkAddress;
    QByteArray networkPage;
    // What load found in zarvel.ini that could not be used, one log line each, with what
    // stands in its place.
    QList<QByteArray> problems;
    // The file these values were read from, for the next reload to compare with: whether there
    // was none, and the "section/name" of each key it held, in file order.
    bool fileMissing = true;
    QList<QByteArray> fileKeys;

    // The control socket's path, or an empty one when control is switched off.
    QString controlSocketPath() const;

    static QString fileName() { return QStringLiteral("zarvel.ini"); }

    // The settings file in folder over the defaults: a bad value keeps its default, and a
    // file that cannot be used gives the defaults; problems says what was passed over. The
    // file is read once, here.
    static Settings load(const QString& folder);
    // The same from a file already read.
    static Settings fromFile(const QString& folder, const SettingsFile& file);
};

// One key of zarvel.ini.
// The two ends of a [server] port_range, or nothing when the text is none.
std::optional<std::pair<quint16, quint16>> parsePortRange(const QByteArray& text);

struct SettingKey {
    enum class Type {
        Number,       // a whole number from min to max
        Flag,         // true or false
        UserName,     // a name the bot can log in with
        Password,     // text the bot can send as its password
        LanguageCode, // names BOTS/vexari-<code>.txt
        Networks,     // a list of addresses and networks
        Listen,       // address:port, or empty
        Path,         // a path, or empty
        Origins,      // a list of origins: scheme://host[:port]
        Store,        // where accounts are kept: folder or postgresql
        Connection,   // a libpq connection string or URI, or empty; may hold a password
        Text,         // printable text without spaces, or empty
        PortRange,    // FROM-TO, two ports
        HostNames,    // a list of host names or addresses, without ports
    };
    // The member a key's value goes to. A key of a new type adds its kind of member here.
    using Field = std::variant<int Limits::*, AddressList Limits::*, int WebLimits::*,
                               quint16 Settings::*, bool Settings::*, QByteArray Settings::*,
                               AddressList Settings::*, QString Settings::*>;

    const char* section;
    const char* name;
    Type type;
    qint64 min; // Number: the range
    qint64 max;
    const char* defaultValue; // as the file would say it
    bool atRestart;           // a reload reads it, but only a restart puts it into effect
    Field field;

    QByteArray id() const; // "section/name"
    // The type and range in plain words: "a whole number from 0 to 1000".
    QByteArray typeText() const;
    // The value held in settings, as the file would say it.
    QByteArray valueIn(const Settings& settings) const;
};

// Every key, in the order of the default file.
std::span<const SettingKey> settingKeys();

// zarvel.ini as read: whether it can be used at all, and each of its key=value lines checked
// against the table of keys.
class SettingsFile {
public:
    static SettingsFile read(const QString& folder);
    static SettingsFile fromContent(const QByteArray& content);

    bool missing() const { return missing_; }
    // The "section/name" of each known key the file sets, in file order, once each.
    QList<QByteArray> keys() const;
    // Whether the file's last line ends with a line break, as every line a whole write leaves.
    bool endsWithLineBreak() const { return endsWithLineBreak_; }
    // Whether the file can be used; failure says why not, in plain words.
    bool usable() const { return failure_.isEmpty(); }
    const QByteArray& failure() const { return failure_; }

    // Every problem of a usable file, one line each ("line 12: [limits] per_address=abc is not
    // a whole number from 0 to 1000"): what --check-config prints.
    QList<QByteArray> problems() const;
    // Whether the file holds a bad value for the key ("bot/password").
    bool holdsBadValue(const QByteArray& id) const;

    enum class Moment { Start, Reload };
    // Puts the usable file's values into settings: each good value, and the default for each
    // key the file does not hold; a bad value leaves what settings held (at start the default,
    // at reload the value in force). Gives one line for each problem, naming the file, the key,
    // the value and what stands in its place.
    QList<QByteArray> applyTo(Settings& settings, Moment moment) const;

private:
    struct Line {
        int line = 0;
        const SettingKey* key = nullptr; // none: no such key
        QByteArray shown;                // "[section] key=value" as the file says it
        QByteArray value;                // good: as the file would say it
        QByteArray why;                  // bad: what is wrong with it
        bool counts = true;              // false: the key is set again further down
    };
    static Line check(const ini::Entry& entry);

    bool missing_ = false;
    bool endsWithLineBreak_ = true;
    QByteArray failure_;
    QList<Line> lines_;
};

// What a reload makes of zarvel.ini.
struct SettingsReload {
    QByteArray failure;        // why the file could not be used; then nothing changed
    Settings inForce;          // the settings from now on
    Settings read;             // what the file says now, for the next reload to compare with
    QList<QByteArray> changed; // "section/name" of each key whose value in the file changed
    QList<QByteArray> lines;   // a line for each problem of a usable file
    bool cutShort = false;     // the file looks cut short: the keys it lacks kept their values
};

// The file over the settings in force: keys that only a restart puts into effect keep their
// value in force, and a bad value leaves the value in force (and in read, the value read
// before). read is what the file said at the previous reading (fileMissing: there was none,
// and a file still missing changes nothing either).
//
// A file cut short (a write that stopped part way, a disk that filled up) is told from a key
// the operator removed on purpose by comparing it with the last file taken whole: it is cut
// short when the keys it sets are the first keys of that file, in the same order, and none of
// that file's last section is among them. Each key it lacks keeps its value in force (and so
// does its last key when its last line has no line break, as a cut mid-line leaves), the keys
// it does set are taken, and a line says so; read keeps the last whole file's keys, so that
// every reload fails until the file is whole again. A restart takes the file as it stands.
SettingsReload reloadedSettings(const Settings& inForce, const Settings& read,
                                const SettingsFile& file);

} // namespace zarvel
