#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

// A SecretService that never prompts: whatever would need the owner's answer fails at once, so no dialog can
// appear behind a lock the application holds. The type lives outside our namespace because GLib's type macros
// declare plain C functions.
struct NorviQuietService {
  SecretService parent;
};
struct NorviQuietServiceClass {
  SecretServiceClass parent_class;
};

namespace {

GQuark quiet_prompt_quark() { return g_quark_from_static_string("norvi-secret-store-prompt-refused"); }

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
  g_set_error_literal(error, quiet_prompt_quark(), 1, "a keyring prompt was refused");
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  g_task_return_new_error(task, quiet_prompt_quark(), 1, "a keyring prompt was refused");
  g_object_unref(task);
}

GVariant* refused_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace

G_DEFINE_TYPE(NorviQuietService, norvi_quiet_service, SECRET_TYPE_SERVICE)

static void norvi_quiet_service_init(NorviQuietService*) {}

static void norvi_quiet_service_class_init(NorviQuietServiceClass* klass) {
  SecretServiceClass* service = reinterpret_cast<SecretServiceClass*>(klass);
  service->prompt_sync = refuse_prompt_sync;
  service->prompt_async = refuse_prompt_async;
  service->prompt_finish = refused_prompt_finish;
}

namespace norvi::secret_store {

namespace {

constexpr char kContentType[] = "application/octet-stream";
constexpr char kPlainAlgorithm[] = "plain";
constexpr std::size_t kMaxGroupLength = 1024;

StoreFailure unavailable(std::string detail) { return StoreFailure{true, 0, std::move(detail)}; }

// The fixed table from the keyring's errors to the status numbers the Keychain texts carry:
//   a refused prompt, or org.freedesktop.Secret.Error.IsLocked                      -25308
//   during an update or delete: NoSuchObject, or an unknown object or method      -25300
//   (no default collection is not an error: the alias lookup answers none)         -25294
//   a call cancelled by its bound, a timeout, or any other error                   -25291
enum class CallKind { kRead, kChange };
StoreFailure status_failure(const GError* error, CallKind kind) {
  int status = kStatusNotAvailable;
  if (error->domain == quiet_prompt_quark() || g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    status = kStatusInteractionNotAllowed;
  } else if (kind == CallKind::kChange && (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
                                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))) {
    status = kStatusItemNotFound;
  }
  return StoreFailure{false, status, error->message ? error->message : "keyring error"};
}
StoreFailure status_only(int status, std::string detail) { return StoreFailure{false, status, std::move(detail)}; }

// Cancels the call in flight once its bound passes. One watchdog thread per session; `arm` before each call,
// `disarm` after it.
class Watchdog {
 public:
  Watchdog() : cancellable_(g_cancellable_new()), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> held(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  GCancellable* arm(std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> held(mutex_);
    if (g_cancellable_is_cancelled(cancellable_)) g_cancellable_reset(cancellable_);
    deadline_ = std::chrono::steady_clock::now() + bound;
    armed_ = true;
    ++epoch_;
    wake_.notify_all();
    return cancellable_;
  }
  void disarm() {
    std::lock_guard<std::mutex> held(mutex_);
    armed_ = false;
    wake_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> held(mutex_);
    while (!stop_) {
      if (!armed_) {
        wake_.wait(held);
        continue;
      }
      const std::uint64_t epoch = epoch_;
      if (wake_.wait_until(held, deadline_, [&] { return stop_ || !armed_ || epoch_ != epoch; })) continue;
      // Still the same call past its bound; cancelling under the lock keeps it from reaching the next call.
      g_cancellable_cancel(cancellable_);
      armed_ = false;
    }
  }

  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool armed_ = false;
  std::uint64_t epoch_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

// Runs one bounded call: `call(cancellable, &error)`.
template <typename F>
auto bounded(Watchdog& dog, std::chrono::milliseconds bound, F&& call) {
  GCancellable* cancellable = dog.arm(bound);
  auto result = call(cancellable);
  dog.disarm();
  return result;
}

struct SchemaFree {
  void operator()(SecretSchema* s) const { secret_schema_unref(s); }
};
using SchemaPtr = std::unique_ptr<SecretSchema, SchemaFree>;
// Items are created under the schema named after the service; lookups match the attributes alone, so an item
// with our attributes made by any other client is seen (and a second one fails closed).
SchemaPtr schema_for(const std::string& service, bool match_name) {
  return SchemaPtr(secret_schema_new(service.c_str(), match_name ? SECRET_SCHEMA_NONE : SECRET_SCHEMA_DONT_MATCH_NAME,
                                     "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                     "account", SECRET_SCHEMA_ATTRIBUTE_STRING, "accessible",
                                     SECRET_SCHEMA_ATTRIBUTE_STRING, "synchronizable",
                                     SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr));
}

struct TableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableFree>;
TablePtr attributes_for(const ItemKey& key, bool all_four) {
  TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(key.service.c_str()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(key.account.c_str()));
  if (all_four) {
    g_hash_table_insert(table.get(), g_strdup("accessible"), g_strdup(kAccessible));
    g_hash_table_insert(table.get(), g_strdup("synchronizable"), g_strdup(kNotSynchronizable));
  }
  return table;
}

bool attribute_is(GHashTable* attributes, const char* name, const std::string& expected) {
  const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, name));
  return value != nullptr && expected == value;
}

bool has_our_attributes(SecretItem* item, const ItemKey& key) {
  GHashTable* attributes = secret_item_get_attributes(item);
  if (!attributes) return false;
  const bool ok = attribute_is(attributes, "service", key.service) &&
                  attribute_is(attributes, "account", key.account) &&
                  attribute_is(attributes, "accessible", kAccessible) &&
                  attribute_is(attributes, "synchronizable", kNotSynchronizable);
  g_hash_table_unref(attributes);
  return ok;
}

// The collection of an item path ".../collection/<c>/<i>": everything before the last "/".
std::string group_of(SecretItem* item) {
  const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  if (!path) return {};
  std::string p(path);
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : p.substr(0, slash);
}

void unref_object(void* object) { g_object_unref(object); }

}  // namespace

namespace {

// Runs GLib's deferred work of the objects made while it is pushed in this thread's private context: D-Bus signal
// subscriptions hand their clean-up to the context that was current when they were made, and a context nobody
// iterates keeps it, and the memory it frees, for good.
class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) {}
  ~PrivateContext() {
    drain();
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  GMainContext* get() const { return context_; }
  void drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

 private:
  GMainContext* context_;
};

class Pushed {
 public:
  explicit Pushed(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~Pushed() { g_main_context_pop_thread_default(context_); }
  Pushed(const Pushed&) = delete;
  Pushed& operator=(const Pushed&) = delete;

 private:
  GMainContext* context_;
};

constexpr char kSecretsName[] = "org.freedesktop.secrets";

// The one service of the process, with its encrypted session: opened once and kept while the same connection owns
// the Secret Service's name. A keyring that restarts (another owner, or none) is opened afresh at the next
// operation. Each open used to cost a new session on the daemon and GLib state of ours that was never freed.
struct SharedService {
  std::mutex mutex;
  SecretService* service = nullptr;
  std::string owner;                         // the unique name that owned kSecretsName when it was opened
  std::unique_ptr<PrivateContext> context;   // where its own proxies were made
};
SharedService& shared_service() {
  static auto* shared = new SharedService;  // kept to the end of the process, past static destructors
  return *shared;
}

// The unique name owning kSecretsName now; empty when none does or the bus cannot say.
std::string current_owner(GDBusConnection* bus, GCancellable* cancellable) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, cancellable, nullptr);
  if (!reply) return {};
  const char* name = nullptr;
  g_variant_get(reply, "(&s)", &name);
  std::string owner = name ? name : "";
  g_variant_unref(reply);
  return owner;
}

}  // namespace

struct Session::State {
  Options options;
  Watchdog dog;
  PrivateContext context;  // the objects of this session's calls (items, collections) clean up here
  SecretService* service = nullptr;
  ~State() {
    if (service) g_object_unref(service);
    context.drain();
  }
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

StoreResult<Session> Session::open(const Options& options) {
  auto state = std::make_unique<State>();
  state->options = options;
  Pushed pushed(state->context.get());
  GError* error = nullptr;
  // The session bus is shared by the whole process; it must never end the process when it goes away.
  GDBusConnection* bus = bounded(state->dog, options.call_timeout, [&](GCancellable* c) {
    return g_bus_get_sync(G_BUS_TYPE_SESSION, c, &error);
  });
  if (!bus) {
    StoreFailure f = unavailable(error ? error->message : "no session bus");
    g_clear_error(&error);
    return f;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  const std::string owner =
      bounded(state->dog, options.call_timeout, [&](GCancellable* c) { return current_owner(bus, c); });
  g_object_unref(bus);

  SharedService& shared = shared_service();
  std::lock_guard<std::mutex> held(shared.mutex);
  if (shared.service && (owner.empty() || owner != shared.owner)) {
    g_object_unref(shared.service);
    shared.service = nullptr;
    shared.context.reset();
  }
  if (!shared.service) {
    auto context = std::make_unique<PrivateContext>();
    Pushed in_shared(context->get());
    SecretService* service = bounded(state->dog, options.call_timeout, [&](GCancellable* c) {
      return secret_service_open_sync(norvi_quiet_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, c,
                                      &error);
    });
    if (!service) {
      StoreFailure f = unavailable(error ? error->message : "no secret service");
      g_clear_error(&error);
      return f;
    }
    const char* algorithms = secret_service_get_session_algorithms(service);
    if (!algorithms || std::strcmp(algorithms, kPlainAlgorithm) == 0) {
      g_object_unref(service);
      return unavailable("the secret service offers no encrypted session");
    }
    // An activation by this very open gives the name its owner only now.
    gchar* now = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    shared.owner = now ? now : owner;
    g_free(now);
    shared.service = service;
    shared.context = std::move(context);
  }
  shared.context->drain();  // what the daemon signalled to the kept proxies since the last operation
  state->service = static_cast<SecretService*>(g_object_ref(shared.service));
  return Session(std::move(state));
}

StoreResult<std::optional<Found>> Session::lookup(const ItemKey& key, const std::optional<std::string>& group,
                                                  std::size_t max_value) {
  Pushed pushed(state_->context.get());
  SchemaPtr schema = schema_for(key.service, false);
  TablePtr attributes = attributes_for(key, false);
  GError* error = nullptr;
  GList* items = bounded(state_->dog, state_->options.call_timeout, [&](GCancellable* c) {
    return secret_service_search_sync(state_->service, schema.get(), attributes.get(),
                                      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                      c, &error);
  });
  if (error) {
    StoreFailure f = status_failure(error, CallKind::kRead);
    g_error_free(error);
    g_list_free_full(items, g_object_unref);
    return f;
  }
  SecretItem* match = nullptr;
  std::size_t count = 0;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (group && group_of(item) != *group) continue;
    ++count;
    match = item;
  }
  auto done = [&](StoreResult<std::optional<Found>> r) {
    g_list_free_full(items, g_object_unref);
    return r;
  };
  if (count == 0) return done(std::optional<Found>());
  if (count > 1) return done(unavailable("more than one keyring item matches"));
  if (secret_item_get_locked(match)) return done(status_only(kStatusInteractionNotAllowed, "the item is locked"));
  if (!has_our_attributes(match, key)) return done(unavailable("the item's attributes differ"));
  Found found;
  found.group = group_of(match);
  if (found.group.empty() || found.group.size() > kMaxGroupLength) return done(unavailable("the item has no group"));
  SecretValue* value = secret_item_get_secret(match);
  if (!value) return done(unavailable("the item's secret was not loaded"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (length >= 1 && length <= max_value) {
    found.value = crypto::SecretBytes(reinterpret_cast<const std::uint8_t*>(bytes), length);
  }
  secret_value_unref(value);
  if (found.value.empty()) return done(unavailable("the item's secret has another size"));
  found.item = std::shared_ptr<void>(g_object_ref(match), unref_object);
  return done(std::optional<Found>(std::move(found)));
}

StoreResult<std::vector<std::string>> Session::accounts(const std::string& service) {
  Pushed pushed(state_->context.get());
  SchemaPtr schema = schema_for(service, false);
  TablePtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(service.c_str()));
  GError* error = nullptr;
  GList* items = bounded(state_->dog, state_->options.call_timeout, [&](GCancellable* c) {
    return secret_service_search_sync(state_->service, schema.get(), attributes.get(), SECRET_SEARCH_ALL, c, &error);
  });
  if (error) {
    StoreFailure f = status_failure(error, CallKind::kRead);
    g_error_free(error);
    g_list_free_full(items, g_object_unref);
    return f;
  }
  std::vector<std::string> found;
  for (GList* l = items; l; l = l->next) {
    GHashTable* held = secret_item_get_attributes(static_cast<SecretItem*>(l->data));
    if (!held) continue;
    const auto* account = static_cast<const char*>(g_hash_table_lookup(held, "account"));
    if (account && attribute_is(held, "service", service) && attribute_is(held, "accessible", kAccessible) &&
        attribute_is(held, "synchronizable", kNotSynchronizable)) {
      found.emplace_back(account);
    }
    g_hash_table_unref(held);
  }
  g_list_free_full(items, g_object_unref);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

StoreResult<Done> Session::add(const ItemKey& key, const std::string& label, std::string_view value) {
  Pushed pushed(state_->context.get());
  GError* error = nullptr;
  SecretCollection* collection = bounded(state_->dog, state_->options.call_timeout, [&](GCancellable* c) {
    return secret_collection_for_alias_sync(state_->service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c,
                                            &error);
  });
  if (error) {
    StoreFailure f = status_failure(error, CallKind::kChange);
    g_error_free(error);
    if (collection) g_object_unref(collection);
    return f;
  }
  if (!collection) return status_only(kStatusNoSuchKeychain, "no default collection");
  if (secret_collection_get_locked(collection)) {
    g_object_unref(collection);
    return status_only(kStatusInteractionNotAllowed, "the default collection is locked");
  }
  SchemaPtr schema = schema_for(key.service, true);
  TablePtr attributes = attributes_for(key, true);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), kContentType);
  SecretItem* item = bounded(state_->dog, state_->options.call_timeout, [&](GCancellable* c) {
    return secret_item_create_sync(collection, schema.get(), attributes.get(), label.c_str(), secret,
                                   SECRET_ITEM_CREATE_NONE, c, &error);
  });
  secret_value_unref(secret);
  g_object_unref(collection);
  if (item) g_object_unref(item);
  if (error || !item) {
    StoreFailure f = error ? status_failure(error, CallKind::kChange)
                           : status_only(kStatusNotAvailable, "the item was not created");
    g_clear_error(&error);
    return f;
  }
  return Done{};
}

StoreResult<Done> Session::update(const Found& found, std::string_view value) {
  Pushed pushed(state_->context.get());
  GError* error = nullptr;
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), kContentType);
  const gboolean ok = bounded(state_->dog, state_->options.call_timeout, [&](GCancellable* c) {
    return secret_item_set_secret_sync(static_cast<SecretItem*>(found.item.get()), secret, c, &error);
  });
  secret_value_unref(secret);
  if (!ok || error) {
    StoreFailure f = error ? status_failure(error, CallKind::kChange)
                           : status_only(kStatusNotAvailable, "the secret was not replaced");
    g_clear_error(&error);
    return f;
  }
  return Done{};
}

int Session::remove(const Found& found) {
  Pushed pushed(state_->context.get());
  GError* error = nullptr;
  const gboolean ok = bounded(state_->dog, state_->options.call_timeout, [&](GCancellable* c) {
    return secret_item_delete_sync(static_cast<SecretItem*>(found.item.get()), c, &error);
  });
  if (ok && !error) return 0;
  const int status = error ? status_failure(error, CallKind::kChange).status : kStatusNotAvailable;
  g_clear_error(&error);
  return status;
}

}  // namespace norvi::secret_store
