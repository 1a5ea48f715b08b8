/*
 * Feeds FloorModel the messages that the server sends to its clients and checks the JSON a floor
 * page would get from them. observe() turns a message into at most one numbered change,
 * takeEvents() hands over the changes kept so far and empties the list, and snapshot() gives the
 * whole state at once. The numbers go on rising through all of this, so the tests follow them as
 * closely as the content. The last test is separate: it renders the server's counters as
 * Prometheus text and checks every line.
 */
#include "fake_outbox.h"
#include "floor_model.h"
#include "messages.h"
#include "metrics.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace zarvel {
namespace {

// QJsonObject keeps its keys sorted, so the compact text is the same each time and the expected
// strings must list their keys in alphabetical order.
QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Gives every chat line the time 1000, which is the "at" in the expected events.
qint64 fixedClock() {
    return 1000;
}

// Every message that goes out to all clients, and what the page learns from it. Each change
// has the next number; what changes nothing has none.
TEST(FloorModel, ReadsWhatEveryClientIsTold) {
    // One model goes through the cases from top to bottom, so their order matters: the parked
    // status gives a "gone" only because the cases before it put Ada on the floor, and the repeat
    // gives nothing because she has left it. Of the 18 cases, 11 make a change.
    const struct {
        const char* what;
        QByteArray payload;
        QByteArray event; // compact JSON, empty for none
    } cases[] = {
        {"a login's USERS line places the avatar",
         messages::usersLine("Ada", "1", "2", "3", 2, 0, "secret messenger text"),
         R"({"dir":4,"marks":{"dance":false,"talk":false},"name":"Ada","t":"at","x":2,"y":0})"},
        {"a step walks it from tile to tile",
         messages::stepMessage("Ada", 2, 0, 4, 2, 1, "/dance/"),
         R"({"dir":4,"fromX":2,"fromY":0,"marks":{"dance":true,"talk":false},"name":"Ada",)"
         R"("t":"step","x":2,"y":1})"},
        {"a prefixed status with a drink and a talk mark",
         messages::prefixedStatus("Ada 2,1,0,6,6//talk//carryd coffee/"),
         R"({"dir":6,"marks":{"dance":false,"drink":"coffee","talk":true},"name":"Ada",)"
         R"("t":"at","x":2,"y":1})"},
        {"a coffee taken while carrying a beer is the drink in hand",
         "Ada 3,1,0,2,2//carryd beer//carryd coffee/",
         R"({"dir":2,"marks":{"dance":false,"drink":"coffee","talk":false},"name":"Ada",)"
         R"("t":"at","x":3,"y":1})"},
        {"a bare status", "Ada 3,1,0,2,2//carryd beer/",
         R"({"dir":2,"marks":{"dance":false,"drink":"beer","talk":false},"name":"Ada",)"
         R"("t":"at","x":3,"y":1})"},
        {"a chat keeps its text as typed, without the space after the command word",
         messages::chat("Ada", " <b>hi</b> & bye"),
         R"({"at":1000,"name":"Ada","shout":false,"t":"chat","text":"<b>hi</b> & bye"})"},
        {"a chat typed with two spaces keeps one", messages::chat("Ada", "  two"),
         R"({"at":1000,"name":"Ada","shout":false,"t":"chat","text":" two"})"},
        {"the command word alone", messages::chat("Ada", ""),
         R"({"at":1000,"name":"Ada","shout":false,"t":"chat","text":""})"},
        {"a shout", messages::shout("Ada", " HEY"),
         R"({"at":1000,"name":"Ada","shout":true,"t":"chat","text":"HEY"})"},
        {"the leave notice is no typed line", messages::leaveNotice("Bo"),
         R"({"at":1000,"name":"Bo","notice":true,"shout":false,"t":"chat",)"
         R"("text":"Bo has left the server"})"},
        {"a chat before any login has nobody to show it over", messages::chat("", " hi"), ""},
        {"the operator's raw text", "Broadcast Data", ""},
        {"a status with no name (a leave while walking)",
         messages::stepMessage("", 1, 1, 2, 2, 1, ""), ""},
        {"a status whose head is not numbers", "Ada 3,x,0,2,2/", ""},
        {"a status beyond 16 bits", "Ada 3,70000,0,2,2/", ""},
        {"a talk mark on an empty status", messages::prefixedStatus("/talk/"), ""},
        {"the parked status takes the avatar off the floor", "Ada 250,250,0,1,1/",
         R"({"name":"Ada","t":"gone"})"},
        {"a second park finds nobody to take off", "Ada 250,250,0,1,1/", ""},
    };
    FloorModel model("Vexari", fixedClock);
    // The number of the last change expected; it rises only for cases that have an event.
    qint64 number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<QJsonObject> event = model.observe(c.payload);
        if (c.event.isEmpty()) {
            // The text after << is evaluated only when the check fails, which is just when there
            // is an event to print.
            EXPECT_FALSE(event.has_value()) << json(*event).constData();
        } else {
            ASSERT_TRUE(event.has_value());
            // take() also removes the number from the object, so the comparison below can use
            // expected texts without one.
            EXPECT_EQ(event->take(QStringLiteral("seq")).toInteger(), ++number);
            EXPECT_EQ(json(*event), c.event);
        }
        // Checked for the ignored messages as well: a number used up without an event would leave
        // a gap in the sequence.
        EXPECT_EQ(model.sequence(), number);
    }
    // Ada was the only one placed and has been parked; Bo appears only in a leave notice, which
    // puts nobody on the floor.
    EXPECT_TRUE(model.avatars().empty());
    // Nothing was taken during the loop, so all the changes must still be here, one for each
    // number.
    const QJsonArray kept = model.takeEvents();
    ASSERT_EQ(kept.size(), number);
    EXPECT_EQ(kept.last().toObject()[QStringLiteral("seq")].toInteger(), number);
    EXPECT_TRUE(model.takeEvents().isEmpty());
}

TEST(FloorModel, SnapshotShowsTheRoomTheAvatarsAndWhoIsOnlineOnly) {
    SlotTable slots;
    testing::FakeOutbox out;
    slots[50].userName = "Vexari";
    slots[49].userName = "Ada";
    slots[48].userName = "Bo";
    slots[48].room = 1;
    slots[47].userName = "Gone"; // a name left in the table by Stop: no connection
    slots[46].userName = "cy";
    // Slot 47 is left out, so its name alone must not make it count as online.
    for (Slot slot : {50, 49, 48, 46}) {
        out.connect(slot);
    }
    FloorModel model("Vexari", fixedClock);
    model.observe(messages::usersLine("Ada", "1", "2", "3", 2, 0, "my messenger"));
    model.observe(messages::stepMessage("Vexari", 8, 2, 2, 9, 2, ""));

    const QJsonObject snapshot = model.snapshot(slots, out, true);
    const QByteArray text = json(snapshot);
    // By name, whatever the letter case.
    EXPECT_EQ(
        json(QJsonObject{{QStringLiteral("online"), snapshot[QStringLiteral("online")]}}),
        R"({"online":[{"host":false,"name":"Ada","room":0},{"host":false,"name":"Bo","room":1},)"
        R"({"host":false,"name":"cy","room":0},{"host":true,"name":"Vexari","room":0}]})");
    // The two messages observed made changes 1 and 2, and the snapshot carries the number of the
    // last.
    EXPECT_EQ(snapshot[QStringLiteral("seq")].toInteger(), 2);
    // Ada and Vexari only: Bo and cy are online, but no message has told the model where they
    // stand.
    ASSERT_EQ(snapshot[QStringLiteral("avatars")].toArray().size(), 2);
    EXPECT_FALSE(text.contains("messenger")) << "only what the floor shows";

    const QJsonObject room = snapshot[QStringLiteral("room")].toObject();
    const QJsonArray rows = room[QStringLiteral("rows")].toArray();
    ASSERT_EQ(rows.size(), 26);
    EXPECT_EQ(rows[0].toString(), QStringLiteral("XX0xxxxxxxxxxxxx"));
    EXPECT_EQ(json(room[QStringLiteral("objects")].toArray()[0].toObject()),
              R"({"name":"fridgeA","x":2,"y":10})");
    // The map draws its top row as wall, but the server's grid, where avatars walk, blocks none.
    EXPECT_TRUE(room[QStringLiteral("blocked")].toArray().isEmpty());

    model.clear();
    EXPECT_TRUE(json(model.snapshot(slots, out, false)).contains(R"("avatars":[])"));
    // Neither of the two changes was taken before this point, so an empty list shows that they
    // were dropped and will not be sent after the snapshot that already covers them.
    EXPECT_TRUE(model.takeEvents().isEmpty()) << "a snapshot takes the place of the changes";
}

// A page that opens shows the last lines said, oldest first, with their times; they outlast a
// Stop, which only takes the avatars off.
TEST(FloorModel, SnapshotKeepsTheLastChatLines) {
    SlotTable slots;
    testing::FakeOutbox out;
    qint64 now = 0;
    // The clock reads now through a reference, so each line gets the time set just before it is
    // observed.
    FloorModel model("Vexari", [&now] { return now; });
    const int said = FloorModel::kSaidKept + 5;
    for (int i = 1; i <= said; ++i) {
        now = qint64{i} * 1000;
        // Odd lines are Ada's chats and even ones Bo's shouts, so both kinds have to share one
        // list in the order they were said.
        model.observe(i % 2 != 0 ? messages::chat("Ada", " line " + QByteArray::number(i))
                                 : messages::shout("Bo", " line " + QByteArray::number(i)));
        model.observe("Ada 3,1,0,2,2/"); // a status between them is no line said
    }
    model.clear();
    const QJsonArray lines = model.snapshot(slots, out, false)[QStringLiteral("said")].toArray();
    ASSERT_EQ(lines.size(), FloorModel::kSaidKept);
    const QJsonObject first = lines.first().toObject();
    EXPECT_EQ(first[QStringLiteral("text")].toString(), QStringLiteral("line 6"));
    EXPECT_EQ(first[QStringLiteral("at")].toInteger(), 6000);
    EXPECT_TRUE(lines[FloorModel::kSaidKept - 2].toObject()[QStringLiteral("shout")].toBool());
    EXPECT_EQ(lines.last().toObject()[QStringLiteral("text")].toString(),
              QStringLiteral("line 25"));
}

// What the timers announce for a user who is gone (after a Stop, or a slot left with a dancing
// status) draws nobody, and takes a ghost of that name off the floor; keepOnly takes off
// everyone not online, each as a numbered change.
TEST(FloorModel, DrawsOnlyThePresent) {
    FloorModel model("Vexari", fixedClock);
    // Observed before any presence check is set, so both are drawn, as changes 1 and 2.
    model.observe("Ghost 4,4,0,2,2//dance/");
    model.observe("Cy 1,1,0,2,2/");
    QSet<QByteArray> present{"Ada", "Bo"};
    // The set is held by reference: names removed from it later count as absent at once.
    model.setPresence([&present](const QByteArray& name) { return present.contains(name); });
    // Empties the list but does not restart the numbering, which is why the next change is 3.
    model.takeEvents();

    EXPECT_FALSE(model.observe("Nobody 5,5,0,2,2//dance/"));
    EXPECT_FALSE(model.observe(messages::stepMessage("Nobody", 5, 5, 4, 5, 6, "")));
    EXPECT_FALSE(model.observe(messages::usersLine("Nobody", "1", "2", "3", 2, 0, "m")));
    // The same message that drew Ghost above now takes the avatar off, because the name is no
    // longer present. For Nobody, who was never drawn, there was nothing to take off and so no
    // change.
    const std::optional<QJsonObject> ghost = model.observe("Ghost 4,4,0,2,2//dance/");
    ASSERT_TRUE(ghost);
    EXPECT_EQ(json(*ghost), R"({"name":"Ghost","seq":3,"t":"gone"})");
    EXPECT_TRUE(model.observe(messages::usersLine("Ada", "1", "2", "3", 2, 0, "m")));
    EXPECT_TRUE(model.observe("Bo 3,3,0,2,2/"));
    // Presence decides who is drawn, not who is heard. After Ada as 4 and Bo as 5, this chat is
    // change 6.
    EXPECT_TRUE(model.observe(messages::chat("Nobody", " still heard")));

    present.remove("Bo");
    // Cy is still drawn here, though never in the set of those present, because no message about
    // Cy has come since the check was set.
    model.keepOnly({"Ada"});
    EXPECT_EQ(model.avatars().size(), 1U);
    EXPECT_EQ(model.avatars().count("Ada"), 1U);
    const QJsonArray events = model.takeEvents();
    // Changes 3 to 8, so the entries at 4 and 5 carry the numbers 7 and 8. Bo goes before Cy
    // although Cy was drawn first.
    ASSERT_EQ(events.size(), 6);
    EXPECT_EQ(json(events[4].toObject()), R"({"name":"Bo","seq":7,"t":"gone"})");
    EXPECT_EQ(json(events[5].toObject()), R"({"name":"Cy","seq":8,"t":"gone"})");
    EXPECT_EQ(model.sequence(), 8);
}

// Every name is new and no presence check is set, so nothing but the model's own limit keeps the
// map from growing to 1000.
TEST(FloorModel, KeepsABoundedNumberOfAvatars) {
    FloorModel model("Vexari");
    for (int i = 0; i < 1000; ++i) {
        model.observe("guest" + QByteArray::number(i) + " 1,1,0,2,2/");
    }
    EXPECT_LE(model.avatars().size(), 256U);
}

TEST(Metrics, EveryFigureInPrometheusTextFormat) {
    ServerStats stats;
    stats.connections = 7;
    stats.refusedConnections = 2;
    stats.logins = 5;
    stats.failedLogins = 1;
    stats.packetsIn = 40;
    stats.packetsOut = 400;
    stats.bytesIn = 1234;
    stats.bytesOut = 56789;
    stats.broadcasts = 300;
    stats.movementTicks = 9;
    // The stats count microseconds and the text gives seconds: 1500 becomes 0.0015 and the total
    // of 12000 becomes 0.012.
    stats.lastMovementTickUs = 1500;
    stats.totalMovementTickUs = 12000;
    // The gauges are given by position: up, connected clients, users online, floor pages, browser
    // clients. Reordering the fields of Gauges would mix up these figures without an error from
    // the compiler.
    const QByteArray text = metricsText(stats, Gauges{true, 5, 2, 1, 3});
    // The line end belongs to each entry, so that a longer figure beginning with the same digits
    // does not match.
    const char* expected[] = {
        "zarvel_up 1\n",
        "zarvel_connected_clients 5\n",
        "zarvel_browser_clients 3\n",
        "zarvel_users_online 2\n",
        "zarvel_floor_pages 1\n",
        "zarvel_connections_total 7\n",
        "zarvel_refused_connections_total 2\n",
        "zarvel_logins_total 5\n",
        "zarvel_failed_logins_total 1\n",
        "zarvel_packets_received_total 40\n",
        "zarvel_packets_sent_total 400\n",
        "zarvel_bytes_received_total 1234\n",
        "zarvel_bytes_sent_total 56789\n",
        "zarvel_broadcasts_total 300\n",
        "zarvel_movement_ticks_total 9\n",
        "zarvel_movement_tick_seconds_total 0.012\n",
        "zarvel_movement_tick_last_seconds 0.0015\n",
    };
    for (const char* line : expected) {
        EXPECT_TRUE(text.contains(line)) << line;
    }
    // Each metric has its HELP and TYPE lines, and nothing else is in the text.
    int samples = 0;
    for (const QByteArray& line : text.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#')) {
            ++samples;
        }
    }
    // The loop above finds missing lines; this count finds extra ones, so a new metric has to be
    // added to the list too.
    EXPECT_EQ(samples, static_cast<int>(std::size(expected)));
    EXPECT_EQ(text.count("# TYPE "), samples);
    EXPECT_EQ(text.count("# HELP "), samples);
}

} // namespace
} // namespace zarvel
