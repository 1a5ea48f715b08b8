#include "ini_file.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool same(const zarvel::ini::Entry& a, const zarvel::ini::Entry& b) {
    return a.line == b.line && a.section == b.section && a.key == b.key && a.text == b.text &&
           a.items == b.items && a.openQuote == b.openQuote;
}

} // namespace

// Any settings file reads, or fails with a reason; its entries come in file order, each from a
// line of the file, with items that are the value's own; and a CR before each LF changes
// nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray content(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QByteArray error;
    const auto entries = zarvel::ini::parse(content, &error);
    if (!entries) {
        if (error.isEmpty()) {
            std::abort();
        }
        return 0;
    }
    const int lines = static_cast<int>(content.count('\n')) + 1;
    int last = 0;
    for (const zarvel::ini::Entry& entry : *entries) {
        if (entry.line <= last || entry.line > lines || entry.key.isEmpty() ||
            (entry.text.isEmpty() && !entry.items.isEmpty())) {
            std::abort();
        }
        last = entry.line;
        for (const QByteArray& item : entry.items) {
            if (item.size() > entry.text.size()) {
                std::abort();
            }
        }
    }
    if (content.contains('\r')) {
        return 0;
    }
    QByteArray crlf = content;
    crlf.replace("\n", "\r\n");
    QByteArray again;
    const auto withCr = zarvel::ini::parse(crlf, &again);
    if (!withCr || withCr->size() != entries->size()) {
        std::abort();
    }
    for (qsizetype i = 0; i < entries->size(); ++i) {
        if (!same(entries->at(i), withCr->at(i))) {
            std::abort();
        }
    }
    return 0;
}
