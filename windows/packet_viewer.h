#pragma once

#include <QWidget>

class QListWidget;

namespace zarvel {

class LineLog;

// The packet viewer: every payload received and sent, passwords masked. Closing it discards
// its lines; the next line starts a fresh, empty viewer.
class PacketViewer : public QWidget {
    Q_OBJECT
public:
    explicit PacketViewer(LineLog& packets, QWidget* parent = nullptr);
    ~PacketViewer() override;

    QListWidget* list() const { return list_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    LineLog& packets_;
    QListWidget* list_;
};

} // namespace zarvel
