#pragma once
#include <QMessageBox>
#include <QString>

class QWidget;

namespace corvala {

// Every message box of the program is one of these. Its text is shown as plain text: a device name,
// the Apple ID, a text from Apple or a system error comes from outside, and a device named
// "Annas <b>iPad</b>" must appear as it was typed, never as markup.
class PlainMessageBox : public QMessageBox {
 public:
  // With an OK button.
  PlainMessageBox(Icon icon, const QString& title, const QString& text, QWidget* parent);

 protected:
  // The program-wide button font (App sets it for every QPushButton) is for the program's own
  // windows: the buttons of a message box, added ones too, keep the toolkit's font.
  void showEvent(QShowEvent* event) override;
};

// Shows a PlainMessageBox, modal to parent, until the user closes it.
void show_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

}  // namespace corvala
