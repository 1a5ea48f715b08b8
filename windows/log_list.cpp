#include "log_list.h"

#include "line_log.h"
#include "text_escape.h"

#include <QFontMetrics>
#include <QListWidget>
#include <QPointer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>

namespace zarvel {
namespace {

QString shownText(const QString& logged) {
    return QString::fromLatin1(escapeControl(logged.toLatin1()));
}

// Draws every line escaped, and makes every row as wide as the widest line so far: the rows
// all have one size, so the list lays out thousands of lines cheaply and still scrolls
// sideways to the end of the longest.
class EscapingDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Returns whether the rows had to grow.
    bool widen(int width) {
        if (width <= widest_) {
            return false;
        }
        widest_ = width;
        return true;
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QSize size = QStyledItemDelegate::sizeHint(option, index);
        return {std::max(size.width(), widest_), size.height()};
    }

    void rowsGrew(const QModelIndex& first) { Q_EMIT sizeHintChanged(first); }

    QString displayText(const QVariant& value, const QLocale& locale) const override {
        (void)locale;
        return shownText(value.toString());
    }

private:
    int widest_ = 0;
};

// Keeps the list where the operator wants it. Lines come in bursts (a broadcast lists one
// line per client), so the place is settled once after a burst, not after every line.
class Follower : public QObject {
public:
    Follower(QListWidget& list, LineLog& log)
        : QObject(&list)
        , list_(list)
        , log_(log)
        , delegate_(new EscapingDelegate(&list)) {
        list_.setItemDelegate(delegate_);
        list_.setUniformItemSizes(true);
        list_.setWordWrap(false);
        list_.setTextElideMode(Qt::ElideNone);
        list_.setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
        list_.setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        for (const LineLog::Line& line : log_.lines()) {
            add(line);
        }
        list_.scrollToBottom();
        connect(&log_, &LineLog::appended, this, &Follower::append);
        connect(&log_, &LineLog::cleared, this, [this] {
            list_.clear();
            pending_ = false;
        });
    }

private:
    void add(const LineLog::Line& line) {
        const QString text = QString::fromLatin1(line.text);
        list_.addItem(text);
        const QString shown = shownText(text);
        const int margin = 2 * list_.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 4;
        if (delegate_->widen(QFontMetrics(list_.font()).horizontalAdvance(shown) + margin)) {
            delegate_->rowsGrew(list_.model()->index(0, 0));
        }
    }

    void append(const LineLog::Line& line) {
        QScrollBar& bar = *list_.verticalScrollBar();
        if (!pending_) {
            // Where the list stood before this burst.
            pending_ = true;
            followed_ = bar.value() >= bar.maximum();
            top_ = bar.value();
            dropped_ = 0;
            QTimer::singleShot(0, this, &Follower::settle);
        }
        add(line);
        // The list holds what the log holds: the oldest lines go as the log drops them, for
        // its bound of lines or of bytes.
        const auto kept = static_cast<int>(log_.lines().size());
        while (list_.count() > kept) {
            delete list_.takeItem(0);
            ++dropped_;
        }
    }

    void settle() {
        if (!pending_) {
            return;
        }
        pending_ = false;
        if (followed_) {
            list_.scrollToBottom();
            return;
        }
        // Scrolled up: the same lines stay in view while old ones go above them.
        list_.scrollToTop(); // lays out the new rows before the place is set
        QScrollBar& bar = *list_.verticalScrollBar();
        const int rowsPerStep = list_.verticalScrollMode() == QAbstractItemView::ScrollPerItem
                                    ? 1
                                    : std::max(1, list_.sizeHintForRow(0));
        bar.setValue(std::max(0, top_ - dropped_ * rowsPerStep));
    }

    QListWidget& list_;
    LineLog& log_;
    EscapingDelegate* delegate_;
    bool pending_ = false;
    bool followed_ = true;
    int top_ = 0;
    int dropped_ = 0;
};

} // namespace

void showLineLog(QListWidget& list, LineLog& log) {
    new Follower(list, log);
}

} // namespace zarvel
