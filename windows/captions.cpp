/*
 * Fits captions into controls of fixed size and gives buttons Alt shortcuts with an underlined
 * letter. fitText takes the free room from textRoom and lowers the font size until fits agrees or
 * the smallest size is reached. setMnemonic sets the shortcut and, for a push button, installs an
 * event filter that paints a marked copy of the caption, so text() never contains the marker.
 */
#include "captions.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QEvent>
#include <QFontMetricsF>
#include <QKeySequence>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace zarvel {
namespace {

constexpr qreal kSmallestPoints = 6.0;
constexpr qreal kPointStep = 0.25;

// What the control's own drawing leaves for its text.
QSizeF textRoom(const QWidget& widget) {
    // Widgets of other kinds, such as labels, count with their whole size.
    QSizeF room = widget.size();
    if (qobject_cast<const QCheckBox*>(&widget) != nullptr) {
        const int indicator = widget.style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                              widget.style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
        room.rwidth() -= indicator;
    } else if (qobject_cast<const QPushButton*>(&widget) != nullptr) {
        room -= QSizeF(6, 4); // the face's frame
    } else if (const auto* area = qobject_cast<const QAbstractScrollArea*>(&widget)) {
        // One row of a list: inside the frame, beside the item's own margins.
        room = QSizeF(area->width() - 2 * area->frameWidth() - 8, area->height());
    }
    return room;
}

bool fits(const QFont& font, const QString& text, QSizeF room, bool wrap) {
    const QFontMetricsF metrics(font);
    if (!wrap) {
        return metrics.horizontalAdvance(text) <= room.width() && metrics.height() <= room.height();
    }
    // The height of 1e6 leaves the wrapped text free to grow downwards, so the real limits are
    // checked afterwards. A single word wider than the room fails on width.
    const QRectF needed = metrics.boundingRect(QRectF(0, 0, room.width(), 1e6),
                                               Qt::TextWordWrap | Qt::AlignLeft, text);
    return needed.width() <= room.width() && needed.height() <= room.height();
}

// Draws a push button with its caption's mnemonic letter underlined.
class MnemonicPainter : public QObject {
public:
    // The button is the parent, so the filter is deleted with it. caption already holds the '&'
    // before its marked letter.
    MnemonicPainter(QPushButton& button, QString caption)
        : QObject(&button)
        , caption_(std::move(caption)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* button = qobject_cast<QPushButton*>(watched);
        if (event->type() != QEvent::Paint || button == nullptr) {
            return false;
        }
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = caption_;
        option.state |= button->isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
        if (button->isDefault()) {
            option.features |= QStyleOptionButton::DefaultButton;
        }
        QStylePainter painter(button);
        painter.drawControl(QStyle::CE_PushButton, option);
        // True keeps the button's own paint from running and drawing over this one.
        return true;
    }

private:
    QString caption_;
};

} // namespace

void fitText(QWidget& widget, const QString& text, bool wrap) {
    const QSizeF room = textRoom(widget);
    QFont font = widget.font();
    qreal points = font.pointSizeF();
    // From 9 points the sizes tried are 8.75, 8.5 and so on down to 6, which is kept even if the
    // text is still too wide. A font sized in pixels reports -1 points and is left unchanged.
    while (!fits(font, text, room, wrap) && points - kPointStep >= kSmallestPoints) {
        points -= kPointStep;
        font.setPointSizeF(points);
    }
    if (font != widget.font()) {
        widget.setFont(font);
    }
}

void setMnemonic(QAbstractButton& button, int position) {
    QString caption = button.text();
    if (position < 0 || position >= caption.size()) {
        return;
    }
    // "Stop" with position 1 gives Alt+T and is painted from "S&top". The painter keeps its own
    // copy, so a caption set later would not show.
    button.setShortcut(QKeySequence(QKeyCombination(
        Qt::AltModifier, static_cast<Qt::Key>(caption.at(position).toUpper().unicode()))));
    if (auto* push = qobject_cast<QPushButton*>(&button)) {
        caption.insert(position, QLatin1Char('&'));
        push->installEventFilter(new MnemonicPainter(*push, caption));
    }
}

} // namespace zarvel
