/*
 * Builds a fixed-size modal dialog with one entry field and runs it inside the constructor, so the
 * caller gets the object back only once the user has finished. OK, Return and Enter all lead to
 * _ok(), which stores the entry in result and closes; Abbrechen goes straight to reject() and
 * leaves result unset.
 */
#include "dialogs/two_fa_dialog.h"

#include <QBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>

#include "dialogs/char_width.h"

namespace corvala {

TwoFADialog::TwoFADialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Zwei-Faktor-Authentifizierung"));
  setWindowModality(Qt::ApplicationModal);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->setSizeConstraint(QLayout::SetFixedSize);  // not resizable

  auto* prompt = new QLabel(QStringLiteral("Apple sendet dir einen Code.\nBitte hier eingeben:"), this);
  prompt->setAlignment(Qt::AlignCenter);
  prompt->setMargin(10);
  column->addWidget(prompt, 0, Qt::AlignHCenter);

  entry = new QLineEdit(this);
  entry->setFont(QFont(QStringLiteral("Helvetica"), 16));
  entry->setAlignment(Qt::AlignCenter);
  set_width_in_chars(entry, 12);
  // The label gives its focus to the entry and names it for assistive tools; the explicit
  // accessible name then replaces the longer prompt text.
  prompt->setBuddy(entry);
  entry->setAccessibleName(QStringLiteral("Bestätigungscode"));
  entry->setAccessibleDescription(QStringLiteral("Der Code, den Apple an deine Geräte gesendet hat"));
  auto* entry_row = new QHBoxLayout;
  entry_row->setContentsMargins(20, 5, 20, 5);
  entry_row->addWidget(entry, 0, Qt::AlignHCenter);
  column->addLayout(entry_row);

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
  ok->setAccessibleDescription(QStringLiteral("Bestätigt den Code (Eingabetaste)"));
  cancel->setAccessibleDescription(QStringLiteral("Bricht die Anmeldung ab"));
  auto* button_row = new QHBoxLayout;
  button_row->setContentsMargins(5, 10, 5, 10);
  button_row->setSpacing(10);
  button_row->addStretch();
  for (QPushButton* button : {ok, cancel}) {
    button->setAutoDefault(false);  // Return is bound below, the same everywhere in the dialog
    set_width_in_chars(button, 10);
    button_row->addWidget(button);
  }
  button_row->addStretch();
  column->addLayout(button_row);

  connect(ok, &QPushButton::clicked, this, [this] { _ok(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Qt reports the main key as Key_Return and the keypad's as Key_Enter, so each needs its own
  // shortcut.
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    connect(shortcut, &QShortcut::activated, this, [this] { _ok(); });
  }

  entry->setFocus();
  // Blocks in a nested event loop until the dialog closes, so all widgets and connections must be
  // in place before it.
  exec();
}

void TwoFADialog::_ok() {
  // An empty entry still sets result, to an empty string, which differs from the unset result of a
  // cancel.
  result = entry->text().trimmed().toStdString();
  accept();
}

}  // namespace corvala
