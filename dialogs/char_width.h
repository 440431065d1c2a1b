#pragma once

class QComboBox;
class QLineEdit;
class QPushButton;

namespace corvala {

// Fixes a widget's width to hold `chars` digits of its own font plus the style's frame and margins
// (and a combo box's arrow), which is what "N characters wide" means for a field, a combo box or a
// button. Set the font first.
void set_width_in_chars(QLineEdit* edit, int chars);
void set_width_in_chars(QComboBox* combo, int chars);
void set_width_in_chars(QPushButton* button, int chars);

}  // namespace corvala
