// The shared Gmail state: random tokens, the setup lock, refresh records and their revert, the state summary (with
// the saved accounts whose keyring item is bound to another folder) and the compact text of a preview row.
#include "gmail/gmail_setup.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>

#include "gmail/gmail_connect.hpp"
#include "gmail/gmail_held_credentials.hpp"
#include "gmail/gmail_refresh_record.hpp"
#include "gmail/gmail_state.hpp"
#include "gmail/mac_gmail.hpp"
#include "gmail/gmail_tokens.hpp"
#include "tests/src/gmail/gmail_fixtures.hpp"

namespace {

using namespace gmail_oauth;
using gmail_test::account_for;
using gmail_test::kClientId;
using gmail_test::kOtherClientId;
using gmail_test::registration;
using gmail_test::SetupFolder;
using norvi::Json;
using norvi::Status;
using norvi::crypto::SecretBytes;
using test_support::write_file;

// A transport whose credential store is a map; every other operation fails.
class MapCredentials final : public GmailTransport {
 public:
  // Public so that a test can seed items and look at them without going through the counted reads.
  std::map<std::string, std::string> items;
  // Names whose read fails with this text, as the keyring answers it.
  std::map<std::string, std::string> refusals;
  // Counts each call of read_credential, whether it succeeds or not, so tests can prove that the
  // keyring was not read again.
  int reads = 0;
  // Makes reads fail while the items stay in place, which tells a failed read from a missing item.
  bool fail_reads = false;

  Status probe_keyring(const std::string&) override { return no(); }
  Status probe_keyring_guarded(const std::string&, const CallerCheck&) override { return no(); }
  norvi::Result<LegacyConnections> list_legacy_connections() override { return no(); }
  norvi::Result<SecretBytes> read_legacy_refresh_token(const std::string&) override { return no(); }
  Status open_authorization_url(const std::string&) override { return no(); }
  norvi::Result<TokenResponse> exchange_code(const ClientRegistration&, std::string_view, std::string_view,
                                             const std::string&) override {
    return no();
  }
  norvi::Result<TokenResponse> refresh_access_token(const ClientRegistration&, std::string_view) override {
    return no();
  }
  norvi::Result<std::string> fetch_profile_address(std::string_view) override { return no(); }
  norvi::Result<std::vector<InboxPreview>> list_inbox_previews(std::string_view) override { return no(); }
  norvi::Result<Json> fetch_message(std::string_view, const std::string&) override { return no(); }
  norvi::Result<FolderPage> list_folder_page(std::string_view, const std::string&, const std::string&,
                                             const std::optional<std::string>&, const CallerCheck&) override {
    return no();
  }
  norvi::Result<Json> list_labels(std::string_view, const CallerCheck&) override { return no(); }
  norvi::Result<Json> fetch_attachment(std::string_view, const std::string&, const std::string&,
                                       const CallerCheck&) override {
    return no();
  }
  norvi::Result<Json> send_raw_message(std::string_view, std::string_view, const std::optional<std::string>&) override {
    return no();
  }
  Status store_credential(const std::string& name, std::string_view value) override {
    items[name] = std::string(value);
    return Status::Ok();
  }
  norvi::Result<SecretBytes> read_credential(const std::string& name) override {
    ++reads;
    // A refusal is looked up before the item, so a name with both answers with its refusal text.
    if (auto refusal = refusals.find(name); refusal != refusals.end()) return Status::Error(refusal->second);
    auto it = items.find(name);
    // A missing item and a switched-off read give the same answer, and the caller cannot tell them
    // apart by the text.
    if (fail_reads || it == items.end()) return no();
    return SecretBytes(it->second);
  }
  // Succeeds for an unknown name too, since erasing a missing key does nothing.
  Status delete_credential(const std::string& name) override {
    items.erase(name);
    return Status::Ok();
  }

 private:
  // The returned Status also converts to the Result types above, so one helper serves both kinds
  // of operation.
  static Status no() { return Status::Error("unavailable"); }
};

TEST(GmailTokensTest, RandomTokensAreFortyThreeUrlSafeCharacters) {
  auto a = random_token();
  auto b = random_token();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  for (char c : *a) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  }
  EXPECT_GT(unix_now_secs(), 1700000000u);
}

TEST(GmailSetupStateTest, FreshSetupAndGenerations) {
  // The folder does not exist, and create still returns a setup. The missing device id leaves it
  // without an owner key.
  auto setup = GmailSetup::create("/nowhere/gmail", std::nullopt);
  EXPECT_EQ(setup->setup_timeout(), std::chrono::milliseconds(300000));
  EXPECT_FALSE(setup->native_owner_key().has_value());
  // No transport was passed, so create supplied the live one. Tests that need a credential store
  // pass their own as the third argument.
  EXPECT_NE(dynamic_cast<LiveGmailTransport*>(setup->transport().get()), nullptr);
  auto guard = lock_setup(*setup);
  ASSERT_TRUE(guard.ok());
  // The first star opens the Result and the second reaches the state behind the guard. The
  // reference may be used while the guard lives.
  GmailSetupState& state = **guard;
  EXPECT_EQ(state.generation, 0u);
  EXPECT_FALSE(state.pending_flow.has_value());
  EXPECT_TRUE(state.proven_accounts.empty());
  // One entry in each table, so that the check after advance_generation shows all three being
  // emptied and not just empty from the start.
  state.message_index["m"] = MessageRef{};
  state.cursor_table["c"] = PageState{};
  state.attachment_handles["h"] = AttachmentHandle{};
  state.advance_generation();
  EXPECT_EQ(state.generation, 1u);
  EXPECT_TRUE(state.message_index.empty() && state.cursor_table.empty() && state.attachment_handles.empty());

  // The device id is appended to a fixed prefix, so each id has its own key. Without an id there
  // is no key at all, as the next check shows.
  EXPECT_EQ(native_owner_key(std::string("dev-1")), "VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|lite|dev-1");
  EXPECT_FALSE(native_owner_key(std::nullopt).has_value());
}

TEST(GmailSetupStateTest, TheAttachmentHandleTableHolds256AndDropsTheSmallestIdFirst) {
  GmailSetupState state;
  // Runs 257 times, from a256 down to a000, which is one store more than the table holds.
  for (int i = 0; i < 257; ++i) {
    char id[8];
    // Three padded digits make the string order of the ids equal to their numeric order, which the
    // eviction depends on. An id takes five bytes with its terminator, so it fits the buffer.
    std::snprintf(id, sizeof id, "a%03d", 256 - i);  // stored from the largest id down
    state.put_attachment_handle(id, AttachmentHandle{});
  }
  ASSERT_EQ(state.attachment_handles.size(), kMaxAttachmentHandles);
  // The 257th store removed the smallest id held then ("a001"), then added "a000".
  EXPECT_EQ(state.attachment_handles.count("a001"), 0u);
  // The eviction has to come before the insertion. In the other order a000 would be the smallest
  // id itself and be dropped at once.
  EXPECT_EQ(state.attachment_handles.begin()->first, "a000");
  // Replacing a held id evicts nothing.
  AttachmentHandle replaced;
  replaced.size = 7;
  // The table is full at this point, so evicting without first looking for the id would lose an
  // unrelated handle.
  state.put_attachment_handle("a100", replaced);
  EXPECT_EQ(state.attachment_handles.size(), kMaxAttachmentHandles);
  EXPECT_EQ(state.attachment_handles.at("a100").size, 7u);
}

TEST(GmailSetupStateTest, AHolderLeavingByAnExceptionMakesTheSetupBusyForGood) {
  auto setup = GmailSetup::create("/nowhere/gmail", std::nullopt);
  try {
    // Declared inside the try block, so the guard is destroyed while the exception unwinds. That
    // is how it can notice the fault and mark the setup busy.
    auto guard = lock_setup(*setup);
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("fault while holding the setup lock");
  } catch (const std::runtime_error&) {
  }
  // Asked three times because a failed attempt must not clear the mark.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lock_setup(*setup).status().text(), kSetupBusyText);
  // The summary takes the same lock, so it reports the busy text as well instead of showing a
  // state that may be half changed.
  EXPECT_EQ(setup_state(*setup).status().text(), kSetupBusyText);
  // The lock itself is free: the outgoing lock and other holders are not blocked by a busy answer.
  EXPECT_TRUE(setup->setup_lock().try_lock().has_value());
}

TEST(GmailRefreshRecordTest, RoundTripAndRefusals) {
  const Account account = account_for("a@example.com");
  auto record = encode_refresh_record(kClientId, account, "1//token-value");
  ASSERT_TRUE(record.ok());
  // The record is compared as exact text, so both the member names and their order are pinned. The
  // scope member holds the two scopes separated by one space.
  EXPECT_EQ(record->view(),
            R"({"schema":"NORVI_GMAIL_REFRESH_V2","scope":"https://www.googleapis.com/auth/gmail.readonly )"
            R"(https://www.googleapis.com/auth/gmail.send","client_fingerprint":")" +
                sha256_hex(kClientId) + R"(","account_id":")" + account.id +
                R"(","address":"a@example.com","refresh_token":"1//token-value"})");
  // The client id and the account are passed in again because decoding compares them with the
  // values inside the record.
  auto token = decode_refresh_record(record->view(), kClientId, account);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->view(), "1//token-value");

  Json doc = *norvi::parse_strict(record->view());
  // Each change is applied to a fresh copy of the valid record, so a variant carries one defect
  // and the cases do not affect each other.
  auto variant = [&](const std::function<void(Json&)>& change) {
    Json copy = doc;
    change(copy);
    return norvi::dump_compact(copy);
  };
  // The value type writes keys in byte order: another order than the record's own still decodes.
  EXPECT_TRUE(decode_refresh_record(norvi::dump_compact(doc), kClientId, account).ok());
  // Covers an extra and a missing member, token values with a bad character, type or length, one
  // scope instead of two, another address, and text that is no record. The token of 8193 bytes
  // pairs with the accepted one of 8192 below.
  const std::string refused[] = {
      variant([](Json& d) { d["seventh"] = "x"; }),
      variant([](Json& d) { d["refresh_token"] = "has space"; }),
      variant([](Json& d) { d["refresh_token"] = ""; }),
      variant([](Json& d) { d["refresh_token"] = std::string(8193, 'a'); }),
      variant([](Json& d) { d["refresh_token"] = 7; }),
      variant([](Json& d) { d.erase("scope"); }),
      variant([](Json& d) { d["scope"] = "https://www.googleapis.com/auth/gmail.readonly"; }),
      variant([](Json& d) { d["address"] = "b@example.com"; }),
      "not json",
      "[]",
  };
  for (const std::string& text : refused) {
    auto decoded = decode_refresh_record(text, kClientId, account);
    // All refusals end in the same request to reconnect, whatever was wrong with the record.
    EXPECT_EQ(decoded.status().text(), kReconnectText) << text;
  }
  EXPECT_TRUE(
      decode_refresh_record(variant([](Json& d) { d["refresh_token"] = std::string(8192, '~'); }), kClientId, account)
          .ok());
  // Written under another registration: refused.
  EXPECT_EQ(decode_refresh_record(record->view(), kOtherClientId, account).status().text(), kReconnectText);
  // The byte is not valid UTF-8 and cannot stand in a JSON string, so encoding fails and no record
  // is produced.
  EXPECT_EQ(encode_refresh_record(kClientId, account, "\xff").status().text(), kRefreshUnpreparedText);
}

TEST(GmailRefreshRecordTest, RevertRestoresRemovesOrLeavesAnotherWritersValue) {
  MapCredentials transport;
  const std::string name = credential_name_for(account_for("a@example.com"));
  transport.items[name] = "new";
  // The third argument is the value this writer stored and the fourth is the one to put back. The
  // store still holds the stored value, so the old one returns.
  ASSERT_TRUE(revert_refresh_credential(transport, name, "new", std::string_view("old")).ok());
  EXPECT_EQ(transport.items[name], "old");

  transport.items[name] = "new";
  // No earlier value existed, so undoing the write means deleting the item and not storing an
  // empty one.
  ASSERT_TRUE(revert_refresh_credential(transport, name, "new", std::nullopt).ok());
  EXPECT_EQ(transport.items.count(name), 0u);

  transport.items[name] = "another writer";
  // The stored value is no longer the one this writer left, so the revert stops and asks for a
  // review instead of overwriting it.
  EXPECT_EQ(revert_refresh_credential(transport, name, "new", std::string_view("old")).text(), kCredentialReviewCode);
  EXPECT_EQ(transport.items[name], "another writer");
  // The item has 14 bytes and the expected value 15, with a NUL at the end. A comparison that
  // stops at the NUL would see them as equal and delete the item.
  EXPECT_EQ(revert_refresh_credential(transport, name, std::string_view("another writer\0", 15), std::nullopt).text(),
            kCredentialReviewCode);

  // The expected value now matches, but it cannot be read back to confirm that, so the item has to
  // stay.
  transport.fail_reads = true;
  EXPECT_EQ(revert_refresh_credential(transport, name, "another writer", std::nullopt).text(), kCredentialReviewCode);
  EXPECT_EQ(transport.items.count(name), 1u);
}

class GmailSummaryTest : public ::testing::Test {
 protected:
  GmailSummaryTest() : setup(GmailSetup::create(s.folder(), std::nullopt)) {}
  // Returns a null Json after reporting a failure, because an ASSERT cannot be used in a function
  // that returns a value.
  Json summary() {
    auto state = setup_state(*setup);
    EXPECT_TRUE(state.ok()) << state.status().text();
    return state.ok() ? *state : Json();
  }
  void save(const std::vector<Account>& accounts) {
    Accounts doc;
    doc.client_fingerprint = client_fingerprint(registration());
    doc.accounts = accounts;
    // Loads first to get the digest that save_accounts takes, so the save is tied to the document
    // as it stands at that moment.
    auto loaded = load_accounts(s.folder(), registration());
    ASSERT_TRUE(save_accounts(s.folder(), doc, loaded->digest, nullptr).ok());
  }
  // Must stay declared before setup: members are initialised in this order, and setup needs the
  // folder.
  SetupFolder s;
  std::shared_ptr<GmailSetup> setup;
};

TEST_F(GmailSummaryTest, WithoutARegistrationTheAccountsAreNotRead) {
  // An account is saved first, so the empty list in the summary shows that the accounts were
  // skipped and not that there were none.
  save({account_for("a@example.com")});
  ::unlink(s.file(kRegistrationFileName).c_str());
  const Json state = summary();
  EXPECT_EQ(
      norvi::dump_compact(state),
      R"({"accounts":[],"configuration_required":true,"flow":null,"mail_access":"FULL_SCOPE_OWNER_GATED",)"
      R"("message":"Gmail app registration is not configured yet.","preview_access":"READ_ONLY",)"
      R"("schema":"NORVI_GMAIL_LOCAL_V1","secure_storage":"SYSTEM_KEYRING","send_default":"OWNER_REVIEW_REQUIRED",)"
      R"("source":"LOCAL_GMAIL","state":"NOT_CONFIGURED","tarve_admitted":false})");

  write_file(s.file(kRegistrationFileName), "not json");
  Json held = summary();
  // A file that exists but cannot be read is a held configuration, not a missing one, so
  // configuration_required is false and the message names the trouble.
  EXPECT_EQ(held["state"], "CONFIGURATION_HELD");
  EXPECT_EQ(held["configuration_required"], false);
  EXPECT_EQ(held["message"], kRegistrationNotJsonText);
  EXPECT_EQ(held["accounts"], Json::array());
  // One byte above 32768, which is reported as an invalid file and not as text that is not JSON.
  write_file(s.file(kRegistrationFileName), std::string(32769, ' '));
  EXPECT_EQ(summary()["message"], kFileInvalidText);
}

TEST_F(GmailSummaryTest, ReadyListsSavedAccountsAndTheProvenOnes) {
  const Account a = account_for("a@example.com"), b = account_for("b@example.com", kClientId, "Home", "PERSONAL");
  save({a, b});
  Json state = summary();
  EXPECT_EQ(state["state"], "READY");
  EXPECT_EQ(state["message"], nullptr);
  ASSERT_EQ(state["accounts"].size(), 2u);
  EXPECT_EQ(state["accounts"][0]["state"], "SAVED");
  EXPECT_EQ(state["accounts"][1]["category"], "PERSONAL");
  EXPECT_EQ(state["accounts"][1]["connected_at"], 1700000000);
  (*lock_setup(*setup))->proven_accounts.insert(b.id);
  // The guard used for the insert was a temporary and ended with its statement, so the summary can
  // take the lock. A named guard would still be holding it.
  state = summary();
  EXPECT_EQ(state["accounts"][0]["state"], "SAVED");
  EXPECT_EQ(state["accounts"][1]["state"], "CONNECTED");

  write_file(s.file(kAccountsFileName), "not json");
  // Calls setup_state directly, since summary() would count the expected failure as a test
  // failure.
  EXPECT_EQ(setup_state(*setup).status().text(), kAccountsReviewText);
}

// After a restore the keyring item of each saved account belongs to the folder before it: the first Gmail request
// reads every credential once and holds only the accounts whose item the store refuses for its binding; the summary
// names each of them once by the item's label. A locked keyring or a missing item holds nothing.
TEST_F(GmailSummaryTest, AnAccountWhoseItemIsBoundElsewhereIsNamedWithItsLabel) {
  auto transport = std::make_shared<MapCredentials>();
  // Replaces the fixture's setup with one that reads credentials from the map but uses the same
  // folder.
  setup = GmailSetup::create(s.folder(), std::nullopt, transport);
  const Account bound = account_for("a@example.com"), locked = account_for("b@example.com"),
                fine = account_for("c@example.com"), missing = account_for("d@example.com");
  // The summary keeps this order, so the indexes 0 to 3 below are bound, locked, fine and missing.
  save({bound, locked, fine, missing});
  // The text is what marks a binding refusal. The locked item fails with another text and must not
  // be held.
  transport->refusals[credential_name_for(bound)] = mac_gmail::kBindingText;
  transport->refusals[credential_name_for(locked)] =
      "Mac Gmail Keychain access held (status -25308). Existing connections are preserved.";
  // This is not a valid refresh record, but the pass looks at whether the store refuses the read
  // and does not hold the account for its content.
  transport->items[credential_name_for(fine)] = "record";
  EXPECT_FALSE(summary()["accounts"][0].contains("keyring_item"));  // the summary alone reads no keyring
  EXPECT_EQ(transport->reads, 0);

  settle_credentials_once(*setup);
  settle_credentials_once(*setup);
  // Four accounts with one read each. The second call adds none, so the pass runs once for each
  // setup.
  EXPECT_EQ(transport->reads, 4);
  Json state = summary();
  EXPECT_EQ(state["accounts"][0]["keyring_item"], "VELKO.NORVI.Gmail.v1 gmail-oauth-v1-" + bound.id);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(state["accounts"][i].contains("keyring_item")) << i;
  // Being held adds the label but does not change the state of the account.
  EXPECT_EQ(state["accounts"][0]["state"], "SAVED");

  // An access that meets the refusal later holds its account too; any other failure holds nothing.
  note_credential_failure(*setup, locked.id, Status::Error("Mac Gmail storage is busy. Try again."));
  // The first pass met a plain failure for this account and did not hold it. A binding refusal
  // noted later still adds it, without another pass.
  note_credential_failure(*setup, missing.id, Status::Error(mac_gmail::kBindingText));
  state = summary();
  EXPECT_FALSE(state["accounts"][1].contains("keyring_item"));
  EXPECT_EQ(state["accounts"][3]["keyring_item"], "VELKO.NORVI.Gmail.v1 gmail-oauth-v1-" + missing.id);
}

TEST_F(GmailSummaryTest, FlowShowsTheSecondsLeftOnlyWhileActive) {
  // One fixed time is used for the deadlines and handed to summarize_setup, so the seconds do not
  // depend on how fast the test runs.
  const auto now = std::chrono::steady_clock::now();
  // A state local to the test, passed in directly, so no lock is taken and the flow can be changed
  // between calls.
  GmailSetupState state;
  SetupFlow flow;
  flow.flow_id = "f";
  flow.address = "a@example.com";
  flow.message = "Finish Google sign-in in your browser, then return here.";
  // One millisecond in the past must show as 0 seconds, not as a negative number, and the flow is
  // still listed as WAITING.
  flow.deadline = now - std::chrono::milliseconds(1);
  state.pending_flow = flow;
  Json waiting = (*summarize_setup(*setup, state, now))["flow"];
  EXPECT_EQ(waiting, (Json{{"address", "a@example.com"},
                           {"expires_in_seconds", 0},
                           {"id", "f"},
                           {"message", "Finish Google sign-in in your browser, then return here."},
                           {"state", "WAITING"}}));
  // 100500 milliseconds give 100 seconds, because the part of a second is dropped and not rounded
  // up.
  state.pending_flow->deadline = now + std::chrono::milliseconds(100500);
  state.pending_flow->status = SetupFlowStatus::CONNECTING;
  EXPECT_EQ((*summarize_setup(*setup, state, now))["flow"]["expires_in_seconds"], 100);
  // The deadline is still 100.5 seconds ahead, so the 0 expected below comes from the status and
  // not from the time.
  state.pending_flow->status = SetupFlowStatus::CANCELLED;
  // A flow without a message keeps the member in the summary with the value null.
  state.pending_flow->message.reset();
  Json final_flow = (*summarize_setup(*setup, state, now))["flow"];
  EXPECT_EQ(final_flow["expires_in_seconds"], 0);
  EXPECT_EQ(final_flow["state"], "CANCELLED");
  EXPECT_EQ(final_flow["message"], nullptr);
}

TEST(GmailPreviewTextTest, EscapesOnlyQuotesBackslashesAndControls) {
  // The explicit length of 4 covers the letter and the three control bytes 0x01, 0x1f and 0x7f.
  InboxPreview p{"id1", "Say \"hi\" \\ now", "Zoë <z@example.com>", "Tue,\t1\n", std::string("a\x01\x1f\x7f", 4)};
  // Tab and newline get their short escapes and the other bytes below 0x20 the four-digit form.
  // The byte 0x7f and the two bytes of ë pass through unchanged, since JSON does not require
  // escaping them.
  EXPECT_EQ(serialize_inbox_preview(p),
            "{\"id\":\"id1\",\"subject\":\"Say \\\"hi\\\" \\\\ now\",\"from\":\"Zoë <z@example.com>\","
            "\"date\":\"Tue,\\t1\\n\",\"snippet\":\"a\\u0001\\u001f\x7f\"}");
  // An empty row still writes all five members, so a reader can count on each key being there.
  EXPECT_EQ(serialize_inbox_preview(InboxPreview{}), R"({"id":"","subject":"","from":"","date":"","snippet":""})");
}

}  // namespace
