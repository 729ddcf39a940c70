// The system keyring: generic secrets in the Secret Service (gnome-keyring) over D-Bus, through libsecret.
//
// One `Session` serves one operation of the store above. The operations of the process share one `SecretService`
// of ours that never shows a prompt (a prompt the service asks for fails at once), with an encrypted session (a
// service that only offers the plain algorithm is refused, so secrets never cross the bus in the clear); it is
// opened at the first operation and again whenever another connection owns the Secret Service's name (a restarted
// keyring). What an operation's calls leave for GLib to clean up is run when its `Session` is dropped.
// Nothing is unlocked: an item or collection that is locked answers the status -25308. Every D-Bus call is bounded
// by `Options::call_timeout` (a watchdog cancels it), so a hanging activation cannot hold the caller's locks.
//
// An item is addressed by four string attributes, all checked on every lookup: `service`, `account`,
// `accessible` = "WhenUnlockedThisDeviceOnly" and `synchronizable` = "0"; the schema name is the service name.
// Its secret is binary ("application/octet-stream"). The group of an item is the D-Bus object path of the
// collection that holds it. More than one matching item fails closed (unavailable) and nothing is changed.
// Secrets read are copied into zeroing buffers and libsecret's value is released at once.
//
// Failures are neutral: `unavailable` (no session bus, no owner of org.freedesktop.secrets, no encrypted session,
// a duplicate or malformed item) or a status number from the fixed table in secret_store.cpp (-25308 locked or a
// prompt needed, -25300 no such item during update or delete, -25294 no default collection, -25291 a timeout or
// any other error). The store above turns them into its own texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/crypto.hpp"

namespace norvi::secret_store {

inline constexpr int kStatusInteractionNotAllowed = -25308;  // locked, or only a prompt could go on
inline constexpr int kStatusItemNotFound = -25300;           // the item vanished before an update or delete
inline constexpr int kStatusNoSuchKeychain = -25294;         // no default collection
inline constexpr int kStatusNotAvailable = -25291;           // a call timed out, or any other error

inline constexpr char kAccessible[] = "WhenUnlockedThisDeviceOnly";
inline constexpr char kNotSynchronizable[] = "0";

struct StoreFailure {
  bool unavailable = false;  // the service cannot be used, or what it holds is not an item of ours
  int status = 0;            // when not unavailable: the status number
  std::string detail;        // a short English cause for tests and logs; never a secret
};

template <typename T>
class StoreResult {
 public:
  StoreResult(T value) : v_(std::move(value)) {}
  StoreResult(StoreFailure failure) : v_(std::move(failure)) {}
  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const StoreFailure& failure() const { return std::get<StoreFailure>(v_); }

 private:
  std::variant<T, StoreFailure> v_;
};

struct Done {};

struct Options {
  std::chrono::milliseconds call_timeout{3000};  // bound of each D-Bus call, the session's opening included
};

// The item an operation addresses.
struct ItemKey {
  std::string service;
  std::string account;
};

// One item found by a lookup: its secret, its group (the holding collection's object path) and the item itself,
// which an update or a removal in the same session acts on.
struct Found {
  crypto::SecretBytes value;
  std::string group;
  std::shared_ptr<void> item;
};

class Session {
 public:
  // The shared never-prompting service with its encrypted session: unavailable when there is no session bus, no
  // service, or only the plain algorithm.
  static StoreResult<Session> open(const Options& options = {});

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Items of `key` (with a group: only those in that collection). None: nullopt. One: its secret (at most
  // `max_value` bytes, at least one) and group. A locked item: -25308. More than one, another attribute value,
  // a value of another size or a group longer than 1024 characters: unavailable.
  StoreResult<std::optional<Found>> lookup(const ItemKey& key, const std::optional<std::string>& group,
                                           std::size_t max_value);
  // The `account` values of the items whose other three attributes are ours for `service`, locked ones included
  // (their attributes are readable without unlocking); no secret is loaded. Sorted, each once.
  StoreResult<std::vector<std::string>> accounts(const std::string& service);
  // Creates the item with its four attributes in the default collection (none: -25294; locked: -25308).
  StoreResult<Done> add(const ItemKey& key, const std::string& label, std::string_view value);
  // Replaces the secret of the item found.
  StoreResult<Done> update(const Found& found, std::string_view value);
  // Deletes the item found: 0, or the status number of the failure.
  int remove(const Found& found);

 private:
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace norvi::secret_store
