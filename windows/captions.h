#pragma once

#include <QString>

class QAbstractButton;
class QWidget;

namespace zarvel {

// Makes the widget's font small enough for its text to fit its fixed size, one line or, with
// wrap, broken at spaces. Leaves the font alone when the text fits already.
void fitText(QWidget& widget, const QString& text, bool wrap = false);

// Alt + the marked letter presses the button, and the letter is shown underlined; the
// button's text stays its caption. position indexes the letter in the caption.
void setMnemonic(QAbstractButton& button, int position);

} // namespace zarvel
