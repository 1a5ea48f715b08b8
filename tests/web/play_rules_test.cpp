/*
 * Checks by table the two decisions made for a play connection: under which address it is counted,
 * and whether its origin may open it. Both functions are called with plain values, so no server or
 * socket is involved. Each row stands alone and names its inputs in the trace.
 */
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

TEST(PlayRules, TheOriginsThatMayOpen) {
    const QList<QByteArray> listed =
        originList(" https://Play.Example.org/ ,http://localhost:3000");
    const struct {
        QByteArray origin;
        QByteArray host;
        bool secure;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:8091", "127.0.0.1:8091", false, true},
        {"http://WORLD.example:8091", "world.example:8091", false, true},
        {"https://world.example", "world.example", true, true},
        {"http://world.example", "world.example", true, false}, // the page came over TLS
        {"https://world.example", "world.example", false, false},
        {"http://127.0.0.1:8092", "127.0.0.1:8091", false, false},
        {"http://evil.example", "127.0.0.1:8091", false, false},
        {"http://127.0.0.1:8091.evil.example", "127.0.0.1:8091", false, false},
        {"", "127.0.0.1:8091", false, false},
        {"null", "127.0.0.1:8091", false, false},
        {"https://play.example.org", "127.0.0.1:8091", false, true},
        {"http://localhost:3000", "", false, true},
        {"http://localhost:3001", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin.toStdString() + " / " + c.host.toStdString());
        EXPECT_EQ(originAllowed(c.origin, c.host, c.secure, listed), c.allowed);
    }
}

} // namespace
} // namespace zarvel::play
