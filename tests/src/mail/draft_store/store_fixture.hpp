// A fresh draft store folder (0700) and valid drafts and documents to put in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "mail/draft_store/stored_draft.hpp"
#include "mail/draft_store/transmit_store.hpp"
#include "platform/crypto.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace store_test {

using norvi::Json;

// Gives success and failure one printable form, so a failed comparison shows the code itself.
inline std::string code_of(const norvi::Status& s) { return s.ok() ? "OK" : s.code(); }
template <typename T>
std::string code_of(const norvi::Result<T>& r) {
  return r.ok() ? "OK" : r.status().code();
}

inline std::string hex64(char c) { return std::string(64, c); }

// The owner id the Gmail side computes for a label.
inline std::string owner_id_of(const std::string& label) {
  // The NUL is added as a char of its own: written inside the literal, it would end the C string
  // there and cut the prefix off from the separator.
  return norvi::crypto::sha256_hex(std::string("VELKO.NORVI/transmit/v1") + '\0' + label);
}

// Makes a draft with all 23 keys that validation expects. The number i changes the message, the
// thread and the digest made from account and message; id and projection_sha256 both carry that
// digest, so altering one field alone breaks the match.
inline Json make_draft(int i, const std::string& text = "Hello\tthere") {
  const std::string account = "acct-1";
  const std::string message = "msg" + std::to_string(i);
  const std::string digest = transmit::stored_draft_message_digest(account, message);
  return Json{{"id", "mail-" + digest},
              {"source_ref", "local-gmail-message:" + account + ":" + message},
              {"account_id", account},
              {"account_address", "owner@example.com"},
              {"connected_at", 1700000000},
              {"provider_message_id", message},
              {"thread_id", "thread" + std::to_string(i)},
              {"generation", hex64('a')},
              {"source_revision", hex64('b')},
              {"body_sha256", hex64('c')},
              {"projection_sha256", digest},
              {"sender", "sender@example.com"},
              {"received_at", "Mon, 1 Jan 2024 10:00:00 +0000"},
              {"subject", "Hello"},
              {"text", text},
              {"recipient", "owner@example.com"},
              {"message_id_header", "<m1@example.com>"},
              {"references", ""},
              {"content_kind", "GMAIL_FULL_TEXT"},
              {"body_available", true},
              {"state", "UNSENT"},
              {"delivery_available", false},
              {"send_default", "OWNER_REVIEW_REQUIRED"}};
}

// What a caller hands to a save: the drafts and its own generation.
inline Json make_document(int drafts, char generation = '1') {
  // Starts as an explicit array so that zero drafts gives [] and not null.
  Json list = Json::array();
  for (int i = 0; i < drafts; ++i) list.push_back(make_draft(i));
  return Json{{"drafts", list}, {"generation", hex64(generation)}};
}

class StoreFolder : public ::testing::Test {
 protected:
  // Runs before each test on a new temporary folder, so no document or record carries over.
  void SetUp() override {
    folder = t / "transmit-native-drafts";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  }
  std::string at(const std::string& name) const { return folder + "/" + name; }
  std::string document_bytes() const { return test_support::slurp(at(transmit_store::kDocumentName)); }
  // Hashes the bytes as they lie on disk, so even one added space gives another digest.
  std::string document_digest() const { return transmit_store::sha256_hex(document_bytes()); }

  test_support::TempDir t;
  std::string folder;
  const std::string label = "LOCAL_GMAIL|setup-1";
  // Built from label, so it must stay declared after it.
  const std::string owner = owner_id_of(label);
};

}  // namespace store_test
