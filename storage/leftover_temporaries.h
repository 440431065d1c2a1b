#pragma once
#include <filesystem>
#include <span>
#include <vector>

namespace corvala {

// Deletes the temporary files that interrupted writes (write_file_atomically) left beside the given
// files. Returns the ones that could not be deleted. A missing folder is fine and stays missing.
std::vector<std::filesystem::path> remove_temporaries_of(std::span<const std::filesystem::path> files);

// For start-up, before anything writes: deletes the leftover temporaries of the configuration file
// and of every session file in the session folder, encrypted copies included, and libcurl's cookie
// jar temporaries there. Touches no other file. What cannot be deleted is tried again next start.
void remove_stale_temporaries() noexcept;

}  // namespace corvala
