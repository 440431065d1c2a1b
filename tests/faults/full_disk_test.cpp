// A disk that runs full part-way through a write: the configuration save, the session seal and the
// unseal, each on a small tmpfs that has one page left. The program runs in a mount namespace of its
// own (root, as in CI), so the tmpfs over its APPDATA is seen by nothing else. Where no namespace can
// be had, the same writes meet a file size limit of one page instead (RLIMIT_FSIZE, SIGXFSZ ignored).
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/data_protection.h"
#include "storage/error.h"
#include "storage/file_io.h"
#include "storage/session_vault.h"
#include "storage/settings_store.h"
#include "storage/user_paths.h"
#include "tests/support/folder_listing.h"

namespace corvala::testing {
namespace {

std::string why_no_tmpfs;  // set by main when the private tmpfs could not be made

constexpr const char* kAppleId = "voll@example.com";
const std::string kBig(32 * 1024, 'x');  // far more than the page the disk has left

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void limit_file_size(rlim_t bytes) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  limit.rlim_cur = bytes;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
}

// Takes all free space of the folder's file system but one page.
void fill_leaving_one_page(const std::filesystem::path& dir) {
  if (!why_no_tmpfs.empty()) return limit_file_size(4096);
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(dir.c_str(), &fs), 0);
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  ASSERT_GT(free_bytes, 2 * 4096u);
  std::ofstream filler(dir / "filler", std::ios::binary);
  const std::string block(free_bytes - 4096, '\0');
  filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  filler.close();
  ASSERT_TRUE(filler.good());
}

struct FullDiskRow {
  const char* name;
  std::function<void()> before;                 // with space: the state that must survive
  std::function<void()> act;                    // on the full disk
  const char* message;                          // the German message the user is shown; "" for none
  std::function<std::string()> kept;            // the earlier file's text, read back
  const char* kept_text;
  std::vector<std::string> config_folder_files;  // afterwards, filler aside
  std::vector<std::string> session_folder_files;
};

void PrintTo(const FullDiskRow& row, std::ostream* out) { *out << row.name; }

std::filesystem::path plain(int which) { return _session_file_paths(kAppleId)[static_cast<size_t>(which)]; }
std::filesystem::path copy_of(int which) { return plain(which).string() + ".enc"; }

const FullDiskRow kRows[] = {
    {.name = "ConfigSave",
     .before = [] { save_config({{"apple_id", kAppleId}}); },
     .act = [] { save_config({{"apple_id", kAppleId}, {"extra", kBig}}); },
     .message = "konnte nicht geschrieben werden.",
     .kept = [] { return _dpapi_decrypt(read_all(CONFIG_PATH)); },
     .kept_text = "{\n  \"apple_id\": \"voll@example.com\"\n}",
     .config_folder_files = {"config.json"},
     .session_folder_files = {}},
    {.name = "SessionSeal",
     .before =
         [] {
           create_private_directories(SESSION_DIR);
           write_file_atomically(plain(1), "alter Stand\n");
           _encrypt_session_files(kAppleId);
           write_file_atomically(plain(1), kBig);
         },
     .act = [] { _encrypt_session_files(kAppleId); },
     .message = "konnte nicht geschrieben werden.",
     .kept = [] { return _dpapi_decrypt(read_all(copy_of(1))); },
     .kept_text = "alter Stand\n",
     .config_folder_files = {"session"},
     .session_folder_files = {"vollexamplecom.session.enc"}},
    {.name = "SessionUnseal",
     .before =
         [] {
           create_private_directories(SESSION_DIR);
           write_file_atomically(plain(0), kBig);
           _encrypt_session_files(kAppleId);
         },
     .act = [] { _decrypt_session_files(kAppleId); },
     .message = "",  // the client starts without its saved state
     .kept = [] { return _dpapi_decrypt(read_all(copy_of(0))); },
     .kept_text = nullptr,
     .config_folder_files = {"session"},
     .session_folder_files = {"vollexamplecom.cookiejar.enc"}},
};

class FullDisk : public ::testing::TestWithParam<FullDiskRow> {
 protected:
  void SetUp() override {
    if (!why_no_tmpfs.empty()) std::cout << why_no_tmpfs << "; a file size limit stands in\n";
    std::filesystem::remove_all(app_data_dir());
    create_private_directories(app_data_dir());
  }
  void TearDown() override { std::filesystem::remove_all(app_data_dir()); }
};

TEST_P(FullDisk, ShowsTheErrorKeepsTheEarlierFileAndLeavesNothingBehind) {
  const FullDiskRow& row = GetParam();
  row.before();
  const std::filesystem::path base = user_data_base();
  fill_leaving_one_page(base);

  std::string message;
  try {
    row.act();
  } catch (const Error& error) {
    message = error.what();
  }
  std::cout << row.name << ": " << (message.empty() ? "(no message)" : message) << "\n";
  if (*row.message) {
    EXPECT_NE(message.find(row.message), std::string::npos) << message;
  } else {
    EXPECT_EQ(message, "");
  }
  std::filesystem::remove(base / "filler");
  limit_file_size(RLIM_INFINITY);

  std::string kept;
  ASSERT_NO_THROW(kept = row.kept());
  EXPECT_EQ(kept, row.kept_text ? std::string(row.kept_text) : kBig);
  // No plain session file and no temporary: only what was there before.
  EXPECT_EQ(files_in(app_data_dir()), row.config_folder_files);
  EXPECT_EQ(files_in(SESSION_DIR), row.session_folder_files);
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FullDiskRow>& info) { return std::string(info.param.name); });

// A private mount namespace with a 512 KiB tmpfs over the per-user base folder. Before any thread
// starts: unshare refuses a process with threads.
void mount_private_tmpfs() {
  // A write past the limit then fails with EFBIG instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  const std::filesystem::path base = std::filesystem::absolute(user_data_base());
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (::unshare(CLONE_NEWNS) != 0) {
    why_no_tmpfs = std::string("no mount namespace of its own (needs root): ") + std::strerror(errno);
    return;
  }
  // The mount that holds the folder becomes private to this namespace, so the tmpfs is seen by no
  // one else and goes with the process. Only the root of a mount takes the change ("/" is none in a
  // chroot), so the nearest one above the folder is looked for.
  bool private_mount = false;
  for (std::filesystem::path dir = base; !private_mount; dir = dir.parent_path()) {
    private_mount = ::mount(nullptr, dir.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (dir == dir.root_path()) break;
  }
  if (!private_mount) {
    why_no_tmpfs = std::string("no private mount: ") + std::strerror(errno);
  } else if (::mount("corvala-full-disk", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700") != 0) {
    why_no_tmpfs = std::string("no tmpfs: ") + std::strerror(errno);
  }
}

}  // namespace
}  // namespace corvala::testing

int main(int argc, char** argv) {
  corvala::testing::mount_private_tmpfs();
  if (corvala::testing::why_no_tmpfs.empty()) std::cout << "on a private 512 KiB tmpfs\n";
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
