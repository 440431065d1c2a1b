#pragma once

namespace corvala {

// For start-up, before anything writes: deletes the leftover temporaries of the configuration file
// and of every session file in the session folder, encrypted copies included, and libcurl's cookie
// jar temporaries there. Touches no other file. What cannot be deleted is tried again next start.
void remove_stale_temporaries() noexcept;

}  // namespace corvala
