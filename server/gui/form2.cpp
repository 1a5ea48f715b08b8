/*
 * Shows the packet log in its own window: the constructor copies the lines already held, then the
 * log's signals keep the list in step.
 */
#include "form2.h"

#include "line_log.h"

#include <QListWidget>
#include <QResizeEvent>

namespace zarvel {

Form2::Form2(LineLog& packets, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , packets_(packets)
    , list1_(new QListWidget(this)) {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Packet Viewer"));
    setAttribute(Qt::WA_DeleteOnClose);
    list1_->setObjectName(QStringLiteral("List1"));
    list1_->setUniformItemSizes(true);
    for (const LineLog::Line& line : packets_.lines()) {
        list1_->addItem(QString::fromLatin1(line.text));
    }
    connect(&packets_, &LineLog::appended, this, [this](const LineLog::Line& line) {
        list1_->addItem(QString::fromLatin1(line.text));
        // Rows leave from the top until no more remain than the log holds lines.
        while (static_cast<std::size_t>(list1_->count()) > packets_.lines().size()) {
            delete list1_->takeItem(0);
        }
    });
    connect(&packets_, &LineLog::cleared, list1_, &QListWidget::clear);
    resize(551, 176);
}

Form2::~Form2() {
    // The lines go with the window.
    packets_.disconnect(this);
    // The cleared connection has list1_ as its receiver, so it outlasts the disconnect above; the
    // list still exists until the base destructor runs.
    packets_.clear();
}

void Form2::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    list1_->setGeometry(0, 0, event->size().width(), event->size().height());
}

} // namespace zarvel
