// The strict records of the Gmail setup files: the desktop client registration (`Bundle` holding `Installed`)
// and one saved connection (`Account`), read from JSON values and written back.
//
// A record is accepted in object form (keys compared byte for byte, in any order; an unknown key, a repeated key
// or a missing required field refuses it) or in array form (its fields in declaration order, as many as the
// record has; `Installed` may leave its optional fields off the end). An optional `Installed` field that holds
// null is absent. Texts are taken as given; the registration and account rules judge them. Integers must be
// whole non-negative JSON numbers that fit in 64 bits (1.5, 1.0 and -1 are refused). A refusal carries the
// reader's message ("unknown field `web`", "missing field `client_id`", ...), which callers replace with their
// own sentence.
//
// The field walk (`read_fields` in gmail_records.cpp) is the one record reader of this module; the shared record
// codec, when it comes, takes its place without changing these signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

// The installed-application client registration. The client secret is overwritten with zeros when the record
// is released.
struct Installed {
  std::string client_id;
  std::optional<std::string> project_id;
  std::optional<std::string> auth_uri;
  std::optional<std::string> token_uri;
  std::optional<std::string> auth_provider_x509_cert_url;
  std::optional<std::string> client_secret;
  std::optional<std::vector<std::string>> redirect_uris;

  Installed() = default;
  Installed(const Installed&) = default;
  Installed(Installed&&) = default;
  Installed& operator=(const Installed&) = default;
  Installed& operator=(Installed&&) = default;
  ~Installed();
};

// The whole registration file: {"installed": Installed}.
struct Bundle {
  Installed installed;
};

// One connected account of "accounts.json".
struct Account {
  std::string id;
  std::string address;
  std::string name;
  std::string category;
  std::uint64_t connected_at = 0;
  bool operator==(const Account&) const = default;
};

norvi::Result<Installed> decode_installed(const norvi::Json& value);
norvi::Result<Bundle> decode_bundle(const norvi::Json& value);
norvi::Result<Account> decode_account(const norvi::Json& value);
// A list of accounts: a JSON array whose entries decode one by one; the first refusal refuses the list.
norvi::Result<std::vector<Account>> decode_account_list(const norvi::Json& value);

// {"installed": {...}} with the absent optional fields left out; the value type writes keys in byte order.
norvi::Json encode_bundle(const Bundle& bundle);
// The account in its declared key order (id, address, name, category, connected_at).
norvi::OrderedJson encode_account(const Account& account);

// Overwrites every text inside a JSON value with zeros (contents that held a client secret or a token).
void scrub_json(norvi::Json& value);
void scrub_json(norvi::OrderedJson& value);

}  // namespace gmail_oauth
