// Writes the configuration and the session files of one Apple ID in a loop, as the program does,
// until the kill test ends it with SIGKILL. Started through exec: it uses the keyring, which a
// forked copy of the test process could not.
//
// Usage: storage_crash_writer FIRST_ROUND. Writes "R" to standard output once the keyring answers.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <unistd.h>

#include "crash_writes.h"
#include "storage/data_protection.h"
#include "storage/file_io.h"
#include "storage/session_vault.h"
#include "storage/settings_store.h"

int main(int argc, char** argv) {
  using namespace corvala;
  using namespace corvala::test::crash_writes;
  if (argc != 2) return 2;
  try {
    _dpapi_encrypt("");  // the first keyring call is slow; no write should wait for it
    if (::write(STDOUT_FILENO, "R", 1) != 1) return 3;
    const auto plain = _session_file_paths(kAppleId);
    create_private_directories(SESSION_DIR);  // as unsealing does before the client writes
    // Never runs on if the test dies before it kills.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (uint64_t n = std::stoull(argv[1]); std::chrono::steady_clock::now() < give_up; ++n) {
      save_config(config_record(n));
      // The client writes its plain files with write_working_file, which leaves the same temporaries
      // but takes microseconds: flushed, the writes last long enough for the kills to land in them.
      write_file_atomically(plain[0], cookie_text(n));
      write_file_atomically(plain[1], session_text(n));
      _encrypt_session_files(kAppleId);
    }
    return 4;
  } catch (const std::exception& error) {
    std::cerr << "storage_crash_writer: " << error.what() << '\n';
    return 1;
  }
}
