// The credential store on the Secret Service, through libsecret's simple
// password calls. Every entry carries the two attributes "service" and
// "account"; lookups match on those alone (not on the schema name), so an
// entry made by another tool with the same attributes is the same entry.
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>

#include "core/gobject.hpp"
#include "core/main_thread.hpp"
#include "core/runtime.hpp"
#include "platform/credential_store.hpp"

namespace platform {
namespace {

// Built once and kept for the whole run, so the pointer stays valid for every call. The entry with
// the null name ends the attribute list, and the two names before it must match those passed in
// the calls below.
const SecretSchema* schema() {
    static const SecretSchema value = {kCredentialSchemaName,
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

namespace glib = core::glib;

// A GCancellable cancelled when the calling task's stop is requested.
class Cancel {
  public:
    // If stop was already requested, the callback runs inside this constructor, so the libsecret
    // call that follows gets a cancellable that is already cancelled.
    Cancel()
        : cancellable_(glib::Ref<GCancellable>::adopt(g_cancellable_new())),
          on_stop_(core::current_stop_token(),
                   [c = cancellable_.get()] { g_cancellable_cancel(c); }) {}
    GCancellable* get() const { return cancellable_.get(); }

  private:
    glib::Ref<GCancellable> cancellable_;
    // Declared after cancellable_, so it is destroyed first. Its destructor waits for a callback
    // running on another thread, which keeps the raw pointer held by that callback valid.
    std::stop_callback<std::function<void()>> on_stop_;
};

// Also accepts an unset error, as when a store fails without giving a reason, and then uses the
// fixed text.
core::Error to_error(const glib::Error& error) {
    return core::Error::text(error && error.get()->message ? error.get()->message
                                                           : "the credential store failed");
}

class SecretServiceStore final : public CredentialStore {
  public:
    core::Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) override {
        // A string_view need not end in a zero byte, which the C calls rely on, so both names are
        // copied.
        std::string s(service), a(account);
        // The call below blocks until D-Bus answers, which on the main thread would freeze the
        // window.
        core::main_thread::assert_not_current("the credential store");
        Cancel cancel;
        glib::Error error;
        // libsecret hands the string over, and it has to be released with secret_password_free
        // rather than g_free.
        glib::Owned<gchar, secret_password_free> secret(
            secret_password_lookup_sync(schema(), cancel.get(), error.out(), "service", s.c_str(),
                                        "account", a.c_str(), nullptr));
        // The error is checked before the null result, because null alone means only that no entry
        // matched.
        if (error) return std::unexpected(to_error(error));
        if (!secret) return std::optional<std::string>();
        return std::optional<std::string>(secret.get());
    }

    core::Status write(std::string_view service, std::string_view account,
                       std::string_view secret) override {
        std::string s(service), a(account), v(secret);
        // The label is for people looking through their keyring and plays no part in lookups.
        // Service "mail" and account "work" give "mail (work)".
        std::string label = s + " (" + a + ")";
        core::main_thread::assert_not_current("the credential store");
        Cancel cancel;
        glib::Error error;
        gboolean stored = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), cancel.get(),
            error.out(), "service", s.c_str(), "account", a.c_str(), nullptr);
        // Either sign counts as a failure; FALSE with no error set gets the fixed text from
        // to_error.
        if (error || !stored) return std::unexpected(to_error(error));
        return {};
    }

    core::Status erase(std::string_view service, std::string_view account) override {
        std::string s(service), a(account);
        core::main_thread::assert_not_current("the credential store");
        Cancel cancel;
        glib::Error error;
        // FALSE without an error only means there was nothing to delete.
        secret_password_clear_sync(schema(), cancel.get(), error.out(), "service", s.c_str(),
                                   "account", a.c_str(), nullptr);
        if (error) return std::unexpected(to_error(error));
        return {};
    }
};

}  // namespace

// Each call makes a new object, but the objects hold no state, so all of them work on the same
// entries.
std::shared_ptr<CredentialStore> system_credential_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace platform
