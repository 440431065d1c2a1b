#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage_name.h"

namespace corvala {

// The service the program keeps the user's password under, with the Apple ID as the user.
inline constexpr std::string_view KEYRING_SERVICE = STORAGE_NAME;

// The stored secret, or none when the store has no such entry.
// Throws Error when the store itself cannot be reached.
std::optional<std::string> get_password(std::string_view service, std::string_view user);

// Creates the entry or replaces its secret. Throws Error on failure.
void set_password(std::string_view service, std::string_view user, std::string_view secret);

// Removes the entry and every other one that get_password could find in its place; none is fine.
// Throws Error when the store cannot be reached or keeps an entry.
void delete_password(std::string_view service, std::string_view user);

// The program's main window, as the parent the system's keyring gives the dialogs it shows for the
// program (an unlock or access confirmation); 0 while there is none. Only Linux keyrings ask.
void set_keyring_dialog_parent(std::uint64_t native_window);

}  // namespace corvala
