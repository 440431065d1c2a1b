#include "storage/secret_service/client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <dbus/dbus.h>

#include "storage/secret_service/dbus_message.h"

namespace corvala::secret_service {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kNoObject = "/";  // a prompt or collection path that stands for none

// Long enough to read a dialog and type a master password.
std::atomic<std::chrono::milliseconds::rep> person_timeout_ms{std::chrono::milliseconds(std::chrono::minutes(5)).count()};

// libdbus's own default for a call that waits on no person.
constexpr std::chrono::milliseconds kUsualTimeout = std::chrono::seconds(25);

thread_local std::optional<std::chrono::steady_clock::time_point> deadline_of_thread;

// What is left of the thread's deadline, capped at the wait given; Unanswered once it has passed.
std::chrono::milliseconds time_left(std::chrono::milliseconds wait) {
  if (!deadline_of_thread) return wait;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_of_thread - std::chrono::steady_clock::now());
  if (left.count() <= 0) throw Unanswered();
  return std::min(wait, left);
}

std::mutex prompt_window_mutex;
std::string prompt_window;

std::string current_prompt_window() {
  const std::lock_guard lock(prompt_window_mutex);
  return prompt_window;
}

// The bus's word that the service's name has a new owner, or none.
const std::string kOwnerRule = "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                               "',member='NameOwnerChanged',arg0='" + std::string(kBusName) + "'";

// Errors that say the service is not there or did not answer, rather than that it refused.
bool says_service_absent(const std::string& name) {
  return name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER || name == DBUS_ERROR_NO_REPLY ||
         name == DBUS_ERROR_TIMEOUT || name == DBUS_ERROR_DISCONNECTED || name == DBUS_ERROR_NO_SERVER;
}

// A service may make a new session's shared secret start with a zero byte, which KWallet hashes
// differently; each new try has that chance, 1 in 256.
constexpr int kSessionTries = 4;

}  // namespace

std::chrono::milliseconds person_timeout() { return std::chrono::milliseconds(person_timeout_ms.load()); }

void set_person_timeout(std::chrono::milliseconds timeout) { person_timeout_ms = timeout.count(); }

std::optional<std::chrono::steady_clock::time_point> thread_deadline() { return deadline_of_thread; }

void set_thread_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_of_thread = deadline;
}

void set_prompt_window(std::string window_id) {
  const std::lock_guard lock(prompt_window_mutex);
  prompt_window = std::move(window_id);
}

struct Connection::State {
  DBusConnection* bus = nullptr;
  // The unique bus name of the service that opened the session. Calls go to it, not to the
  // well-known name: only it holds the session, and a newcomer that took the name over must not
  // receive secrets meant for it.
  std::string owner;
  bool owner_left = false;
  std::string session;               // the transfer session's object path
  std::optional<Transfer> transfer;  // none in a plain session

  ~State() {
    if (bus) {
      // The service closes the transfer session when its client leaves the bus.
      dbus_connection_close(bus);
      dbus_connection_unref(bus);
    }
  }

  enum class Wait { usual, person };

  Message call(const std::string& path, const char* interface, const char* method, const char* reply_signature,
               const std::function<void(Writer&)>& arguments = {}, Wait wait = Wait::usual) {
    // libdbus aborts the process on a malformed path rather than failing the call.
    if (!dbus_validate_path(path.c_str(), nullptr)) throw Failure("not an object path");
    // Until the service has answered once the well-known name is asked, which starts the service
    // where the bus can; from then on only the owner that answered.
    Message message(dbus_message_new_method_call(owner.empty() ? kBusName : owner.c_str(), path.c_str(), interface,
                                                 method));
    if (!message) throw Failure("out of memory");
    if (arguments) {
      Writer writer(message.get());
      arguments(writer);
    }
    const std::chrono::milliseconds given = wait == Wait::person ? person_timeout() : kUsualTimeout;
    const std::chrono::milliseconds timeout = time_left(given);
    BusError error;
    Message reply(dbus_connection_send_with_reply_and_block(bus, message.get(), static_cast<int>(timeout.count()),
                                                            error.get()));
    if (!reply) {
      if (error.name() == DBUS_ERROR_NO_REPLY) {
        // Only a wait that ran its whole time for a person is the person's silence; one cut short by
        // the thread's deadline is the service's.
        if (wait == Wait::person && timeout == given) throw NoAnswer();
        throw Unanswered();
      }
      throw Refusal(error.name());
    }
    if (!dbus_message_has_signature(reply.get(), reply_signature)) throw Failure("unexpected answer");
    return reply;
  }

  // Takes note of a message that arrived outside a call: the bus's word on the service's owner;
  // anything else (a late signal of an earlier prompt) is of no more use.
  void note(DBusMessage* message) {
    if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) return;
    const char* sender = dbus_message_get_sender(message);
    if (!sender || std::strcmp(sender, DBUS_SERVICE_DBUS) != 0 || !dbus_message_has_signature(message, "sss")) return;
    Reader reader(message);
    if (reader.string() != kBusName) return;
    reader.string();
    if (reader.string() != owner) owner_left = true;
  }

  void open_session(Transfer keys) {
    BusError error;
    dbus_bus_add_match(bus, kOwnerRule.c_str(), error.get());
    if (error.is_set()) throw Failure("no signals");
    introduce();
    start_session(std::move(keys));
  }

  // gnome-keyring registers a new client of its service from an idle callback. When the client's
  // first call is OpenSession and arrives before that callback ran, the daemon finds no client and
  // aborts, taking every password of the desktop session with it. So the first call on a new
  // connection is one that needs no client, the one libsecret makes first: the service's
  // properties. Its answer names the owner that every later call then goes to.
  void introduce() {
    try {
      const Message reply = call(kServicePath, DBUS_INTERFACE_PROPERTIES, "GetAll", "a{sv}",
                                 [](Writer& writer) { writer.string(kServiceInterface); });
      owner = sender_of(reply.get());
    } catch (const Refusal& refusal) {
      // A service without the properties still took a call first; the session's answer names it.
      if (says_service_absent(refusal.name())) throw;
    }
  }

  // A transfer session on this connection, trying new keys where the shared secret is one KWallet
  // would derive another key from.
  void start_session(Transfer keys) {
    for (int tries = 1;; ++tries) {
      if (open_session_with(keys)) return;
      if (tries == kSessionTries) throw Failure("no usable session key");
      keys = Transfer();
    }
  }

  // Opens a transfer session; false when its shared secret is one that KWallet would derive another
  // key from, after closing it again.
  bool open_session_with(Transfer& keys) {
    Message reply;
    bool encrypted = true;
    try {
      reply = call(kServicePath, kServiceInterface, "OpenSession", "vo", [&](Writer& writer) {
        writer.string(kTransferAlgorithm).open(DBUS_TYPE_VARIANT, "ay", [&](Writer& variant) {
          variant.bytes(keys.public_key());
        });
      });
    } catch (const Refusal& refusal) {
      // The protocol lets a client fall back to the plain transfer whatever the reason the service
      // gives for refusing the encrypted one: NotSupported, or InvalidArgs from a KWallet without
      // its crypto plug-ins. Secrets then cross the user's own session bus in the clear, which any
      // of the user's programs may already ask the service for.
      if (says_service_absent(refusal.name())) throw;
      encrypted = false;
      reply = call(kServicePath, kServiceInterface, "OpenSession", "vo", [&](Writer& writer) {
        writer.string("plain").open(DBUS_TYPE_VARIANT, "s", [&](Writer& variant) { variant.string(""); });
      });
    }
    if (owner.empty()) owner = sender_of(reply.get());
    Reader reader(reply.get());
    Reader output = reader.inside(DBUS_TYPE_VARIANT);
    std::string path = reader.path();
    if (!encrypted) {
      session = std::move(path);
      transfer.reset();
      return true;
    }
    if (output.signature() != "ay") throw Failure("unexpected answer");
    if (!keys.agree(output.bytes())) {
      try {
        call(path, kSessionInterface, "Close", "");
      } catch (const Failure&) {
        // It closes with the connection at the latest.
      }
      return false;
    }
    session = std::move(path);
    transfer = std::move(keys);
    return true;
  }

  // The secret as the struct (oayays) the service takes: session, IV, value, content type.
  void write_secret(Writer& writer, std::string_view bytes, const char* content_type) {
    Transfer::Sealed sealed;
    if (transfer) {
      sealed = transfer->seal(bytes);
    } else {
      sealed.value = SecretBytes(bytes);
    }
    writer.open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& secret) {
      secret.path(session).bytes(sealed.iv.text()).bytes(sealed.value.text()).string(content_type);
    });
  }

  Secret read_secret(Reader secret) {
    secret.path();
    const SecretBytes iv = secret.bytes();
    SecretBytes value = secret.bytes();
    std::string content_type = secret.string();
    if (!transfer) return {std::move(value), std::move(content_type)};
    return {transfer->open(iv, value), std::move(content_type)};
  }

  // Lets the service ask the user and waits for the answer, up to the time a person is given; a
  // prompt nobody answered by then is dismissed, so that its dialog does not stay behind. Returns
  // the Completed signal, or null when the user dismissed the prompt.
  Message run_prompt(const std::string& prompt) {
    const std::string completed = "type='signal',sender='" + owner + "',interface='" + kPromptInterface +
                                  "',member='Completed',path='" + prompt + "'";
    // The rule goes again when the wait ends, however it ends: the connection is kept for later calls.
    struct Rule {
      DBusConnection* bus;
      const std::string& text;
      ~Rule() { dbus_bus_remove_match(bus, text.c_str(), nullptr); }
    };
    BusError error;
    dbus_bus_add_match(bus, completed.c_str(), error.get());
    if (error.is_set()) throw Failure("no signals");
    const Rule rule{bus, completed};

    const std::chrono::milliseconds waiting = time_left(person_timeout());
    const bool for_person_only = waiting == person_timeout();
    const auto deadline = std::chrono::steady_clock::now() + waiting;
    const std::string window = current_prompt_window();
    call(prompt, kPromptInterface, "Prompt", "", [&](Writer& writer) { writer.string(window); }, Wait::person);
    for (;;) {
      while (Message message{dbus_connection_pop_message(bus)}) {
        const char* sender = dbus_message_get_sender(message.get());
        if (dbus_message_is_signal(message.get(), kPromptInterface, "Completed") && sender && owner == sender &&
            dbus_message_has_path(message.get(), prompt.c_str())) {
          if (!dbus_message_has_signature(message.get(), "bv")) throw Failure("unexpected answer");
          if (Reader(message.get()).boolean()) return nullptr;
          return message;
        }
        note(message.get());
        if (owner_left) throw Failure("the service left");
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        dismiss(prompt);
        if (for_person_only) throw NoAnswer();
        throw Unanswered();
      }
      if (!dbus_connection_read_write(bus, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)))) {
        throw Failure("disconnected");
      }
    }
  }

  // The session in use is closed and a new one opened on the same connection.
  void renew_session(Transfer keys) {
    if (!session.empty()) {
      try {
        call(session, kSessionInterface, "Close", "");
      } catch (const Failure&) {
        // It closes with the connection at the latest.
      }
    }
    session.clear();
    transfer.reset();
    start_session(std::move(keys));
  }

  void dismiss(const std::string& prompt) {
    try {
      call(prompt, kPromptInterface, "Dismiss", "");
    } catch (const Failure&) {
      // The prompt may have ended meanwhile; nothing is left to close then.
    }
  }

  // What a completed prompt hands back, when it is of the given signature.
  static std::optional<Reader> prompt_result(const Message& completed, const char* signature) {
    if (!completed) return std::nullopt;
    Reader reader(completed.get());
    reader.boolean();
    Reader result = reader.inside(DBUS_TYPE_VARIANT);
    if (result.signature() != signature) throw Failure("unexpected answer");
    return result;
  }

  // KeePassXC answers a search only once its database is unlocked, which may wait for its user.
  std::pair<std::vector<std::string>, std::vector<std::string>> search(const Attributes& attributes) {
    const Message reply = call(
        kServicePath, kServiceInterface, "SearchItems", "aoao", [&](Writer& writer) { writer.attributes(attributes); },
        Wait::person);
    Reader reader(reply.get());
    auto unlocked = reader.paths();
    auto locked = reader.paths();
    return {std::move(unlocked), std::move(locked)};
  }

  // The paths the service has unlocked, asking the user where it must.
  std::vector<std::string> unlock(const std::vector<std::string>& paths) {
    const Message reply = call(
        kServicePath, kServiceInterface, "Unlock", "aoo", [&](Writer& writer) { writer.paths(paths); }, Wait::person);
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

  // Unlocks items, asking the user where the service must; StillLocked when one stays locked.
  void unlock_every(const std::vector<std::string>& items) {
    const auto now_unlocked = unlock(items);
    for (const auto& item : items) {
      if (std::find(now_unlocked.begin(), now_unlocked.end(), item) == now_unlocked.end()) throw StillLocked();
    }
  }

  // Waits for a prompt the service handed back with a call's answer; a dismissed one leaves the
  // collection or item as it was, as a declined unlock does.
  void complete(const std::string& prompt) {
    if (prompt != kNoObject && !run_prompt(prompt)) throw StillLocked();
  }

  void create_default_collection() {
    const Message reply = call(
        kServicePath, kServiceInterface, "CreateCollection", "oo",
        [](Writer& writer) {
          writer
              .open(DBUS_TYPE_ARRAY, "{sv}",
                    [](Writer& properties) {
                      properties.property("org.freedesktop.Secret.Collection.Label", "s",
                                          [](Writer& label) { label.string("Default keyring"); });
                    })
              .string("default");
        },
        Wait::person);
    Reader reader(reply.get());
    reader.path();
    complete(reader.path());
  }
};

Connection::Connection() : Connection(Transfer()) {}

Connection::Connection(Transfer keys) : state_(std::make_unique<State>()) {
  // libdbus sets up its global locks lazily; threads that connect at the same moment would race there.
  static std::once_flag threads_ready;
  std::call_once(threads_ready, [] { dbus_threads_init_default(); });
  BusError error;
  state_->bus = dbus_bus_get_private(DBUS_BUS_SESSION, error.get());
  if (!state_->bus) throw Failure("no session bus");
  dbus_connection_set_exit_on_disconnect(state_->bus, false);
  state_->open_session(std::move(keys));
}

Connection::~Connection() = default;

void Connection::renew_session(Transfer keys) { state_->renew_session(std::move(keys)); }

bool Connection::still_serves() {
  if (!dbus_connection_get_is_connected(state_->bus)) return false;
  dbus_connection_read_write(state_->bus, 0);  // takes in what has arrived, without waiting
  while (Message message{dbus_connection_pop_message(state_->bus)}) state_->note(message.get());
  return !state_->owner_left && dbus_connection_get_is_connected(state_->bus);
}

std::optional<std::string> Connection::readable_item(const Attributes& attributes) {
  auto [unlocked, locked] = state_->search(attributes);
  if (!unlocked.empty()) return unlocked.front();
  if (locked.empty()) return std::nullopt;
  state_->unlock_every({locked.front()});
  return locked.front();
}

std::vector<std::string> Connection::all_items(const Attributes& attributes) {
  auto [unlocked, locked] = state_->search(attributes);
  // A change to an item left locked would fail anyway; said now, as the person's answer, it is not
  // tried again on a new connection, which would ask them a second time.
  if (!locked.empty()) state_->unlock_every(locked);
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
  const auto create = [&] {
    return state_->call(
        kDefaultCollection, kCollectionInterface, "CreateItem", "oo",
        [&](Writer& writer) {
          writer.open(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& properties) {
            properties.property("org.freedesktop.Secret.Item.Label", "s", [&](Writer& value) { value.string(label); });
            properties.property("org.freedesktop.Secret.Item.Attributes", "a{ss}",
                                [&](Writer& value) { value.attributes(attributes); });
          });
          state_->write_secret(writer, bytes, content_type);
          writer.boolean(true);  // replace
        },
        State::Wait::person);
  };
  Message reply;
  try {
    reply = create();
  } catch (const Refusal& refusal) {
    const std::string& name = refusal.name();
    if (name == "org.freedesktop.Secret.Error.NoSuchObject" || name == DBUS_ERROR_UNKNOWN_METHOD ||
        name == DBUS_ERROR_UNKNOWN_OBJECT) {
      state_->create_default_collection();
    } else if (name == "org.freedesktop.Secret.Error.IsLocked") {
      if (state_->unlock({kDefaultCollection}).empty()) throw StillLocked();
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
  state_->complete(Reader(reply.get()).path());
}

}  // namespace corvala::secret_service
