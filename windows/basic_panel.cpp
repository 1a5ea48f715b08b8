/*
 * Builds a small frameless window of fixed size from pictures painted at run time and a list of
 * three fixed lines. Each helper returns a finished pixmap and the constructor puts it on a label
 * at fixed coordinates, so a size changed in a helper needs the matching setGeometry changed too.
 * A left press on the minimise picture reaches a lambda that shows the operator window and hides
 * the panel, which stays alive for the next show.
 */
#include "basic_panel.h"

#include "captions.h"

#include <QLinearGradient>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

namespace zarvel {
namespace {

// The title starts at x 72, clear of the logo that ends at 65, and the footer starts at y 228,
// below the list that ends at 48 + 173 = 221.
QPixmap background() {
    QPixmap picture(276, 281);
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, 0, 281);
    gradient.setColorAt(0, QColor(96, 32, 128));
    gradient.setColorAt(1, QColor(24, 8, 48));
    painter.fillRect(picture.rect(), gradient);
    painter.setPen(QColor(230, 200, 255));
    painter.drawText(QRect(72, 16, 170, 25), Qt::AlignVCenter | Qt::AlignLeft,
                     QStringLiteral("Zarvel basic panel"));
    painter.setPen(QColor(200, 160, 240));
    painter.drawText(QRect(0, 228, 276, 40), Qt::AlignCenter, QStringLiteral("<< Zarvel >>"));
    return picture;
}

QPixmap logo() {
    QPixmap picture(65, 25);
    picture.fill(QColor(160, 64, 200));
    QPainter painter(&picture);
    painter.setPen(Qt::white);
    painter.drawText(picture.rect(), Qt::AlignCenter, QStringLiteral("Zarvel"));
    return picture;
}

QPixmap minimiseIcon() {
    QPixmap picture(25, 17);
    picture.fill(QColor(64, 64, 64));
    QPainter painter(&picture);
    painter.setPen(QPen(Qt::white, 2));
    painter.drawLine(7, 12, 18, 12);
    return picture;
}

} // namespace

void ClickableImage::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The signal goes out on the press, not the release, and the base class still runs
        // afterwards, so a connected slot must not delete this image.
        Q_EMIT clicked();
    }
    QLabel::mousePressEvent(event);
}

// The panel does not own operatorWindow; one that is not null must outlive the panel, because the
// minimise click calls it.
BasicPanel::BasicPanel(QWidget* operatorWindow, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::Tool)
    , operatorWindow_(operatorWindow)
    , list_(new QListWidget(this))
    , minimiseButton_(new ClickableImage(this)) {
    setObjectName(QStringLiteral("Form5"));
    setFixedSize(276, 280);
    move(320, 288);

    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("Picture"));
    picture->setGeometry(0, 0, 276, 281);
    picture->setPixmap(background());
    // The list and the button were created in the initialiser list, before this label, and later
    // siblings stack on top; without lower() the background would cover both.
    picture->lower();

    list_->setObjectName(QStringLiteral("List1"));
    list_->setGeometry(0, 48, 273, 173);
    // The scroll bars are as dark as the list they belong to.
    list_->setStyleSheet(QStringLiteral(
        "QListWidget { color: white; background-color: rgb(64, 64, 64); border: none; }"
        "QScrollBar { background: rgb(48, 48, 48); }"
        "QScrollBar::handle { background: rgb(96, 96, 96); min-width: 16px; min-height: 16px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { background: rgb(56, 56, 56); }"));
    const QString lines[] = {
        QStringLiteral("<< Sorry, The basic panel is not ready yet >>"),
        QStringLiteral("<< This system will be ready in the next version >>"),
        QStringLiteral("Please click the minimize button to continue.."),
    };
    for (const QString& line : lines) {
        list_->addItem(line);
    }
    // Each line whole on one row, in a face small enough for the widest.
    fitText(*list_, lines[1]);

    auto* image2 = new QLabel(this);
    image2->setObjectName(QStringLiteral("Image2"));
    image2->setGeometry(0, 16, 65, 25);
    image2->setPixmap(logo());

    minimiseButton_->setObjectName(QStringLiteral("Image1"));
    minimiseButton_->setGeometry(248, 0, 25, 17);
    minimiseButton_->setPixmap(minimiseIcon());
    minimiseButton_->setCursor(Qt::PointingHandCursor);
    connect(minimiseButton_, &ClickableImage::clicked, this, [this] {
        if (operatorWindow_ != nullptr) {
            operatorWindow_->show();
        }
        hide();
    });
}

} // namespace zarvel
