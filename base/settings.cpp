/*
 * Turns the text of the settings file into typed values and back, driven by one table of keys. A
 * reading goes from readRegularFile through ini::parse to SettingsFile::check, which matches each
 * entry with a key and has checkValue bring its value into one form; applyTo then puts the
 * accepted values in place through store. Settings starts from the table's defaults, so a missing
 * or unusable file still leaves every key with a value. reloadedSettings applies a newer file over
 * the running values, holding back keys that need a restart and keys that a file cut short has
 * lost.
 */
#include "settings.h"

#include "ini_file.h"
#include "regular_file.h"
#include "user_names.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <optional>

namespace zarvel {
namespace {

using Type = SettingKey::Type;

constexpr qint64 kDaySeconds = 86400;
constexpr qint64 kYearSeconds = 365 * kDaySeconds;
// Number limits are kept as int, so a range must not go past 2147483647; 1 GiB is 1073741824 and
// fits.
constexpr qint64 kGiB = qint64{1} << 30;
constexpr qint64 kMillion = 1000000;
// A file above 1 MiB is refused whole rather than read in part.
constexpr qint64 kMaxFileSize = qint64{1} << 20;
constexpr qsizetype kMaxTextLength = 255;
constexpr qsizetype kMaxCodeLength = 32;
constexpr qsizetype kMaxConnectionLength = 4096;

// Keys whose value is never shown: it is, or may hold, a password.
bool secret(Type type) {
    return type == Type::Password || type == Type::Connection;
}

// The one table of keys: section, name, type, range, default, and where the value goes.
constexpr std::array kKeys{
    SettingKey{"server", "port", Type::Number, 1, 65535, "91", true, &Settings::port},
    SettingKey{"server", "port_range", Type::PortRange, 0, 0, "9100-9199", true,
               &Settings::portRange},
    SettingKey{"bot", "name", Type::UserName, 0, 0, "Vexari", false, &Settings::botName},
    SettingKey{"bot", "password", Type::Password, 0, 0, "plum", false, &Settings::botPassword},
    SettingKey{"bot", "language", Type::LanguageCode, 0, 0, "fi", false, &Settings::botLanguage},
    SettingKey{"bot", "enabled", Type::Flag, 0, 0, "true", false, &Settings::botEnabled},
    SettingKey{"limits", "login_failures", Type::Number, 0, kMillion, "10", false,
               &Limits::loginFailures},
    SettingKey{"limits", "login_window", Type::Number, 0, kYearSeconds, "120", false,
               &Limits::loginWindow},
    SettingKey{"limits", "login_lockout", Type::Number, 0, kYearSeconds, "300", false,
               &Limits::loginLockout},
    SettingKey{"limits", "packet_burst", Type::Number, 0, kMillion, "40", false,
               &Limits::packetBurst},
    SettingKey{"limits", "packet_rate", Type::Number, 0, kMillion, "10", false,
               &Limits::packetRate},
    SettingKey{"limits", "byte_burst", Type::Number, 0, kGiB, "65536", false, &Limits::byteBurst},
    SettingKey{"limits", "byte_rate", Type::Number, 0, kGiB, "32768", false, &Limits::byteRate},
    SettingKey{"limits", "world_byte_burst", Type::Number, 0, kGiB, "262144", false,
               &Limits::worldByteBurst},
    SettingKey{"limits", "world_byte_rate", Type::Number, 0, kGiB, "65536", false,
               &Limits::worldByteRate},
    SettingKey{"limits", "idle_unauthenticated", Type::Number, 0, kDaySeconds, "30", false,
               &Limits::idleUnauthenticated},
    SettingKey{"limits", "login_deadline", Type::Number, 0, kDaySeconds, "120", false,
               &Limits::loginDeadline},
    SettingKey{"limits", "per_address", Type::Number, 0, 1000, "10", false, &Limits::perAddress},
    SettingKey{"limits", "registrations_per_hour", Type::Number, 0, kMillion, "20", false,
               &Limits::registrationsPerHour},
    SettingKey{"limits", "exempt", Type::Networks, 0, 0, "127.0.0.0/8,::1", false, &Limits::exempt},
    SettingKey{"control", "socket", Type::Path, 0, 0, "zarvel.sock", true,
               &Settings::controlSocket},
    SettingKey{"web", "listen", Type::Listen, 0, 0, "127.0.0.1:8091", true, &Settings::webListen},
    SettingKey{"web", "connections", Type::Number, 1, 100000, "64", true, &WebLimits::connections},
    SettingKey{"web", "per_address", Type::Number, 0, 100000, "16", true, &WebLimits::perAddress},
    SettingKey{"web", "header_timeout", Type::Number, 1, 3600, "10", true,
               &WebLimits::headerTimeout},
    SettingKey{"web", "keepalive_timeout", Type::Number, 1, 3600, "15", true,
               &WebLimits::keepAliveTimeout},
    SettingKey{"web", "play", Type::Flag, 0, 0, "true", false, &Settings::webPlay},
    SettingKey{"web", "origins", Type::Origins, 0, 0, "", false, &Settings::webOrigins},
    SettingKey{"web", "trusted_proxies", Type::Networks, 0, 0, "", false,
               &Settings::webTrustedProxies},
    SettingKey{"web", "hosts", Type::HostNames, 0, 0, "", false, &Settings::webHosts},
    SettingKey{"web", "certificate", Type::Path, 0, 0, "", true, &Settings::webCertificate},
    SettingKey{"web", "key", Type::Path, 0, 0, "", true, &Settings::webKey},
    SettingKey{"accounts", "store", Type::Store, 0, 0, "folder", true, &Settings::accountsStore},
    SettingKey{"accounts", "database", Type::Connection, 0, 0, "", true,
               &Settings::accountsDatabase},
    SettingKey{"bans", "store", Type::Store, 0, 0, "folder", true, &Settings::bansStore},
    SettingKey{"network", "name", Type::Text, 0, 0, "", true, &Settings::networkName},
    SettingKey{"network", "address", Type::Text, 0, 0, "", true, &Settings::networkAddress},
    SettingKey{"network", "page", Type::Text, 0, 0, "", true, &Settings::networkPage},
};

// Stands beside Qt's number parsers, which also take a sign: +8 passes toInt but not this. Empty
// text is no number.
bool allDigits(const QByteArray& text) {
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Joins several lambdas into one callable with an overload for each member type, so that
// std::visit picks the one that matches a key's field. A field type without a lambda does not
// compile.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// A value that checkValue() accepted, into its member of limits; false for a key that is no
// limit.
bool storeLimit(const SettingKey& key, const QByteArray& value, Limits& limits) {
    // get_if gives null unless the key's field has exactly this type, so a key outside Limits
    // falls through to false. The Limits constructor relies on that as it walks the whole table.
    if (const auto* field = std::get_if<int Limits::*>(&key.field)) {
        limits.*(*field) = value.toInt();
    } else if (const auto* list = std::get_if<AddressList Limits::*>(&key.field)) {
        limits.*(*list) = AddressList(value);
    } else {
        return false;
    }
    return true;
}

// A value that checkValue() accepted, into its member, as its type: a list is parsed here,
// once for each reading of the file.
void store(const SettingKey& key, const QByteArray& value, Settings& settings) {
    // Limits go first, through the function that the Limits constructor uses too. The two empty
    // lambdas below are therefore never reached; std::visit needs them to cover every type of
    // field.
    if (storeLimit(key, value, settings.limits)) {
        return;
    }
    std::visit(Overloaded{
                   [](int Limits::* /*member*/) {},
                   [](AddressList Limits::* /*member*/) {},
                   [&](int WebLimits::*member) { settings.webLimits.*member = value.toInt(); },
                   [&](quint16 Settings::*member) { settings.*member = value.toUShort(); },
                   [&](bool Settings::*member) { settings.*member = value == "true"; },
                   [&](QByteArray Settings::*member) { settings.*member = value; },
                   [&](AddressList Settings::*member) { settings.*member = AddressList(value); },
                   [&](QString Settings::*member) { settings.*member = QFile::decodeName(value); },
               },
               key.field);
}

// Sets bits only when the text is an address, to that address's length, which is the bound for a
// prefix. The sixteen bytes have room for either kind, and the parsed address itself is dropped.
bool isAddress(const QByteArray& text, int* bits) {
    std::array<unsigned char, 16> address{};
    if (::inet_pton(AF_INET, text.constData(), address.data()) == 1) {
        *bits = 32;
        return true;
    }
    if (::inet_pton(AF_INET6, text.constData(), address.data()) == 1) {
        *bits = 128;
        return true;
    }
    return false;
}

// An address, or a network as address/prefix length.
bool isNetwork(const QByteArray& item) {
    const qsizetype slash = item.indexOf('/');
    int bits = 0;
    if (!isAddress(slash < 0 ? item : item.first(slash), &bits)) {
        return false;
    }
    if (slash < 0) {
        return true;
    }
    const QByteArray prefix = item.sliced(slash + 1);
    bool ok = false;
    const int length = prefix.toInt(&ok);
    return ok && allDigits(prefix) && length <= bits;
}

// address:port, the address in brackets or not when it is an IPv6 one.
bool isListenAddress(const QByteArray& text) {
    // The last colon parts off the port, since an IPv6 address has colons itself: [::]:8091 gives
    // the host :: once its brackets are off, and the port 8091.
    const qsizetype colon = text.lastIndexOf(':');
    if (colon < 0) {
        return false;
    }
    QByteArray host = text.first(colon);
    const QByteArray port = text.sliced(colon + 1);
    if (host.startsWith('[') && host.endsWith(']')) {
        host = host.mid(1, host.size() - 2);
    }
    bool ok = false;
    const uint number = port.toUInt(&ok);
    int bits = 0;
    return ok && allDigits(port) && number <= 65535 && isAddress(host, &bits);
}

// scheme://host[:port], as a browser's Origin names a page.
bool isOrigin(const QByteArray& item) {
    const qsizetype separator = item.indexOf("://");
    // Refuses both a missing separator (-1) and an empty scheme (0).
    if (separator <= 0) {
        return false;
    }
    const QByteArray scheme = item.first(separator).toLower();
    const QByteArray rest = item.sliced(separator + 3);
    // After the scheme only a host and port may follow. An origin written with a slash at its end
    // is refused, as a browser's Origin carries no path.
    return (scheme == "http" || scheme == "https") && !rest.isEmpty() &&
           std::none_of(rest.begin(), rest.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte <= ' ' || byte >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@';
           });
}

// A name the page may be asked for: a DNS name or an address, an IPv6 one in brackets.
bool isHostName(const QByteArray& item) {
    if (item.startsWith('[') && item.endsWith(']')) {
        int bits = 0;
        return isAddress(item.mid(1, item.size() - 2), &bits) && bits == 128;
    }
    return !item.isEmpty() && item.size() <= kMaxTextLength &&
           std::all_of(item.begin(), item.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
           });
}

// Bytes from 0x80 up pass, so Latin-1 letters may stand in a password.
bool isPassword(const QByteArray& text) {
    return !text.isEmpty() && text.size() <= kMaxTextLength &&
           std::none_of(text.begin(), text.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte <= ' ' || byte == 0x7F || c == '#';
           });
}

bool isLanguageCode(const QByteArray& text) {
    return !text.isEmpty() && text.size() <= kMaxCodeLength &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// The value as the file would say it when it fits the key; otherwise nothing, and why says
// what is wrong.
std::optional<QByteArray> checkValue(const SettingKey& key, const ini::Entry& entry,
                                     QByteArray* why) {
    // Refused before the type is looked at, since it is not known where such a value was meant to
    // end.
    if (entry.openQuote) {
        *why = "holds a quote that is not closed";
        return std::nullopt;
    }
    const QByteArray& text = entry.text;
    bool fits = false;
    switch (key.type) {
    case Type::Number: {
        bool ok = false;
        // toLongLong reports an overflow through ok, and the digits test keeps a sign out. The
        // number is written anew, so 0091 becomes 91.
        const qint64 number = text.toLongLong(&ok);
        fits = ok && allDigits(text) && number >= key.min && number <= key.max;
        if (fits) {
            return QByteArray::number(number);
        }
        break;
    }
    case Type::Flag: {
        // Upper and lower case are alike, and all spellings come down to true or false, because
        // store compares with the word true alone.
        const QByteArray word = text.toLower();
        if (word == "true" || word == "yes" || word == "on" || word == "1") {
            return QByteArray("true");
        }
        if (word == "false" || word == "no" || word == "off" || word == "0") {
            return QByteArray("false");
        }
        break;
    }
    case Type::UserName:
        fits = names::valid(text) && !text.contains(' ') && text.size() <= kMaxTextLength;
        break;
    case Type::Password:
        fits = isPassword(text);
        break;
    case Type::LanguageCode:
        fits = isLanguageCode(text);
        break;
    case Type::Networks:
        // One bad item refuses the whole list, so the key never takes only a part of what was
        // written. Good items are joined with bare commas, the form the table's defaults have; a
        // list without items gives empty text and passes. The other two lists below work the same
        // way.
        for (const QByteArray& item : entry.items) {
            if (!isNetwork(item)) {
                *why = "holds " + item +
                       ", which is neither an address nor a network such as 10.0.0.0/8";
                return std::nullopt;
            }
        }
        return entry.items.join(',');
    case Type::Origins:
        for (const QByteArray& item : entry.items) {
            if (!isOrigin(item)) {
                *why = "holds " + item + ", which is not an origin such as https://example.org";
                return std::nullopt;
            }
        }
        return entry.items.join(',');
    case Type::HostNames:
        for (const QByteArray& item : entry.items) {
            if (!isHostName(item)) {
                *why = "holds " + item + ", which is not a host name such as play.example.org";
                return std::nullopt;
            }
        }
        return entry.items.join(',');
    case Type::Listen:
        fits = text.isEmpty() || isListenAddress(text);
        break;
    case Type::PortRange:
        // The parsed pair is used for the test only: what goes on to store is the text, which
        // parsePortRange can read again.
        fits = parsePortRange(text).has_value();
        break;
    case Type::Path:
        // A NUL would end the path early wherever it is handed on as a C string.
        fits = !text.contains('\0');
        break;
    case Type::Store:
        fits = text == "folder" || text == "postgresql";
        break;
    case Type::Text:
        fits = text.size() <= kMaxTextLength && std::none_of(text.begin(), text.end(), [](char c) {
                   const auto byte = static_cast<unsigned char>(c);
                   return byte <= ' ' || byte >= 0x7F;
               });
        break;
    case Type::Connection:
        // Spaces are let through here, unlike in Text, since a libpq connection string parts its
        // key=value pairs with them.
        fits = text.size() <= kMaxConnectionLength &&
               std::none_of(text.begin(), text.end(), [](char c) {
                   const auto byte = static_cast<unsigned char>(c);
                   return byte < ' ' || byte == 0x7F;
               });
        break;
    }
    // The types that leave the switch by break share this wording, taken from the key itself. The
    // lists have already returned above, naming the item at fault.
    if (!fits) {
        *why = "is not " + key.typeText();
        return std::nullopt;
    }
    return text;
}

QByteArray fileLine(int line) {
    return Settings::fileName().toLatin1() + " line " + QByteArray::number(line) + ": ";
}

} // namespace

// Walks the whole table and takes only the keys that are limits, so a Limits built alone has the
// same defaults as the one inside Settings.
Limits::Limits() {
    for (const SettingKey& key : kKeys) {
        storeLimit(key, key.defaultValue, *this);
    }
}

// Defaults do not pass through checkValue, so the table must hold them in the form it would give.
// A flag whose default was written as yes would be stored as false.
Settings::Settings() {
    for (const SettingKey& key : kKeys) {
        store(key, key.defaultValue, *this);
    }
}

QString Settings::controlSocketPath() const {
    // An empty setting must stay empty: joined to the folder it would name the folder itself.
    // Otherwise a relative zarvel.sock with the folder /srv/hall becomes /srv/hall/zarvel.sock,
    // and an absolute path stays as it is.
    if (controlSocket.isEmpty()) {
        return QString();
    }
    return QDir(folder).absoluteFilePath(controlSocket);
}

Settings Settings::load(const QString& folder) {
    return fromFile(folder, SettingsFile::read(folder));
}

// A missing file is no problem and is only noted in fileMissing; one that is there but unusable
// adds a problem. Both leave the defaults. fileKeys is filled only from a usable file, and
// reloadedSettings later measures a shorter file against it.
Settings Settings::fromFile(const QString& folder, const SettingsFile& file) {
    Settings settings;
    settings.folder = folder;
    settings.fileMissing = file.missing();
    if (file.missing()) {
        return settings;
    }
    if (!file.usable()) {
        settings.problems.append(fileName().toLatin1() + " cannot be used: " + file.failure() +
                                 "; every key has its default");
        return settings;
    }
    settings.problems = file.applyTo(settings, SettingsFile::Moment::Start);
    settings.fileKeys = file.keys();
    return settings;
}

std::optional<std::pair<quint16, quint16>> parsePortRange(const QByteArray& text) {
    const QList<QByteArray> ends = text.split('-');
    if (ends.size() != 2 || !allDigits(ends[0]) || !allDigits(ends[1])) {
        return std::nullopt;
    }
    // Digits that overflow make toUInt give 0. As the first port that is below 1, and as the
    // second it is below any first port, so both are refused. Equal ends pass: 9100-9100 is a
    // range of one port.
    const uint from = ends[0].toUInt();
    const uint to = ends[1].toUInt();
    if (from < 1 || to > 65535 || from > to) {
        return std::nullopt;
    }
    return std::pair{static_cast<quint16>(from), static_cast<quint16>(to)};
}

// Key lists such as fileKeys and changed hold this form, holdsBadValue compares it, and sectionOf
// cuts it at the slash.
QByteArray SettingKey::id() const {
    return QByteArray(section) + '/' + name;
}

// Worded to follow "is not" in checkValue's message. The texts spell out 255 and 32, so they must
// change along with kMaxTextLength and kMaxCodeLength.
QByteArray SettingKey::typeText() const {
    switch (type) {
    case Type::Number:
        return "a whole number from " + QByteArray::number(min) + " to " + QByteArray::number(max);
    case Type::Flag:
        return "true or false";
    case Type::UserName:
        return "a user name (no space, no control character, none of \\ / : * ? \" < > | #)";
    case Type::Password:
        return "a password of 1 to 255 characters (no space, no control character, no #)";
    case Type::LanguageCode:
        return "a language code of 1 to 32 letters, digits, - or _";
    case Type::Networks:
        return "a list of addresses and networks (such as 10.0.0.0/8), or empty";
    case Type::Listen:
        return "an address:port (such as 127.0.0.1:8091 or [::]:8091), or empty";
    case Type::Path:
        return "a path, or empty";
    case Type::Origins:
        return "a list of origins (such as https://example.org:8443), or empty";
    case Type::Store:
        return "folder or postgresql";
    case Type::Connection:
        return "a libpq connection string or postgresql:// URI, or empty";
    case Type::Text:
        return "up to 255 printable ASCII characters without spaces, or empty";
    case Type::PortRange:
        return "two ports FROM-TO, each from 1 to 65535, FROM not above TO";
    case Type::HostNames:
        return "a list of host names (such as play.example.org), or empty";
    }
    return {};
}

// The way back from store. reloadedSettings hands this text to store again to carry a value from
// one Settings to another, so each type must come out in a form that store reads. The values of
// secret keys come out in clear.
QByteArray SettingKey::valueIn(const Settings& settings) const {
    return std::visit(
        Overloaded{
            [&](int Limits::*member) { return QByteArray::number(settings.limits.*member); },
            [&](AddressList Limits::*member) { return (settings.limits.*member).text(); },
            [&](int WebLimits::*member) { return QByteArray::number(settings.webLimits.*member); },
            [&](quint16 Settings::*member) { return QByteArray::number(settings.*member); },
            [&](bool Settings::*member) { return QByteArray(settings.*member ? "true" : "false"); },
            [&](QByteArray Settings::*member) { return settings.*member; },
            [&](AddressList Settings::*member) { return (settings.*member).text(); },
            [&](QString Settings::*member) { return QFile::encodeName(settings.*member); },
        },
        field);
}

// The table lives as long as the program, so the span and pointers to its keys stay valid.
std::span<const SettingKey> settingKeys() {
    return kKeys;
}

SettingsFile SettingsFile::read(const QString& folder) {
    FileRead read = readRegularFile(QDir(folder).filePath(Settings::fileName()), kMaxFileSize);
    if (read.read()) {
        return fromContent(read.content);
    }
    SettingsFile file;
    // Missing is kept apart from the other outcomes, because fromFile reports no problem for a
    // file that is not there. The reason is kept either way.
    file.missing_ = read.outcome == FileRead::Outcome::Missing;
    file.failure_ = std::move(read.why);
    return file;
}

SettingsFile SettingsFile::fromContent(const QByteArray& content) {
    SettingsFile file;
    // Kept for keysCutOff, which doubts the last value of a shortened file whose last line has no
    // line break.
    file.endsWithLineBreak_ = content.endsWith('\n');
    const std::optional<QList<ini::Entry>> entries = ini::parse(content, &file.failure_);
    if (!entries) {
        return file;
    }
    if (entries->isEmpty()) {
        // As an empty file is what a write cut short leaves, it is not taken for one that
        // wants every default.
        file.failure_ = "it holds no key=value line";
        return file;
    }
    for (const ini::Entry& entry : *entries) {
        Line line = check(entry);
        for (Line& earlier : file.lines_) {
            // Lines without a key are left out, or all unknown names would pass for one key set
            // again and again.
            if (earlier.counts && earlier.key != nullptr && earlier.key == line.key) {
                earlier.counts = false;
                earlier.why = "is set again on line " + QByteArray::number(line.line);
            }
        }
        file.lines_.append(std::move(line));
    }
    return file;
}

SettingsFile::Line SettingsFile::check(const ini::Entry& entry) {
    Line line;
    line.line = entry.line;
    // Section and name must match the table letter for letter. The pointer into the table then
    // stands for the key, and fromContent and applyTo compare it by address.
    for (const SettingKey& key : kKeys) {
        if (entry.section == key.section && entry.key == key.name) {
            line.key = &key;
        }
    }
    const QByteArray where = entry.section.isEmpty() ? QByteArray("(before any [section]) ")
                                                     : '[' + entry.section + "] ";
    line.shown = where + entry.key;
    // The shown text goes into problems() and into applyTo's report, so a secret value must be
    // left out of it here.
    if (line.key != nullptr && secret(line.key->type)) {
        line.shown += " (the value is not shown)";
    } else {
        line.shown += '=' + entry.text;
    }
    if (line.key == nullptr) {
        line.why = "is not a setting";
        return line;
    }
    // A refused value leaves line.value as it was and the reason in why; an empty why is how
    // applyTo knows a good line.
    if (const std::optional<QByteArray> value = checkValue(*line.key, entry, &line.why)) {
        line.value = *value;
    }
    return line;
}

// Gives each key once, in the order of first appearance, whether or not its value is good.
// keysCutOff depends on that order.
QList<QByteArray> SettingsFile::keys() const {
    QList<QByteArray> ids;
    for (const Line& line : lines_) {
        if (line.key != nullptr && !ids.contains(line.key->id())) {
            ids.append(line.key->id());
        }
    }
    return ids;
}

// Lists every line with a why, so also one whose value was good but was set again further down.
QList<QByteArray> SettingsFile::problems() const {
    QList<QByteArray> found;
    for (const Line& line : lines_) {
        if (!line.why.isEmpty()) {
            found.append("line " + QByteArray::number(line.line) + ": " + line.shown + ' ' +
                         line.why);
        }
    }
    return found;
}

bool SettingsFile::holdsBadValue(const QByteArray& id) const {
    return std::any_of(lines_.begin(), lines_.end(), [&id](const Line& line) {
        // Testing counts matters: a line that was set again later has a why too, but its value is
        // not the one that decides.
        return line.key != nullptr && line.key->id() == id && line.counts && !line.why.isEmpty();
    });
}

// Goes through every key of the table, not only those in the file, so a key taken out of the file
// returns to its default on a reload. A bad value is not stored and what settings already holds
// stays; at Start that is the default, since fromFile passes a fresh Settings.
QList<QByteArray> SettingsFile::applyTo(Settings& settings, Moment moment) const {
    QList<std::pair<int, QByteArray>> report; // by line, to be told in file order
    for (const SettingKey& key : kKeys) {
        const auto said = std::find_if(lines_.begin(), lines_.end(), [&key](const Line& line) {
            return line.key == &key && line.counts;
        });
        if (said == lines_.end()) {
            store(key, key.defaultValue, settings);
        } else if (said->why.isEmpty()) {
            store(key, said->value, settings);
        } else {
            QByteArray standing = key.valueIn(settings);
            if (moment == Moment::Start) {
                standing = "the default " + standing + " is used";
            } else if (key.type == Type::Password) {
                standing = "the password in force stays";
            } else if (key.type == Type::Connection) {
                standing = "the connection string in force stays";
            } else {
                standing += " stays in force";
            }
            report.append({said->line, said->shown + ' ' + said->why + "; " + standing});
        }
    }
    // Adds what no key took: unknown names and lines set again further down. A bad value on a line
    // that counts was already told in the loop above.
    for (const Line& line : lines_) {
        if (line.key == nullptr || !line.counts) {
            report.append({line.line, line.shown + ' ' + line.why + "; the line is ignored"});
        }
    }
    // The first loop ran in the table's order and the second added its lines after it, so only
    // sorting by line number brings back the order of the file.
    std::sort(report.begin(), report.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<QByteArray> lines;
    for (const auto& [number, text] : report) {
        lines.append(fileLine(number) + text);
    }
    return lines;
}

namespace {

// Needs an id as SettingKey::id() makes it, with its slash: bot/name gives bot.
QByteArray sectionOf(const QByteArray& id) {
    return id.first(id.indexOf('/'));
}

// The keys that a file cut short lacks, against the last whole file; none when it is whole.
QList<QByteArray> keysCutOff(const QList<QByteArray>& whole, const SettingsFile& file) {
    // A file counts as cut only if its keys are the first ones of the earlier list, in the same
    // order, and fewer. A new key among them or a changed order breaks the match, and the file is
    // taken as edited.
    const QList<QByteArray> now = file.keys();
    if (whole.isEmpty() || now.size() >= whole.size() || now != whole.first(now.size())) {
        return {};
    }
    const QByteArray lastSection = sectionOf(whole.back());
    // Say the file held server/port, bot/name, web/listen and web/play. With only the first two
    // left, nothing of web remains and both web keys are lacking. With web/listen still there,
    // web/play counts as taken out on purpose and gets its default.
    if (std::any_of(now.begin(), now.end(),
                    [&](const QByteArray& id) { return sectionOf(id) == lastSection; })) {
        return {};
    }
    QList<QByteArray> lacking = whole.sliced(now.size());
    if (!file.endsWithLineBreak() && !now.isEmpty()) {
        lacking.prepend(now.back()); // its value may have been cut mid-line
    }
    return lacking;
}

} // namespace

// Works on two sets: inForce is what the server runs on, read is what the file last asked for, and
// they differ for keys that wait for a restart. Take a port going from 91 to 9000: the new read
// holds 9000, the new inForce still 91, and changed lists server/port. A second reload of the same
// file lists nothing.
SettingsReload reloadedSettings(const Settings& inForce, const Settings& read,
                                const SettingsFile& file) {
    SettingsReload reload;
    reload.inForce = inForce;
    reload.read = read;
    // No file at the last reading and none now: both sets go back as they came, with no failure. A
    // file that was there before goes on to the next test.
    if (file.missing() && read.fileMissing) {
        return reload;
    }
    if (!file.usable()) {
        reload.failure = file.failure();
        return reload;
    }
    // Only the first call's report is kept, as it names the values in force. The second takes the
    // same file into the other set, and its report would tell the same lines twice.
    reload.lines = file.applyTo(reload.inForce, SettingsFile::Moment::Reload);
    file.applyTo(reload.read, SettingsFile::Moment::Reload);
    reload.read.fileMissing = false;
    reload.read.fileKeys = file.keys();
    // Compares with the keys of the previous reading, so it must use read: the list in reload.read
    // was replaced just above.
    const QList<QByteArray> lacking = keysCutOff(read.fileKeys, file);
    if (!lacking.isEmpty()) {
        reload.cutShort = true;
        // The longer list stays, so the next reload is measured against the whole file again and
        // not against the cut one.
        reload.read.fileKeys = read.fileKeys;
        for (const SettingKey& key : kKeys) {
            if (lacking.contains(key.id())) {
                // applyTo has just put defaults into the keys the file lacks, and perhaps half a
                // value into the last one it holds. The earlier values go back over them, for each
                // set from its own source.
                store(key, key.valueIn(inForce), reload.inForce);
                store(key, key.valueIn(read), reload.read);
            }
        }
        reload.lines.append(
            Settings::fileName().toLatin1() + " looks cut short: it holds the first " +
            QByteArray::number(file.keys().size()) + " of the " +
            QByteArray::number(read.fileKeys.size()) + " keys it held before and nothing of [" +
            sectionOf(read.fileKeys.back()) + "]; " + lacking.join(", ") +
            " keep their values in force (a restart takes the file as it stands)");
    }
    for (const SettingKey& key : kKeys) {
        // Takes back what applyTo stored for a key that waits for a restart, in inForce only; the
        // new value stays in reload.read.
        if (key.atRestart) {
            store(key, key.valueIn(inForce), reload.inForce);
        }
        // Compared as text, which serves every type of field alike, and between the two readings
        // rather than the values in force, so a key that waits for a restart is listed as well.
        if (key.valueIn(read) != key.valueIn(reload.read)) {
            reload.changed.append(key.id());
        }
    }
    std::sort(reload.changed.begin(), reload.changed.end());
    return reload;
}

} // namespace zarvel
