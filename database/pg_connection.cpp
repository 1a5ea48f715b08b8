/*
 * Wraps libpq so that callers get Qt values instead of libpq's handles and buffers. A connection
 * is handed out only once libpq reports it usable, and its destructor closes it. Parameterised
 * queries and scripts both end in one function that copies the answer out of libpq's result and
 * frees it, so failures too come back as values. Two free functions read a connection string
 * without connecting, one for display and one as a check.
 */
#include "pg_connection.h"

#include <libpq-fe.h>

#include <vector>

namespace zarvel::db {
namespace {

constexpr Oid kByteaOid = 17;

// libpq's messages end with a line end, and may run over several lines.
QByteArray oneLine(const char* message) {
    // simplified() trims the ends and makes each inner run of whitespace one space: "FATAL:
    // no\nroute\n" becomes "FATAL: no route".
    const QByteArray text = QByteArray(message != nullptr ? message : "").simplified();
    return text.isEmpty() ? QByteArrayLiteral("no reason given") : text;
}

// Takes ownership of raw and frees it on both paths. A null raw counts as a fatal error, with the
// reason read from the connection instead.
Result resultOf(PGconn* conn, PGresult* raw) {
    Result result;
    const ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        result.ok = true;
        const int rows = PQntuples(raw);
        const int fields = PQnfields(raw);
        result.rows.reserve(rows);
        for (int r = 0; r < rows; ++r) {
            Row row;
            row.reserve(fields);
            for (int f = 0; f < fields; ++f) {
                // PQgetvalue gives an empty string for NULL too, so only this test tells the two
                // apart.
                if (PQgetisnull(raw, r, f) != 0) {
                    row.append(std::nullopt);
                } else {
                    // The explicit length keeps binary values whole when they hold NUL bytes.
                    row.append(QByteArray(PQgetvalue(raw, r, f), PQgetlength(raw, r, f)));
                }
            }
            result.rows.append(std::move(row));
        }
        // The count comes as text, empty for a statement without one, which toInt() reads as 0.
        result.affected = QByteArray(PQcmdTuples(raw)).toInt();
    } else {
        result.error = oneLine(raw != nullptr ? PQresultErrorMessage(raw) : PQerrorMessage(conn));
        if (raw != nullptr) {
            if (const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE)) {
                result.sqlState = state;
            }
        }
        result.lost = PQstatus(conn) != CONNECTION_OK;
    }
    PQclear(raw);
    return result;
}

} // namespace

std::unique_ptr<Connection> Connection::open(const QByteArray& conninfo, QByteArray* why,
                                             int connectTimeout) {
    // The string's own values come last, so that they win over these.
    const QByteArray timeout = QByteArray::number(connectTimeout);
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {timeout.constData(), "zarvel", conninfo.constData(), nullptr};
    // The final 1 lets libpq expand dbname as a whole connection string or URI; without it the
    // string would be taken for a database's name.
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr) {
        *why = "out of memory";
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        *why = oneLine(PQerrorMessage(conn));
        // A failed connection must be finished as well, but only after its message is copied,
        // because the message belongs to it.
        PQfinish(conn);
        return nullptr;
    }
    // Notices (such as "relation already exists, skipping") are nobody's business here.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    return std::unique_ptr<Connection>(new Connection(conn));
}

Connection::~Connection() {
    PQfinish(conn_);
}

Result Connection::exec(const char* sql, const QList<Param>& params) {
    const auto count = static_cast<int>(params.size());
    // The zeros filled in here are what the Text case relies on: type 0 lets the server infer the
    // type, format 0 means text. The value pointers borrow from params, which must live until the
    // call returns.
    std::vector<Oid> types(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    for (int i = 0; i < count; ++i) {
        const Param& param = params.at(i);
        switch (param.kind) {
        case Param::Kind::Bytes:
            types[i] = kByteaOid;
            // A pointer that is never null, for an empty value too.
            values[i] = param.value.constData();
            lengths[i] = static_cast<int>(param.value.size());
            formats[i] = 1;
            break;
        case Param::Kind::Text:
            values[i] = param.value.constData();
            break;
        case Param::Kind::Null:
            values[i] = nullptr;
            break;
        }
    }
    return resultOf(conn_, PQexecParams(conn_, sql, count, types.data(), values.data(),
                                        lengths.data(), formats.data(), 1));
}

// PQexec accepts several statements where PQexecParams takes one. It stops at the first that
// fails, and only the last result comes back.
Result Connection::execScript(const char* sql) {
    return resultOf(conn_, PQexec(conn_, sql));
}

// Reports what libpq last learnt, without asking the server, so a silent loss shows only after
// some traffic.
bool Connection::broken() const {
    return PQstatus(conn_) != CONNECTION_OK;
}

int Connection::socket() const {
    return PQsocket(conn_);
}

QList<Notification> Connection::takeNotifications() {
    QList<Notification> taken;
    if (PQconsumeInput(conn_) == 0) {
        return taken;
    }
    // PQnotifies hands over one notification at a time, each to be freed by the caller once its
    // strings are copied.
    while (PGnotify* notify = PQnotifies(conn_)) {
        taken.append({QByteArray(notify->relname), QByteArray(notify->extra)});
        PQfreemem(notify);
    }
    return taken;
}

QByteArray describe(const QByteArray& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.constData(), &error);
    PQfreemem(error);
    if (options == nullptr) {
        return QByteArrayLiteral("the database");
    }
    QByteArrayList shown;
    // The outer loop fixes the order shown, whatever order the string has. Options that were not
    // given have a null value and are left out.
    for (const char* wanted : {"host", "hostaddr", "port", "dbname", "user"}) {
        for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            if (option->val != nullptr && QByteArray(option->keyword) == wanted) {
                shown.append(QByteArray(wanted) + '=' + option->val);
            }
        }
    }
    PQconninfoFree(options);
    return shown.isEmpty() ? QByteArrayLiteral("the database (libpq's defaults)") : shown.join(' ');
}

bool parsable(const QByteArray& conninfo, QByteArray* why) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.constData(), &error);
    if (options == nullptr) {
        *why = oneLine(error);
        PQfreemem(error);
        return false;
    }
    PQconninfoFree(options);
    return true;
}

} // namespace zarvel::db
