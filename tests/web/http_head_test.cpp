/*
 * These tests feed HTTP request heads to HttpHeadReader and check the status it gives, then what
 * the finished HttpRequest says about fields, path, authority, body and keep-alive. One table of
 * heads is run twice, whole and byte by byte, so the outcome may not depend on how the bytes
 * arrive. A request is read from the reader only after Complete, and next() then goes on to the
 * bytes already held. The last two tests fill an HttpRequest by hand and need no reader.
 */
#include "http_head.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvel {
namespace {

using Status = HttpHeadReader::Status;

// Feeds the bytes in pieces of at most step bytes, never more than the reader has room for,
// and gives the status once it is no longer Incomplete (or after the last byte).
Status read(HttpHeadReader& reader, const QByteArray& bytes, qsizetype step) {
    Status status = Status::Incomplete;
    for (qsizetype at = 0; at < bytes.size() && status == Status::Incomplete;) {
        // The room is asked anew before each feed, as bytes held from earlier pieces use it up.
        // The loop counts on the reader to leave Incomplete once it is full: with no room left
        // take would be 0 and at would stand still.
        const qsizetype take = std::min({step, bytes.size() - at, reader.room()});
        status = reader.feed(QByteArrayView(bytes).sliced(at, take));
        at += take;
    }
    return status;
}

QByteArray headers(int count) {
    QByteArray lines;
    for (int i = 0; i < count; ++i) {
        // Ten short lines come to 80 bytes and the next ninety to 810, so a hundred of them stay
        // far below the byte limit and only the count of lines can refuse them.
        lines += "X-" + QByteArray::number(i) + ": v\r\n";
    }
    return lines;
}

struct Head {
    const char* name;
    QByteArray bytes;
    Status status;
};

// A case shows as its name in the results.
void PrintTo(const Head& c, std::ostream* os) {
    *os << c.name;
}

class Heads : public ::testing::TestWithParam<Head> {};

TEST_P(Heads, ReadTheSameWholeOrByteByByte) {
    // Steps of one byte split the head at every place it can be split, also between a CR and its
    // LF. The 1 is written as qsizetype because the braced list needs one type for both values.
    for (const qsizetype step : {HttpHeadReader::kMaxBytes, qsizetype{1}}) {
        HttpHeadReader reader;
        EXPECT_EQ(read(reader, GetParam().bytes, step), GetParam().status) << "step " << step;
    }
}

// This line is 16 bytes long, which is the 16 subtracted in the cases on size below; a change here
// moves their boundary.
const QByteArray kGet = "GET / HTTP/1.1\r\n";

// The request line counts as a line: with 99 fields it makes 100 and passes, with 100 it makes 101
// and is TooLarge. The size limit takes in the whole head with its blank line: 16 + 3 + 16361 + 4
// is 16384 and passes, one more 'a' does not. The names become part of the test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    HttpHeadReader, Heads,
    ::testing::Values(
        Head{"complete", kGet + "Host: a\r\n\r\n", Status::Complete},
        Head{"bare_line_feeds", "GET / HTTP/1.0\nHost: a\n\n", Status::Complete},
        Head{"empty_lines_before", "\r\n\r\n" + kGet + "\r\n", Status::Complete},
        Head{"not_yet", kGet + "Host: a\r\n", Status::Incomplete},
        Head{"hundred_lines", kGet + headers(99) + "\r\n", Status::Complete},
        Head{"hundred_and_one_lines", kGet + headers(100) + "\r\n", Status::TooLarge},
        Head{"endless_lines", kGet + headers(2000), Status::TooLarge},
        Head{"largest", kGet + "X: " + QByteArray(16384 - 16 - 3 - 4, 'a') + "\r\n\r\n",
             Status::Complete},
        Head{"one_byte_more", kGet + "X: " + QByteArray(16384 - 16 - 3 - 3, 'a') + "\r\n\r\n",
             Status::TooLarge},
        Head{"endless_header_line", kGet + "X: " + QByteArray(20000, 'a'), Status::TooLarge},
        Head{"endless_request_line", "GET /" + QByteArray(20000, 'a'), Status::UriTooLong},
        Head{"two_words", "GET /\r\n\r\n", Status::Malformed},
        Head{"other_version", "GET / HTTP/2.0\r\n\r\n", Status::Malformed},
        Head{"folded_field", kGet + "X: a\r\n b\r\n\r\n", Status::Malformed},
        Head{"field_without_colon", kGet + "Host a\r\n\r\n", Status::Malformed},
        Head{"space_before_colon", kGet + "Host : a\r\n\r\n", Status::Malformed},
        // Where a body ends must be beyond doubt.
        Head{"one_length", kGet + "Content-Length: 5\r\n\r\n", Status::Complete},
        Head{"two_lengths_alike", kGet + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n",
             Status::Malformed},
        Head{"two_lengths_apart", kGet + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n",
             Status::Malformed},
        Head{"length_list", kGet + "Content-Length: 5, 5\r\n\r\n", Status::Malformed},
        Head{"length_not_digits", kGet + "Content-Length: +5\r\n\r\n", Status::Malformed},
        Head{"length_empty", kGet + "Content-Length:\r\n\r\n", Status::Malformed},
        Head{"chunked", kGet + "Transfer-Encoding: chunked\r\n\r\n", Status::Malformed},
        Head{"empty_transfer_encoding", kGet + "Transfer-Encoding:\r\n\r\n", Status::Malformed},
        Head{"identity_beside_length",
             kGet + "Content-Length: 3\r\ntransfer-encoding: identity\r\n\r\n", Status::Malformed},
        // So must the host it is for.
        Head{"two_hosts_apart", kGet + "Host: a\r\nHost: evil.example\r\n\r\n", Status::Malformed},
        Head{"two_hosts_alike", kGet + "Host: a\r\nhost: a\r\n\r\n", Status::Malformed}),
    [](const auto& head) { return std::string(head.param.name); });

TEST(HttpHeadReader, FieldsAndWhatTheyMean) {
    HttpHeadReader reader;
    // The head mixes cases on purpose: names are found in lower case whatever was sent, and
    // WebSocket counts as websocket. Upgrade is the second word of its Connection list, so the
    // list has to be searched and not compared whole.
    ASSERT_EQ(reader.feed("GET /live?x=1 HTTP/1.1\r\nHOST:  a \r\nConnection: keep-alive, "
                          "Upgrade\r\nUpgrade: WebSocket\r\nX-Forwarded-For: 1.1.1.1\r\n"
                          "x-forwarded-for: 2.2.2.2, 3.3.3.3\r\n\r\n"),
              Status::Complete);
    const HttpRequest& request = reader.request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path(), "/live");
    EXPECT_EQ(request.field("host"), "a");
    // Repeated fields are joined in order of arrival by a bare comma, while the space inside the
    // second value stays as it was sent.
    EXPECT_EQ(request.joined("x-forwarded-for"), "1.1.1.1,2.2.2.2, 3.3.3.3");
    EXPECT_TRUE(request.isWebSocketUpgrade());
    EXPECT_TRUE(request.keepsAlive());
    EXPECT_FALSE(request.hasBody());
}

TEST(HttpHeadReader, WhenTheConnectionStaysOpen) {
    // HTTP/1.0 closes even when it asks for keep-alive, and close counts in any case and at any
    // place of the list. A Content-Length of 0 is no body.
    const struct {
        QByteArray head;
        bool keepsAlive;
        bool hasBody;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true, false},
        {"GET / HTTP/1.0\r\n\r\n", false, false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nConnection: Upgrade, CLOSE\r\n\r\n", false, false},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, false},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.toStdString());
        HttpHeadReader reader;
        ASSERT_EQ(reader.feed(c.head), Status::Complete);
        EXPECT_EQ(reader.request().keepsAlive(), c.keepsAlive);
        EXPECT_EQ(reader.request().hasBody(), c.hasBody);
    }
}

TEST(HttpHeadReader, ReadsOneHeadAfterAnother) {
    HttpHeadReader reader;
    ASSERT_EQ(reader.feed("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c"),
              Status::Complete);
    EXPECT_EQ(reader.request().path(), "/a");
    // The second head came in the same feed, so next() finds it without new bytes. The third is
    // cut short after "GET /c", and those 6 bytes are held and lessen the room until the next feed
    // completes them.
    ASSERT_EQ(reader.next(), Status::Complete);
    EXPECT_EQ(reader.request().path(), "/b");
    EXPECT_EQ(reader.next(), Status::Incomplete);
    EXPECT_FALSE(reader.isEmpty());
    EXPECT_EQ(reader.room(), HttpHeadReader::kMaxBytes - 6);
    ASSERT_EQ(reader.feed(" HTTP/1.1\r\n\r\n\x81\x82"), Status::Complete);
    EXPECT_EQ(reader.request().path(), "/c");
    // Bytes behind a complete head are not judged as HTTP; takeRest() hands them over unchanged
    // and leaves the reader empty.
    EXPECT_EQ(reader.takeRest(), "\x81\x82");
    EXPECT_TRUE(reader.isEmpty());
}

TEST(HttpRequest, PathOfEveryForm) {
    // The query is cut off, an absolute target loses its scheme and host, and one without a path
    // means "/". Dot segments are left as they are.
    const struct {
        QByteArray target;
        QByteArray path;
    } cases[] = {
        {"/", "/"},
        {"/state.json?t=1", "/state.json"},
        {"http://example.org/live", "/live"},
        {"http://example.org", "/"},
        {"/../zarvel.ini", "/../zarvel.ini"}, // no route has it
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.target = c.target;
        EXPECT_EQ(request.path(), c.path) << c.target.toStdString();
    }
}

// An absolute-form target names the host the request is for, whatever Host says.
TEST(HttpRequest, AuthorityOfEveryForm) {
    // The authority of an absolute target ends at a slash, a question mark or the end, keeps its
    // port and drops what stands before the @. The scheme is known in capitals too.
    const struct {
        QByteArray target;
        QByteArray host;
        QByteArray authority;
    } cases[] = {
        {"/", "127.0.0.1:8091", "127.0.0.1:8091"},
        {"/", "", ""},
        {"http://evil.example:8091/play", "127.0.0.1:8091", "evil.example:8091"},
        {"HTTPS://evil.example?x", "127.0.0.1:8091", "evil.example"},
        {"http://user@evil.example/", "127.0.0.1", "evil.example"},
        {"http://127.0.0.1:8091", "evil.example", "127.0.0.1:8091"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.target = c.target;
        // An empty host in the table stands for a request with no Host field at all, not for one
        // whose Host is empty.
        if (!c.host.isEmpty()) {
            request.fields.push_back({"host", c.host});
        }
        EXPECT_EQ(request.authority(), c.authority) << c.target.toStdString();
    }
}

} // namespace
} // namespace zarvel
