#include "ack_state.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace zarvel {

std::optional<AckState> readAckState(qintptr descriptor) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (descriptor < 0 ||
        ::getsockopt(static_cast<int>(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return std::nullopt;
    }
    // In flight, or still in the kernel's queue: with the link down on this side nothing goes
    // out, and nothing is in flight, while the bytes wait all the same.
    int queued = 0;
    const bool waiting =
        info.tcpi_unacked > 0 ||
        (::ioctl(static_cast<int>(descriptor), SIOCOUTQ, &queued) == 0 && queued > 0);
    return AckState{waiting, static_cast<qint64>(info.tcpi_last_ack_recv)};
}

qint64 stalledSince(qint64 previous, const AckState& ack, qint64 nowMs, qint64 sinceLastLookMs) {
    if (!ack.unacknowledged) {
        return 0;
    }
    const qint64 from = previous != 0 ? previous : nowMs - sinceLastLookMs;
    return std::max(from, nowMs - ack.sinceLastAckMs);
}

} // namespace zarvel
