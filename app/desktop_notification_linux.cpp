// org.freedesktop.Notifications over the libdbus the keyring client uses already.
#include "app/desktop_notification.h"

#include <dbus/dbus.h>

#include <cstdint>
#include <memory>
#include <string>

#include "app/desktop_identity.h"

namespace corvala {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A service started on demand by the bus may take a moment; past this the user gets the box instead.
constexpr int kReplyTimeoutMs = 5000;

struct ConnectionCloser {
  void operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Its own connection: the keyring's connections belong to other threads and stay as they are.
Connection connect_session_bus() {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  dbus_error_free(&error);
  if (!connection) return nullptr;
  dbus_connection_set_exit_on_disconnect(connection, false);
  return Connection(connection);
}

Message call(DBusConnection* connection, DBusMessage* request) {
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, request, kReplyTimeoutMs, &error);
  dbus_error_free(&error);
  return Message(reply);
}

// Servers that read markup in the body say so; for them the text's own <, > and & are escaped.
bool reads_body_markup(DBusConnection* connection) {
  Message request(dbus_message_new_method_call(kService, kPath, kInterface, "GetCapabilities"));
  if (!request) return false;
  const Message reply = call(connection, request.get());
  if (!reply) return false;
  DBusMessageIter top, list;
  if (!dbus_message_iter_init(reply.get(), &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY) return false;
  dbus_message_iter_recurse(&top, &list);
  while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRING) {
    const char* capability = nullptr;
    dbus_message_iter_get_basic(&list, &capability);
    if (std::string(capability) == "body-markup") return true;
    dbus_message_iter_next(&list);
  }
  return false;
}

bool append_string(DBusMessageIter* iter, const std::string& text) {
  const char* value = text.c_str();
  return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &value);
}

// Notify(app_name s, replaces_id u, app_icon s, summary s, body s, actions as, hints a{sv}, expire_timeout i)
Message notify_request(const std::string& title, const std::string& body) {
  Message request(dbus_message_new_method_call(kService, kPath, kInterface, "Notify"));
  if (!request) return nullptr;
  DBusMessageIter args, actions, hints, entry, variant;
  dbus_message_iter_init_append(request.get(), &args);
  const std::uint32_t replaces_id = 0;
  const std::int32_t expire_timeout = -1;  // the server's default
  const std::string desktop_id = DESKTOP_ID;
  bool ok = append_string(&args, "Corvala") &&
            dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces_id) &&
            append_string(&args, desktop_id) && append_string(&args, title) && append_string(&args, body);
  ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &actions) &&
       dbus_message_iter_close_container(&args, &actions);
  // The desktop entry names the sender, so the desktop shows Corvala's name and icon with it.
  ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
       dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
       append_string(&entry, "desktop-entry") &&
       dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &variant) &&
       append_string(&variant, desktop_id) && dbus_message_iter_close_container(&entry, &variant) &&
       dbus_message_iter_close_container(&hints, &entry) && dbus_message_iter_close_container(&args, &hints);
  ok = ok && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expire_timeout);
  return ok ? std::move(request) : nullptr;
}

}  // namespace

bool show_desktop_notification(const QString& title, const QString& text) {
  const Connection connection = connect_session_bus();
  if (!connection) return false;
  const QString body = reads_body_markup(connection.get()) ? text.toHtmlEscaped() : text;
  const Message request = notify_request(title.toStdString(), body.toStdString());
  if (!request) return false;
  const Message reply = call(connection.get(), request.get());
  return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

}  // namespace corvala
