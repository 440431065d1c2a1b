// The web client module on Linux: a missing or broken module fails the sign-in or ring with a German
// box, never the start; the shipped program maps no network stack before its window is painted, and
// loads the module beside it right after.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QEvent>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/on_demand_client.h"
#include "app/web_client_loader.h"
#include "storage/credential_store.h"
#include "storage/settings_store.h"
#include "storage/utf8.h"
#include "tests/app/scenario.h"

extern char** environ;

namespace corvala::testing {
namespace {

std::string failure_text(const std::filesystem::path& module) {
  return "Der Netzwerkteil von Corvala (" + quoted(module) +
         ") fehlt oder ist beschädigt; ohne ihn kann Corvala iCloud nicht erreichen.\n\n"
         "Bitte installieren Sie Corvala neu.";
}

// Notes the main window's first paint.
class PaintSeen : public QObject {
 public:
  explicit PaintSeen(std::atomic<bool>& painted) : painted_(painted) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted_ = true;
    return false;
  }

 private:
  std::atomic<bool>& painted_;
};

class WebClientModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("corvala-module-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
};

TEST_F(WebClientModuleTest, BrokenModulesFailWithAGermanMessage) {
  const std::filesystem::path not_a_library = folder / "corvala_web.so";
  std::ofstream(not_a_library) << "kein ELF\n";
  const struct {
    const char* what;
    std::filesystem::path module;
  } cases[] = {
      {"missing file", folder / "fehlt" / "corvala_web.so"},
      {"a file that is not a library", not_a_library},
      {"a library without the entry point", MODULE_WITHOUT_ENTRY},
      {"a bare name, which would search the library path", "corvala_web.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      (void)load_web_client(c.module, {});
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), failure_text(c.module));
    }
  }
}

TEST_F(WebClientModuleTest, TheBuiltModuleMakesAClient) {
  const auto client = load_web_client(WEB_CLIENT_MODULE, {});
  ASSERT_NE(client, nullptr);
  client->cancel();
}

// The program's own client from a missing module: the load ahead, once the window is painted and
// the loop idle, fails without a word; a ring after it shows the message.
TEST_F(WebClientModuleTest, RingWithoutTheModuleShowsTheErrorBoxAndTheFailedPrefetchNothing) {
  const std::filesystem::path missing = folder / "corvala_web.so";
  std::atomic<int> loads{0}, finished_loads{0};
  std::atomic<bool> painted{false}, ahead_after_paint{false};
  OnDemandClient client([&] {
    if (++loads == 1) ahead_after_paint = painted.load();
    try {
      return load_web_client(missing, {});
    } catch (...) {
      ++finished_loads;
      throw;
    }
  });
  std::filesystem::remove_all(CONFIG_PATH);
  App app(client);
  app.when_idle_after_first_paint([&client] { client.prefetch(); });
  EXPECT_EQ(loads, 0);  // building the window does not load it
  PaintSeen paint_seen(painted);
  app.root->installEventFilter(&paint_seen);
  {
    std::lock_guard guard(app.lock);
    app.config = {{"apple_id", "modul@example.com"}, {"device_id", "phone-1"}, {"device_name", "Mein iPhone"}};
  }
  set_password(KEYRING_SERVICE, "modul@example.com", "test-passwort");
  ScriptedUser user;
  user.answer_other_modals();
  // Return comes a moment after the load ahead has failed: time for a box that must not appear.
  QTimer ring_after_the_load;
  QObject::connect(&ring_after_the_load, &QTimer::timeout, [&] {
    if (finished_loads < 1) return;
    ring_after_the_load.stop();
    QTimer::singleShot(200, [&] { app._play_sound(); });
  });
  ring_after_the_load.start(5);
  const auto result = run_scenario(app, user, {{[] {}, 1}});
  delete_password(KEYRING_SERVICE, "modul@example.com");

  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(result.ended_by_program);
  EXPECT_TRUE(ahead_after_paint) << "the load ahead began before the first paint";
  EXPECT_EQ(loads, 2);  // ahead, then the ring's own try
  ASSERT_EQ(user.boxes.size(), 1u);
  EXPECT_EQ(user.boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(user.boxes[0].title, "Fehler");
  EXPECT_EQ(user.boxes[0].text, failure_text(missing));
}

// The shipped program, started with a saved configuration: Qt's painting log says when it flushes
// the window, the dynamic loader's (LD_DEBUG=files) which files it loads, both in one stream in the
// order they happened. No network stack until the window is painted; then, with nobody pressing
// anything, the module beside the program, with libcurl.
TEST(StartUpMaps, NetworkStackOnlyAfterTheFirstPaintThenTheModuleBesideTheProgram) {
  save_config({{"apple_id", "maps@example.com"}, {"device_id", "phone-1"}, {"device_name", "Mein iPhone"}});
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  char program[] = CORVALA_PROGRAM;
  char* argv[] = {program, nullptr};
  std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen", "QT_LOGGING_RULES=qt.widgets.painting=true",
                                          "LD_DEBUG=files"};
  for (char** variable = environ; *variable; ++variable) {
    const std::string entry = *variable;
    if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("QT_LOGGING_RULES=", 0) != 0 &&
        entry.rfind("LD_DEBUG", 0) != 0)
      environment.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);

  const std::string module = std::filesystem::path(WEB_CLIENT_MODULE).lexically_normal().string();
  const std::string module_loaded = "file=" + module + " ";
  std::string log;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.find(module_loaded) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{pipe_fds[0], POLLIN, 0};
    if (poll(&readable, 1, 1000) == 0) continue;  // a program that never loads it must not hang the test
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    log.append(buffer, size_t(n));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the module's own libraries follow it
  std::string maps;
  {
    std::ifstream file("/proc/" + std::to_string(pid) + "/maps");
    maps.assign(std::istreambuf_iterator<char>(file), {});
  }
  kill(pid, SIGKILL);
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(CONFIG_PATH);

  const auto painted = log.find("Flushing");
  ASSERT_NE(painted, std::string::npos) << "the window was not painted";
  ASSERT_NE(log.find(module_loaded), std::string::npos) << "the module was not loaded after the start";
  for (const char* library : {"libcurl", "libssl", "libcrypto", "corvala_web"})
    EXPECT_GT(log.find(library), painted) << library << " was loaded before the first paint";
  EXPECT_NE(maps.find(module), std::string::npos) << "not mapped from " << module;
  EXPECT_NE(maps.find("libcurl"), std::string::npos);
}

}  // namespace
}  // namespace corvala::testing
