// Kills a process that writes the configuration and the session files at random moments, then
// starts as the program does and checks that nothing is damaged and no plain session text is left.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash_writes.h"
#include "storage/data_protection.h"
#include "storage/file_io.h"
#include "storage/leftover_temporaries.h"
#include "storage/session_vault.h"
#include "storage/settings_store.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using namespace test::crash_writes;
using test::read_bytes;

constexpr int kKills = 50;
constexpr unsigned kSeed = 20240615;

// The crash writer, started with fork and exec; killed and reaped at the latest when this ends.
class CrashWriter {
 public:
  explicit CrashWriter(uint64_t first_round) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    ready_ = ends[0];
    const std::string round = std::to_string(first_round);
    char* const argv[] = {const_cast<char*>(CORVALA_CRASH_WRITER), const_cast<char*>(round.c_str()), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec: the test process has threads.
      ::dup2(ends[1], STDOUT_FILENO);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(ends[1]);
  }
  CrashWriter(const CrashWriter&) = delete;
  CrashWriter& operator=(const CrashWriter&) = delete;
  ~CrashWriter() {
    kill();
    if (ready_ >= 0) ::close(ready_);
  }

  // True once the writer has reached the keyring and starts writing. On a machine busy with a build
  // the keyring may take a while to answer: only a writer that never gets there fails.
  bool wait_until_ready() {
    if (pid_ <= 0) return false;
    pollfd ready{ready_, POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, 60'000) == 1 && ::read(ready_, &byte, 1) == 1 && byte == 'R';
  }

  // True when the process was still writing, so that SIGKILL ended it.
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
};

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

std::filesystem::path copy_of(std::filesystem::path plain) { return plain += ".enc"; }

class KillWhileWriting : public test::FreshAppData {
 protected:
  const std::array<std::filesystem::path, 2> plain = _session_file_paths(kAppleId);
  const std::filesystem::path app_dir = CONFIG_PATH.parent_path();

  // The last rounds found on disk; a file may only move on from them.
  uint64_t config_round = 0;
  uint64_t cookie_round = 0;
  uint64_t session_round = 0;
  int plain_temporaries = 0;
  int encrypted_temporaries = 0;

  void SetUp() override {
    test::FreshAppData::SetUp();
    if (HasFatalFailure()) return;
    // Round 0 on disk, so every kill has an old state to keep.
    save_config(config_record(0));
    create_private_directories(SESSION_DIR);
    write_file_atomically(plain[0], cookie_text(0));
    write_file_atomically(plain[1], session_text(0));
    _encrypt_session_files(kAppleId);
  }

  void count_temporaries() {
    for (const auto& dir : {app_dir, SESSION_DIR}) {
      for (const auto& file : files_in(dir)) {
        const auto target = temporary_target(file.filename());
        if (!target) continue;
        const bool encrypted = *target == "config.json" || target->extension() == ".enc";
        ++(encrypted ? encrypted_temporaries : plain_temporaries);
      }
    }
  }

  // The record or copy holds round n, written whole, and no earlier round than was seen before.
  static void expect_round_from(uint64_t& last_round, std::optional<uint64_t> n, bool whole, const char* what) {
    ASSERT_TRUE(n.has_value()) << what << " holds no round";
    EXPECT_TRUE(whole) << what << " is not what round " << *n << " wrote";
    EXPECT_GE(*n, last_round) << what << " went back to an earlier round";
    last_round = *n;
  }

  void check_encrypted_copies() {
    const std::string cookies = _dpapi_decrypt(read_bytes(copy_of(plain[0])));
    const auto cookie_n = round_in(cookies);
    expect_round_from(cookie_round, cookie_n, cookie_n && cookies == cookie_text(*cookie_n), "cookie copy");
    const std::string session = _dpapi_decrypt(read_bytes(copy_of(plain[1])));
    const auto session_n = round_in(session);
    expect_round_from(session_round, session_n, session_n && session == session_text(*session_n), "session copy");
  }

  // What the next start of the program finds, and what its next seal leaves.
  void start_up_and_check() {
    remove_stale_temporaries();
    const Config config = load_config();
    const auto config_n = round_in(config.value("device_id", ""));
    expect_round_from(config_round, config_n, config_n && config == config_record(*config_n), "configuration");
    check_encrypted_copies();

    // Only the program's own files; plain session files that a sign-in left wait for the next seal.
    const std::vector<std::filesystem::path> allowed = {CONFIG_PATH, plain[0], plain[1], copy_of(plain[0]),
                                                        copy_of(plain[1])};
    for (const auto& dir : {app_dir, SESSION_DIR}) {
      for (const auto& file : files_in(dir)) {
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), file), allowed.end()) << "left after start-up: " << file;
      }
    }

    _encrypt_session_files(kAppleId);
    check_encrypted_copies();
    for (const auto& dir : {app_dir, SESSION_DIR}) {
      for (const auto& file : files_in(dir)) {
        EXPECT_EQ(read_bytes(file).find(kMarker), std::string::npos) << "plain text left in " << file;
      }
    }
  }
};

TEST_F(KillWhileWriting, NextStartFindsOldOrNewFilesAndNoPlainText) {
  std::mt19937 random(kSeed);
  // A round of the writer takes some 70 to 100 ms here: kills land in every step of it.
  std::uniform_int_distribution<int> delay_us(0, 120'000);
  for (int kill = 1; kill <= kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + " of " + std::to_string(kKills) + ", seed " + std::to_string(kSeed));
    {
      CrashWriter writer(static_cast<uint64_t>(kill) * 1'000'000);
      ASSERT_TRUE(writer.wait_until_ready()) << "the crash writer did not start";
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      ASSERT_TRUE(writer.kill()) << "the crash writer ended before it was killed";
    }
    count_temporaries();
    start_up_and_check();
    if (HasFailure()) return;
  }
  std::cout << kKills << " kills left " << plain_temporaries << " plain and " << encrypted_temporaries
            << " encrypted temporary files for the next start to remove\n";
  // Without them the test would not have seen the interrupted writes it is about.
  EXPECT_GT(plain_temporaries, 0);
}

}  // namespace
}  // namespace corvala
