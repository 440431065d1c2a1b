#pragma once
// D-Bus messages through libdbus, for the Secret Service client: owners for messages and errors,
// and writers and readers of arguments that turn libdbus's failures and unexpected shapes into
// secret_service::Failure instead of the process abort libdbus gives a malformed argument.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dbus/dbus.h>

#include "storage/secret.h"
#include "storage/secret_service/vocabulary.h"

namespace corvala::secret_service {

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

class BusError {
 public:
  BusError() { dbus_error_init(&error_); }
  ~BusError() { dbus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  DBusError* get() { return &error_; }
  bool is_set() const { return dbus_error_is_set(&error_); }
  std::string name() const { return error_.name ? error_.name : ""; }

 private:
  DBusError error_;
};

// The service answered a call with an error; its D-Bus name tells which.
class Refusal : public Failure {
 public:
  explicit Refusal(std::string name) : Failure("refused: " + name), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Every message on a bus names its sender; this client trusts only the one that opened the session.
inline std::string sender_of(DBusMessage* message) {
  const char* sender = dbus_message_get_sender(message);
  if (!sender) throw Failure("no sender");
  return sender;
}

// Appends arguments to a message. libdbus aborts the process on a string that is not UTF-8, so
// texts are checked here first.
class Writer {
 public:
  explicit Writer(DBusMessage* message) { dbus_message_iter_init_append(message, &iter_); }

  Writer& string(const std::string& text) {
    if (text.find('\0') != std::string::npos || !dbus_validate_utf8(text.c_str(), nullptr)) {
      throw Failure("text is not UTF-8");
    }
    const char* value = text.c_str();
    check(dbus_message_iter_append_basic(&iter_, DBUS_TYPE_STRING, &value));
    return *this;
  }
  Writer& path(const std::string& path) {
    if (!dbus_validate_path(path.c_str(), nullptr)) throw Failure("not an object path");
    const char* value = path.c_str();
    check(dbus_message_iter_append_basic(&iter_, DBUS_TYPE_OBJECT_PATH, &value));
    return *this;
  }
  Writer& boolean(bool value) {
    const dbus_bool_t flag = value;
    check(dbus_message_iter_append_basic(&iter_, DBUS_TYPE_BOOLEAN, &flag));
    return *this;
  }
  Writer& bytes(std::string_view data) {
    return open(DBUS_TYPE_ARRAY, "y", [&](Writer& array) {
      const auto* value = reinterpret_cast<const unsigned char*>(data.data());
      check(dbus_message_iter_append_fixed_array(&array.iter_, DBUS_TYPE_BYTE, &value, static_cast<int>(data.size())));
    });
  }
  Writer& paths(const std::vector<std::string>& paths) {
    return open(DBUS_TYPE_ARRAY, "o", [&](Writer& array) {
      for (const auto& each : paths) array.path(each);
    });
  }
  Writer& attributes(const Attributes& attributes) {
    return open(DBUS_TYPE_ARRAY, "{ss}", [&](Writer& array) {
      for (const auto& attribute : attributes) {
        array.open(DBUS_TYPE_DICT_ENTRY, nullptr,
                   [&](Writer& entry) { entry.string(attribute.first).string(attribute.second); });
      }
    });
  }
  // One entry of an a{sv} property list.
  Writer& property(const std::string& name, const char* signature, const std::function<void(Writer&)>& value) {
    return open(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& entry) {
      entry.string(name).open(DBUS_TYPE_VARIANT, signature, value);
    });
  }
  // A container that fails to fill is abandoned, as libdbus requires before the message goes.
  Writer& open(int type, const char* signature, const std::function<void(Writer&)>& fill) {
    Writer inner;
    check(dbus_message_iter_open_container(&iter_, type, signature, &inner.iter_));
    try {
      fill(inner);
      check(dbus_message_iter_close_container(&iter_, &inner.iter_));
    } catch (...) {
      dbus_message_iter_abandon_container_if_open(&iter_, &inner.iter_);
      throw;
    }
    return *this;
  }

 private:
  Writer() = default;
  static void check(dbus_bool_t ok) {
    if (!ok) throw Failure("out of memory");
  }
  DBusMessageIter iter_{};
};

// Reads the arguments of a message whose signature has been checked.
class Reader {
 public:
  explicit Reader(DBusMessage* message) { dbus_message_iter_init(message, &iter_); }

  std::string path() { return basic_text(DBUS_TYPE_OBJECT_PATH); }
  std::string string() { return basic_text(DBUS_TYPE_STRING); }
  bool boolean() {
    dbus_bool_t value = false;
    expect(DBUS_TYPE_BOOLEAN);
    dbus_message_iter_get_basic(&iter_, &value);
    dbus_message_iter_next(&iter_);
    return value;
  }
  SecretBytes bytes() {
    Reader array = inside(DBUS_TYPE_ARRAY);
    const unsigned char* data = nullptr;
    int size = 0;
    if (array.type() == DBUS_TYPE_BYTE) dbus_message_iter_get_fixed_array(&array.iter_, &data, &size);
    SecretBytes result(static_cast<size_t>(size));
    if (size > 0) std::memcpy(result.data(), data, result.size());
    return result;
  }
  std::vector<std::string> paths() {
    Reader array = inside(DBUS_TYPE_ARRAY);
    std::vector<std::string> result;
    while (array.type() == DBUS_TYPE_OBJECT_PATH) result.push_back(array.path());
    return result;
  }
  // The reader of the container here (a variant, struct or array), and on past it.
  Reader inside(int container) {
    expect(container);
    Reader inner;
    dbus_message_iter_recurse(&iter_, &inner.iter_);
    dbus_message_iter_next(&iter_);
    return inner;
  }
  // The signature of what is here, say of a variant's content.
  std::string signature() {
    char* text = dbus_message_iter_get_signature(&iter_);
    std::string result = text ? text : "";
    dbus_free(text);
    return result;
  }

 private:
  Reader() = default;
  int type() { return dbus_message_iter_get_arg_type(&iter_); }
  void expect(int wanted) {
    if (type() != wanted) throw Failure("unexpected answer");
  }
  std::string basic_text(int wanted) {
    const char* value = nullptr;
    expect(wanted);
    dbus_message_iter_get_basic(&iter_, &value);
    dbus_message_iter_next(&iter_);
    return value;
  }
  DBusMessageIter iter_{};
};

}  // namespace corvala::secret_service
