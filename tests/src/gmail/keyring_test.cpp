// The Gmail credential store against a real gnome-keyring, run inside tests/rigs/keyring.sh. Each group needs its
// rig variant: KeyringTest and KeyringLockedTest an unlocked login collection, KeyringNoDefaultTest a daemon
// without collections, KeyringNoBusTest no session bus. Items are read back through libsecret directly, so the
// test sees what any other client of the keyring would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "gmail/gmail_refresh_record.hpp"
#include "gmail/gmail_transport.hpp"
#include "gmail/mac_gmail.hpp"
#include "tests/src/gmail/gmail_fixtures.hpp"

// POSIX leaves this declaration to the program. FlockHolder passes it on so that the spawned flock
// runs with this process's environment.
extern char** environ;

namespace {

using namespace mac_gmail;
using gmail_test::account_for;
using gmail_test::SetupFolder;
using norvi::crypto::SecretBytes;
using Clock = std::chrono::steady_clock;

// The two account name forms the store accepts: a connection, named after the account id, and a
// probe, with 43 characters after its prefix. Tests that need a refused name build their own.
const std::string kName = "gmail-oauth-v1-" + account_for("a@example.com").id;
const std::string kProbe = "gmail-oauth-probe-" + std::string(43, 'P');
// The store writes to the login collection. The session collection serves as a second place where
// a test can put a duplicate of the same item.
constexpr char kLogin[] = "/org/freedesktop/secrets/collection/login";
constexpr char kSession[] = "/org/freedesktop/secrets/collection/session";

// What another keyring client sees of the items with our service and an account name.
struct SeenItem {
  // The item's D-Bus object path, which begins with its collection's path and so tells where the
  // item lives.
  std::string path;
  std::map<std::string, std::string> attributes;
  // The raw stored bytes, envelope header included, not the value that keychain_read returns.
  std::string secret;
};

// Returns a reference the caller must release. Loading the collections here is what lets
// collection_at find them without another call, and the open session is needed to transfer
// secrets.
SecretService* service() {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
      &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  return s;
}

// The collection at `path`, from the service's loaded collections (a new reference), or null.
SecretCollection* collection_at(SecretService* s, const char* path) {
  SecretCollection* out = nullptr;
  GList* all = secret_service_get_collections(s);
  for (GList* l = all; l; l = l->next) {
    if (!out && std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data))) == path) {
      // Takes a reference of its own, because freeing the list below drops the one the list holds.
      out = static_cast<SecretCollection*>(g_object_ref(l->data));
    }
  }
  g_list_free_full(all, g_object_unref);
  return out;
}

// The table borrows its strings: it has no destroy functions and copies nothing, so `account` must
// outlive it. It matches on service and account alone, so items with other values in the remaining
// attributes are found too.
GHashTable* key_attributes(const std::string& account) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return t;
}

std::vector<SeenItem> items_of(const std::string& account) {
  SecretService* s = service();
  GHashTable* attrs = key_attributes(account);
  GError* error = nullptr;
  // SECRET_SEARCH_ALL is needed to see duplicates, as the search otherwise stops at one match. No
  // unlock flag is given, so looking at the items does not change the state of a locked
  // collection.
  GList* found = secret_service_search_sync(
      s, nullptr, attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attrs);
  EXPECT_EQ(error, nullptr);
  std::vector<SeenItem> out;
  for (GList* l = found; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    SeenItem seen;
    seen.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    GHashTable* a = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, a);
    while (g_hash_table_iter_next(&it, &k, &v)) seen.attributes[static_cast<char*>(k)] = static_cast<char*>(v);
    g_hash_table_unref(a);
    // An item whose secret could not be loaded, for instance a locked one, has no value here and
    // is listed with an empty secret.
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize n = 0;
      const gchar* p = secret_value_get(value, &n);
      // Copied by length, since the envelope contains zero bytes that would cut a C string short.
      seen.secret.assign(p, n);
      secret_value_unref(value);
    }
    out.push_back(std::move(seen));
  }
  g_list_free_full(found, g_object_unref);
  g_object_unref(s);
  return out;
}

// Removes every item of ours under this account name, whatever made it (a test may leave duplicates behind).
void clear_items(const std::string& account) {
  SecretService* s = service();
  GHashTable* attrs = key_attributes(account);
  GError* error = nullptr;
  secret_service_clear_sync(s, nullptr, attrs, nullptr, &error);
  // The error is dropped on purpose: this is tidying up, and a failure here should not decide a
  // test's result.
  g_clear_error(&error);
  g_hash_table_unref(attrs);
  g_object_unref(s);
}

// An item with our four attributes made by another client, in the collection at `collection_path`.
void create_item(const std::string& account, const std::string& secret, const char* collection_path) {
  SecretService* s = service();
  GError* error = nullptr;
  SecretCollection* c = collection_at(s, collection_path);
  // A fatal assertion in a helper leaves just the helper, so the calling test goes on; it notices
  // through its own checks of the items.
  ASSERT_NE(c, nullptr) << collection_path;
  GHashTable* attrs = key_attributes(account);
  // Gives the item the same attributes as one made by the store, so it can differ only in its
  // secret, its label or its collection.
  g_hash_table_insert(attrs, const_cast<char*>("accessible"), const_cast<char*>("WhenUnlockedThisDeviceOnly"));
  g_hash_table_insert(attrs, const_cast<char*>("synchronizable"), const_cast<char*>("0"));
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
  // Created without the replace flag, so an existing item with the same attributes stays and a
  // true duplicate can arise.
  SecretItem* item =
      secret_item_create_sync(c, nullptr, attrs, "another client", value, SECRET_ITEM_CREATE_NONE, nullptr, &error);
  EXPECT_NE(item, nullptr) << (error ? error->message : "");
  if (item) g_object_unref(item);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  g_object_unref(c);
  g_object_unref(s);
}

void lock_collection(const char* path) {
  SecretService* s = service();
  GError* error = nullptr;
  SecretCollection* c = collection_at(s, path);
  ASSERT_NE(c, nullptr) << path;
  // The list borrows `c`, which is why the list is freed without its elements and `c` is released
  // separately.
  GList* objects = g_list_append(nullptr, c);
  secret_service_lock_sync(s, objects, nullptr, nullptr, &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  g_list_free(objects);
  g_object_unref(c);
  g_object_unref(s);
}

// flock(1) holding the application's lock file for `seconds`, or until it is destroyed; returns once the lock is
// held elsewhere. -o: only flock(1) itself holds the lock, so it is released the moment flock(1) is killed.
class FlockHolder {
 public:
  // Starts flock(1), then polls until the lock is seen to be taken, for up to 500 tries 2 ms
  // apart, about a second. Without this wait a test could take the lock before the child does and
  // see no contention.
  FlockHolder(const std::string& path, int seconds) {
    const std::string secs = std::to_string(seconds);
    const char* argv[] = {"flock", "-x", "-o", path.c_str(), "sleep", secs.c_str(), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "flock", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Opened without O_CREAT: the lock file should already exist, which is why the test runs a
    // keychain operation before using this class.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (int i = 0; i < 500; ++i) {
      // Taking the lock here means the child does not have it yet, so it is given back at once.
      // The child waits for the lock, so this brief hold delays it but does not make it fail.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) break;  // held elsewhere now
      ::flock(fd, LOCK_UN);
      ::usleep(2000);
    }
    ::close(fd);
  }
  ~FlockHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Uses the steady clock, so a change of the system time cannot distort the lock timings.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class KeyringTest : public ::testing::Test {
 protected:
  // The keyring outlives a single test while each test has its own setup folder. An item left
  // behind would be bound to another folder and refused, so both names are cleared first.
  KeyringTest() : access(s.folder()) {
    clear_items(kName);
    clear_items(kProbe);
  }
  // Must stay before `access`, which is built from its folder.
  SetupFolder s;
  KeychainAccess access;
};

TEST_F(KeyringTest, RoundTripLeavesOneItemWithOurAttributesAndEnvelope) {
  const std::string value = R"({"schema":"NORVI_GMAIL_REFRESH_V2","refresh_token":"1//x"})";
  ASSERT_TRUE(keychain_store(access, kName, value).ok());
  auto read = keychain_read(access, kName);
  ASSERT_TRUE(read.ok()) << read.status().text();
  EXPECT_EQ(read->view(), value);

  auto seen = items_of(kName);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].attributes["service"], "VELKO.NORVI.Gmail.v1");
  EXPECT_EQ(seen[0].attributes["account"], kName);
  EXPECT_EQ(seen[0].attributes["accessible"], "WhenUnlockedThisDeviceOnly");
  EXPECT_EQ(seen[0].attributes["synchronizable"], "0");
  EXPECT_EQ(seen[0].path.rfind(std::string(kLogin) + "/", 0), 0u) << seen[0].path;
  // The header takes 64 bytes: a 28-byte tag, 32 bytes, the size of a SHA-256 binding, and a
  // 4-byte length. The value follows unchanged.
  ASSERT_EQ(seen[0].secret.size(), 64 + value.size());
  // The explicit length of 28 keeps the terminating zero, which is part of the stored tag of 27
  // letters, digits and underscores.
  EXPECT_EQ(seen[0].secret.substr(0, 28), std::string("NORVI_GMAIL_MAC_KEYCHAIN_V1\0", 28));
  EXPECT_EQ(seen[0].secret.substr(64), value);

  // A second store replaces the value in the same item.
  ASSERT_TRUE(keychain_store(access, kName, "second").ok());
  // Still one item: a store that created instead of replacing would leave two, and two items make
  // the later operations fail.
  seen = items_of(kName);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].secret.substr(64), "second");

  ASSERT_TRUE(keychain_remove(access, kName).ok());
  EXPECT_TRUE(items_of(kName).empty());
  EXPECT_EQ(keychain_read(access, kName).status().text(), kUnavailableText);  // missing on read
  EXPECT_TRUE(keychain_remove(access, kName).ok());                           // missing on remove
}

TEST_F(KeyringTest, ValueSizesAndAccountNamesAreCheckedFirst) {
  EXPECT_EQ(keychain_store(access, kName, "").text(), kBindingText);
  // Values of 1 to 16384 bytes are accepted; the empty one above and this one, a byte too long,
  // are refused with the same text.
  EXPECT_EQ(keychain_store(access, kName, std::string(16385, 'v')).text(), kBindingText);
  const std::string biggest(16384, 'v');
  ASSERT_TRUE(keychain_store(access, kName, biggest).ok());
  EXPECT_EQ(keychain_read(access, kName)->view(), biggest);
  ASSERT_TRUE(keychain_remove(access, kName).ok());
  ASSERT_TRUE(keychain_store(access, kProbe, "norvi-gmail-keyring-check").ok());
  ASSERT_TRUE(keychain_remove(access, kProbe).ok());
  EXPECT_TRUE(items_of(kProbe).empty());
}

TEST_F(KeyringTest, AnItemOfARecreatedFolderIsNeitherReadOverwrittenNorRemoved) {
  ASSERT_TRUE(keychain_store(access, kName, "bound to the first folder").ok());
  const auto before = items_of(kName);
  // The folder comes back at the same path. The binding is made from the folder's device, inode
  // and owner, not its path, so the new one does not count as the same root.
  ASSERT_EQ(std::system(("rm -rf '" + s.folder() + "'").c_str()), 0);
  ASSERT_TRUE(gmail_oauth::open_setup_folder(s.folder()).ok());
  // This process keeps the root it first opened: the new folder is not that root.
  EXPECT_EQ(keychain_read(access, kName).status().text(), kRootOrLockText);
  // A new start opens the new folder: the item's binding names the old one.
  KeychainAccess fresh(s.folder());
  EXPECT_EQ(keychain_read(fresh, kName).status().text(), kBindingText);
  // The existing item's binding is checked before it is replaced, so a store cannot take over an
  // item that belongs to another folder.
  EXPECT_EQ(keychain_store(fresh, kName, "replacement").text(), kBindingText);
  EXPECT_EQ(keychain_remove(fresh, kName).text(), kBindingText);
  const auto after = items_of(kName);
  ASSERT_EQ(after.size(), 1u);
  // Comparing the raw secret shows that none of the refused calls rewrote the item.
  EXPECT_EQ(after[0].secret, before[0].secret);
}

TEST_F(KeyringTest, DuplicateItemsFailClosedAndNothingIsDeleted) {
  ASSERT_TRUE(keychain_store(access, kName, "ours").ok());
  // The duplicate gets our complete envelope, so it would pass the binding check by itself. The
  // refusals below therefore come from there being two items.
  const std::string ours = items_of(kName)[0].secret;
  create_item(kName, ours, kSession);
  ASSERT_EQ(items_of(kName).size(), 2u);
  EXPECT_EQ(keychain_read(access, kName).status().text(), kUnavailableText);
  EXPECT_EQ(keychain_store(access, kName, "new").text(), kUnavailableText);
  EXPECT_EQ(keychain_remove(access, kName).text(), kUnavailableText);
  // Both copies still hold the first value, so the refused store changed neither of them.
  for (const auto& item : items_of(kName)) EXPECT_EQ(item.secret, ours);
  EXPECT_EQ(items_of(kName).size(), 2u);
}

TEST_F(KeyringTest, AnItemOfAnotherShapeIsRefused) {
  // These 15 bytes are shorter than the 64-byte header, so the item cannot be an envelope of ours.
  // Its attributes match, though, so the store has to look at the content before it writes.
  create_item(kName, "not an envelope", kLogin);
  EXPECT_EQ(keychain_read(access, kName).status().text(), kBindingText);
  EXPECT_EQ(keychain_store(access, kName, "ours").text(), kBindingText);
  EXPECT_EQ(keychain_remove(access, kName).text(), kBindingText);
  EXPECT_EQ(items_of(kName).size(), 1u);
  EXPECT_EQ(items_of(kName)[0].secret, "not an envelope");
}

TEST_F(KeyringTest, TheLockFileWaitsFiveSecondsThenAnswersBusy) {
  ASSERT_TRUE(keychain_remove(access, kName).ok());  // makes the lock file, 0600
  const std::string lock = s.file(kLockFileName);
  EXPECT_EQ(test_support::mode_of(lock), 0600u);
  {
    // The holder lives until the end of this block, where its destructor kills flock(1) and frees
    // the lock for the next part.
    FlockHolder held(lock, 60);
    const auto start = Clock::now();
    // Busy while the holder keeps the lock for a minute: the wait gave up by itself.
    EXPECT_EQ(keychain_store(access, kName, "value").text(), kBusyText);
    // The bound lies a little under five seconds to leave room for timing differences.
    EXPECT_GE(seconds_since(start), 4.5);
  }
  {
    // The lock is freed after about one second, well within the wait, so the store must succeed
    // and not answer busy.
    FlockHolder held(lock, 1);
    const auto start = Clock::now();
    EXPECT_TRUE(keychain_store(access, kName, "value").ok());
    // Shows that the store really waited. The bound is below one second because part of the
    // holder's time has passed by the time its constructor returns.
    EXPECT_GE(seconds_since(start), 0.8);
  }
  EXPECT_EQ(keychain_read(access, kName)->view(), "value");
}

TEST_F(KeyringTest, ALockFileThatIsNotPrivateStopsEveryOperation) {
  ASSERT_TRUE(keychain_remove(access, kName).ok());
  const std::string lock = s.file(kLockFileName);
  ::chmod(lock.c_str(), 0640);
  // With mode 0640 the group could read the file, which is enough to refuse it.
  EXPECT_EQ(keychain_store(access, kName, "v").text(), kRootOrLockText);
  ::chmod(lock.c_str(), 0600);
  ASSERT_EQ(::link(lock.c_str(), s.file("second-link").c_str()), 0);
  // The mode is 0600 again, so this refusal comes from the second hard link: the file can be
  // reached under another name.
  EXPECT_EQ(keychain_read(access, kName).status().text(), kRootOrLockText);
  ::unlink(s.file("second-link").c_str());
  ::unlink(lock.c_str());
  ::symlink(s.file("elsewhere").c_str(), lock.c_str());
  // The lock name is now a symbolic link to a file that was not created. It is refused, not
  // followed, even for a removal with nothing to remove.
  EXPECT_EQ(keychain_remove(access, kName).text(), kRootOrLockText);
  EXPECT_TRUE(items_of(kName).empty());
}

TEST_F(KeyringTest, TheLiveTransportForwardsTheCredentialOperations) {
  gmail_oauth::LiveGmailTransport transport(s.folder());
  ASSERT_TRUE(transport.store_credential(kName, "first").ok());
  EXPECT_EQ(transport.read_credential(kName)->view(), "first");
  // A failed completion restores the previous value, or removes one that had none.
  ASSERT_TRUE(transport.store_credential(kName, "second").ok());
  // The credential holds "second", the value the failed step wrote, and "first" is what was there
  // before, so "first" is put back. Below, std::nullopt says there was no earlier value, and the
  // item is removed.
  ASSERT_TRUE(gmail_oauth::revert_refresh_credential(transport, kName, "second", std::string_view("first")).ok());
  EXPECT_EQ(transport.read_credential(kName)->view(), "first");
  ASSERT_TRUE(gmail_oauth::revert_refresh_credential(transport, kName, "first", std::nullopt).ok());
  EXPECT_TRUE(items_of(kName).empty());
  EXPECT_TRUE(transport.delete_credential(kName).ok());
  EXPECT_EQ(transport.list_legacy_connections().status().text(), gmail_oauth::kLegacyUnavailableText);
  EXPECT_EQ(transport.read_legacy_refresh_token("k").status().text(), gmail_oauth::kLegacyUnavailableText);
}

TEST_F(KeyringTest, TheListingNamesOurItemsOfTheTwoFormsOnly) {
  // Has the prefix of a connection name but not the form of an account id, so the listing must
  // check the whole name.
  const std::string odd = "gmail-oauth-v1-not-an-account";
  clear_items(odd);
  ASSERT_TRUE(keychain_store(access, kName, "connection").ok());
  ASSERT_TRUE(keychain_store(access, kProbe, "probe").ok());
  create_item(odd, "another client's", kLogin);
  auto names = keychain_accounts(access);
  ASSERT_TRUE(names.ok()) << names.status().text();
  // The order is by name, not by time of storing: "gmail-oauth-p" sorts before "gmail-oauth-v",
  // although the connection was stored first.
  EXPECT_EQ(*names, (std::vector<std::string>{kProbe, kName}));
  gmail_oauth::LiveGmailTransport transport(s.folder());
  EXPECT_EQ(*transport.list_credentials(), *names);
  // Listing reads no value and changes nothing.
  EXPECT_EQ(items_of(odd).size(), 1u);
  EXPECT_EQ(keychain_read(access, kName)->view(), "connection");
  // Removed through libsecret directly, since keychain_remove refuses names that are not of the
  // two forms. The fixture does not clear this name either.
  clear_items(odd);
  ASSERT_TRUE(keychain_remove(access, kProbe).ok());
  ASSERT_TRUE(keychain_remove(access, kName).ok());
  EXPECT_TRUE(keychain_accounts(access)->empty());
}

TEST_F(KeyringTest, TheProbeLeavesNoItemWhicheverCheckFails) {
  gmail_oauth::LiveGmailTransport transport(s.folder());
  EXPECT_TRUE(transport.probe_keyring(kProbe).ok());
  EXPECT_TRUE(items_of(kProbe).empty());
  // The guarded probe runs the check before the store, after it, after the read and after the removal; a failure
  // once the item exists still removes it, and the check's text is the answer.
  for (int failing = 1; failing <= 4; ++failing) {
    int calls = 0;
    // Fails on call number `failing` alone. With 1 the probe stops before anything is stored; with
    // 2 or 3 an item exists and must be removed; with 4 it is already gone.
    auto check = [&] { return ++calls == failing ? norvi::Status::Error("CHECK_FAILED") : norvi::Status::Ok(); };
    EXPECT_EQ(transport.probe_keyring_guarded(kProbe, check).text(), "CHECK_FAILED") << failing;
    // Equal counts show that the check is not called again after it has failed, not even around
    // the clean-up.
    EXPECT_EQ(calls, failing) << failing;
    EXPECT_TRUE(items_of(kProbe).empty()) << failing;
  }
}

TEST(KeyringLockedTest, ALockedCollectionAnswersHeldAtOnceWithoutAPrompt) {
  SetupFolder s;
  KeychainAccess access(s.folder());
  // The item has to be stored before the lock, so that the read, store and remove below meet an
  // existing item.
  ASSERT_TRUE(keychain_store(access, kName, "kept").ok());
  // Nothing here unlocks the collection again, so later tests against the same daemon would find
  // it locked; this is why the test has a rig run of its own.
  lock_collection(kLogin);
  const std::string held = held_text(-25308);
  EXPECT_EQ(held, "Mac Gmail Keychain access held (status -25308). Existing connections are preserved.");
  const auto start = Clock::now();
  EXPECT_EQ(keychain_read(access, kName).status().text(), held);
  EXPECT_EQ(keychain_store(access, kName, "new").text(), held);
  EXPECT_EQ(keychain_remove(access, kName).text(), held);
  const std::string other = "gmail-oauth-v1-" + account_for("b@example.com").id;
  // No item exists under this second name, so the store takes the path that creates one, where the
  // one above would have replaced a value.
  EXPECT_EQ(keychain_store(access, other, "new").text(), held);  // a new item in the locked collection
  // Four answers at once (milliseconds), not after a prompt waiting for someone to unlock.
  EXPECT_LT(seconds_since(start), 20.0);
}

TEST(KeyringNoDefaultTest, NoDefaultCollectionCreatesNothing) {
  SetupFolder s;
  KeychainAccess access(s.folder());
  // Only the store needs a collection to put an item in, and it gets a text of its own. To the
  // read and the removal below, the item is simply missing.
  EXPECT_EQ(keychain_store(access, kName, "value").text(), held_text(-25294));
  EXPECT_TRUE(items_of(kName).empty());
  EXPECT_EQ(keychain_read(access, kName).status().text(), kUnavailableText);
  EXPECT_TRUE(keychain_remove(access, kName).ok());
}

TEST(KeyringNoBusTest, WithoutABusEveryOperationIsUnavailableAndNamesAreCheckedFirst) {
  SetupFolder s;
  KeychainAccess access(s.folder());
  // Valid names get as far as the bus and fail there. The bad names below get a different text,
  // which shows that names are checked before the bus is needed.
  EXPECT_EQ(keychain_store(access, kName, "value").text(), kUnavailableText);
  EXPECT_EQ(keychain_read(access, kName).status().text(), kUnavailableText);
  EXPECT_EQ(keychain_remove(access, kName).text(), kUnavailableText);
  const std::string hex64 = std::string(64, 'a');
  // Connection names with 63 and 65 hexadecimal digits and with a capital letter; probe names
  // using "+" and "/", which the URL-safe alphabet lacks, and one with 44 characters instead of
  // 43; and the empty name.
  const std::string refused[] = {
      "gmail-oauth-v1-gmail-" + hex64.substr(1),
      "gmail-oauth-v1-gmail-" + hex64 + "a",
      "gmail-oauth-v1-gmail-A" + hex64.substr(1),
      "gmail-oauth-probe-" + std::string(42, 'P') + "+",
      "gmail-oauth-probe-" + std::string(42, 'P') + "/",
      "gmail-oauth-probe-" + std::string(44, 'P'),
      "",
  };
  for (const std::string& name : refused) {
    EXPECT_EQ(keychain_store(access, name, "v").text(), kRootOrLockText) << name;
    EXPECT_EQ(keychain_read(access, name).status().text(), kRootOrLockText) << name;
    EXPECT_EQ(keychain_remove(access, name).text(), kRootOrLockText) << name;
  }
  EXPECT_TRUE(check_keychain_account("gmail-oauth-v1-gmail-" + hex64));
  EXPECT_TRUE(check_keychain_account(kProbe));
}

TEST(KeyringNoBusTest, EnvelopesBindTheFolderAndTheName) {
  // The two roots share a device and differ in inode alone, so the first inequality below rests on
  // the inode.
  KeychainRoot a, b;
  a.device = b.device = 5;
  a.inode = 7;
  b.inode = 8;
  const auto binding = keychain_binding(a, kName);
  EXPECT_NE(binding, keychain_binding(b, kName));
  EXPECT_NE(binding, keychain_binding(a, kProbe));
  const std::string r = norvi::crypto::sha256_hex("NORVI_GMAIL_MAC_ROOT_V1:5:7:" + std::to_string(a.owner_uid));
  // The binding is built in two layers: the root string and the account name are each hashed to
  // hex, then joined with the service name and hashed again. Changing any of these strings would
  // make stored items fail their binding check.
  EXPECT_EQ(binding, norvi::crypto::sha256("VELKO.NORVI.Gmail.v1|root:" + r + "/key:" +
                                           norvi::crypto::sha256_hex(kName)));
  const SecretBytes envelope = make_envelope(binding, "payload");
  // 64 bytes of header plus the 7 of "payload".
  ASSERT_EQ(envelope.size(), 71u);
  // The payload length sits at offset 60 as four bytes, lowest first: 7 becomes 07 00 00 00.
  EXPECT_EQ(envelope.view().substr(60, 4), std::string("\x07\0\0\0", 4));
  EXPECT_EQ(*check_keychain_envelope(envelope.view(), binding), "payload");
  EXPECT_FALSE(check_keychain_envelope(envelope.view(), keychain_binding(b, kName)).ok());
  // Cutting the envelope to 70 bytes leaves 6 bytes of payload against a recorded length of 7. The
  // extra "x" below makes it 8. Both are refused, so the length must match exactly.
  EXPECT_FALSE(check_keychain_envelope(envelope.view().substr(0, 70), binding).ok());
  std::string longer(envelope.view());
  longer += "x";
  EXPECT_FALSE(check_keychain_envelope(longer, binding).ok());
}

// Operations share one keyring session; when the daemon is replaced, the next operation opens one with the new
// daemon rather than failing on the session of the old. A group of its own: the helpers above keep libsecret's
// shared service, whose session the replacement ends, so nothing after it in the process uses them.
using KeyringReplacedTest = KeyringTest;
TEST_F(KeyringReplacedTest, ReadsGoOnAfterTheKeyringIsReplaced) {
  const std::string value = R"({"schema":"NORVI_GMAIL_REFRESH_V2","refresh_token":"1//r"})";
  ASSERT_TRUE(keychain_store(access, kName, value).ok());
  // Repeated reads put the shared session to use before the daemon is replaced, so the read after
  // the replacement starts from a session that has gone stale.
  for (int i = 0; i < 3; ++i) {
    auto read = keychain_read(access, kName);
    ASSERT_TRUE(read.ok()) << read.status().text();
  }
  // The new daemon takes over from the running one and unlocks the login collection with the
  // password from standard input; printf adds no newline, which would otherwise become part of it.
  ASSERT_EQ(std::system("printf testpw | gnome-keyring-daemon --replace --unlock --components=secrets "
                        ">/dev/null 2>&1"),
            0);
  // The same `access` object is used as before, so the recovery has to happen inside the
  // operation, without the caller starting again.
  auto read = keychain_read(access, kName);
  ASSERT_TRUE(read.ok()) << read.status().text();
  EXPECT_EQ(read->view(), value);
  ASSERT_TRUE(keychain_store(access, kName, "second").ok());
  EXPECT_EQ(keychain_read(access, kName)->view(), "second");
  ASSERT_TRUE(keychain_remove(access, kName).ok());
  EXPECT_FALSE(keychain_read(access, kName).ok());
}

}  // namespace
