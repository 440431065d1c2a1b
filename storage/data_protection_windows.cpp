#include "storage/data_protection.h"

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "storage/error.h"
#include "storage/secret.h"
#include "storage/utf8.h"

namespace corvala {
namespace {

const char* const kEncryptFailed = "DPAPI-Verschlüsselung fehlgeschlagen.";
const char* const kDecryptFailed = "DPAPI-Entschlüsselung fehlgeschlagen.";

// Owns the bytes DPAPI hands back: wiped (they may be the plain text) and released with LocalFree,
// exactly once, on every path.
class SystemBlob {
 public:
  DATA_BLOB blob{0, nullptr};
  SystemBlob() = default;
  SystemBlob(const SystemBlob&) = delete;
  SystemBlob& operator=(const SystemBlob&) = delete;
  ~SystemBlob() {
    if (!blob.pbData) return;
    wipe(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
  std::string copy() const { return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData); }
};

// DPAPI takes a non-const input buffer, so it gets a private copy, wiped afterwards.
class InputBlob {
 public:
  explicit InputBlob(std::string_view bytes) : bytes_(bytes) {
    blob.cbData = static_cast<DWORD>(bytes_.size());
    blob.pbData = reinterpret_cast<BYTE*>(bytes_.data());
  }
  InputBlob(const InputBlob&) = delete;
  InputBlob& operator=(const InputBlob&) = delete;
  ~InputBlob() { wipe(bytes_); }
  DATA_BLOB blob{0, nullptr};

 private:
  std::string bytes_;
};

bool fits_dword(std::string_view bytes) { return bytes.size() <= MAXDWORD; }

}  // namespace

std::string _dpapi_encrypt(std::string_view text) {
  if (!fits_dword(text)) throw Error(kEncryptFailed);
  InputBlob input(text);
  SystemBlob output;
  if (!CryptProtectData(&input.blob, nullptr, nullptr, nullptr, nullptr, 0, &output.blob)) {
    throw Error(kEncryptFailed);
  }
  return output.copy();
}

std::string _dpapi_decrypt(std::string_view blob) {
  if (!fits_dword(blob)) throw Error(kDecryptFailed);
  InputBlob input(blob);
  SystemBlob output;
  if (!CryptUnprotectData(&input.blob, nullptr, nullptr, nullptr, nullptr, 0, &output.blob)) {
    throw Error(kDecryptFailed);
  }
  std::string text = output.copy();
  if (!is_valid_utf8(text)) {
    wipe(text);
    throw Error(kDecryptFailed);
  }
  return text;
}

// DPAPI reads the user's key itself, for every call; the program has nothing to keep.
DataProtectionKeyScope::DataProtectionKeyScope() = default;
DataProtectionKeyScope::~DataProtectionKeyScope() = default;

}  // namespace corvala
