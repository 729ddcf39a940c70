// The hub's mail side for tests: a mailbox snapshot ("orbit") of deterministic messages and the work done on it
// (plan, approve, dispatch, cancel, status, analyze, policy_put), each answered as an attested record signed with
// the hub key, with approval and completion receipts signed by the hub and execution receipts signed by a second,
// executor key that the receipt names. One knob per desktop check makes exactly that check fail: the record is
// built wrongly in that one respect and then signed properly, so no earlier check trips.
//
// It uses libsodium and nlohmann directly, never the client's code, so it does not vouch for the client.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace fake_tarve {

class FakeMail {
 public:
  using Json = nlohmann::json;

  // Knobs (set_knob(name, value); a knob holds until cleared):
  //   orbit answers
  //     "observed_at_offset" n     observed_at = now + n                        (also work answers)
  //     "device_id" text            another device id in the attested body       (also work answers)
  //     "challenge" text            another challenge in the attested body       (also work answers)
  //     "message_count" n           n messages instead of the state's count
  //     "repeat_id" true            message 2 carries the id of message 1
  //     "account_id" text           message 1's account (source account and provenance follow it)
  //     "source_account" text       message 1's source_account differs from its account
  //     "message_revision" text     message 1's message_revision
  //     "availability" text, "scope" value (null removes it), "schema" text
  //     "canonical" text            the attestation's canonical text replaced, with its digest (the signature
  //                                 stays the one of the true text: a text that is no JSON fails first)
  //     "attestation_digest" text   body_sha256 replaced
  //     "body_changed" true         a top-level member changed after signing
  //     "flip_signature_byte" true  one byte of the attestation signature changed  (also work answers)
  //     "pin_other" true            the attestation signed by another key          (also work answers)
  //     "message_canonical" text    message 1's canonical text replaced (after its digest: plan source checks)
  //     "message_subject" text      message 1's subject changed after its canonical text was made
  //   work answers
  //     "ok_false", "no_intent", "state" text, "immutable_changed", "plan_action" text, "other_intent",
  //     "other_revision", "fixture_mode", "no_approval", "approval_no_expiry", "approval_no_time",
  //     "approved_at_offset" n, "approval_window" n, "approval_nonce" text, "approval_plan_hash" text,
  //     "approval_device" text, "receipt_account" text, "no_executor_key", "executor_status" text,
  //     "execution_result" value, "executor_signature_flip", "policy_changed", "analysis_scope" value
  FakeMail();

  void set_hub_key(const std::array<unsigned char, 64>& secret_key);
  std::string executor_pubkey_b64() const;

  void set_message_count(int n);
  void set_availability(std::string availability);
  void set_knob(const std::string& name, Json value = true);
  void clear_knobs();
  // {"messages": n, "availability": text, "knobs": {name: value}, "message_list": [message, …]} as read from a
  // script file; absent members keep their values (the message list is cleared when absent).
  void apply_script(const Json& script);

  // The answers. `now` is Unix seconds; the device is the one that signed the request.
  Json orbit_answer(const std::string& device_id, const std::string& challenge, std::int64_t now);
  Json work_answer(const Json& request, const std::string& device_id, const std::string& challenge,
                   std::int64_t now);

  // The snapshot's identity and its message entries as the orbit sends them.
  std::string scope() const;
  Json messages() const;

 private:
  Json message(int i) const;
  Json knob(const std::string& name) const;
  bool has(const std::string& name) const { return knobs_.count(name) != 0; }
  Json attest(Json answer, const std::string& domain, const std::string& device_id, const std::string& challenge,
              std::int64_t now);
  Json envelope(const Json& body, const std::string& domain, const unsigned char* secret_key) const;
  Json intent_of(const std::string& id, std::int64_t now);

  mutable std::mutex mu_;
  std::array<unsigned char, 64> hub_sk_{};
  std::array<unsigned char, 64> executor_sk_{};
  std::array<unsigned char, 32> executor_pk_{};
  int message_count_ = 3;
  std::string availability_ = "READY";
  std::map<std::string, Json> knobs_;
  Json message_list_ = Json::array();  // the family side's listed messages; empty: message_count_ generated ones
  Json policy_;                        // the hub's mail policy with its revision
  // Intents by id: {"immutable", "state", "approval" (envelope or null), "receipt" (envelope or null)}.
  std::map<std::string, Json> intents_;
  int approvals_ = 0;
};

}  // namespace fake_tarve
