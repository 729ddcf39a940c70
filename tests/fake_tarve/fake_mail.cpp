/*
 * Builds signed mail answers for tests from a mailbox that is generated anew on each call.
 * orbit_answer sends the whole list, while work_answer looks a message up in the same list, turns
 * it into an intent stored by its hash, and moves that intent through approval, dispatch or
 * cancel. Both end in attest, which signs the finished answer with the hub key, so set_hub_key
 * must come first. Knobs read along the way bend single values before or after the signing. One
 * mutex guards the shared state, and the private helpers that read it expect it to be held.
 */
#include "tests/fake_tarve/fake_mail.hpp"

#include "tests/fake_tarve/fake_family_mail.hpp"

#include <sodium.h>

#include <stdexcept>

namespace fake_tarve {

namespace {

using Json = nlohmann::json;

// Each signature covers one of these prefixes followed by the canonical text, so a signature made
// for one kind of record does not verify as another kind.
const char kOrbitDomain[] = "velko-norvi-mail-orbit-v1|";
const char kWorkDomain[] = "velko-norvi-mail-work-v1|";
const char kApprovalDomain[] = "velko-norvi-mail-approval-v1|";
const char kTarveReceiptDomain[] = "velko-norvi-mail-tarve-receipt-v1|";
const char kMarlitReceiptDomain[] = "velko-norvi-mail-marlit-receipt-v1|";
// The executor's fixed test seed: sha256("velko-norvi fake executor seed v1").
const char kExecutorSeedText[] = "velko-norvi fake executor seed v1";
const char kOtherSeedText[] = "velko-norvi fake other signer v1";

// Object keys come out sorted and without whitespace, so the same members give the same text in
// whatever order they were added. Invalid UTF-8 becomes the replacement character instead of
// making dump throw.
std::string mail_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string mail_sha256_hex(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

std::string mail_b64(const unsigned char* p, std::size_t n) {
  // The encoded length counts the closing NUL, which the resize below drops: a 64-byte signature
  // asks for 89 and leaves 88 characters.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string sign_b64(const unsigned char* secret_key, const std::string& message) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key);
  return mail_b64(sig, sizeof sig);
}

// The same signature with its first byte changed.
std::string flipped(const std::string& sig_b64) {
  unsigned char sig[crypto_sign_BYTES];
  std::size_t len = 0;
  if (sodium_base642bin(sig, sizeof sig, sig_b64.data(), sig_b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != sizeof sig) {
    return sig_b64;
  }
  sig[0] ^= 0x01;
  return mail_b64(sig, sizeof sig);
}

void keypair_from_text(const char* text, std::array<unsigned char, 32>& pk, std::array<unsigned char, 64>& sk) {
  unsigned char seed[crypto_hash_sha256_BYTES];
  // The 32-byte digest is exactly the seed size that Ed25519 key generation takes, so the same
  // text gives the same key pair in every run.
  crypto_hash_sha256(seed, reinterpret_cast<const unsigned char*>(text), std::char_traits<char>::length(text));
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed);
}

const Json& member(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

}  // namespace

FakeMail::FakeMail() {
  // sodium_init gives 1 when the library is already set up, so only a negative result is an error.
  // It has to run before the key pair is made.
  if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
  keypair_from_text(kExecutorSeedText, executor_pk_, executor_sk_);
  policy_ = family_mail::first_policy();
}

void FakeMail::set_hub_key(const std::array<unsigned char, 64>& secret_key) {
  std::lock_guard<std::mutex> lock(mu_);
  hub_sk_ = secret_key;
}

std::string FakeMail::executor_pubkey_b64() const { return mail_b64(executor_pk_.data(), executor_pk_.size()); }

void FakeMail::set_message_count(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  message_count_ = n;
}

void FakeMail::set_availability(std::string availability) {
  std::lock_guard<std::mutex> lock(mu_);
  availability_ = std::move(availability);
}

void FakeMail::set_knob(const std::string& name, Json value) {
  std::lock_guard<std::mutex> lock(mu_);
  knobs_[name] = std::move(value);
}

void FakeMail::clear_knobs() {
  std::lock_guard<std::mutex> lock(mu_);
  knobs_.clear();
}

void FakeMail::apply_script(const Json& script) {
  if (!script.is_object()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (script.contains("messages") && script["messages"].is_number_integer()) message_count_ = script["messages"].get<int>();
  if (script.contains("availability") && script["availability"].is_string()) availability_ = script["availability"];
  message_list_ = script.contains("message_list") && script["message_list"].is_array() ? script["message_list"]
                                                                                        : Json::array();
  if (script.contains("knobs") && script["knobs"].is_object()) {
    // The script's knobs replace the whole set, including those made by set_knob; a script without
    // a knobs object leaves them alone.
    knobs_.clear();
    for (auto it = script["knobs"].begin(); it != script["knobs"].end(); ++it) knobs_[it.key()] = it.value();
  }
}

// Caller holds mu_.
Json FakeMail::knob(const std::string& name) const {
  // An unset knob and one set to null both read as null, so callers that must tell them apart ask
  // has() first.
  auto it = knobs_.find(name);
  return it == knobs_.end() ? Json() : it->second;
}

std::string FakeMail::scope() const { return mail_sha256_hex("fake-orbit-scope"); }

// Message i (from 1) of the snapshot, before its canonical text and digest are added.
Json FakeMail::message(int i) const {
  // Everything is derived from i, with no clock or random input, so a plan request finds the
  // message that an earlier orbit answer showed while script and knobs stay the same. Message 3,
  // for example, is received at 1700000003.
  const std::string n = std::to_string(i);
  const std::string account = "acct-home";
  Json entry = {{"id", mail_sha256_hex("fake-message-" + n)},
                {"account_id", account},
                {"source_account", account},
                {"provenance", {{"source_account", account}, {"mailbox", "INBOX"}}},
                {"message_revision", mail_sha256_hex("fake-revision-" + n)},
                {"account_revision", "account-rev-1"},
                {"account_config_sha256", mail_sha256_hex("fake-account-config")},
                {"subject", "Message " + n},
                {"from", "sender" + n + "@example.org"},
                {"received_at", 1700000000 + i}};
  return entry;
}

Json FakeMail::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  const int listed = static_cast<int>(message_list_.size());
  // The knob wins over the listed messages, and these over the plain count. With two listed
  // messages and the default count of 3 the list has two entries; a message_count of 5 gives five,
  // the last three purely generated. Zero or less gives an empty list.
  const int count = knobs_.count("message_count") ? knob("message_count").get<int>()
                    : listed > 0                   ? listed
                                                   : message_count_;
  Json list = Json::array();
  for (int i = 1; i <= count; ++i) {
    Json entry = message(i);
    // Listed members may overwrite generated ones. They are added before the knobs, which
    // therefore have the last word on message 1.
    if (i <= listed) family_mail::add_listed_fields(entry, message_list_[i - 1]);
    if (i == 1) {
      if (has("account_id")) {
        entry["account_id"] = knob("account_id");
        entry["source_account"] = knob("account_id");
        entry["provenance"]["source_account"] = knob("account_id");
      }
      if (has("source_account")) entry["source_account"] = knob("source_account");
      if (has("message_revision")) entry["message_revision"] = knob("message_revision");
    }
    if (i == 2 && has("repeat_id")) entry["id"] = mail_sha256_hex("fake-message-1");
    if (has("message_body_bytes")) entry["body"] = std::string(knob("message_body_bytes").get<std::size_t>(), 'm');
    // Taken before message_canonical and message_sha256 are added, so the text cannot contain
    // itself. A reader has to leave those two members out when comparing the entry with it.
    const std::string canonical = mail_compact(entry);
    entry["message_canonical"] = canonical;
    entry["message_sha256"] = mail_sha256_hex(canonical);
    if (i == 1 && has("message_canonical")) entry["message_canonical"] = knob("message_canonical");
    if (i == 1 && has("message_subject")) entry["subject"] = knob("message_subject");
    list.push_back(std::move(entry));
  }
  return list;
}

// Caller holds mu_.
Json FakeMail::envelope(const Json& body, const std::string& domain, const unsigned char* secret_key) const {
  const std::string canonical = mail_compact(body);
  return Json{{"canonical", canonical}, {"body", body}, {"signature", sign_b64(secret_key, domain + canonical)}};
}

// Caller holds mu_.
Json FakeMail::attest(Json answer, const std::string& domain, const std::string& device_id,
                      const std::string& challenge, std::int64_t now) {
  // These three tie the answer to one request and one time, and are set before the canonical text
  // is made so that the signature covers them.
  answer["observed_at"] = now + (has("observed_at_offset") ? knob("observed_at_offset").get<std::int64_t>() : 0);
  answer["device_id"] = has("device_id") ? knob("device_id") : Json(device_id);
  answer["challenge"] = has("challenge") ? knob("challenge") : Json(challenge);
  std::string canonical = mail_compact(answer);
  std::array<unsigned char, 32> other_pk{};
  std::array<unsigned char, 64> other_sk{};
  keypair_from_text(kOtherSeedText, other_pk, other_sk);
  std::string signature = sign_b64(has("pin_other") ? other_sk.data() : hub_sk_.data(), domain + canonical);
  if (has("flip_signature_byte")) signature = flipped(signature);
  if (has("canonical")) canonical = knob("canonical").get<std::string>();
  std::string digest = mail_sha256_hex(canonical);
  if (has("attestation_digest")) digest = knob("attestation_digest").get<std::string>();
  answer["tarve_attestation"] = {{"canonical", canonical}, {"body_sha256", digest}, {"signature", signature}};
  if (has("body_changed")) answer["note"] = "added after signing";
  return answer;
}

Json FakeMail::orbit_answer(const std::string& device_id, const std::string& challenge, std::int64_t now) {
  // messages() takes mu_ itself and std::mutex is not recursive, so the list is built before the
  // lock below.
  Json list = messages();
  std::lock_guard<std::mutex> lock(mu_);
  Json answer = {{"schema", "velko.norvi.mail-orbit.v1"},
                 {"availability", has("availability") ? knob("availability") : Json(availability_)},
                 {"scope", scope()},
                 {"messages", std::move(list)}};
  if (has("scope")) {
    if (knob("scope").is_null()) answer.erase("scope");
    else answer["scope"] = knob("scope");
  }
  if (has("schema")) answer["schema"] = knob("schema");
  return attest(std::move(answer), kOrbitDomain, device_id, challenge, now);
}

// Caller holds mu_. The intent record of a stored intent as the hub sends it, with the after-hashing knobs.
Json FakeMail::intent_of(const std::string& id, std::int64_t) {
  // at() throws for an unknown id, so callers store or find the intent first. The record must have
  // all four members, since reading an absent key of a const value is undefined.
  const Json& stored = intents_.at(id);
  Json intent = {{"id", id},
                 {"plan_hash", id},
                 {"intent_hash", id},
                 {"immutable", stored["immutable"]},
                 {"state", stored["state"]},
                 {"approval", stored["approval"]}};
  if (!stored["receipt"].is_null()) intent["receipt"] = stored["receipt"];
  // This changes the outgoing copy, not the stored intent. The new content is hashed again, so id
  // and content agree but belong to an intent that was not planned.
  if (has("other_intent")) {
    intent["immutable"]["payload"] = {{"text", "another intent"}};
    const std::string other = mail_sha256_hex(mail_compact(intent["immutable"]));
    intent["id"] = intent["plan_hash"] = intent["intent_hash"] = other;
  }
  if (has("immutable_changed")) {
    std::string owner = intent["immutable"]["owner_hash"];
    owner.back() = owner.back() == '0' ? '1' : '0';
    intent["immutable"]["owner_hash"] = owner;
  }
  if (has("state")) intent["state"] = knob("state");
  if (has("no_approval")) intent["approval"] = nullptr;
  return intent;
}

// Runs one operation and attests the outcome, refusals included. A refusal sets ok to false, so an
// unknown operation, message or intent is answered in the same signed form as a success. One lock
// spans the lookup and the state change, so two requests cannot interleave on an intent.
Json FakeMail::work_answer(const Json& request, const std::string& device_id, const std::string& challenge,
                           std::int64_t now) {
  Json list = messages();
  std::lock_guard<std::mutex> lock(mu_);
  const std::string op = member(request, "op").is_string() ? member(request, "op").get<std::string>() : "";
  Json answer = {{"ok", true}};
  auto refuse = [&] { answer["ok"] = false; };
  if (family_mail::refused(knobs_, op)) {
    refuse();
  } else if (op == "plan") {
    const Json* source = nullptr;
    for (const Json& m : list) {
      // The loop does not stop at the first match, so the last one counts: with repeat_id,
      // messages 1 and 2 share an id and, in the same account, message 2 is planned. source points
      // into list, which must stay unchanged while it is used.
      if (m["id"] == member(request, "message_id") && m["account_id"] == member(request, "account_id")) source = &m;
    }
    if (source == nullptr) {
      refuse();
    } else {
      // Everything the intent's hash covers: the device, the message as it stood with its revision
      // and digest, and what is to be done. A change in any of them gives a different id.
      Json immutable = {{"device_id", device_id},
                        {"scope", scope()},
                        {"account_id", (*source)["account_id"]},
                        {"message_id", (*source)["id"]},
                        {"action", member(request, "action")},
                        {"payload", member(request, "action") == "reply"
                                        ? family_mail::reply_payload(member(request, "payload"), *source)
                                    : member(request, "payload").is_null() ? Json::object()
                                                                            : member(request, "payload")},
                        {"owner_hash", mail_sha256_hex("fake-owner")},
                        {"fixture_mode", has("fixture_mode")},
                        {"message_revision", has("other_revision") ? Json(mail_sha256_hex("other")) : (*source)["message_revision"]},
                        {"message_sha256", (*source)["message_sha256"]},
                        {"account_revision", (*source)["account_revision"]},
                        {"account_config_sha256", (*source)["account_config_sha256"]},
                        {"source", (*source)["provenance"]}};
      // Changed before hashing, so the id fits the content and only the action differs from what
      // was asked.
      if (has("plan_action")) immutable["action"] = knob("plan_action");
      const std::string id = mail_sha256_hex(mail_compact(immutable));
      // Planning the same content again finds the same id and puts the record back to PLANNED,
      // without approval or receipt.
      intents_[id] = {{"immutable", immutable}, {"state", "PLANNED"}, {"approval", nullptr}, {"receipt", nullptr}};
      answer["intent"] = intent_of(id, now);
    }
  } else if (op == "approve" || op == "dispatch" || op == "cancel") {
    const Json& id_value = member(request, "intent_id");
    const std::string id = id_value.is_string() ? id_value.get<std::string>() : "";
    auto stored = intents_.find(id);
    if (stored == intents_.end()) {
      refuse();
    } else {
      Json& record = stored->second;
      const Json& m = record["immutable"];
      if (op == "approve") {
        Json body = {{"schema", "velko.norvi.mail-approval.v1"},
                     {"approval_id", "approval-" + std::to_string(++approvals_)},
                     {"plan_hash", id},
                     {"plan", m},
                     {"device_id", device_id},
                     {"scope", m["scope"]},
                     {"approval_nonce", member(request, "nonce")},
                     {"approved_at", now},
                     {"expires_at", now + 300}};
        // The order matters: the window counts from the shifted approval time, and so is applied
        // before approved_at may be erased. With now 1000, an offset of -50 and a window of 60,
        // approval is at 950 and expiry at 1010; without a window expiry stays at 1300.
        if (has("approved_at_offset")) body["approved_at"] = now + knob("approved_at_offset").get<std::int64_t>();
        if (has("approval_window")) {
          body["expires_at"] = body["approved_at"].get<std::int64_t>() + knob("approval_window").get<std::int64_t>();
        }
        if (has("approval_no_expiry")) body.erase("expires_at");
        if (has("approval_no_time")) body.erase("approved_at");
        if (has("approval_nonce")) body["approval_nonce"] = knob("approval_nonce");
        if (has("approval_plan_hash")) body["plan_hash"] = knob("approval_plan_hash");
        if (has("approval_device")) body["device_id"] = knob("approval_device");
        record["approval"] = envelope(body, kApprovalDomain, hub_sk_.data());
        record["state"] = "APPROVED";
      } else if (op == "dispatch" && has("dispatch_state")) {
        record["state"] = knob("dispatch_state");
      } else if (op == "dispatch") {
        // The null test also protects the record: indexing a null value that is not const would
        // turn it into an object.
        const Json approval_id =
            record["approval"].is_null() ? Json() : record["approval"]["body"]["approval_id"];
        const bool reply = m["action"] == "reply";
        Json executed = {{"schema", family_mail::kExecutionSchema},
                         {"executor_key", executor_pubkey_b64()},
                         {"status", "SUCCEEDED"},
                         {"plan_hash", id},
                         {"device_id", device_id},
                         {"approval_id", approval_id},
                         {"action", m["action"]},
                         {"fixture_mode", m["fixture_mode"]},
                         {"result", reply ? Json{{"delivered", true}} : Json{{"moved", true}}}};
        if (has("no_executor_key")) executed.erase("executor_key");
        if (has("executor_status")) executed["status"] = knob("executor_status");
        if (has("execution_result")) executed["result"] = knob("execution_result");
        // Two signers nest here: the executor signs what was done, and the hub then signs a
        // receipt that contains that whole envelope. A flipped executor signature is already in
        // place when the hub signs, so the outer signature still holds.
        Json execution = envelope(executed, kMarlitReceiptDomain, executor_sk_.data());
        if (has("executor_signature_flip")) execution["signature"] = flipped(execution["signature"].get<std::string>());
        Json receipt = {{"schema", "velko.norvi.mail-tarve-receipt.v1"},
                        {"owner_hash", m["owner_hash"]},
                        {"account_id", has("receipt_account") ? knob("receipt_account") : m["account_id"]},
                        {"action", m["action"]},
                        {"plan_hash", id},
                        {"device_id", device_id},
                        {"approval_id", approval_id},
                        {"fixture_mode", m["fixture_mode"]},
                        {"execution_receipt", execution}};
        record["receipt"] = envelope(receipt, kTarveReceiptDomain, hub_sk_.data());
        record["state"] = "COMPLETED";
      } else {
        record["state"] = "CANCELLED";
      }
      answer["intent"] = intent_of(id, now);
    }
  } else if (op == "status") {
    answer["data"] = family_mail::status_data(policy_, intents_.size(), knobs_);
  } else if (op == "analyze") {
    answer["analysis"] = {{"scope", has("analysis_scope") ? knob("analysis_scope") : Json(scope())},
                          {"messages", list.size()}};
  } else if (op == "policy_put") {
    // put_policy changes policy_ itself, while policy_changed alters only the answer. A refusal
    // comes back as null and is sent as null data.
    Json data = family_mail::put_policy(policy_, request);
    if (data.is_null()) refuse();
    else if (has("policy_changed")) data["policy"] = {{"changed", true}};
    answer["data"] = std::move(data);
  } else {
    refuse();
  }
  // Applied after the operation has run and before signing: the stored state has moved on, and the
  // attestation covers the reduced answer.
  if (has("no_intent")) answer.erase("intent");
  if (has("ok_false")) answer["ok"] = false;
  return attest(std::move(answer), kWorkDomain, device_id, challenge, now);
}

}  // namespace fake_tarve
