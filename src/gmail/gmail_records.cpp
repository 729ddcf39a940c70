/*
 * Turns parsed JSON into setup records and back. Each record decoder builds a table of fields
 * whose readers write straight into a local record, and `read_fields` walks the JSON value against
 * that table, stopping at the first refusal; the record is returned only when the whole walk
 * succeeds. The encoders check nothing, and the scrubbing functions clear JSON values that hold
 * secrets.
 */
#include "gmail/gmail_records.hpp"

#include <functional>
#include <limits>
#include <span>

#include "platform/crypto.hpp"

namespace gmail_oauth {

using norvi::Json;
using norvi::Result;
using norvi::Status;

namespace {

Status refused(std::string message) { return Status::Error("GMAIL_RECORD", std::move(message)); }

// One field of a record: its name, whether it must occur, and the reader of its value.
struct Field {
  const char* name;
  // Looked at only in object form; in array form the caller's `min_elements` takes its place.
  bool required;
  std::function<Status(const Json&)> read;
};

// The record reader: object form or array form, as the header describes. `min_elements` is the shortest array
// form accepted (all required fields come first).
Status read_fields(const Json& value, const char* record, std::span<const Field> fields, std::size_t min_elements) {
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.items()) {
      std::size_t i = 0;
      while (i < fields.size() && key != fields[i].name) ++i;
      if (i == fields.size()) return refused("unknown field `" + key + "` in " + record);
      if (seen[i]) return refused("duplicate field `" + key + "` in " + record);
      seen[i] = true;
      if (Status s = fields[i].read(member); !s.ok()) return s;
    }
    // Checked after the members were read, so {"web": {}} read as a `Bundle` is refused for the
    // unknown `web`, not for the missing `installed`.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return refused(std::string("missing field `") + fields[i].name + "`");
    }
    return Status::Ok();
  }
  if (value.is_array()) {
    // `Installed` has seven fields and one is required, so 1 to 7 elements pass; `Account`
    // requires all five, so 4 or 6 are refused.
    if (value.size() < min_elements) return refused(std::string("too few elements in ") + record);
    if (value.size() > fields.size()) return refused(std::string("too many elements in ") + record);
    for (std::size_t i = 0; i < value.size(); ++i) {
      // An element is matched by position alone, so moving a row of a field table changes what
      // array records mean, while object records read as before.
      if (Status s = fields[i].read(value[i]); !s.ok()) return s;
    }
    return Status::Ok();
  }
  return refused(std::string("invalid type: expected ") + record);
}

// The returned reader keeps a reference to `out`, so it must not outlive the record; the decoders
// declare the record first and the table after it in the same function.
std::function<Status(const Json&)> text_into(std::string& out, const char* name) {
  return [&out, name](const Json& v) {
    if (!v.is_string()) return refused(std::string("invalid type for `") + name + "`: expected a string");
    out = v.get<std::string>();
    return Status::Ok();
  };
}

std::function<Status(const Json&)> optional_text_into(std::optional<std::string>& out, const char* name) {
  return [&out, name](const Json& v) {
    if (v.is_null()) {
      out.reset();
      return Status::Ok();
    }
    if (!v.is_string()) return refused(std::string("invalid type for `") + name + "`: expected a string");
    out = v.get<std::string>();
    return Status::Ok();
  };
}

Status texts_from(const Json& v, std::vector<std::string>& out, const char* name) {
  if (!v.is_array()) return refused(std::string("invalid type for `") + name + "`: expected a list");
  out.clear();
  for (const Json& entry : v) {
    if (!entry.is_string()) return refused(std::string("invalid type in `") + name + "`: expected a string");
    out.push_back(entry.get<std::string>());
  }
  return Status::Ok();
}

// Recurses through arrays and objects down to the string values; object keys, numbers and booleans
// stay as they are. A template, since `Json` and `OrderedJson` are separate types.
template <typename J>
void scrub(J& value) {
  if (value.is_string()) {
    norvi::crypto::zero(value.template get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& child : value) scrub(child);
  }
}

}  // namespace

// Also runs on a moved-from record: its `client_secret` is still engaged then, holding whatever
// string the move left behind.
Installed::~Installed() {
  if (client_secret) norvi::crypto::zero(*client_secret);
}

Result<Installed> decode_installed(const Json& value) {
  Installed out;
  const Field fields[] = {
      {"client_id", true, text_into(out.client_id, "client_id")},
      {"project_id", false, optional_text_into(out.project_id, "project_id")},
      {"auth_uri", false, optional_text_into(out.auth_uri, "auth_uri")},
      {"token_uri", false, optional_text_into(out.token_uri, "token_uri")},
      {"auth_provider_x509_cert_url", false,
       optional_text_into(out.auth_provider_x509_cert_url, "auth_provider_x509_cert_url")},
      {"client_secret", false, optional_text_into(out.client_secret, "client_secret")},
      {"redirect_uris", false,
       [&out](const Json& v) {
         if (v.is_null()) {
           out.redirect_uris.reset();
           return Status::Ok();
         }
         // Filled aside first, so a list refused at a later entry leaves `out.redirect_uris`
         // unset.
         std::vector<std::string> uris;
         if (Status s = texts_from(v, uris, "redirect_uris"); !s.ok()) return s;
         out.redirect_uris = std::move(uris);
         return Status::Ok();
       }},
  };
  if (Status s = read_fields(value, "Installed", fields, 1); !s.ok()) return s;
  return out;
}

Result<Bundle> decode_bundle(const Json& value) {
  Bundle out;
  const Field fields[] = {
      {"installed", true,
       [&out](const Json& v) {
         // The array form nests too: [["abc"]] is a bundle whose `installed` is ["abc"], which
         // gives client_id "abc" and no optional fields.
         auto installed = decode_installed(v);
         if (!installed) return installed.status();
         out.installed = std::move(*installed);
         return Status::Ok();
       }},
  };
  if (Status s = read_fields(value, "Bundle", fields, 1); !s.ok()) return s;
  return out;
}

Result<Account> decode_account(const Json& value) {
  Account out;
  const Field fields[] = {
      {"id", true, text_into(out.id, "id")},
      {"address", true, text_into(out.address, "address")},
      {"name", true, text_into(out.name, "name")},
      {"category", true, text_into(out.category, "category")},
      {"connected_at", true,
       [&out](const Json& v) {
         // The unsigned test comes first because values above the signed 64-bit maximum, such as
         // 9223372036854775808, cannot pass through the second branch, which takes non-negative
         // values stored as signed. A floating 1.0 matches neither.
         if (v.is_number_unsigned()) {
           out.connected_at = v.get<std::uint64_t>();
         } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
           out.connected_at = static_cast<std::uint64_t>(v.get<std::int64_t>());
         } else {
           return refused("invalid value for `connected_at`: expected a non-negative integer");
         }
         return Status::Ok();
       }},
  };
  if (Status s = read_fields(value, "Account", fields, 5); !s.ok()) return s;
  return out;
}

// An empty array gives an empty list. Entries are not compared with each other, so two with the
// same id both pass.
Result<std::vector<Account>> decode_account_list(const Json& value) {
  if (!value.is_array()) return refused("invalid type: expected a list of Account");
  std::vector<Account> out;
  out.reserve(value.size());
  for (const Json& entry : value) {
    auto account = decode_account(entry);
    if (!account) return account.status();
    out.push_back(std::move(*account));
  }
  return out;
}

// The result holds its own copy of the client secret, which the record's destructor does not
// reach; `scrub_json` clears it.
Json encode_bundle(const Bundle& bundle) {
  const Installed& in = bundle.installed;
  Json installed = Json::object();
  installed["client_id"] = in.client_id;
  if (in.project_id) installed["project_id"] = *in.project_id;
  if (in.auth_uri) installed["auth_uri"] = *in.auth_uri;
  if (in.token_uri) installed["token_uri"] = *in.token_uri;
  if (in.auth_provider_x509_cert_url) installed["auth_provider_x509_cert_url"] = *in.auth_provider_x509_cert_url;
  if (in.client_secret) installed["client_secret"] = *in.client_secret;
  if (in.redirect_uris) installed["redirect_uris"] = *in.redirect_uris;
  Json out = Json::object();
  out["installed"] = std::move(installed);
  return out;
}

norvi::OrderedJson encode_account(const Account& account) {
  norvi::OrderedJson out = norvi::OrderedJson::object();
  out["id"] = account.id;
  out["address"] = account.address;
  out["name"] = account.name;
  out["category"] = account.category;
  out["connected_at"] = account.connected_at;
  return out;
}

void scrub_json(Json& value) { scrub(value); }
void scrub_json(norvi::OrderedJson& value) { scrub(value); }

}  // namespace gmail_oauth
