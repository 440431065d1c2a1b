#include "dialogs/char_width.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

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

void set_width_in_chars(QPushButton* button, int chars) {
  button->ensurePolished();  // the program-wide button font is applied on polish
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  const QSize contents(digits_width(button, chars), QFontMetrics(button->font()).height());
  button->setFixedWidth(button->style()->sizeFromContents(QStyle::CT_PushButton, &option, contents, button).width());
}

}  // namespace corvala
