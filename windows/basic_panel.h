#pragma once

#include <QLabel>
#include <QWidget>

class QListWidget;

namespace zarvel {

// A picture that reports clicks.
class ClickableImage : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The basic panel: a borderless placeholder with three lines and a minimise button that
// brings the operator window back.
class BasicPanel : public QWidget {
    Q_OBJECT
public:
    explicit BasicPanel(QWidget* operatorWindow, QWidget* parent = nullptr);

    QListWidget* list() const { return list_; }
    ClickableImage* minimiseButton() const { return minimiseButton_; }

private:
    QWidget* operatorWindow_;
    QListWidget* list_;
    ClickableImage* minimiseButton_;
};

} // namespace zarvel
