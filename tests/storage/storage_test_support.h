#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "storage/error.h"
#include "storage/user_paths.h"

namespace corvala::test {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Runs f and returns the message of the corvala::Error it throws, or "(no error)".
template <typename F>
std::string error_message_of(F&& f) {
  try {
    f();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no error)";
}

// Starts every test with no "Velmora" folder. The folder lies below the APPDATA that CTest gives
// each test executable, never below the user's own data.
class FreshAppData : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* appdata = std::getenv("APPDATA");
    ASSERT_TRUE(appdata && *appdata) << "run through ctest, which sets a throw-away APPDATA";
    std::filesystem::remove_all(app_data_dir());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(app_data_dir(), ec);
  }
};

}  // namespace corvala::test
