#pragma once
#include <string>
#include <string_view>

namespace corvala {

// Protects a UTF-8 text for the current user; returns the protected blob's bytes.
// Throws Error("DPAPI-Verschlüsselung fehlgeschlagen.").
std::string _dpapi_encrypt(std::string_view text);

// Opens a blob made by _dpapi_encrypt for the current user and returns the text.
// Throws Error("DPAPI-Entschlüsselung fehlgeschlagen.") for anything else.
std::string _dpapi_decrypt(std::string_view blob);

// One action on several blobs (the vault's seal or unseal of both session files) reads the key of
// the user's data protection once, where the platform keeps one for the program to read (the
// Secret Service on Linux), instead of once per blob. The key lives only as long as the scope and
// is wiped when it ends; a keyring that could not be asked is not asked again within it. Scopes
// nest and hold for the thread that made them. Where the system keeps the key itself (DPAPI), the
// scope changes nothing.
class DataProtectionKeyScope {
 public:
  DataProtectionKeyScope();
  ~DataProtectionKeyScope();
  DataProtectionKeyScope(const DataProtectionKeyScope&) = delete;
  DataProtectionKeyScope& operator=(const DataProtectionKeyScope&) = delete;
};

}  // namespace corvala
