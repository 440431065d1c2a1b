/*
 * Moves secrets between callers and the desktop keyring over libdbus. with_connection lends out
 * one kept Connection under a mutex; the constructor joins the session bus and opens the transfer
 * session, whose path and key later calls rely on. The keyring operations go through State::call,
 * which blocks for the reply and checks its signature, so a Reader can then take the fields in
 * order. Where a reply names a prompt, State waits for the prompt's signal on the same connection.
 * Secrets pass through write_secret and read_secret, which encrypt or decrypt only if a transfer
 * is set.
 */
#include "storage/secret_service_linux.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <dbus/dbus.h>

#include "storage/dbus_message_linux.h"
#include "storage/secret_transfer_linux.h"

namespace corvala::secret_service {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kNoObject = "/";  // a prompt or collection path that stands for none

}  // namespace

// Holds what one connection needs between calls. owner and session come from the same OpenSession
// reply and belong together: the session path means nothing to a service running under another bus
// name.
struct Connection::State {
  DBusConnection* bus = nullptr;
  std::string owner;    // the service's unique bus name; only it may complete a prompt
  std::string session;               // the transfer session's object path
  std::optional<Transfer> transfer;  // none in a plain session

  // bus is still null when connecting failed. Otherwise the close has to come before the unref,
  // since libdbus does not allow the last reference to a private connection to go while it is
  // open.
  ~State() {
    if (bus) {
      // The service closes the transfer session when its client leaves the bus.
      dbus_connection_close(bus);
      dbus_connection_unref(bus);
    }
  }

  // Sends one method call and blocks for its reply. No reply or an error reply becomes a Refusal
  // carrying the D-Bus error name, which open_session and create_item use to choose a second
  // attempt. The signature check covers the outer types only: "vo" does not say what the variant
  // holds, so code that opens a variant checks its content itself.
  Message call(const std::string& path, const char* interface, const char* method, const char* reply_signature,
               const std::function<void(Writer&)>& arguments = {}) {
    // libdbus aborts the process on a malformed path rather than failing the call.
    if (!dbus_validate_path(path.c_str(), nullptr)) throw Failure("not an object path");
    Message message(dbus_message_new_method_call(kBusName, path.c_str(), interface, method));
    if (!message) throw Failure("out of memory");
    if (arguments) {
      Writer writer(message.get());
      arguments(writer);
    }
    BusError error;
    // The default timeout limits just the method's own reply. A user's answer to a prompt comes
    // later as a signal, so the time a person takes does not count against it.
    Message reply(dbus_connection_send_with_reply_and_block(bus, message.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get()));
    if (!reply) throw Refusal(error.name());
    if (!dbus_message_has_signature(reply.get(), reply_signature)) throw Failure("unexpected answer");
    return reply;
  }

  // Offers the encrypted transfer first and asks for a plain session only when the service answers
  // NotSupported; other failures go to the caller. transfer is set on the encrypted path alone,
  // and its presence is how write_secret and read_secret later know the mode.
  void open_session() {
    Transfer keys;
    bool encrypted = true;
    Message reply;
    try {
      reply = call(kServicePath, kServiceInterface, "OpenSession", "vo", [&](Writer& writer) {
        writer.string(kTransferAlgorithm).open(DBUS_TYPE_VARIANT, "ay", [&](Writer& variant) {
          variant.bytes(keys.public_key());
        });
      });
    } catch (const Refusal& refusal) {
      // A service without the encrypted transfer; libsecret falls back the same way.
      if (refusal.name() != DBUS_ERROR_NOT_SUPPORTED) throw;
      encrypted = false;
      reply = call(kServicePath, kServiceInterface, "OpenSession", "vo", [&](Writer& writer) {
        writer.string("plain").open(DBUS_TYPE_VARIANT, "s", [&](Writer& variant) { variant.string(""); });
      });
    }
    // The reply is "vo": the variant has to be entered before path() can reach the session's
    // object path behind it.
    Reader reader(reply.get());
    Reader output = reader.inside(DBUS_TYPE_VARIANT);
    if (encrypted) {
      if (output.signature() != "ay") throw Failure("unexpected answer");
      keys.agree(output.bytes());
      transfer = std::move(keys);
    }
    session = reader.path();
    // The sender is a unique name such as ":1.42", not the well-known name the call was addressed
    // to. run_prompt accepts signals from this name only, and still_serves compares against it to
    // notice a restarted service.
    owner = sender_of(reply.get());
  }

  // The secret as the struct (oayays) the service takes: session, IV, value, content type.
  void write_secret(Writer& writer, std::string_view bytes, const char* content_type) {
    Transfer::Sealed sealed;
    if (transfer) {
      sealed = transfer->seal(bytes);
    } else {
      // In a plain session the IV stays empty, but it is still written, because the struct has
      // four fields in either mode.
      sealed.value = SecretBytes(bytes);
    }
    writer.open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& secret) {
      secret.path(session).bytes(sealed.iv.text()).bytes(sealed.value.text()).string(content_type);
    });
  }

  Secret read_secret(Reader secret) {
    // Read only to step past it; the fields must be taken in the order of (oayays).
    secret.path();
    const SecretBytes iv = secret.bytes();
    SecretBytes value = secret.bytes();
    std::string content_type = secret.string();
    if (!transfer) return {std::move(value), std::move(content_type)};
    return {transfer->open(iv, value), std::move(content_type)};
  }

  // Lets the service ask the user and waits for the answer, however long the user takes. Returns
  // the Completed signal, or null when the user dismissed the prompt.
  Message run_prompt(const std::string& prompt) {
    const std::string completed = "type='signal',sender='" + owner + "',interface='" + kPromptInterface +
                                  "',member='Completed',path='" + prompt + "'";
    // The bus announces here that the service's unique name has lost its owner. Without this rule
    // a service that dies during the prompt would leave the loop below waiting for ever.
    const std::string vanished = "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                                 "',member='NameOwnerChanged',arg0='" + owner + "'";
    // The rules go again when the wait ends, however it ends: the connection is kept for later calls.
    struct Rules {
      DBusConnection* bus;
      std::vector<std::string> added;
      ~Rules() {
        // With a null error libdbus sends the removal without waiting for the bus, so the
        // destructor neither blocks nor fails.
        for (const auto& rule : added) dbus_bus_remove_match(bus, rule.c_str(), nullptr);
      }
    } rules{bus, {}};
    for (const auto& rule : {completed, vanished}) {
      BusError error;
      // Given an error to fill, libdbus blocks until the bus has confirmed the rule. Both rules
      // thus stand before Prompt is called, and a quick Completed signal cannot be missed.
      dbus_bus_add_match(bus, rule.c_str(), error.get());
      if (error.is_set()) throw Failure("no signals");
      // Recorded only once added, so the destructor removes just the rules that exist.
      rules.added.push_back(rule);
    }
    call(prompt, kPromptInterface, "Prompt", "", [](Writer& writer) { writer.string(""); });
    for (;;) {
      // The queue is emptied before the loop blocks: a signal that arrived while the Prompt call
      // waited for its reply is already queued here, and no further traffic might come to wake a
      // read. Messages that match neither test are dropped.
      while (Message message{dbus_connection_pop_message(bus)}) {
        const char* sender = dbus_message_get_sender(message.get());
        // Match rules add broadcasts but do not keep out messages addressed straight to this
        // connection, so sender and path are compared again.
        if (dbus_message_is_signal(message.get(), kPromptInterface, "Completed") && sender && owner == sender &&
            dbus_message_has_path(message.get(), prompt.c_str())) {
          if (!dbus_message_has_signature(message.get(), "bv")) throw Failure("unexpected answer");
          // The boolean is the dismissed flag. The null Message returned for it is what complete
          // and prompt_result test.
          if (Reader(message.get()).boolean()) return nullptr;
          return message;
        }
        if (dbus_message_is_signal(message.get(), DBUS_INTERFACE_DBUS, "NameOwnerChanged") && sender &&
            std::strcmp(sender, DBUS_SERVICE_DBUS) == 0) {
          throw Failure("the service left");
        }
      }
      // Waits without a time limit and returns false once the connection is lost, which ends the
      // loop.
      if (!dbus_connection_read_write(bus, -1)) throw Failure("disconnected");
    }
  }

  // What a completed prompt hands back, when it is of the given signature.
  static std::optional<Reader> prompt_result(const Message& completed, const char* signature) {
    // A dismissed prompt gives no result rather than a failure, so unlock simply adds no paths for
    // it.
    if (!completed) return std::nullopt;
    Reader reader(completed.get());
    reader.boolean();
    Reader result = reader.inside(DBUS_TYPE_VARIANT);
    if (result.signature() != signature) throw Failure("unexpected answer");
    return result;
  }

  std::pair<std::vector<std::string>, std::vector<std::string>> search(const Attributes& attributes) {
    const Message reply = call(kServicePath, kServiceInterface, "SearchItems", "aoao",
                               [&](Writer& writer) { writer.attributes(attributes); });
    Reader reader(reply.get());
    // Unlocked paths come first in the reply. Both lists have type "ao", so the signature check
    // would not notice if these two reads were swapped.
    auto unlocked = reader.paths();
    auto locked = reader.paths();
    return {std::move(unlocked), std::move(locked)};
  }

  // The paths the service has unlocked, asking the user where it must.
  std::vector<std::string> unlock(const std::vector<std::string>& paths) {
    // A path missing from the returned list is not an error here; callers that need a certain path
    // look for it themselves.
    const Message reply =
        call(kServicePath, kServiceInterface, "Unlock", "aoo", [&](Writer& writer) { writer.paths(paths); });
    Reader reader(reply.get());
    std::vector<std::string> unlocked = reader.paths();
    const std::string prompt = reader.path();
    if (prompt != kNoObject) {
      if (auto result = prompt_result(run_prompt(prompt), "ao")) {
        for (auto& path : result->paths()) unlocked.push_back(std::move(path));
      }
    }
    return unlocked;
  }

  // Waits for a prompt the service handed back with a call's answer; a dismissed one is a failure.
  void complete(const std::string& prompt) {
    if (prompt != kNoObject && !run_prompt(prompt)) throw Failure("dismissed");
  }

  void create_default_collection() {
    // The last argument is the alias. It makes the new collection reachable under
    // kDefaultCollection, the path create_item uses when it tries again.
    const Message reply = call(kServicePath, kServiceInterface, "CreateCollection", "oo", [](Writer& writer) {
      writer
          .open(DBUS_TYPE_ARRAY, "{sv}",
                [](Writer& properties) {
                  properties.property("org.freedesktop.Secret.Collection.Label", "s",
                                      [](Writer& label) { label.string("Default keyring"); });
                })
          .string("default");
    });
    Reader reader(reply.get());
    // The collection's own path is skipped, since callers go by the alias; the second path is the
    // prompt to wait for, or "/".
    reader.path();
    complete(reader.path());
  }
};

Connection::Connection() : state_(std::make_unique<State>()) {
  BusError error;
  // Private, because run_prompt pops and drops whatever is queued; on libdbus's shared connection
  // that would take messages from other users in the process.
  state_->bus = dbus_bus_get_private(DBUS_BUS_SESSION, error.get());
  if (!state_->bus) throw Failure("no session bus");
  // By default libdbus ends the process when a bus connection drops. Switched off, a lost bus
  // shows up as a failed call instead.
  dbus_connection_set_exit_on_disconnect(state_->bus, false);
  state_->open_session();
}

// Defined here because unique_ptr can only delete State where the type is complete.
Connection::~Connection() = default;

// Asks the bus itself, which does not start the service, who owns the well-known name now. If the
// session was opened with ":1.42" and the answer is ":1.57", the service has restarted and the old
// session path is dead. Failures along the way count as no, so the caller reconnects.
bool Connection::still_serves() {
  if (!dbus_connection_get_is_connected(state_->bus)) return false;
  Message message(
      dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner"));
  if (!message) return false;
  Writer(message.get()).string(kBusName);
  BusError error;
  Message reply(
      dbus_connection_send_with_reply_and_block(state_->bus, message.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get()));
  if (!reply || !dbus_message_has_signature(reply.get(), "s")) return false;
  return Reader(reply.get()).string() == state_->owner;
}

void with_connection(const std::function<void(Connection&)>& use) {
  static std::mutex mutex;
  static std::unique_ptr<Connection> kept;
  // Held while use runs, and not recursive: a use that called with_connection again would
  // deadlock.
  const std::lock_guard lock(mutex);
  try {
    if (kept && !kept->still_serves()) kept.reset();
    if (!kept) kept = std::make_unique<Connection>();
    use(*kept);
  } catch (...) {
    // Any exception drops the connection, even a declined unlock that left it working; the next
    // call then opens a fresh one.
    kept.reset();
    throw;
  }
}

std::optional<std::string> Connection::readable_item(const Attributes& attributes) {
  auto [unlocked, locked] = state_->search(attributes);
  if (!unlocked.empty()) return unlocked.front();
  if (locked.empty()) return std::nullopt;
  // Only the first locked match is unlocked, as one readable item is enough.
  const auto now_unlocked = state_->unlock({locked.front()});
  if (std::find(now_unlocked.begin(), now_unlocked.end(), locked.front()) == now_unlocked.end()) throw StillLocked();
  return locked.front();
}

std::vector<std::string> Connection::all_items(const Attributes& attributes) {
  auto [unlocked, locked] = state_->search(attributes);
  if (!locked.empty()) state_->unlock(locked);
  unlocked.insert(unlocked.end(), locked.begin(), locked.end());
  return unlocked;
}

Secret Connection::secret_of(const std::string& item) {
  const Message reply = state_->call(item, kItemInterface, "GetSecret", "(oayays)",
                                     [&](Writer& writer) { writer.path(state_->session); });
  return state_->read_secret(Reader(reply.get()).inside(DBUS_TYPE_STRUCT));
}

void Connection::set_secret(const std::string& item, std::string_view bytes, const char* content_type) {
  state_->call(item, kItemInterface, "SetSecret", "",
               [&](Writer& writer) { state_->write_secret(writer, bytes, content_type); });
}

void Connection::create_item(const std::string& label, const Attributes& attributes, std::string_view bytes,
                             const char* content_type) {
  // Kept as a lambda because the call may be made twice; each run writes the secret anew.
  const auto create = [&] {
    return state_->call(kDefaultCollection, kCollectionInterface, "CreateItem", "oo", [&](Writer& writer) {
      writer.open(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& properties) {
        properties.property("org.freedesktop.Secret.Item.Label", "s", [&](Writer& value) { value.string(label); });
        properties.property("org.freedesktop.Secret.Item.Attributes", "a{ss}",
                            [&](Writer& value) { value.attributes(attributes); });
      });
      state_->write_secret(writer, bytes, content_type);
      writer.boolean(true);  // replace
    });
  };
  Message reply;
  try {
    reply = create();
  } catch (const Refusal& refusal) {
    // Two kinds of refusal can be mended: a missing default collection is created, a locked one
    // unlocked. The call is then repeated once, and a second refusal goes to the caller.
    const std::string& name = refusal.name();
    if (name == "org.freedesktop.Secret.Error.NoSuchObject" || name == DBUS_ERROR_UNKNOWN_METHOD ||
        name == DBUS_ERROR_UNKNOWN_OBJECT) {
      state_->create_default_collection();
    } else if (name == "org.freedesktop.Secret.Error.IsLocked") {
      // An empty list means nothing was unlocked, so the original IsLocked refusal is passed on.
      if (state_->unlock({kDefaultCollection}).empty()) throw;
    } else {
      throw;
    }
    reply = create();
  }
  Reader reader(reply.get());
  reader.path();
  state_->complete(reader.path());
}

void Connection::delete_item(const std::string& item) {
  const Message reply = state_->call(item, kItemInterface, "Delete", "o");
  // The service may ask the user before it deletes, so the call's answer alone does not end the
  // matter.
  state_->complete(Reader(reply.get()).path());
}

}  // namespace corvala::secret_service
