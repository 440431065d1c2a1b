#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QString>

#include "app/ui_bridge.h"
#include "app/worker_threads.h"
#include "dialogs/elided_label.h"
#include "icloud/client.h"
#include "icloud/sign_in.h"
#include "storage/session_lock.h"
#include "storage/settings_store.h"

class QObject;
class QPushButton;
class QWidget;

namespace corvala {

// The program's shell: the configuration record, the cached iCloud session, the main window and the
// play requests that run on worker threads. Everything but _get_api and the workers runs on the UI thread.
class App {
 public:
  // Loads the configuration record (throws Error when an existing file cannot be read), then builds
  // the main window. A QApplication must exist.
  explicit App(ICloudClient& client);
  // Takes a record that was loaded already (load_config on another thread while the toolkit started).
  App(ICloudClient& client, Config loaded_config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shows the main window and runs the main loop; on return the workers have been wound down and the
  // session files of the configured Apple ID sealed.
  int run();

  Config config;                       // guarded by lock
  std::shared_ptr<ICloudSession> api;  // guarded by lock
  QWidget* root = nullptr;
  ElidedLabel* device_label = nullptr;
  QPushButton* btn_sound = nullptr;
  mutable std::mutex lock;

  QString _device_label_text() const;
  void _play_sound();
  // On a worker. used_apple_id, when given, receives the Apple ID the session was asked for; held,
  // when given, the account's session lock, waited for before the session is touched.
  std::shared_ptr<ICloudSession> _get_api(std::string* used_apple_id = nullptr,
                                          SignIn how = SignIn::ring_without_code, SessionFilesLock* held = nullptr);
  void _open_settings();
  void _show_about();

  // Runs work once on the UI thread, the first time the event loop waits for events after the main
  // window's first paint: the moment nobody waits for the program. Call before run().
  void when_idle_after_first_paint(std::function<void()> work);

  // False while a worker is still inside a request (for example a network call that ignored the
  // cancel). The process must then end without destroying this App.
  bool workers_finished() const;

 private:
  void _build_main_window();
  void _run(const std::string& device_id);  // the worker's body
  // One attempt of the worker: sign in as asked, list, ring (or report the missing device).
  void _ring(const std::string& device_id, SignIn how, std::string* used_apple_id, SessionFilesLock& held);
  // Drops api; the session is gone when this returns, unless a running request still holds it.
  void _drop_cached_session();
  void _show_and_quit(const QString& text);
  void _post_box(int kind, const QString& title, const QString& text);
  // Seals only under the account's lock: whoever else holds it is using the files and seals them
  // itself. At exit, a request of this process that overran the shutdown is sealed for all the same.
  void _seal_session_files(const std::string& apple_id, const SessionFilesLock& held, bool at_exit);
  void _seal_configured_session_files(const std::string& also_apple_id, const SessionFilesLock& held,
                                      bool at_exit);
  void _shutdown();

  ICloudClient& client_;
  std::unique_ptr<QObject> ui_context_;  // receiver of everything workers post to the UI thread
  UiBridge ui_;
  WorkerThreads workers_;
  std::unique_ptr<QWidget> root_owner_;
  bool shut_down_ = false;
};

}  // namespace corvala
