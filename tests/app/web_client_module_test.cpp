// The web client module on Linux: a missing or broken module fails the sign-in or ring with a German
// box, never the start; the shipped program maps no network stack before the first use.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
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
      (void)load_web_client(c.module);
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), failure_text(c.module));
    }
  }
}

TEST_F(WebClientModuleTest, TheBuiltModuleMakesAClient) {
  const auto client = load_web_client(WEB_CLIENT_MODULE);
  ASSERT_NE(client, nullptr);
  client->cancel();
}

// The program's own client, loaded on demand from a missing module: the ring shows the message.
TEST_F(WebClientModuleTest, RingWithoutTheModuleShowsTheErrorBox) {
  const std::filesystem::path missing = folder / "corvala_web.so";
  int loads = 0;
  OnDemandClient client([&] {
    ++loads;
    return load_web_client(missing);
  });
  std::filesystem::remove_all(CONFIG_PATH);
  App app(client);
  EXPECT_EQ(loads, 0);  // building the window does not load it
  {
    std::lock_guard guard(app.lock);
    app.config = {{"apple_id", "modul@example.com"}, {"device_id", "phone-1"}, {"device_name", "Mein iPhone"}};
  }
  set_password(KEYRING_SERVICE, "modul@example.com", "test-passwort");
  ScriptedUser user;
  user.answer_other_modals();
  const auto result = run_scenario(app, user, {{[&] { app._play_sound(); }, 1}});
  delete_password(KEYRING_SERVICE, "modul@example.com");

  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(result.ended_by_program);
  EXPECT_EQ(loads, 1);
  ASSERT_EQ(user.boxes.size(), 1u);
  EXPECT_EQ(user.boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(user.boxes[0].title, "Fehler");
  EXPECT_EQ(user.boxes[0].text, failure_text(missing));
}

// The shipped program, started with a saved configuration, up to its first paint (Qt's painting log
// on its standard error says when it flushes the window).
TEST(StartUpMaps, NoNetworkStackBeforeTheFirstSignIn) {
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
  std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen", "QT_LOGGING_RULES=qt.widgets.painting=true"};
  for (char** variable = environ; *variable; ++variable) {
    const std::string entry = *variable;
    if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("QT_LOGGING_RULES=", 0) != 0) environment.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);

  std::string log;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.find("Flushing") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    log.append(buffer, size_t(n));
  }
  std::string maps;
  {
    std::ifstream file("/proc/" + std::to_string(pid) + "/maps");
    maps.assign(std::istreambuf_iterator<char>(file), {});
  }
  kill(pid, SIGKILL);
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(CONFIG_PATH);

  ASSERT_NE(log.find("Flushing"), std::string::npos) << "the window was not painted";
  ASSERT_NE(maps.find("libQt6Widgets"), std::string::npos);
  for (const char* library : {"libcurl", "libssl", "libcrypto", "corvala_web"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped at start";
}

}  // namespace
}  // namespace corvala::testing
