#include "storage/secret_service_linux.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include <dbus/dbus.h>
#include <gcrypt.h>

#include "storage/crypto_linux.h"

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

constexpr const char* kDhAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
// RFC 2409's second Oakley group; its generator is 2.
constexpr const char* kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
constexpr size_t kPrimeBytes = 128;
// Far beyond the strength of a 1024-bit group, at a quarter of a full-length exponent's work.
constexpr size_t kExponentBytes = 32;
constexpr size_t kAesKeySize = 16;
constexpr size_t kAesBlock = 16;
constexpr size_t kSha256Size = 32;

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

struct MpiRelease {
  void operator()(gcry_mpi_t mpi) const { gcry_mpi_release(mpi); }  // wipes the limbs
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiRelease>;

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
std::string sender_of(DBusMessage* message) {
  const char* sender = dbus_message_get_sender(message);
  if (!sender) throw Failure("no sender");
  return sender;
}

void check(dbus_bool_t ok) {
  if (!ok) throw Failure("out of memory");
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
  Writer& open(int type, const char* signature, const std::function<void(Writer&)>& fill) {
    Writer inner;
    check(dbus_message_iter_open_container(&iter_, type, signature, &inner.iter_));
    fill(inner);
    check(dbus_message_iter_close_container(&iter_, &inner.iter_));
    return *this;
  }

 private:
  Writer() = default;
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

Mpi mpi_from_bytes(const unsigned char* data, size_t size) {
  gcry_mpi_t mpi = nullptr;
  if (gcry_mpi_scan(&mpi, GCRYMPI_FMT_USG, data, size, nullptr) != 0) throw Failure("bad number");
  return Mpi(mpi);
}

// Big-endian, left-padded to the prime's length, as the other side writes it.
SecretBytes bytes_of(gcry_mpi_t mpi) {
  SecretBytes bytes(kPrimeBytes);
  size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, bytes.data(), bytes.size(), &written, mpi) != 0) throw Failure("bad number");
  std::memmove(bytes.data() + (kPrimeBytes - written), bytes.data(), written);
  std::memset(bytes.data(), 0, kPrimeBytes - written);
  return bytes;
}

SecretBytes hmac_sha256(const SecretBytes& key, const unsigned char* data, size_t size) {
  gcry_md_hd_t hmac = nullptr;
  if (gcry_md_open(&hmac, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) throw Failure("no HMAC");
  SecretBytes out(kSha256Size);
  const bool ok = gcry_md_setkey(hmac, key.data(), key.size()) == 0;
  if (ok) {
    gcry_md_write(hmac, data, size);
    std::memcpy(out.data(), gcry_md_read(hmac, GCRY_MD_SHA256), out.size());
  }
  gcry_md_close(hmac);  // wipes its state
  if (!ok) throw Failure("no HMAC");
  return out;
}

// HKDF-SHA256 (RFC 5869) without salt or info, for the one block the AES key needs.
SecretBytes aes_key_from(const SecretBytes& shared) {
  const SecretBytes pseudo_random_key = hmac_sha256(SecretBytes(kSha256Size), shared.data(), shared.size());
  const unsigned char counter = 1;
  const SecretBytes block = hmac_sha256(pseudo_random_key, &counter, 1);
  SecretBytes key(kAesKeySize);
  std::memcpy(key.data(), block.data(), key.size());
  return key;
}

// AES-128-CBC with PKCS#7 padding under the session key.
class Cbc {
 public:
  Cbc(const SecretBytes& key, const unsigned char* iv) {
    ok_ = gcry_cipher_open(&handle_, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CBC, 0) == 0 &&
          gcry_cipher_setkey(handle_, key.data(), key.size()) == 0 && gcry_cipher_setiv(handle_, iv, kAesBlock) == 0;
    if (!ok_) throw Failure("no cipher");
  }
  Cbc(const Cbc&) = delete;
  Cbc& operator=(const Cbc&) = delete;
  ~Cbc() {
    if (handle_) gcry_cipher_close(handle_);  // wipes the key schedule
  }

  SecretBytes encrypt(std::string_view text) {
    const size_t pad = kAesBlock - text.size() % kAesBlock;
    SecretBytes buffer(text.size() + pad);
    std::memcpy(buffer.data(), text.data(), text.size());
    std::memset(buffer.data() + text.size(), static_cast<int>(pad), pad);
    if (gcry_cipher_encrypt(handle_, buffer.data(), buffer.size(), nullptr, 0) != 0) throw Failure("not encrypted");
    return buffer;
  }
  SecretBytes decrypt(const SecretBytes& sealed) {
    if (sealed.empty() || sealed.size() % kAesBlock != 0) throw Failure("bad secret");
    SecretBytes buffer(sealed.size());
    if (gcry_cipher_decrypt(handle_, buffer.data(), buffer.size(), sealed.data(), sealed.size()) != 0) {
      throw Failure("not decrypted");
    }
    const size_t pad = buffer.data()[buffer.size() - 1];
    const bool padded = pad >= 1 && pad <= kAesBlock &&
                        std::all_of(buffer.data() + buffer.size() - pad, buffer.data() + buffer.size(),
                                    [pad](unsigned char byte) { return byte == pad; });
    if (!padded) throw Failure("bad padding");
    return SecretBytes(buffer.text().substr(0, buffer.size() - pad));
  }

 private:
  gcry_cipher_hd_t handle_ = nullptr;
  bool ok_ = false;
};

}  // namespace

struct Connection::State {
  DBusConnection* bus = nullptr;
  std::string owner;    // the service's unique bus name; only it may complete a prompt
  std::string session;  // the transfer session's object path
  SecretBytes aes_key;  // empty in a plain session

  ~State() {
    if (bus) {
      // The service closes the transfer session when its client leaves the bus.
      dbus_connection_close(bus);
      dbus_connection_unref(bus);
    }
  }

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
    Message reply(dbus_connection_send_with_reply_and_block(bus, message.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get()));
    if (!reply) throw Refusal(error.name());
    if (!dbus_message_has_signature(reply.get(), reply_signature)) throw Failure("unexpected answer");
    return reply;
  }

  void open_session() {
    if (!gcrypt_ready()) throw Failure("no libgcrypt");
    SecretBytes random(kExponentBytes);
    if (!random_bytes(random.data(), random.size())) throw Failure("no random bytes");
    gcry_mpi_t raw_prime = nullptr;
    if (gcry_mpi_scan(&raw_prime, GCRYMPI_FMT_HEX, kPrimeHex, 0, nullptr) != 0) throw Failure("bad prime");
    const Mpi prime(raw_prime);
    const Mpi exponent = mpi_from_bytes(random.data(), random.size());
    const Mpi public_key(gcry_mpi_new(0));
    const Mpi generator(gcry_mpi_set_ui(nullptr, 2));
    gcry_mpi_powm(public_key.get(), generator.get(), exponent.get(), prime.get());

    Message reply;
    try {
      reply = call(kServicePath, kServiceInterface, "OpenSession", "vo", [&](Writer& writer) {
        writer.string(kDhAlgorithm).open(DBUS_TYPE_VARIANT, "ay", [&](Writer& variant) {
          variant.bytes(bytes_of(public_key.get()).text());
        });
      });
    } catch (const Refusal& refusal) {
      // A service without the encrypted transfer; libsecret falls back the same way.
      if (refusal.name() != DBUS_ERROR_NOT_SUPPORTED) throw;
      reply = call(kServicePath, kServiceInterface, "OpenSession", "vo", [&](Writer& writer) {
        writer.string("plain").open(DBUS_TYPE_VARIANT, "s", [&](Writer& variant) { variant.string(""); });
      });
      Reader reader(reply.get());
      reader.inside(DBUS_TYPE_VARIANT);
      session = reader.path();
      owner = sender_of(reply.get());
      return;
    }
    Reader reader(reply.get());
    Reader output = reader.inside(DBUS_TYPE_VARIANT);
    if (output.signature() != "ay") throw Failure("unexpected answer");
    const SecretBytes peer_bytes = output.bytes();
    session = reader.path();
    owner = sender_of(reply.get());

    const Mpi peer = mpi_from_bytes(peer_bytes.data(), peer_bytes.size());
    const Mpi one(gcry_mpi_set_ui(nullptr, 1));
    const Mpi prime_less_one(gcry_mpi_new(0));
    gcry_mpi_sub_ui(prime_less_one.get(), prime.get(), 1);
    if (gcry_mpi_cmp(peer.get(), one.get()) <= 0 || gcry_mpi_cmp(peer.get(), prime_less_one.get()) >= 0) {
      throw Failure("bad public key");
    }
    const Mpi shared(gcry_mpi_new(0));
    gcry_mpi_powm(shared.get(), peer.get(), exponent.get(), prime.get());
    aes_key = aes_key_from(bytes_of(shared.get()));
  }

  // The secret as the struct (oayays) the service takes: session, IV, value, content type.
  void write_secret(Writer& writer, std::string_view bytes, const char* content_type) {
    SecretBytes iv;
    SecretBytes value;
    if (aes_key.empty()) {
      value = SecretBytes(bytes);
    } else {
      iv = SecretBytes(kAesBlock);
      if (!random_bytes(iv.data(), iv.size())) throw Failure("no random bytes");
      value = Cbc(aes_key, iv.data()).encrypt(bytes);
    }
    writer.open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& secret) {
      secret.path(session).bytes(iv.text()).bytes(value.text()).string(content_type);
    });
  }

  Secret read_secret(Reader secret) {
    secret.path();
    const SecretBytes iv = secret.bytes();
    SecretBytes value = secret.bytes();
    std::string content_type = secret.string();
    if (aes_key.empty()) return {std::move(value), std::move(content_type)};
    if (iv.size() != kAesBlock) throw Failure("bad secret");
    return {Cbc(aes_key, iv.data()).decrypt(value), std::move(content_type)};
  }

  // Lets the service ask the user and waits for the answer, however long the user takes. Returns
  // the Completed signal, or null when the user dismissed the prompt.
  Message run_prompt(const std::string& prompt) {
    const std::string completed = "type='signal',sender='" + owner + "',interface='" + kPromptInterface +
                                  "',member='Completed',path='" + prompt + "'";
    const std::string vanished = "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                                 "',member='NameOwnerChanged',arg0='" + owner + "'";
    // The rules go again when the wait ends, however it ends: the connection is kept for later calls.
    struct Rules {
      DBusConnection* bus;
      std::vector<std::string> added;
      ~Rules() {
        for (const auto& rule : added) dbus_bus_remove_match(bus, rule.c_str(), nullptr);
      }
    } rules{bus, {}};
    for (const auto& rule : {completed, vanished}) {
      BusError error;
      dbus_bus_add_match(bus, rule.c_str(), error.get());
      if (error.is_set()) throw Failure("no signals");
      rules.added.push_back(rule);
    }
    call(prompt, kPromptInterface, "Prompt", "", [](Writer& writer) { writer.string(""); });
    for (;;) {
      while (Message message{dbus_connection_pop_message(bus)}) {
        const char* sender = dbus_message_get_sender(message.get());
        if (dbus_message_is_signal(message.get(), kPromptInterface, "Completed") && sender && owner == sender &&
            dbus_message_has_path(message.get(), prompt.c_str())) {
          if (!dbus_message_has_signature(message.get(), "bv")) throw Failure("unexpected answer");
          if (Reader(message.get()).boolean()) return nullptr;
          return message;
        }
        if (dbus_message_is_signal(message.get(), DBUS_INTERFACE_DBUS, "NameOwnerChanged") && sender &&
            std::strcmp(sender, DBUS_SERVICE_DBUS) == 0) {
          throw Failure("the service left");
        }
      }
      if (!dbus_connection_read_write(bus, -1)) throw Failure("disconnected");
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

  std::pair<std::vector<std::string>, std::vector<std::string>> search(const Attributes& attributes) {
    const Message reply = call(kServicePath, kServiceInterface, "SearchItems", "aoao",
                               [&](Writer& writer) { writer.attributes(attributes); });
    Reader reader(reply.get());
    auto unlocked = reader.paths();
    auto locked = reader.paths();
    return {std::move(unlocked), std::move(locked)};
  }

  // The paths the service has unlocked, asking the user where it must.
  std::vector<std::string> unlock(const std::vector<std::string>& paths) {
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
    reader.path();
    complete(reader.path());
  }
};

Connection::Connection() : state_(std::make_unique<State>()) {
  BusError error;
  state_->bus = dbus_bus_get_private(DBUS_BUS_SESSION, error.get());
  if (!state_->bus) throw Failure("no session bus");
  dbus_connection_set_exit_on_disconnect(state_->bus, false);
  state_->open_session();
}

Connection::~Connection() = default;

bool Connection::still_serves() {
  if (!dbus_connection_get_is_connected(state_->bus)) return false;
  Message message(
      dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner"));
  if (!message) return false;
  const char* name = kBusName;
  if (!dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return false;
  BusError error;
  Message reply(
      dbus_connection_send_with_reply_and_block(state_->bus, message.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get()));
  if (!reply || !dbus_message_has_signature(reply.get(), "s")) return false;
  return Reader(reply.get()).string() == state_->owner;
}

void with_connection(const std::function<void(Connection&)>& use) {
  static std::mutex mutex;
  static std::unique_ptr<Connection> kept;
  const std::lock_guard lock(mutex);
  try {
    if (kept && !kept->still_serves()) kept.reset();
    if (!kept) kept = std::make_unique<Connection>();
    use(*kept);
  } catch (...) {
    kept.reset();
    throw;
  }
}

std::optional<std::string> Connection::readable_item(const Attributes& attributes) {
  auto [unlocked, locked] = state_->search(attributes);
  if (!unlocked.empty()) return unlocked.front();
  if (locked.empty()) return std::nullopt;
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
    const std::string& name = refusal.name();
    if (name == "org.freedesktop.Secret.Error.NoSuchObject" || name == DBUS_ERROR_UNKNOWN_METHOD ||
        name == DBUS_ERROR_UNKNOWN_OBJECT) {
      state_->create_default_collection();
    } else if (name == "org.freedesktop.Secret.Error.IsLocked") {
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
  state_->complete(Reader(reply.get()).path());
}

}  // namespace corvala::secret_service
