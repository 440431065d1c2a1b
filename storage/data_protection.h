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

}  // namespace corvala
