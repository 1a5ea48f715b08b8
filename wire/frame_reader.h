#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <vector>

namespace zarvel {

// Cuts what a server sends into the payloads of its frames, "# " payload "##". A frame may
// arrive in pieces and several may arrive together.
class FrameReader {
public:
    // The payloads of the frames that the bytes fed so far complete.
    std::vector<QByteArray> feed(QByteArrayView data);

    // What is left that no whole frame holds, and forget it.
    QByteArray takeRest();

private:
    QByteArray pending_;
};

} // namespace zarvel
