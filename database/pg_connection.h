#pragma once

#include <QByteArray>
#include <QList>

#include <memory>
#include <optional>

struct pg_conn;

namespace zarvel::db {

// A parameter of a query: bytes sent as they are (bytea), a text the server reads by the
// column it goes to, or NULL.
struct Param {
    enum class Kind { Bytes, Text, Null };
    Kind kind = Kind::Null;
    QByteArray value;

    static Param bytes(QByteArray value) { return {Kind::Bytes, std::move(value)}; }
    static Param text(QByteArray value) { return {Kind::Text, std::move(value)}; }
    static Param null() { return {}; }
    // NULL for none, the bytes otherwise.
    static Param maybe(const std::optional<QByteArray>& value) {
        return value ? bytes(*value) : null();
    }
};

using Row = QList<std::optional<QByteArray>>; // a NULL field is none

// What a query gave: its rows, every field in the server's binary form (bytea and text as
// their bytes; select other types as text), or why it failed.
struct Result {
    bool ok = false;
    QList<Row> rows;
    int affected = 0;    // rows inserted, updated or deleted
    QByteArray error;    // the server's or libpq's message, one line
    QByteArray sqlState; // the five characters of the server's error code, if it sent one
    bool lost = false;   // the connection is broken: the database is not there
};

struct Notification {
    QByteArray channel;
    QByteArray payload;
};

// One libpq connection, used by one thread at a time.
class Connection {
public:
    // Connects with a libpq connection string or URI, waiting at most connectTimeout seconds
    // unless the string says otherwise; nothing and why when it cannot.
    static std::unique_ptr<Connection> open(const QByteArray& conninfo, QByteArray* why,
                                            int connectTimeout = 5);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Result exec(const char* sql, const QList<Param>& params = {});
    // Runs statements separated by ';' with no parameters (a schema's creation).
    Result execScript(const char* sql);

    bool broken() const;
    // The socket to watch for notifications, and those that have come.
    int socket() const;
    QList<Notification> takeNotifications();

private:
    explicit Connection(pg_conn* conn)
        : conn_(conn) {}
    pg_conn* conn_;
};

// The connection string as it may be shown: host, port, database and user only, never a
// password; "the database" when it cannot be read.
QByteArray describe(const QByteArray& conninfo);
// Whether libpq can read the string or URI at all; why not, in its words.
bool parsable(const QByteArray& conninfo, QByteArray* why);

} // namespace zarvel::db
