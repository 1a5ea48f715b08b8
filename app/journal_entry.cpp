/*
 * Builds one journal datagram by appending fields to a byte array, each converted from Latin-1 to
 * UTF-8 on the way.
 */
#include "journal_entry.h"

#include "text_escape.h"

#include <QString>
#include <QtEndian>

namespace zarvel {
namespace {

// The length is taken after the conversion, as a byte above 127 grows to two. The value 'a\nb'
// gives the name, a line break, the bytes 3 0 0 0 0 0 0 0, the value and a line break.
void addField(QByteArray& entry, QByteArrayView name, const QByteArray& latin1) {
    const QByteArray value = QString::fromLatin1(latin1).toUtf8();
    entry += name;
    if (!value.contains('\n')) {
        entry += '=' + value + '\n';
        return;
    }
    // The protocol's form for any value: the name, a line break, the length as 64 bits
    // little-endian, the bytes and a line break.
    entry += '\n';
    char size[8];
    qToLittleEndian(static_cast<quint64>(value.size()), size);
    entry.append(size, sizeof size);
    entry += value + '\n';
}

} // namespace

QByteArray journalEntry(const QByteArray& identifier, const LineLog::Line& line,
                        const QByteArray& message) {
    QByteArray entry;
    addField(entry, "PRIORITY", QByteArray::number(static_cast<int>(line.priority)));
    addField(entry, "SYSLOG_IDENTIFIER", identifier);
    addField(entry, "MESSAGE", message);
    const LogEvent& event = line.event;
    // Without an event name the user, address and slot are left out, even if they are set.
    if (!event.event.isEmpty()) {
        addField(entry, "ZARVEL_EVENT", event.event);
        if (!event.user.isEmpty()) {
            addField(entry, "ZARVEL_USER", escapeControl(event.user));
        }
        if (!event.address.isEmpty()) {
            addField(entry, "ZARVEL_ADDRESS", event.address);
        }
        if (event.slot > 0) {
            addField(entry, "ZARVEL_SLOT", QByteArray::number(event.slot));
        }
    }
    return entry;
}

} // namespace zarvel
