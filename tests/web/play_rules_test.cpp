#include "play_rules.h"

#include <gtest/gtest.h>

namespace zarvel::play {
namespace {

TEST(PlayRules, TheAddressThatIsCounted) {
    // One single address and one whole prefix: fd00::3 is trusted because it lies in fd00::/8.
    const AddressList trusted("10.0.0.1,fd00::/8");
    const struct {
        const char* peer;
        QByteArray forwardedFor;
        const char* counted;
    } cases[] = {
        {"192.0.2.7", "", "192.0.2.7"},
        {"192.0.2.7", "198.51.100.1", "192.0.2.7"}, // not a trusted proxy: its word counts nothing
        {"10.0.0.1", "", "10.0.0.1"},
        {"10.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"10.0.0.1", "203.0.113.9, 198.51.100.1", "198.51.100.1"}, // the one the proxy added
        {"10.0.0.1", "203.0.113.9,198.51.100.1", "198.51.100.1"},
        {"10.0.0.1", "198.51.100.1:4711", "198.51.100.1"},
        {"10.0.0.1", "2001:db8::5", "2001:db8::5"},
        {"10.0.0.1", "[2001:db8::5]:4711", "2001:db8::5"},
        {"10.0.0.1", "::ffff:198.51.100.1", "198.51.100.1"},
        {"10.0.0.1", "unknown", "10.0.0.1"},
        {"10.0.0.1", "198.51.100.1, garbage", "10.0.0.1"},
        {"::ffff:10.0.0.1", "198.51.100.1", "198.51.100.1"}, // the proxy reached a dual stack
        {"fd00::3", "198.51.100.1", "198.51.100.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " / " + c.forwardedFor.toStdString());
        EXPECT_EQ(
            countedAddress(QHostAddress(QString::fromLatin1(c.peer)), c.forwardedFor, trusted),
            QHostAddress(QString::fromLatin1(c.counted)));
    }
    // With no trusted proxies, as by default, the header is never read.
    EXPECT_EQ(
        countedAddress(QHostAddress(QStringLiteral("10.0.0.1")), "198.51.100.1", AddressList()),
        QHostAddress(QStringLiteral("10.0.0.1")));
}

// The page as configured: listening on one address, on every address, or over TLS behind a
// name of [web] hosts.
PageIdentity pageOn(const QByteArray& host, quint16 port, bool secure = false) {
    PageIdentity page;
    page.secure = secure;
    page.port = port;
    page.anyAddress = host == "0.0.0.0" || host == "[::]";
    page.loopback = host.startsWith("127.") || host == "[::1]";
    page.listenHost = page.anyAddress ? QByteArray() : host;
    page.hosts = hostList(" World.Example. ,play.example.org");
    return page;
}

// What DNS rebinding sends: a name the attacker controls, pointed at the page's address, in
// Host and in Origin alike, or in an absolute-form target's authority.
TEST(PlayRules, TheHostsThePageAnswersTo) {
    const PageIdentity loopback = pageOn("127.0.0.1", 8091);
    const PageIdentity everywhere = pageOn("0.0.0.0", 8091);
    const PageIdentity six = pageOn("[::1]", 8091);
    const struct {
        const char* authority;
        const PageIdentity& page;
        bool known;
    } cases[] = {
        {"127.0.0.1:8091", loopback, true},
        {"127.0.0.1", loopback, true}, // the port is a proxy's business
        {"localhost:8091", loopback, true},
        {"LOCALHOST.:8091", loopback, true},
        {"world.example:8091", loopback, true},
        {"play.example.org", loopback, true},
        {"", loopback, true}, // HTTP/1.0 without Host: nothing to judge
        {"evil.example:8091", loopback, false},
        {"127.0.0.1.evil.example:8091", loopback, false},
        {"world.example.evil.example", loopback, false},
        {"127.0.0.2:8091", loopback, false},
        {"192.168.1.5:8091", loopback, false},
        {"127.0.0.1:x", loopback, false},
        {"127.0.0.1:8091:1", loopback, false},
        {"[::1]:8091", loopback, false},
        {"192.168.1.5:8091", everywhere, true},
        {"[fe80::1]:8091", everywhere, true},
        {"localhost", everywhere, true},
        {"evil.example:8091", everywhere, false},
        {"[::1]:8091", six, true},
        {"[::1", six, false},
        {"::1", six, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authority);
        EXPECT_EQ(hostKnown(c.authority, c.page), c.known);
    }
}

// Behind a proxy that passes the browser's Host on, the origin the operator lets in names the
// page too.
TEST(PlayRules, TheNamesOfTheOriginsLetIn) {
    EXPECT_EQ(originHosts(originList("https://World.example.org, http://[::1]:3000,http://a.b:80")),
              (QList<QByteArray>{"world.example.org", "[::1]", "a.b"}));
}

TEST(PlayRules, TheOriginsThatMayOpen) {
    const QList<QByteArray> listed =
        originList(" https://Play.Example.org/ ,http://localhost:3000");
    const PageIdentity loopback = pageOn("127.0.0.1", 8091);
    const PageIdentity everywhere = pageOn("0.0.0.0", 8091);
    const PageIdentity secure = pageOn("0.0.0.0", 443, true);
    const struct {
        const char* origin;
        const PageIdentity& page;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:8091", loopback, true},
        {"http://localhost:8091/", loopback, true},
        {"http://WORLD.example:8091", loopback, true},
        {"http://world.example", loopback, true},   // through a proxy on port 80
        {"https://world.example", loopback, false}, // the page is not TLS
        {"http://127.0.0.1:8092", loopback, false},
        {"http://127.0.0.1", loopback, false},
        {"http://evil.example:8091", loopback, false}, // whatever Host says
        {"http://127.0.0.1:8091.evil.example", loopback, false},
        {"http://evil.example", loopback, false},
        {"", loopback, false},
        {"null", loopback, false},
        {"https://play.example.org", loopback, true}, // listed in origins
        {"http://localhost:3000", loopback, true},
        {"http://localhost:3001", loopback, false},
        {"http://192.168.1.5:8091", everywhere, true},
        {"http://evil.example:8091", everywhere, false},
        {"https://world.example", secure, true},
        {"https://world.example:443", secure, true},
        {"https://10.0.0.7", secure, true},
        {"http://world.example", secure, false},
        {"https://evil.example", secure, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(originAllowed(c.origin, c.page, listed), c.allowed);
    }
}

} // namespace
} // namespace zarvel::play
