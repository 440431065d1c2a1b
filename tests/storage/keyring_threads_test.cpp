// Three threads on the storage layer at once, as the program has them: the configuration loaded
// while a ring's worker reads the password and seals, and a second worker at the same time. They all
// go through the one kept keyring connection. Run under ThreadSanitizer by scripts/test.
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/credential_store.h"
#include "storage/data_protection.h"
#include "storage/file_io.h"
#include "storage/line_ends.h"
#include "storage/session_vault.h"
#include "storage/settings_store.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using KeyringThreads = test::FreshAppData;

constexpr int kRounds = 15;

TEST_F(KeyringThreads, ThreeThreadsShareTheKeyringConnection) {
  // The kept connection and the data protection key are made by the threads themselves, together.
  std::barrier start(3);
  std::vector<std::string> failures(3);
  const auto record = [&](int thread, const std::string& what) {
    if (failures[thread].empty()) failures[thread] = what;
  };
  std::thread settings([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      save_config({{"apple_id", "drei@example.com"}, {"round", std::to_string(i)}});
      if (config_text(load_config(), "round") != std::to_string(i)) record(0, "config round " + std::to_string(i));
    }
  });
  std::thread passwords([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      const std::string secret = "Passwort " + std::to_string(i);
      set_password(KEYRING_SERVICE, "drei@example.com", secret);
      if (get_password(KEYRING_SERVICE, "drei@example.com") != secret) record(1, "password round " + std::to_string(i));
    }
  });
  std::thread sessions([&] {
    start.arrive_and_wait();
    const auto files = _session_file_paths("sitzung@example.com");
    for (int i = 0; i < kRounds; ++i) {
      _decrypt_session_files("sitzung@example.com");
      const std::string expected = i == 0 ? std::string() : "Stand " + std::to_string(i - 1) + "\n";
      std::string found;
      try {
        // Restored with the platform's line ends, CRLF on Windows.
        found = with_lf_line_ends(read_file(files[1]));
      } catch (const std::exception&) {
      }
      if (found != expected) record(2, "session round " + std::to_string(i));
      write_file_atomically(files[1], "Stand " + std::to_string(i) + "\n");
      _encrypt_session_files("sitzung@example.com");
    }
  });
  settings.join();
  passwords.join();
  sessions.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  delete_password(KEYRING_SERVICE, "drei@example.com");
}

}  // namespace
}  // namespace corvala
