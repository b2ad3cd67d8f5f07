/*
 * Keeps one secret text in the desktop's Secret Service through libsecret. open_keychain_entry
 * connects and hands the connection to a SecretServiceEntry, whose read and write address the same
 * item by the attributes service and user. GErrors from libsecret become base::Error in
 * take_error. The calls are synchronous, so the calling thread waits for the service to answer.
 */
#include "store/keychain.h"

#include <libsecret/secret.h>

namespace peer {

namespace {

// Items match on service and user alone, whoever stored them.
const SecretSchema* identity_schema() {
  // Static, because callers get a pointer to it. The entry with the null name ends the attribute
  // list.
  static const SecretSchema schema = {
      "com.velmaro.vantry.Identity",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of err and frees it once the message is copied. A null err still gives an error
// with a general text.
base::Error take_error(GError* err) {
  base::Error e(err && err->message ? err->message : "unknown Secret Service error");
  if (err) g_error_free(err);
  return e;
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  // Takes over the caller's reference to service; the destructor gives it back.
  SecretServiceEntry(SecretService* service, std::string service_name, std::string user)
      : service_(service), service_name_(std::move(service_name)), user_(std::move(user)) {}
  ~SecretServiceEntry() override { g_object_unref(service_); }

  base::Result<std::optional<std::string>> read() override {
    GHashTable* attrs = attributes();
    GError* err = nullptr;
    SecretValue* value = secret_service_lookup_sync(service_, identity_schema(), attrs, nullptr, &err);
    g_hash_table_unref(attrs);
    // A lookup returns null both on failure and when no item matches, so err has to be checked
    // before value.
    if (err) return base::fail(take_error(err));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);  // libsecret wipes its own copy
    return std::optional<std::string>(std::move(text));
  }

  base::Status write(std::string_view secret) override {
    GHashTable* attrs = attributes();
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* err = nullptr;
    // An item that already has these attributes is replaced, so writing twice leaves one item.
    const gboolean ok = secret_service_store_sync(service_, identity_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                                  "Velmaro Vantry identity key", value, nullptr, &err);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (!ok) return base::fail(take_error(err));
    return {};
  }

 private:
  GHashTable* attributes() const {
    // The table has no free functions and borrows its strings from this entry, so it must be
    // released before the entry goes or its strings change. The caller unrefs it.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_name_.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>(user_.c_str()));
    return attrs;
  }

  SecretService* service_;
  std::string service_name_;
  std::string user_;
};

}  // namespace

base::Result<std::unique_ptr<CredentialEntry>> open_keychain_entry(std::string_view service,
                                                                    std::string_view user) {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!svc) return base::fail(take_error(err));
  return std::unique_ptr<CredentialEntry>(
      std::make_unique<SecretServiceEntry>(svc, std::string(service), std::string(user)));
}

}  // namespace peer
