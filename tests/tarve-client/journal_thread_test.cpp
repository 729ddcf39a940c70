// The journal thread id and the guard of the thread-scoped routing commands.
#include "desktop/tarve-client/src/journal_thread.hpp"

#include <gtest/gtest.h>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "platform/crypto.hpp"

namespace journal_thread {
namespace {

// Pins down how a hub id and its public key become one thread id, and how commands are tied to
// that id. thread_id_for hashes the pair or fails; require_thread works from the same pair to fill
// in, accept or refuse a request's thread_id, and returns no value when the command may go on.
// bind_current_thread and require_current_thread do the same with the pair kept in a Store.
const std::string kKey = "DBI+N20foRhEht/cxchHg2aqLNZhIrf8w5RcuxhhNAU=";  // the fixture hub key
const std::optional<std::string> kId = std::string("tarve-test-hub");

TEST(JournalThread, IdFollowsThePinnedIdentity) {
  auto id = thread_id_for(kId, kKey);
  ASSERT_TRUE(id.ok());
  // The prefix has 14 characters and the digest 64.
  EXPECT_EQ(id->size(), 78u);
  EXPECT_EQ(*id, "tarve-journal-" + tarve_client::routing_wire::digest(
                                        "[\"velko.norvi.tarve-journal.v1\",\"tarve-test-hub\",\"" + kKey + "\"]"));
  EXPECT_EQ(*thread_id_for(kId, kKey), *id);
  EXPECT_NE(*thread_id_for(std::string("tarve-other"), kKey), *id);

  // Values are refused, not trimmed or repaired. The key's text itself is hashed, so a second
  // spelling of the same key would give a second thread: 43 base64 digits carry 258 bits for a
  // 256-bit key, and V in place of the last U sets one of the two spare bits.
  const std::pair<std::optional<std::string>, std::optional<std::string>> unusable[] = {
      {std::nullopt, kKey},
      {kId, std::nullopt},
      {std::string("tarve-test-hub "), kKey},
      {std::string("\xE2\x80\x83tarve"), kKey},  // U+2003 EM SPACE in front
      {std::string(""), kKey},
      {std::string(257, 'a'), kKey},
      {kId, kKey.substr(0, 43)},                 // no padding
      {kId, kKey.substr(0, 20) + "\n" + kKey.substr(20)},
      {kId, "DBI+N20foRhEht/cxchHg2aqLNZhIrf8w5RcuxhhNAV="},  // non-zero trailing bits
      {kId, "AAAA"},
  };
  for (const auto& [tid, key] : unusable) {
    auto r = thread_id_for(tid, key);
    ASSERT_FALSE(r.ok()) << tid.value_or("<none>") << " " << key.value_or("<none>");
    EXPECT_EQ(r.status().code(), kJournalIdUnavailable);
  }
  EXPECT_TRUE(thread_id_for(std::string(256, 'a'), kKey).ok());
}

TEST(JournalThread, GuardBindsOrRefuses) {
  const std::string current = *thread_id_for(kId, kKey);

  norvi::Json req = norvi::Json::object();
  EXPECT_FALSE(require_thread("norvi_routing_state_get", req, kId, kKey));
  EXPECT_EQ(req["thread_id"], current);

  req = {{"thread_id", current}};
  EXPECT_FALSE(require_thread("norvi_turn_send", req, kId, kKey));
  // A null thread_id counts as a wrong one, not as absent, so it is refused instead of filled in.
  for (const norvi::Json& other : {norvi::Json("tarve-journal-00"), norvi::Json(nullptr), norvi::Json(5)}) {
    req = {{"thread_id", other}};
    EXPECT_EQ(require_thread("norvi_routing_consent_set", req, kId, kKey).value_or(""), kThreadNotCurrent);
    EXPECT_EQ(req["thread_id"], other);
  }

  // Never paired: no thread passes unchanged, any thread is refused.
  req = {{"payload", "hi"}};
  EXPECT_FALSE(require_thread("norvi_turn_send", req, std::nullopt, std::nullopt));
  EXPECT_FALSE(req.contains("thread_id"));
  // Even the id this hub would have once paired is refused, with the code for a missing identity
  // and not the one for a mismatch.
  req = {{"thread_id", current}};
  EXPECT_EQ(require_thread("norvi_routing_consent_revoke", req, std::nullopt, std::nullopt).value_or(""),
            kJournalIdUnavailable);

  // The record forms read the pins of the device record.
  tarve_client::Store record;
  record.tarve_id = kId;
  record.tarve_pubkey_b64 = kKey;
  EXPECT_EQ(*bind_current_thread(record), current);
  req = norvi::Json::object();
  EXPECT_FALSE(require_current_thread("norvi_turn_send", req, record));
  EXPECT_EQ(req["thread_id"], current);
  // The id is still set, but half a pair is no identity.
  record.tarve_pubkey_b64.reset();
  EXPECT_EQ(bind_current_thread(record).status().code(), kJournalIdUnavailable);

  // Commands outside the four are not guarded.
  for (const char* name : {"norvi_session_end", "norvi_brain_rotate", "norvi_turn_status_get"}) {
    req = {{"thread_id", "elsewhere"}};
    EXPECT_FALSE(require_thread(name, req, kId, kKey)) << name;
    EXPECT_EQ(req["thread_id"], "elsewhere");
  }
}

}  // namespace
}  // namespace journal_thread
