// The Gmail credential store on gnome-keyring: keychain_store, keychain_read and keychain_remove of a 1 KiB value,
// each beside the bare libsecret calls the operation is made of, in the same run: a session of its own, then a
// store as lookup + replace + lookup (3 calls), a read as one lookup, a remove as lookup + delete + two lookups (4).
// The store's own costs on top: the folder and lock-file checks around every call, the flock, the envelope and its
// binding, the attribute checks and the watchdog that bounds each call. Target: at most 1.3x for each.
//
// Run inside the keyring rig:  tests/rigs/keyring.sh unlocked build/bench/gmail_keyring_bench [rounds, default 50]
#include <libsecret/secret.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bare_keyring.hpp"
#include "bench/bench_common.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "gmail/mac_gmail.hpp"

namespace {

using bench::median;
using bench::bare_schema;
using Clock = std::chrono::steady_clock;

GHashTable* bare_attributes() {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>("norvi.bench"));
  g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>("bare"));
  return t;
}

SecretService* bare_open() {
  return secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
}

GList* bare_lookup(SecretService* s) {
  GHashTable* a = bare_attributes();
  GList* items = secret_service_search_sync(
      s, bare_schema(), a, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      nullptr);
  g_hash_table_unref(a);
  return items;
}

bool bare_create(SecretService* s, const std::string& value) {
  SecretCollection* c = secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                         nullptr, nullptr);
  if (!c) return false;
  GHashTable* a = bare_attributes();
  SecretValue* v = secret_value_new(value.data(), static_cast<gssize>(value.size()), "application/octet-stream");
  SecretItem* item =
      secret_item_create_sync(c, bare_schema(), a, "bench", v, SECRET_ITEM_CREATE_NONE, nullptr, nullptr);
  secret_value_unref(v);
  g_hash_table_unref(a);
  g_object_unref(c);
  if (item) g_object_unref(item);
  return item != nullptr;
}

bool bare_store(const std::string& value) {
  SecretService* s = bare_open();
  GList* items = bare_lookup(s);
  bool ok = false;
  if (items) {
    SecretValue* v = secret_value_new(value.data(), static_cast<gssize>(value.size()), "application/octet-stream");
    ok = secret_item_set_secret_sync(static_cast<SecretItem*>(items->data), v, nullptr, nullptr);
    secret_value_unref(v);
  } else {
    ok = bare_create(s, value);
  }
  g_list_free_full(items, g_object_unref);
  GList* back = bare_lookup(s);
  ok = ok && back != nullptr;
  g_list_free_full(back, g_object_unref);
  g_object_unref(s);
  return ok;
}

bool bare_read() {
  SecretService* s = bare_open();
  GList* items = bare_lookup(s);
  bool ok = items != nullptr;
  if (ok) {
    SecretValue* v = secret_item_get_secret(static_cast<SecretItem*>(items->data));
    ok = v != nullptr;
    if (v) secret_value_unref(v);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(s);
  return ok;
}

bool bare_remove() {
  SecretService* s = bare_open();
  GList* items = bare_lookup(s);
  bool ok = items != nullptr && secret_item_delete_sync(static_cast<SecretItem*>(items->data), nullptr, nullptr);
  g_list_free_full(items, g_object_unref);
  for (int i = 0; i < 2; ++i) {
    GList* again = bare_lookup(s);
    ok = ok && again == nullptr;
    g_list_free_full(again, g_object_unref);
  }
  g_object_unref(s);
  return ok;
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

void report(const char* name, const char* bare, const std::vector<double>& ours, const std::vector<double>& theirs) {
  const double o = median(ours), b = median(theirs);
  std::printf("%-16s median %8.1f us | bare %-44s median %8.1f us | ratio %.2fx (target <= 1.3x)\n", name, o, bare, b,
              o / b);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  char templ[] = "/tmp/norvi-gmail-keyring-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const std::string root = templ;
  const std::string folder = root + "/gmail";
  if (!gmail_oauth::open_setup_folder(folder).ok()) return 1;
  mac_gmail::KeychainAccess access(folder);
  const std::string name = "gmail-oauth-v1-gmail-" + std::string(64, 'b');
  const std::string value(1024, 'k');
  const auto fail = [&](const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::system(("rm -rf '" + root + "'").c_str());
    return 1;
  };

  // Warm both sides (the daemon's first answers and the first item).
  if (auto s = mac_gmail::keychain_store(access, name, value); !s.ok()) return fail("keychain_store", s.text());
  if (!bare_store(value)) return fail("bare store", "failed");

  std::vector<double> store, bare_st, read, bare_rd, remove, bare_rm;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    if (auto s = mac_gmail::keychain_store(access, name, value); !s.ok()) return fail("keychain_store", s.text());
    store.push_back(us_since(t));
    t = Clock::now();
    if (!bare_store(value)) return fail("bare store", "failed");
    bare_st.push_back(us_since(t));

    t = Clock::now();
    if (auto r = mac_gmail::keychain_read(access, name); !r.ok()) return fail("keychain_read", r.status().text());
    read.push_back(us_since(t));
    t = Clock::now();
    if (!bare_read()) return fail("bare read", "failed");
    bare_rd.push_back(us_since(t));

    t = Clock::now();
    if (auto s = mac_gmail::keychain_remove(access, name); !s.ok()) return fail("keychain_remove", s.text());
    remove.push_back(us_since(t));
    t = Clock::now();
    if (!bare_remove()) return fail("bare remove", "failed");
    bare_rm.push_back(us_since(t));
    // Put both items back (untimed) for the next round's store and remove.
    if (auto s = mac_gmail::keychain_store(access, name, value); !s.ok()) return fail("keychain_store", s.text());
    if (!bare_store(value)) return fail("bare store", "failed");
  }
  std::printf("1 KiB value, %d rounds, each operation with a session of its own\n", rounds);
  report("keychain_store", "(session + lookup + replace + lookup)", store, bare_st);
  report("keychain_read", "(session + lookup)", read, bare_rd);
  report("keychain_remove", "(session + lookup + delete + 2 lookups)", remove, bare_rm);
  mac_gmail::keychain_remove(access, name);
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
