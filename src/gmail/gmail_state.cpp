#include "gmail/gmail_state.hpp"

#include "gmail/gmail_refresh_record.hpp"
#include "gmail/mac_gmail.hpp"

namespace gmail_oauth {

using norvi::Json;
using norvi::Result;

namespace {

Json account_object(const Account& a, const GmailSetupState& state) {
  Json object{{"id", a.id},
              {"address", a.address},
              {"name", a.name},
              {"category", a.category},
              {"connected_at", a.connected_at},
              {"state", state.proven_accounts.count(a.id) ? "CONNECTED" : "SAVED"}};
  // An account whose keyring item is bound to the folder from before a restore or copy names that item, as the
  // desktop's keyring manager lists it, once: the owner removes it there and connects the account again.
  if (state.held_credentials.count(a.id)) object["keyring_item"] = mac_gmail::keychain_item_label(credential_name_for(a));
  return object;
}

Json flow_object(const SetupFlow& flow, std::chrono::steady_clock::time_point now) {
  std::uint64_t expires_in = 0;
  if (is_active(flow.status) && flow.deadline > now) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(flow.deadline - now);
    expires_in = static_cast<std::uint64_t>(left.count());
  }
  return Json{{"id", flow.flow_id},
              {"address", flow.address},
              {"state", setup_flow_status_word(flow.status)},
              {"message", flow.message ? Json(*flow.message) : Json(nullptr)},
              {"expires_in_seconds", expires_in}};
}

void append_preview_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

Result<Json> summarize_setup(const GmailSetup& setup, const GmailSetupState& state,
                             std::chrono::steady_clock::time_point now) {
  Json summary = Json::object();
  auto registration = load_registration(setup.folder());
  if (!registration) {
    // Unusable registration: not a failure. Whether a file of that name exists (links followed) tells a missing
    // setup from one that is held for review.
    const auto exists = exists_following_links(setup.folder() + "/" + kRegistrationFileName);
    const bool held = exists.value_or(false);
    summary["state"] = held ? "CONFIGURATION_HELD" : "NOT_CONFIGURED";
    summary["message"] = registration.status().text();
    summary["accounts"] = Json::array();
    summary["configuration_required"] = !held;
  } else {
    auto accounts = load_accounts(setup.folder(), *registration);
    if (!accounts) return accounts.status();
    Json list = Json::array();
    for (const Account& a : accounts->document.accounts) list.push_back(account_object(a, state));
    summary["state"] = "READY";
    summary["message"] = nullptr;
    summary["accounts"] = std::move(list);
    summary["configuration_required"] = false;
  }
  summary["flow"] = state.pending_flow ? flow_object(*state.pending_flow, now) : Json(nullptr);
  // A connect that could not put the earlier credential back names the keyring item the owner is to review: its
  // label as the desktop's keyring manager lists it, from the flow's address under the current registration.
  if (state.pending_flow && state.pending_flow->message == std::string(kCredentialReviewCode) && registration) {
    Account account;
    account.id = account_id_for(*registration, state.pending_flow->address);
    summary["flow"]["keyring_item"] = mac_gmail::keychain_item_label(credential_name_for(account));
  }
  summary["schema"] = kLocalSummarySchema;
  summary["source"] = "LOCAL_GMAIL";
  summary["mail_access"] = "FULL_SCOPE_OWNER_GATED";
  summary["preview_access"] = "READ_ONLY";
  summary["send_default"] = "OWNER_REVIEW_REQUIRED";
  summary["tarve_admitted"] = false;
  summary["secure_storage"] = "SYSTEM_KEYRING";
  return summary;
}

Result<Json> setup_state(GmailSetup& setup) {
  auto guard = lock_setup(setup);
  if (!guard) return guard.status();
  return summarize_setup(setup, **guard, setup.monotonic_now());
}

std::string serialize_inbox_preview(const InboxPreview& preview) {
  const std::pair<const char*, const std::string*> members[] = {
      {"id", &preview.id},     {"subject", &preview.subject}, {"from", &preview.from},
      {"date", &preview.date}, {"snippet", &preview.snippet},
  };
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out.push_back(',');
    append_preview_string(out, name);
    out.push_back(':');
    append_preview_string(out, *value);
  }
  out.push_back('}');
  return out;
}

}  // namespace gmail_oauth
