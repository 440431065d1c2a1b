/*
 * Checks that wiping secrets overwrites their bytes in place without shortening the container,
 * that the scope guard does so on a normal exit and on an exception, and that SecretBytes returns
 * its content, also after a move.
 */
#include "storage/secret.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvala {
namespace {

// An empty text passes too, so a wipe that merely cleared the string would satisfy this; the size
// check in the first test rules that out.
bool all_zero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

TEST(Secret, WipeZeroesEveryByteAndKeepsTheSize) {
  std::string text = "Passwort mit Umlaut: äöü";
  wipe(text);
  EXPECT_EQ(text.size(), std::string("Passwort mit Umlaut: äöü").size());
  EXPECT_TRUE(all_zero(text));

  std::vector<unsigned char> bytes = {1, 2, 3, 255};
  wipe(bytes);
  EXPECT_EQ(bytes, std::vector<unsigned char>(4, 0));

  std::optional<std::string> none;
  wipe(none);  // nothing to wipe, nothing happens
  EXPECT_EQ(none, std::nullopt);
}

TEST(Secret, GuardWipesOnEveryWayOutOfTheScope) {
  std::string left_normally = "123456";
  { WipeOnExit guard(left_normally); }
  EXPECT_TRUE(all_zero(left_normally));

  std::optional<std::string> left_by_exception = "geheim";
  try {
    WipeOnExit guard(left_by_exception);
    throw std::runtime_error("Abbruch");
  } catch (const std::runtime_error&) {
  }
  // Wiping leaves the optional engaged, and the dereference below needs that.
  ASSERT_TRUE(left_by_exception);
  EXPECT_TRUE(all_zero(*left_by_exception));
}

TEST(Secret, BytesGiveBackWhatTheyHold) {
  SecretBytes secret(std::string_view("Schlüssel"));
  EXPECT_EQ(secret.text(), "Schlüssel");
  SecretBytes moved = std::move(secret);
  EXPECT_EQ(moved.text(), "Schlüssel");
  moved = SecretBytes(std::size_t{4});
  EXPECT_EQ(moved.view(), std::vector<unsigned char>(4, 0));
}

}  // namespace
}  // namespace corvala
