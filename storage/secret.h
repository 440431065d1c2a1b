#pragma once
// Holding and wiping secrets: passwords, codes, keys and everything derived from them. The one place
// that decides how memory is wiped, so that no compiler drops a wipe as a store nobody reads.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvala {

// Overwrites the bytes with zeros (explicit_bzero on Linux, SecureZeroMemory on Windows).
void wipe(void* data, std::size_t size) noexcept;
inline void wipe(std::span<unsigned char> bytes) noexcept { wipe(bytes.data(), bytes.size()); }
inline void wipe(std::string& text) noexcept { wipe(text.data(), text.size()); }
inline void wipe(std::optional<std::string>& text) noexcept {
  if (text) wipe(*text);
}

// Wipes the text it watches when the scope ends, whichever way it ends.
template <class Text>
class WipeOnExit {
 public:
  explicit WipeOnExit(Text& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(text_); }

 private:
  Text& text_;
};

// Bytes that are wiped when they go away. Sized once and never grown, so no stray copy is left in
// freed memory.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe(bytes_);
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(bytes_); }

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::vector<unsigned char>& view() const { return bytes_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace corvala
