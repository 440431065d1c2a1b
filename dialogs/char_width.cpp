#include "dialogs/char_width.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>

namespace corvala {
namespace {

int digits_width(const QWidget* widget, int chars) {
  return chars * QFontMetrics(widget->font()).horizontalAdvance(QLatin1Char('0'));
}

}  // namespace

void set_width_in_chars(QLineEdit* edit, int chars) {
  // QLineEdit's size hint is a fixed number of 'x' plus frame and margins; swap the text part.
  const QFontMetrics metrics(edit->font());
  const int text_part = 17 * metrics.horizontalAdvance(QLatin1Char('x'));
  edit->setFixedWidth(edit->sizeHint().width() - text_part + digits_width(edit, chars));
}

void set_width_in_chars(QComboBox* combo, int chars) {
  // Not the combo box's own minimum contents length: that counts "X" widths plus room for an icon.
  QStyleOptionComboBox option;
  option.initFrom(combo);
  option.editable = combo->isEditable();
  option.frame = combo->hasFrame();
  option.iconSize = combo->iconSize();
  const QSize contents(digits_width(combo, chars), QFontMetrics(combo->font()).height());
  combo->setFixedWidth(combo->style()->sizeFromContents(QStyle::CT_ComboBox, &option, contents, combo).width());
}

void set_width_in_chars(QPushButton* button, int chars) {
  button->ensurePolished();  // the program-wide button font is applied on polish
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  const QSize contents(digits_width(button, chars), QFontMetrics(button->font()).height());
  button->setFixedWidth(button->style()->sizeFromContents(QStyle::CT_PushButton, &option, contents, button).width());
}

}  // namespace corvala
