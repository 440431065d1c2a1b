#pragma once

namespace corvala {

// The name the program's data goes under: its folder below the per-user base, and the credential
// store's service for the password and for the data protection key. Users' settings and passwords
// are found by it, so it stays as it is whatever the program is called.
inline constexpr char STORAGE_NAME[] = "Velmora";

}  // namespace corvala
