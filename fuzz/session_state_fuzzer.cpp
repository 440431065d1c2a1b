// Any bytes as a session state file: load gives a state or none; a loaded state saved loads back
// equal; the state files of its account stay inside the session folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "icloud/web/session_state.h"

using namespace corvala;

namespace {

std::filesystem::path folder;

void remove_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvala-fuzz-session.XXXXXX";
  if (!mkdtemp(pattern.data())) fuzz::fail("cannot make a temporary folder");
  folder = pattern;
  std::atexit(remove_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = folder / "input.session";
  fuzz::write_input(input, std::string_view(reinterpret_cast<const char*>(data), size));

  std::optional<web::SessionState> loaded;
  if (!fuzz::finishes_or_refuses([&] { loaded = web::load_session_state(input); }) || !loaded) return 0;

  const auto saved = folder / "saved.session";
  if (!fuzz::finishes_or_refuses([&] { web::save_session_state(saved, *loaded); })) return 0;
  std::optional<web::SessionState> reloaded;
  if (!fuzz::finishes_or_refuses([&] { reloaded = web::load_session_state(saved); }))
    fuzz::fail("a saved state could not be read back");
  if (reloaded != loaded) fuzz::fail("a saved state did not load back equal");

  // The account names the files: whatever it holds, they must not leave the folder.
  web::StateFiles files;
  if (!fuzz::finishes_or_refuses([&] { files = web::state_files(folder, loaded->account); })) return 0;
  for (const auto& file : {files.cookie_jar, files.session}) {
    if (file.parent_path() != folder || file.filename() == "." || file.filename() == "..")
      fuzz::fail("an account's state file lies outside the session folder");
  }
  return 0;
}
