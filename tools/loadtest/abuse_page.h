#pragma once

#include <QString>

namespace zarvel::load {

// The abuse run's attacks on the floor page over TLS, against a server of their own whose page
// speaks TLS: a client that pipelines GET / and never reads, a live page that floods pings and
// reads no pongs, and 64 live pages from four addresses that never read, after which a player
// from a fifth address comes in through the play endpoint. A bystander logged in to the world
// sends STATUS throughout. Every cut, a server RSS over 100 MiB and a bystander's STATUS over
// 50 ms fail it. The number of failed checks; -1 when it could not be set up.
int pageAbuse(const QString& server);

} // namespace zarvel::load
