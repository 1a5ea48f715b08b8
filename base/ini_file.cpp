#include "ini_file.h"

namespace zarvel::ini {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

QByteArrayView trimmed(QByteArrayView text) {
    while (!text.isEmpty() && isSpace(text.front())) {
        text = text.sliced(1);
    }
    while (!text.isEmpty() && isSpace(text.back())) {
        text.chop(1);
    }
    return text;
}

struct Scan {
    QList<QByteArray> parts;
    bool openQuote = false;
};

// The value up to a ";" outside quotes, split at the commas outside quotes when split is set.
// Spaces outside quotes at either end of a part are dropped; the quotes themselves are too.
Scan scanValue(QByteArrayView raw, bool split) {
    Scan scan;
    QByteArray part;
    QByteArray pendingSpaces; // kept only if more of the part follows
    bool quoted = false;
    bool begun = false;
    const auto finish = [&] {
        if (begun) {
            scan.parts.append(part);
        }
        part.clear();
        pendingSpaces.clear();
        begun = false;
    };
    for (const char c : raw) {
        if (c == '"') {
            quoted = !quoted;
            part += pendingSpaces;
            pendingSpaces.clear();
            begun = true;
            continue;
        }
        if (!quoted && c == ';') {
            break;
        }
        if (!quoted && split && c == ',') {
            finish();
            continue;
        }
        if (!quoted && isSpace(c)) {
            if (begun) {
                pendingSpaces += c;
            }
            continue;
        }
        part += pendingSpaces;
        pendingSpaces.clear();
        part += c;
        begun = true;
    }
    finish();
    scan.openQuote = quoted;
    return scan;
}

} // namespace

std::optional<QList<Entry>> parse(const QByteArray& content, QByteArray* error) {
    QList<Entry> entries;
    QByteArrayView rest = content;
    if (rest.startsWith("\xEF\xBB\xBF")) { // a byte-order mark that some editors put first
        rest = rest.sliced(3);
    }
    QByteArray section;
    int number = 0;
    while (!rest.isEmpty()) {
        const qsizetype end = rest.indexOf('\n');
        QByteArrayView line = end < 0 ? rest : rest.first(end);
        rest = end < 0 ? QByteArrayView() : rest.sliced(end + 1);
        ++number;
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        line = trimmed(line);
        if (line.isEmpty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            const qsizetype comment = line.indexOf(';');
            const QByteArrayView header = trimmed(comment < 0 ? line : line.first(comment));
            if (header.size() < 2 || header.back() != ']') {
                *error = "line " + QByteArray::number(number) +
                         " opens a [section] but does not close it";
                return std::nullopt;
            }
            section = trimmed(header.sliced(1, header.size() - 2)).toByteArray();
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        const qsizetype comment = line.indexOf(';');
        if (equals <= 0 || (comment >= 0 && comment < equals) ||
            trimmed(line.first(equals)).isEmpty()) {
            *error = "line " + QByteArray::number(number) +
                     " is neither a [section] nor a key=value line";
            return std::nullopt;
        }
        Entry entry;
        entry.line = number;
        entry.section = section;
        entry.key = trimmed(line.first(equals)).toByteArray();
        const QByteArrayView value = line.sliced(equals + 1);
        const Scan whole = scanValue(value, false);
        entry.text = whole.parts.value(0);
        entry.openQuote = whole.openQuote;
        for (QByteArray& item : scanValue(value, true).parts) {
            if (!item.isEmpty()) {
                entry.items.append(std::move(item));
            }
        }
        entries.append(std::move(entry));
    }
    return entries;
}

} // namespace zarvel::ini
