#include "storage/credential_store.h"

#include <windows.h>
#include <wincred.h>

#include <string>

#include "storage/error.h"
#include "storage/secret.h"
#include "storage/utf16_windows.h"
#include "storage/utf8.h"

namespace corvala {
namespace {

const char* const kNotStored =
    "Das Passwort konnte nicht in der Anmeldeinformationsverwaltung von Windows gespeichert werden.";
const char* const kNotDeleted =
    "Das Passwort konnte nicht aus der Anmeldeinformationsverwaltung von Windows gelöscht werden.";

[[noreturn]] void fail_unreachable(DWORD code) {
  throw Error("Die Anmeldeinformationsverwaltung von Windows ist nicht erreichbar (Fehler " + std::to_string(code) +
              ").");
}

std::wstring wide(std::string_view utf8) {
  auto text = utf8_to_utf16(utf8);
  if (!text) throw Error("Dienst- und Benutzername müssen gültiger UTF-8-Text sein.");
  return std::move(*text);
}

// Owns a credential read from the store; its secret is wiped before CredFree releases it.
class StoredCredential {
 public:
  StoredCredential() = default;
  StoredCredential(const StoredCredential&) = delete;
  StoredCredential& operator=(const StoredCredential&) = delete;
  ~StoredCredential() {
    if (!credential_) return;
    if (credential_->CredentialBlob) wipe(credential_->CredentialBlob, credential_->CredentialBlobSize);
    CredFree(credential_);
  }
  PCREDENTIALW* out() { return &credential_; }
  const CREDENTIALW& operator*() const { return *credential_; }
  const CREDENTIALW* operator->() const { return credential_; }

 private:
  PCREDENTIALW credential_ = nullptr;
};

// Reads a generic credential; false when there is none under that target.
bool read_generic(const std::wstring& target, StoredCredential& credential) {
  if (CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, credential.out())) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND) return false;
  fail_unreachable(code);
}

// Deletes a generic credential; none under that target is fine.
void delete_generic(const std::wstring& target) {
  if (CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return;
  const DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND) return;
  if (code == ERROR_NO_SUCH_LOGON_SESSION) fail_unreachable(code);
  throw Error(kNotDeleted);
}

// We store UTF-8. Credentials made elsewhere (the Windows credential dialogs, cmdkey and most
// tools) hold UTF-16LE, which never passes as UTF-8 text: ASCII in UTF-16LE is full of zero bytes.
std::string secret_text(const CREDENTIALW& credential) {
  if (credential.CredentialBlobSize == 0 || !credential.CredentialBlob) return std::string();
  const std::string_view bytes(reinterpret_cast<const char*>(credential.CredentialBlob),
                               credential.CredentialBlobSize);
  if ((is_valid_utf8(bytes) && bytes.find('\0') == std::string_view::npos) || bytes.size() % 2 != 0) {
    return std::string(bytes);
  }
  std::wstring utf16(bytes.size() / 2, L'\0');
  CopyMemory(utf16.data(), bytes.data(), bytes.size());
  auto text = utf16_to_utf8(utf16);
  wipe(utf16.data(), utf16.size() * sizeof(wchar_t));
  return text ? std::move(*text) : std::string(bytes);
}

}  // namespace

std::optional<std::string> get_password(std::string_view service, std::string_view user) {
  const std::wstring service_name = wide(service);
  const std::wstring user_name = wide(user);

  StoredCredential credential;
  if (read_generic(user_name + L"@" + service_name, credential)) return secret_text(*credential);

  // The other common layout: the service alone as the target, the user in UserName.
  StoredCredential by_service;
  if (read_generic(service_name, by_service) && by_service->UserName && user_name == by_service->UserName) {
    return secret_text(*by_service);
  }
  return std::nullopt;
}

void set_password(std::string_view service, std::string_view user, std::string_view secret) {
  std::wstring target = wide(user) + L"@" + wide(service);
  std::wstring user_name = wide(user);
  if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) throw Error(kNotStored);
  std::string blob(secret);
  WipeOnExit wipe_blob(blob);

  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user_name.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<BYTE*>(blob.data());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // CredWriteW creates the credential or replaces the one under the same target and type.
  if (!CredWriteW(&credential, 0)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NO_SUCH_LOGON_SESSION) fail_unreachable(code);
    throw Error(kNotStored);
  }
}

void delete_password(std::string_view service, std::string_view user) {
  const std::wstring service_name = wide(service);
  const std::wstring user_name = wide(user);
  delete_generic(user_name + L"@" + service_name);
  // The other layout, when it holds this user.
  StoredCredential by_service;
  if (read_generic(service_name, by_service) && by_service->UserName && user_name == by_service->UserName) {
    delete_generic(service_name);
  }
}

// The Credential Manager shows no dialog for these calls.
void set_keyring_dialog_parent(std::uint64_t) {}

}  // namespace corvala
