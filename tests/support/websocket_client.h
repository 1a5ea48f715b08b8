#pragma once

#include <QByteArray>

namespace zarvel::testing {

// A WebSocket frame as a client sends it: the first header byte given whole (FIN, reserved bits
// and opcode), the payload masked unless masked is false.
inline QByteArray clientFrame(quint8 first, const QByteArray& payload, bool masked = true) {
    constexpr char kMask[] = {'\x37', '\xfa', '\x21', '\x3d'};
    QByteArray frame(1, static_cast<char>(first));
    const quint8 maskBit = masked ? 0x80 : 0x00;
    const auto size = static_cast<quint64>(payload.size());
    if (size < 126) {
        frame.append(static_cast<char>(maskBit | size));
    } else if (size <= 0xFFFF) {
        frame.append(static_cast<char>(maskBit | 126));
        frame.append(static_cast<char>(size >> 8));
        frame.append(static_cast<char>(size & 0xFF));
    } else {
        frame.append(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.append(static_cast<char>((size >> shift) & 0xFF));
        }
    }
    if (!masked) {
        return frame + payload;
    }
    frame.append(kMask, 4);
    for (qsizetype i = 0; i < payload.size(); ++i) {
        frame.append(static_cast<char>(payload[i] ^ kMask[i % 4]));
    }
    return frame;
}

// A binary message in one frame.
inline QByteArray binaryFrame(const QByteArray& payload) {
    return clientFrame(0x82, payload);
}

} // namespace zarvel::testing
