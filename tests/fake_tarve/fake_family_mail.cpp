/*
 * Builds and reads the parts of FakeMail's answers that concern listed messages, reply recipients,
 * refusals and the policy. The functions keep no state between calls: the caller passes in its
 * knobs and policy, and only add_listed_fields and put_policy change an argument.
 */
#include "tests/fake_tarve/fake_family_mail.hpp"

namespace fake_tarve::family_mail {

namespace {

const Json& family_member(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

}  // namespace

Json first_policy() {
  return Json{{"revision", kFirstPolicyRevision}, {"auto_replies", Json::array()}, {"blacklist", Json::array()}};
}

void add_listed_fields(Json& entry, const Json& listed) {
  if (!listed.is_object()) return;
  for (auto it = listed.begin(); it != listed.end(); ++it) entry[it.key()] = it.value();
}

Json reply_payload(const Json& request_payload, const Json& source) {
  Json payload = request_payload.is_object() ? request_payload : Json::object();
  if (!family_member(source, "recipient").is_null()) payload["recipient"] = family_member(source, "recipient");
  return payload;
}

bool refused(const std::map<std::string, Json>& knobs, const std::string& op) {
  auto it = knobs.find("refuse");
  if (it == knobs.end() || !it->second.is_array()) return false;
  for (const Json& name : it->second) {
    if (name == op) return true;
  }
  return false;
}

Json status_data(const Json& policy, std::size_t intents, const std::map<std::string, Json>& knobs) {
  auto shape = knobs.find("policy_shape");
  return Json{{"intents", intents}, {"policy", shape == knobs.end() ? policy : shape->second}};
}

Json put_policy(Json& policy, const Json& request) {
  // A request without expected_revision skips this check; one that names it must match the stored
  // revision, so "hub-policy-1" passes on a new hub.
  if (request.is_object() && request.contains("expected_revision") &&
      family_member(request, "expected_revision") != family_member(policy, "revision")) {
    return nullptr;
  }
  const Json& rules = family_member(request, "rules");
  // The rules replace the whole policy, so the revision answered below is the one they carry, or
  // null if they carry none.
  if (rules.is_object()) policy = rules;
  return Json{{"policy", rules}, {"revision", family_member(policy, "revision")}};
}

}  // namespace fake_tarve::family_mail
