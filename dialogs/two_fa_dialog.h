#pragma once
#include <optional>
#include <string>

#include <QDialog>

class QLineEdit;

namespace corvala {

// Asks for the two-factor code Apple sent to the user's devices.
// The constructor shows the dialog modally and returns only after it has closed; then read result.
class TwoFADialog : public QDialog {
 public:
  explicit TwoFADialog(QWidget* parent);

  QLineEdit* entry = nullptr;
  std::optional<std::string> result;  // the trimmed code after OK; none after a cancel

  void _ok();
};

}  // namespace corvala
