// Linux only, no daemon: the D-Bus writer and reader on messages that never leave the process. What
// libdbus would abort the process over must come back as a Failure.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/secret_service/dbus_message.h"

namespace corvala::secret_service {
namespace {

// Gives each caller a message without arguments. The names only have to be well formed for
// libdbus, since the message is never sent.
Message new_call() {
  return Message(dbus_message_new_method_call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                              "org.freedesktop.Secret.Service", "Test"));
}

TEST(DbusMessage, WritesTheSignaturesTheServiceTakesAndReadsThemBack) {
  const Message message = new_call();
  ASSERT_TRUE(message);
  Writer writer(message.get());
  // The calls append in order, so their sequence alone decides the signature checked below.
  writer.attributes({{"service", "Velmora"}, {"username", "ä@example.com"}})
      .open(DBUS_TYPE_STRUCT, nullptr,
            [](Writer& secret) {
              // The length keeps the leading zero byte, at which a C string would end. The empty
              // byte array after it still has to appear as its own "ay".
              secret.path("/org/freedesktop/secrets/session/s1").bytes(std::string("\x00\x01", 2)).bytes("").string("text/plain");
            })
      .paths({"/a", "/b/c"})
      .boolean(true)
      .open(DBUS_TYPE_ARRAY, "{sv}", [](Writer& properties) {
        // The "s" declares what the variant holds, and the lambda must write exactly that type.
        properties.property("org.freedesktop.Secret.Item.Label", "s", [](Writer& value) { value.string("Etikett"); });
      });
  // In the order written: a{ss} from the attributes, (oayays) from path, two byte arrays and
  // string, ao from the paths, b from the boolean, a{sv} from the properties.
  EXPECT_STREQ(dbus_message_get_signature(message.get()), "a{ss}(oayays)aoba{sv}");

  // Reading must follow the order of writing, since each read moves on to the next argument. Going
  // inside a container also moves the outer reader past it: the struct is reached although the
  // second attribute, username, was never read.
  Reader reader(message.get());
  Reader attributes = reader.inside(DBUS_TYPE_ARRAY);
  Reader first = attributes.inside(DBUS_TYPE_DICT_ENTRY);
  EXPECT_EQ(first.string(), "service");
  EXPECT_EQ(first.string(), "Velmora");
  Reader secret = reader.inside(DBUS_TYPE_STRUCT);
  EXPECT_EQ(secret.path(), "/org/freedesktop/secrets/session/s1");
  EXPECT_EQ(secret.bytes().text(), std::string("\x00\x01", 2));
  EXPECT_EQ(secret.bytes().text(), "");
  EXPECT_EQ(secret.string(), "text/plain");
  EXPECT_EQ(reader.paths(), (std::vector<std::string>{"/a", "/b/c"}));
  EXPECT_TRUE(reader.boolean());
}

TEST(DbusMessage, WhatLibdbusWouldAbortOverIsAFailure) {
  // Lambdas without captures convert to the plain function pointer, so a row needs no state beyond
  // the writer it is given.
  const struct {
    const char* what;
    void (*write)(Writer&);
  } cases[] = {
      {"text that is not UTF-8", [](Writer& writer) { writer.string("\xff\xfe"); }},
      {"text with a zero byte", [](Writer& writer) { writer.string(std::string("a\0b", 3)); }},
      {"a path that is none", [](Writer& writer) { writer.path("kein/pfad"); }},
      {"an attribute that is not UTF-8", [](Writer& writer) { writer.attributes({{"service", "\xc3"}}); }},
  };
  for (const auto& each : cases) {
    // Each case starts on a new message, so nothing a failed write leaves behind can affect the
    // next one.
    const Message message = new_call();
    Writer writer(message.get());
    EXPECT_THROW(each.write(writer), Failure) << each.what;
  }
}

TEST(DbusMessage, AnAnswerOfAnotherShapeIsAFailure) {
  // The message holds a single string, and each case below asks for some other type. The path is
  // the closest call: libdbus hands out strings and paths alike as char pointers, so only a check
  // of the argument's type tells them apart.
  const Message message = new_call();
  Writer(message.get()).string("nicht das Erwartete");
  const struct {
    const char* what;
    void (*read)(Reader&);
  } cases[] = {
      {"a path", [](Reader& reader) { reader.path(); }},
      {"bytes", [](Reader& reader) { reader.bytes(); }},
      {"paths", [](Reader& reader) { reader.paths(); }},
      {"a boolean", [](Reader& reader) { reader.boolean(); }},
      {"a struct", [](Reader& reader) { reader.inside(DBUS_TYPE_STRUCT); }},
  };
  for (const auto& each : cases) {
    // A new reader begins at the first argument again, so each case meets the string itself and
    // not the end of the message.
    Reader reader(message.get());
    EXPECT_THROW(each.read(reader), Failure) << each.what;
  }
}

}  // namespace
}  // namespace corvala::secret_service
