/*
 * Reads the settings grammar in one pass over the bytes. parse() cuts off a line at a time as a
 * view, so bytes are copied only once they go into an entry or a section name. It remembers the
 * latest section and hands what follows the first "=" to scanValue(), which deals with quotes and
 * comments. The first line that fits no form ends the pass, and the entries gathered so far are
 * dropped.
 */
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

// What scanValue() gives back; openQuote tells that the value ran to the end of the line inside
// quotes.
struct Scan {
    QByteArray text;
    bool openQuote = false;
};

// The value up to a ";" outside quotes. Spaces outside quotes at either end are dropped; the
// quotes themselves are too.
Scan scanValue(QByteArrayView raw) {
    Scan scan;
    // For `x "y z" ; n` the space after x waits here and joins the text at the quote, while the
    // one before the ";" is dropped, which gives `x y z`.
    QByteArray pendingSpaces; // kept only if more of the value follows
    bool quoted = false;
    bool begun = false;
    for (const char c : raw) {
        if (c == '"') {
            quoted = !quoted;
            scan.text += pendingSpaces;
            pendingSpaces.clear();
            // Even an empty pair of quotes begins the value, so in `"" a` the space is an inner
            // one and stays.
            begun = true;
            continue;
        }
        if (!quoted && c == ';') {
            break;
        }
        if (!quoted && isSpace(c)) {
            if (begun) {
                pendingSpaces += c;
            }
            continue;
        }
        scan.text += pendingSpaces;
        pendingSpaces.clear();
        scan.text += c;
        begun = true;
    }
    scan.openQuote = quoted;
    return scan;
}

} // namespace

// error must point to an array, as it is written without a test.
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
        // isSpace() does not count a CR, so it has to go before the trimming.
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        line = trimmed(line);
        if (line.isEmpty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // `[web] ; note` is cut to `[web]` before the closing bracket is looked for.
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
        // Refuses a line without "=", one that starts with it, and one such as `a;b=c`, whose "="
        // is part of a comment.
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
        const Scan value = scanValue(line.sliced(equals + 1));
        entry.text = value.text;
        entry.openQuote = value.openQuote;
        // The split works on text whose quotes are already gone; empty items, as in `a,,b`, are
        // skipped.
        for (const QByteArray& item : value.text.split(',')) {
            if (const QByteArrayView kept = trimmed(item); !kept.isEmpty()) {
                entry.items.append(kept.toByteArray());
            }
        }
        entries.append(std::move(entry));
    }
    return entries;
}

} // namespace zarvel::ini
