/*
 * Turns manual page source into plain text by replacements line by line, without parsing roff, and
 * finds the version with a pattern on the title line.
 */
#include "man_page.h"

#include "test_files.h"

#include <QList>
#include <QRegularExpression>

namespace zarvel::testing {

QByteArray manPageText(const QString& path) {
    QByteArray page = readFile(path);
    if (page == "<missing>") {
        return page;
    }
    QByteArray text;
    for (QByteArray line : page.split('\n')) {
        if (line.startsWith('.')) {
            const qsizetype space = line.indexOf(' ');
            if (space < 0) {
                continue; // .TP, .PP, .br, .nf ...
            }
            // The joins between quoted arguments go before the single quotes, so "ab" "cd" becomes
            // abcd; the other order would leave a space between them.
            line = line.sliced(space + 1).replace("\" \"", "").replace('"', "");
        }
        line.replace("\\fB", "").replace("\\fI", "").replace("\\fR", "").replace("\\fP", "");
        // \e comes last: the backslash it yields could otherwise form a new escape with the text
        // after it.
        line.replace("\\-", "-").replace("\\(aq", "'").replace("\\&", "").replace("\\e", "\\");
        text += line + '\n';
    }
    return text;
}

QByteArray manPageVersion(const QString& path) {
    const QRegularExpression title(QStringLiteral("^\\.TH \\S+ \\d \"[^\"]*\" \"zarvel ([^\"]+)\""),
                                   QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = title.match(QString::fromLatin1(readFile(path)));
    return match.hasMatch() ? match.captured(1).toLatin1() : QByteArray();
}

} // namespace zarvel::testing
