#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QDialog>

#include "dialogs/elided_label.h"
#include "icloud/client.h"
#include "icloud/sign_in.h"
#include "icloud/trust_end.h"
#include "storage/settings_store.h"

class QComboBox;
class QLineEdit;

namespace corvala {

// Apple ID, password, sign-in and the choice of device. The constructor shows the dialog modally and
// returns only after it has closed. config is App's record, changed in place by a save; config_lock is
// App's lock, taken for each access to config alone.
class SettingsDialog : public QDialog {
 public:
  SettingsDialog(QWidget* parent, Config& config, std::mutex& config_lock, ICloudClient& client);

  Config& config;
  std::shared_ptr<ICloudSession> api;  // this dialog's own session; never handed to App
  std::vector<DeviceEntry> _devices;

  QLineEdit* apple_id_var = nullptr;
  QLineEdit* pw_entry = nullptr;
  QComboBox* device_combo = nullptr;
  ElidedLabel* status_var = nullptr;
  // When Apple asks for a code again; shown below the other controls only while that date is known.
  ElidedLabel* trust_var = nullptr;

  void _login();
  void _save();

 private:
  void _show_trust_end(std::optional<TrustEnd> end);

  std::mutex& config_lock_;
  ICloudClient& client_;
};

}  // namespace corvala
