#pragma once

#include "loopback_client.h"
#include "server_core.h"
#include "test_settings.h"
#include "virtual_time.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace zarvel::testing {

// A started server in a folder of its own, with quiet settings, that real loopback clients join.
class LiveServer : public ::testing::Test {
protected:
    LiveServer()
        : core(quietServerSettings(folder.path())) {
        core.startServer();
    }

    // Connects a client and waits until the server has given it the expected slot.
    std::unique_ptr<LoopbackClient> join(Slot expected) {
        auto client = std::make_unique<LoopbackClient>();
        EXPECT_TRUE(client->connectTo(core.connections().listenerPort()));
        EXPECT_TRUE(pumpUntil([&] { return core.connections().isConnected(expected); }));
        return client;
    }

    // First, so that every timer of the server waits on the clock the test moves.
    VirtualTime clock;
    QTemporaryDir folder;
    ServerCore core;
};

} // namespace zarvel::testing
