#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QString>

#include "app/ui_bridge.h"
#include "app/worker_threads.h"
#include "dialogs/elided_label.h"
#include "icloud/client.h"
#include "icloud/sign_in.h"
#include "storage/session_door.h"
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

  // How a play request ended; as exit status of `corvala --ring`.
  enum class RequestEnd { rang = 0, failed = 1, not_set_up = 2 };
  // Announces a ring without a window; false when nothing could show it.
  using Announce = std::function<bool(const QString& title, const QString& text)>;
  // Rings once without showing the main window, as the play button would: the same worker, dialogs
  // and boxes, except that success goes to announce (the success box only when it returns false).
  // Returns once the request's last box is closed, or the loop was stopped; said, when given,
  // receives the text of that box or announcement. Wound down as after run().
  RequestEnd run_without_window(Announce announce, QString* said = nullptr);

  Config config;                       // guarded by lock
  std::shared_ptr<ICloudSession> api;  // guarded by lock
  QWidget* root = nullptr;
  ElidedLabel* device_label = nullptr;
  QPushButton* btn_sound = nullptr;
  mutable std::mutex lock;

  QString _device_label_text() const;
  void _play_sound();
  // On a worker: the session of the configured Apple ID, through `door`, which it opens (made anew
  // when it is for another account). None after the sign-in box or when the program ends. The caller
  // closes the door.
  std::shared_ptr<ICloudSession> _get_api(std::unique_ptr<SessionDoor>& door,
                                          SignIn how = SignIn::ring_without_code);
  void _open_settings();
  void _show_about();

  // Runs work once on the UI thread, the first time the event loop waits for events after the main
  // window's first paint: the moment nobody waits for the program. Call before run().
  void when_idle_after_first_paint(std::function<void()> work);

  // The press's work except the ring, done ahead on a worker when an Apple ID, a password and a device
  // are saved: the keyring, the session files, the saved session checked with Apple, the device list,
  // the saved device found, the connections left open. Never a password sign-in, a code, a window or
  // anything a device would show; whatever it cannot do silently ends it, with the reason on stderr,
  // and the press then takes its full way. Started once nobody waits for the program (after the first
  // paint). A press waits for it and goes on from where it is; opening the settings drops it.
  void start_warm_up();
  // True from start_warm_up until the warm-up has ended, whatever its outcome.
  bool warm_up_running() const;
  // True when the warm-up ended with everything the press needs kept in memory.
  bool warmed_up() const;

  // False while a worker is still inside a request (for example a network call that ignored the
  // cancel). The process must then end without destroying this App.
  bool workers_finished() const;

 private:
  void _build_main_window();
  void _run(const std::string& device_id);  // the worker's body
  void _warm_up(const std::string& apple_id, const std::string& device_id, std::uint64_t generation);
  // On a press's worker: waits for a running warm-up. Its door when the warm-up handed it over open.
  std::unique_ptr<SessionDoor> _wait_for_warm_up();
  // One attempt of the worker: sign in as asked, list, ring (or report the missing device).
  void _ring(const std::string& device_id, SignIn how, std::unique_ptr<SessionDoor>& door);
  // Seals the door's files; api, when it is this door's session, then remembers what they hold, so the
  // next press can tell whether another run changed them since.
  void _close_door(SessionDoor& door);
  // Drops api; the session is gone when this returns, unless a running request still holds it.
  void _drop_cached_session();
  void _show_and_quit(const QString& text);
  void _post_box(int kind, const QString& title, const QString& text);
  void _shutdown();
  // UI thread, once the request's last box is closed: success ends the program; without the main
  // window every end does.
  void _request_ended(RequestEnd end, const QString& text);

  ICloudClient& client_;
  std::unique_ptr<QObject> ui_context_;  // receiver of everything workers post to the UI thread
  UiBridge ui_;
  WorkerThreads workers_;
  std::unique_ptr<QWidget> root_owner_;
  bool shut_down_ = false;
  // Beside api, guarded by lock: what the account's sealed copies held when api's door last closed
  // (none: not known; the files are then unsealed for it).
  std::optional<SealedCopies> api_sealed_;
  std::optional<DeviceEntry> api_target_;  // the saved device as the warm-up found it in api's list

  struct WarmUp {
    bool running = false;
    bool press_waiting = false;
    std::uint64_t generation = 0;  // counts the settings' openings: a warm-up of an older one is dropped
    std::unique_ptr<SessionDoor> handed_over;  // still open, for the press that waited
  };
  WarmUp warm_up_;  // guarded by lock
  std::condition_variable warm_up_ended_;
  bool without_window_ = false;
  Announce announce_;
  RequestEnd ended_ = RequestEnd::failed;  // stays so when the loop is stopped from outside
  QString ended_text_;
};

}  // namespace corvala
