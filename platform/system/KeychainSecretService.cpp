#include "platform/system/KeychainSecretService.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/system/ApplicationServices.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace ltv::sys {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

const SecretSchema* genericPasswordSchema() {
  // Items made by other clients with the same two attributes count as well.
  static const SecretSchema schema = {
      "com.lyretomevaults.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// Cancels the calls it guards once the time is up. Real time on purpose: it bounds another
// process, not the application's own schedule, so a test's manual clock must not stop it.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), watcher_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!finished_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread watcher_;
};

// `what`, followed by the error's text when there is one; frees the error.
std::string withError(std::string what, GError* error) {
  if (error) {
    what += ": ";
    what += error->message;
    g_error_free(error);
  }
  return what;
}

void logFailure(const std::string& what, GError* error) {
  UnifiedLog(bundleIdentifier().value_or("LTV"), "Keychain")
      .write(LogLevel::Error, "Keychain Secret Service: " + withError(what, error), false);
}

// Finding a bus is never allowed to start one (GLib would try an X11 autolaunch).
bool sessionBusKnown() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// True when the bus call answered a list or a boolean that holds the secrets name.
bool busOffers(GDBusConnection* bus, const char* method, GVariant* arguments, const Deadline& deadline) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, arguments, nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(KeychainSecretService::callTimeout.count()), deadline.cancellable(),
      &error);
  if (!reply) {
    logFailure(std::string("the bus did not answer ") + method, error);
    return false;
  }
  bool offered = false;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    offered = owned;
  } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    while (!offered && g_variant_iter_loop(names, "&s", &name)) offered = g_strcmp0(name, kSecretsBusName) == 0;
    g_variant_iter_free(names);
  }
  g_variant_unref(reply);
  return offered;
}

class Attributes {
 public:
  Attributes(const std::string& service, const std::string& account)
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

}  // namespace

struct KeychainSecretService::Session {
  SecretService* service;
  ~Session() { g_object_unref(service); }
};

std::shared_ptr<KeychainSecretService> KeychainSecretService::connect(std::string& unavailable) {
  unavailable = "no Secret Service on the session bus";
  if (!sessionBusKnown()) return nullptr;
  Deadline deadline(connectTimeout);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &error);
  if (!bus) {
    unavailable = withError("the session bus cannot be reached", error);
    return nullptr;
  }
  // A desktop may start its keyring on demand, so an activatable name counts as offered.
  const bool offered = busOffers(bus, "NameHasOwner", g_variant_new("(s)", kSecretsBusName), deadline) ||
                       busOffers(bus, "ListActivatableNames", nullptr, deadline);
  g_object_unref(bus);
  if (!offered) return nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
  if (!service) {
    unavailable = withError("the Secret Service opens no session", error);
    return nullptr;
  }
  // Items go into the default collection. A keyring never unlocked has none, and making one asks
  // for a new password at a prompt: a headless session cannot show it, so every store would fail
  // and the server connection would be lost; the file store keeps the tokens instead. A locked
  // collection stays chosen: the desktop asks to unlock it, and the tokens already kept there are
  // found again.
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
  if (!collection) {
    unavailable = withError("the Secret Service has no default collection", error);
    g_object_unref(service);
    return nullptr;
  }
  g_object_unref(collection);
  return std::make_shared<KeychainSecretService>(std::make_unique<Session>(Session{service}));
}

KeychainSecretService::KeychainSecretService(std::unique_ptr<Session> session) : session_(std::move(session)) {}

KeychainSecretService::~KeychainSecretService() = default;

KeychainStatus KeychainSecretService::store(const std::string& service, const std::string& account,
                                            std::string_view secret) {
  std::lock_guard lock(mutex_);
  Deadline deadline(callTimeout);
  Attributes attributes(service, account);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string label = service + " " + account;
  GError* error = nullptr;
  // The service replaces an item with the same attributes in the same call.
  const gboolean stored =
      secret_service_store_sync(session_->service, genericPasswordSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                label.c_str(), value, deadline.cancellable(), &error);
  secret_value_unref(value);
  if (stored) return KeychainStatus::success;
  logFailure("cannot store the item of " + account, error);
  return KeychainStatus::failed;
}

KeychainStatus KeychainSecretService::find(const std::string& service, const std::string& account,
                                           std::string& secret) {
  std::lock_guard lock(mutex_);
  Deadline deadline(callTimeout);
  Attributes attributes(service, account);
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_sync(session_->service, genericPasswordSchema(), attributes.get(),
                                                  deadline.cancellable(), &error);
  if (!value) {
    if (!error) return KeychainStatus::itemNotFound;
    logFailure("cannot look up the item of " + account, error);
    return KeychainStatus::failed;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  secret.assign(bytes, length);
  secret_value_unref(value);
  return KeychainStatus::success;
}

KeychainStatus KeychainSecretService::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  Deadline deadline(callTimeout);
  Attributes attributes(service, account);
  GError* error = nullptr;
  if (secret_service_clear_sync(session_->service, genericPasswordSchema(), attributes.get(), deadline.cancellable(),
                                &error))
    return KeychainStatus::success;
  if (!error) return KeychainStatus::itemNotFound;
  logFailure("cannot remove the item of " + account, error);
  return KeychainStatus::failed;
}

}  // namespace ltv::sys
