// Windows-only behaviour of the storage layer: the Credential Manager's other target layout, the
// replace through MoveFileExW, and APPDATA read from the process environment.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "storage/credential_store.h"
#include "storage/error.h"
#include "storage/file_io.h"
#include "storage/user_paths.h"

namespace corvala {
namespace {

namespace fs = std::filesystem;

std::string bytes_on_disk(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent folder must already exist. The stream closes on return, so the bytes are on disk
// before the next call opens the file.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Credentials live in the Wine prefix for the whole run: every test uses names of its own.
class ServiceOnlyCredential : public ::testing::Test {
 protected:
  // Goes straight to CredWriteW with the service alone as target name, the layout set_password
  // does not write. The target is noted only after a successful write, so TearDown deletes just
  // what was created.
  void write_service_only(const std::wstring& service, const std::wstring& user, std::string_view blob) {
    // CredentialBlob is a non-const pointer, so the bytes need a writable copy that lives until
    // CredWriteW returns.
    std::string bytes(blob);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(service.c_str());
    credential.UserName = const_cast<wchar_t*>(user.c_str());
    credential.CredentialBlobSize = static_cast<DWORD>(bytes.size());
    credential.CredentialBlob = reinterpret_cast<BYTE*>(bytes.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&credential, 0)) << GetLastError();
    written_.push_back(service);
  }
  void TearDown() override {
    // The result is ignored because a test may have deleted its target already.
    for (const auto& target : written_) CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
  }

 private:
  std::vector<std::wstring> written_;
};

TEST_F(ServiceOnlyCredential, IsFoundForItsUserOnly) {
  write_service_only(L"svc-only-utf8", L"anna@example.com", "geheim");
  EXPECT_EQ(get_password("svc-only-utf8", "anna@example.com"), "geheim");
  // The target name matches here as well; only the stored UserName tells the two users apart.
  EXPECT_EQ(get_password("svc-only-utf8", "bert@example.com"), std::nullopt);
}

TEST_F(ServiceOnlyCredential, UserLayoutWinsOverServiceOnly) {
  write_service_only(L"svc-both", L"anna@example.com", "alt");
  set_password("svc-both", "anna@example.com", "neu");
  EXPECT_EQ(get_password("svc-both", "anna@example.com"), "neu");
  // TearDown knows only the targets from write_service_only, so the entry made by set_password has
  // to be removed here.
  delete_password("svc-both", "anna@example.com");
}

TEST_F(ServiceOnlyCredential, DeleteRemovesBothLayoutsOfThatUserAlone) {
  write_service_only(L"svc-delete", L"anna@example.com", "alt");
  set_password("svc-delete", "anna@example.com", "neu");
  write_service_only(L"svc-delete-other", L"bert@example.com", "fremd");
  delete_password("svc-delete", "anna@example.com");
  EXPECT_EQ(get_password("svc-delete", "anna@example.com"), std::nullopt);
  PCREDENTIALW raw = nullptr;
  // Asks the Credential Manager directly, so the check does not depend on how get_password picks a
  // layout.
  EXPECT_FALSE(CredReadW(L"svc-delete", CRED_TYPE_GENERIC, 0, &raw));
  // Must follow the failed read before another API call can change the error. This code shows that
  // the entry is gone, not that the read failed for some other reason.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  // A service-only entry of another user is not this user's.
  delete_password("svc-delete-other", "anna@example.com");
  EXPECT_EQ(get_password("svc-delete-other", "bert@example.com"), "fremd");
}

// The credential dialogs and cmdkey store the secret as UTF-16LE.
TEST_F(ServiceOnlyCredential, Utf16SecretReadsAsText) {
  // wchar_t is two bytes on Windows, so these 13 characters become a blob of 26 bytes without a
  // terminator. The expected result is the same text in UTF-8.
  const std::wstring secret = L"Kennwort-äß-1";
  write_service_only(L"svc-only-utf16", L"anna@example.com",
                     std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size() * sizeof(wchar_t)));
  EXPECT_EQ(get_password("svc-only-utf16", "anna@example.com"), "Kennwort-äß-1");
}

TEST(CredentialStoreWindows, WritesTheUserAtServiceLayout) {
  set_password("svc-layout", "carl@example.com", "Tür");
  PCREDENTIALW raw = nullptr;
  ASSERT_TRUE(CredReadW(L"carl@example.com@svc-layout", CRED_TYPE_GENERIC, 0, &raw));
  // The blob carries no terminator, so its length has to come from CredentialBlobSize.
  const std::string blob(reinterpret_cast<const char*>(raw->CredentialBlob), raw->CredentialBlobSize);
  const std::wstring user = raw->UserName ? raw->UserName : L"";
  const DWORD persist = raw->Persist;
  // Frees the whole block, including the strings raw points to; everything compared below was
  // copied out first.
  CredFree(raw);
  delete_password("svc-layout", "carl@example.com");
  EXPECT_EQ(blob, "T\xC3\xBCr");  // UTF-8 bytes
  EXPECT_EQ(user, L"carl@example.com");
  EXPECT_EQ(persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
}

// Gives each test a scratch folder holding exactly one file, the target with content "old".
class AtomicReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs in parallel apart; remove_all then clears a folder left by an
    // earlier process with the same id.
    dir_ = fs::temp_directory_path() / ("corvala-replace-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The non-ASCII name makes the replace handle a wide path as well.
    target_ = dir_ / L"zi\u00EFl.bin";
    write_bytes(target_, "old");
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t files_in_dir() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_, target_;
};

// A program that holds the target without delete sharing blocks the rename: the old content stays
// and the temporary file is gone.
TEST_F(AtomicReplace, LockedTargetFailsWithoutDebris) {
  // FILE_SHARE_READ alone still lets others read the file but denies them writing, deleting and
  // renaming over it while the handle is open.
  HANDLE holder = CreateFileW(target_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_THROW(write_file_atomically(target_, "new"), Error);
  // Has to come before TearDown, which could not remove the file while this handle is open.
  CloseHandle(holder);
  EXPECT_EQ(bytes_on_disk(target_), "old");
  // Only the target may remain; a leftover temporary file would make it 2.
  EXPECT_EQ(files_in_dir(), 1u);
}

// APPDATA belongs to the whole process, so the fixture saves it and puts it back for the tests
// that follow.
class AppDataVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    // An environment variable holds at most 32767 characters, so with the terminator this buffer
    // fits any value.
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(L"APPDATA", buffer, 32768);
    // On success the length excludes the terminator. Zero leaves saved_ empty, and TearDown then
    // passes null, which removes the variable.
    if (length > 0) saved_ = std::wstring(buffer, length);
  }
  void TearDown() override { SetEnvironmentVariableW(L"APPDATA", saved_ ? saved_->c_str() : nullptr); }
  std::optional<std::wstring> saved_;
};

TEST_F(AppDataVariable, UnsetMeansCurrentFolder) {
  // Changes the Windows environment block but not the C runtime's copy, so a lookup through getenv
  // would still see the old value.
  SetEnvironmentVariableW(L"APPDATA", nullptr);
  EXPECT_EQ(user_data_base(), fs::path("."));
  EXPECT_EQ(app_data_dir(), fs::path(".") / "Velmora");
}

// Read as UTF-16: a profile path outside the ANSI code page stays intact.
TEST_F(AppDataVariable, NonAnsiFolderNameSurvives) {
  const std::wstring folder = L"C:\\Users\\\u0416\u0435\u043D\u044F \u5C71\u7530\\AppData\\Roaming";
  SetEnvironmentVariableW(L"APPDATA", folder.c_str());
  // Compared as wide strings, since narrowing to the ANSI code page could lose the very characters
  // under test.
  EXPECT_EQ(app_data_dir().wstring(), folder + L"\\Velmora");
}

}  // namespace
}  // namespace corvala
