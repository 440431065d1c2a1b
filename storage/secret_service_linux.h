#pragma once
#include <memory>

#include <libsecret/secret.h>

namespace corvala {

// Owners for the GLib and libsecret objects the Secret Service calls hand back.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct SecretPasswordFree {
  void operator()(gchar* password) const { secret_password_free(password); }
};
struct GHashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct GObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using SecretPasswordPtr = std::unique_ptr<gchar, SecretPasswordFree>;
using HashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ObjectListPtr = std::unique_ptr<GList, GObjectListFree>;

// A schema with string attributes only; unnamed trailing attributes end the list.
constexpr SecretSchema string_schema(const char* name, SecretSchemaFlags flags, const char* first,
                                     const char* second) {
  SecretSchema schema{};
  schema.name = name;
  schema.flags = flags;
  schema.attributes[0] = {first, SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {second, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

}  // namespace corvala
