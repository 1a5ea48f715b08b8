/*
 * Shows the packet log in a list that fills the whole window.
 */
#include "packet_viewer.h"

#include "line_log.h"
#include "log_list.h"

#include <QListWidget>
#include <QResizeEvent>

namespace zarvel {

PacketViewer::PacketViewer(LineLog& packets, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , packets_(packets)
    , list_(new QListWidget(this)) {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Packet Viewer"));
    setAttribute(Qt::WA_DeleteOnClose);
    list_->setObjectName(QStringLiteral("List1"));
    showLineLog(*list_, packets_);
    resize(551, 176);
}

PacketViewer::~PacketViewer() {
    // The lines go with the window.
    delete list_;
    packets_.clear();
}

void PacketViewer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    list_->setGeometry(0, 0, event->size().width(), event->size().height());
}

} // namespace zarvel
