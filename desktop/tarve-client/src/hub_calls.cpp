/*
 * Builds the requests this device sends to a hub and turns the answers into checked values or one
 * of a few kinds of failure. Pairing starts with `hello`, whose fingerprint the owner confirms;
 * `begin_pairing` then records the address and the hub's key in `store_`, and `poll_pairing` is
 * repeated until a credential passes its signature check and is stored. After that, the status,
 * thread and decision calls meet in `send_signed_checked`, which repeats `hello` before it signs
 * and sends. `store_` is the state these steps share, so a step that changes it also saves it.
 */
#include "desktop/tarve-client/src/hub_calls.hpp"

#include <cstdint>
#include <vector>

#include "desktop/tarve-client/src/desktop.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"

namespace tarve_client {

namespace {

using norvi::member;
using norvi::text::ascii_iequal;

// The host of an address as written: the authority after "://" up to the path, without user information or
// port. Empty when the text has no "://".
std::string literal_host(std::string_view address) {
  const auto sep = address.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view authority = address.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 host holds colons of its own, so it is cut at "]" and not at the first ":".
  // For example "[::1]:8080" gives "[::1]", where the port cut below would leave only "[".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

using norvi::text::utf8_sequence;

}  // namespace

// Gives the reason an address may not be used, or nothing when it may. The order matters: raw
// characters first, then the parsed parts, then the scheme, so a malformed address is reported as
// invalid and not as insecure transport.
std::optional<std::string> hub_url_refusal(std::string_view address) {
  // The URL parser forgives things a literal check would then misread (white space, backslashes), and the
  // address is later used as written, so such texts are refused outright. "?" and "#" always mean a query or a
  // fragment, or a text that is no URL.
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '\\' || c == '?' || c == '#') return std::string(kInvalidTarveUrl);
  }
  auto parts = norvi::http::parse_url(address);
  if (!parts.ok()) return std::string(kInvalidTarveUrl);
  // Only scheme, host and port may remain. `hub_request_url` appends the API prefix to the address
  // text, so a path such as "/x" would shift each request, and a query or fragment would swallow
  // what is appended.
  if ((parts->user && !parts->user->empty()) || (parts->password && !parts->password->empty()) || parts->query ||
      parts->fragment || parts->path != "/") {
    return std::string(kInvalidTarveUrl);
  }
  if (parts->scheme == "https") return std::nullopt;
  // curl turns "127.1", "0x7f.1" and "2130706433" into 127.0.0.1; only the text as written counts here.
  if (parts->scheme == "http" && parts->host == "127.0.0.1" && literal_host(address) == "127.0.0.1" &&
      ascii_iequal(address.substr(0, 7), "http://")) {
    return std::nullopt;
  }
  return std::string(kInsecureTransport);
}

// Removes all slashes at the end, so a text made only of slashes becomes empty. `begin_pairing`
// stores the address in this form.
std::string strip_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

// Joins by plain text, with no escaping: `path` must start with "/" and already be fit for a URL.
// The same `path` goes into `signed_text`, so escaping it here alone would make the signature
// cover a different path from the one requested.
std::string hub_request_url(std::string_view address, std::string_view path) {
  std::string url = strip_trailing_slashes(address);
  url += kApiPrefix;
  url += path;
  return url;
}

// Hashes the base64 text of the key, not its 32 decoded bytes, so two spellings of one key would
// give different fingerprints. The first 8 digest bytes become 16 hex digits in four groups, 19
// characters with the dashes.
std::string fingerprint(std::string_view key_b64) {
  const auto digest = norvi::crypto::sha256(key_b64);
  const std::string hex =
      norvi::crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

// The text a request signature covers: method, prefixed path with its query, timestamp and body
// hash, joined by "|". A request without a body hashes the empty string, so the fourth field is
// still there. Field order and separators are part of the agreement with the hub and can't change
// on one side alone.
std::string signed_text(std::string_view method, std::string_view path, std::string_view ts, std::string_view body) {
  std::string text;
  // The 80 spare bytes hold three bars and 64 hex digits, 67 in all, which leaves 13 for the
  // prefix. It is only a reservation; a longer prefix costs another allocation and nothing else.
  text.reserve(method.size() + path.size() + ts.size() + 80);
  text += method;
  text += '|';
  text += kApiPrefix;
  text += path;
  text += '|';
  text += ts;
  text += '|';
  text += norvi::crypto::sha256_hex(body);
  return text;
}

// The text is twice as long as `bytes`: the 24 that `hello` asks for give 48 characters. A failing
// random source is returned as an error, never replaced by a weaker value.
norvi::Result<std::string> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  if (auto st = norvi::crypto::random_bytes(buf.data(), buf.size()); !st.ok()) return st;
  return norvi::crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

// Tells whether an id can stand in a request path unescaped as part of one segment. "/", "?", "#"
// and "%" fail because they are not in the list; "." and ".." need their own test since dots are
// allowed. So "a.b:1" passes while "a..b" and the empty id do not.
bool path_safe_id(std::string_view id) {
  if (id.empty() || id.size() > 256 || id == "." || id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Caps hub text without splitting a character. If a three-byte character starts one byte before
// the cap, the cut falls before that character. The ellipsis adds three bytes, so a shortened
// result can be up to `kHubTextCap` + 3 bytes long.
std::string hub_text_for_page(std::string_view text) {
  std::size_t i = 0;
  std::size_t cut = std::string_view::npos;
  // The walk goes on after the cut is found, because one malformed sequence anywhere, even past
  // the cap, makes the whole result empty.
  while (i < text.size()) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) return {};
    if (cut == std::string_view::npos && i + n > kHubTextCap) cut = i;
    i += n;
  }
  if (cut == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

}  // namespace tarve_client


// ---- Desktop: hello, pairing, signed requests and hub calls ----

namespace tarve_client {

namespace {

// These four choose the kind of failure the caller sees: `fake` when an identity or signature does
// not match, `refused` when a rule, the owner or the hub says no, `protocol` when an answer has
// the wrong form, `local` when the cause is on this device.
norvi::Status fake(std::string t) { return TarveError::fake_tarve(std::move(t)).status(); }
norvi::Status refused(std::string t) { return TarveError::refused(std::move(t)).status(); }
norvi::Status protocol(std::string t) { return TarveError::protocol(std::move(t)).status(); }
norvi::Status local(std::string t) { return TarveError::local(std::move(t)).status(); }

// A hub answer read as JSON by the strict reader: nesting beyond its depth bound, a key given twice or malformed
// text is PROTOCOL with the reader's description, never a crash.
norvi::Result<norvi::Json> read_hub_json(const std::string& body) {
  auto j = norvi::parse_strict(body);
  if (!j.ok()) return protocol(j.status().text());
  return std::move(*j);
}

// The failure of a request that gave no acceptable answer: a transport failure (Offline), an answer too large
// to read (PROTOCOL), a request that could not be made (LOCAL), or a status of 400 or more (REFUSED with the
// status and the hub's text, capped). Nothing when the answer may be read.
std::optional<norvi::Status> request_failure(const norvi::Result<norvi::http::Response>& res) {
  if (!res.ok()) {
    const auto& st = res.status();
    if (st.code() == norvi::http::kTransport) return net_err(norvi::Status::Error(st.code(), st.message())).status();
    if (st.code() == norvi::http::kTooLarge) return protocol(st.message());
    return local(st.text());
  }
  // Any status below 400 passes, so callers still have to check the form of the body they read.
  if (res->status >= 400) return net_err(res->status, hub_text_for_page(res->body)).status();
  return std::nullopt;
}

// The pointer leads into `j` and is good only while `j` lives unchanged. Null covers both a
// missing member and one that is not text, which callers report alike.
const std::string* text_member(const norvi::Json& j, const char* key) {
  const auto& m = member(j, key);
  return m.is_string() ? &m.get_ref<const std::string&>() : nullptr;
}

// The code must be a JSON string, which keeps leading zeros: "004217" passes, the number 4217 does
// not. `begin_pairing` relies on this test when it later reads the code as a string.
bool six_digits(const norvi::Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 6) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool non_negative_integer(const norvi::Json& v) {
  // The unsigned test comes first so that large values are never read as signed:
  // 9223372036854775808 fits in 64 unsigned bits but not in an `int64_t`.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Negative numbers, fractions and text become null. A float such as 3.0 is null too, since the
// test goes by the stored number type and not by the value.
norvi::Json u64_or_null(const norvi::Json& v) {
  return non_negative_integer(v) ? norvi::Json(v.get<std::uint64_t>()) : norvi::Json(nullptr);
}

norvi::Json text_or_null(const norvi::Json& v) { return v.is_string() ? v : norvi::Json(nullptr); }

std::string b64(const std::uint8_t* p, std::size_t n) {
  return norvi::crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace

// The view has the same members whatever the hub sent: a value of the wrong type becomes null and
// is not an error. `lease` stays null unless the hub gave an object, so a reader must test it
// before looking inside.
norvi::Json brain_view_from(const norvi::Json& status) {
  const auto& brain = member(status, "brain");
  norvi::Json view = {{"active", text_or_null(member(brain, "active"))},
                      {"effort", text_or_null(member(brain, "effort"))},
                      {"fallback", text_or_null(member(brain, "fallback"))},
                      {"lease", nullptr},
                      {"model", text_or_null(member(brain, "model"))}};
  const auto& lease = member(brain, "lease");
  if (lease.is_object()) {
    const auto& age = member(lease, "age_days");
    // The age may be fractional, unlike the other lease numbers: 1.5 is kept as sent, while -0.5
    // becomes null.
    const bool age_ok = non_negative_integer(age) || (age.is_number_float() && age.get<double>() >= 0.0);
    view["lease"] = {{"active", text_or_null(member(lease, "active"))},
                     {"age_days", age_ok ? age : norvi::Json(nullptr)},
                     {"expires_at", u64_or_null(member(lease, "expires_at"))},
                     {"flips", u64_or_null(member(lease, "flips"))},
                     {"since", u64_or_null(member(lease, "since"))}};
  }
  return view;
}

norvi::Status Desktop::check_url(std::string_view address) {
  if (auto refusal = hub_url_refusal(address)) return refused(*refusal);
  return norvi::Status::Ok();
}

// The stored address is judged again at each use, so an address that the rules refuse yields an
// error here and no request, even if it is already in the record.
norvi::Result<std::string> Desktop::url(std::string_view path) const {
  if (!store_.tarve_url) return local("no Tarve address");
  if (auto refusal = hub_url_refusal(*store_.tarve_url)) return refused(*refusal);
  return hub_request_url(*store_.tarve_url, path);
}

// This exact text is sent when pairing and compared with the credential's `device_pubkey`, so both
// places must keep using the same encoding.
std::string Desktop::public_key_b64() const { return b64(key_.public_key.data(), key_.public_key.size()); }

// Asks the hub to sign a fresh random challenge and checks the answer against the pin, if there is
// one. It changes nothing in `store_`. Without a pin, success shows only that the answerer holds
// the key it presents; tying that key to the owner's hub is left to the fingerprint check in
// `begin_pairing`.
norvi::Result<HelloReply> Desktop::hello(std::string_view address) {
  if (auto refusal = hub_url_refusal(address)) return refused(*refusal);
  auto challenge = random_hex(24);
  if (!challenge.ok()) return local(challenge.status().text());
  auto res = agent_.perform({"GET", hub_request_url(address, "/hello?challenge=" + *challenge), {}, std::nullopt});
  if (auto failure = request_failure(res)) return *failure;
  auto reply = read_hub_json(res->body);
  if (!reply.ok()) return reply.status();
  const std::string* tarve_id = text_member(*reply, "tarve_id");
  if (tarve_id == nullptr) return protocol("no tarve_id");
  const std::string* key_b64 = text_member(*reply, "tarve_pubkey");
  if (key_b64 == nullptr) return protocol("no tarve_pubkey");
  const std::string* sig_b64 = text_member(*reply, "sig");
  if (sig_b64 == nullptr) return protocol("no sig");
  auto key = norvi::crypto::base64_decode(*key_b64);
  // The lengths are checked before the raw pointers are passed on, because the Ed25519 functions
  // take no length and expect 32 key bytes and 64 signature bytes.
  if (!key.ok() || key->size() != 32) return protocol("bad tarve key");
  auto sig = norvi::crypto::base64_decode(*sig_b64);
  if (!sig.ok() || sig->size() != 64) return protocol("bad sig");
  const auto* pk = reinterpret_cast<const std::uint8_t*>(key->data());
  if (!norvi::crypto::ed25519_valid_public_key(pk)) return protocol("bad tarve key");
  // The signed text holds the id as well as the challenge, so a changed `tarve_id` fails the
  // check, and an answer recorded for an earlier challenge does not fit this one.
  const std::string message = "velko-tarve-hello|" + *tarve_id + "|" + *challenge;
  if (!norvi::crypto::ed25519_verify(pk, message, reinterpret_cast<const std::uint8_t*>(sig->data()))) {
    return fake("Tarve did not sign the challenge");
  }
  // Both id and key must match, and the key is compared as base64 text. This applies during
  // pairing too: while a pin is stored, `begin_pairing` can't move the device to a hub with
  // another identity.
  if (store_.tarve_id && store_.tarve_pubkey_b64 &&
      (*tarve_id != *store_.tarve_id || *key_b64 != *store_.tarve_pubkey_b64)) {
    return fake("pinned " + fingerprint(*store_.tarve_pubkey_b64) + " but this Tarve presents " +
                fingerprint(*key_b64));
  }
  return HelloReply{*tarve_id, *key_b64, fingerprint(*key_b64)};
}

// Runs `hello` again instead of relying on an earlier answer, so the fingerprint compared is that
// of the hub answering now. The device's id, name and key are sent only after it matches. `store_`
// is changed only once the whole reply has been checked.
norvi::Result<norvi::Json> Desktop::begin_pairing(std::string_view address, std::string_view device_name,
                                                  std::string_view confirmed_fingerprint) {
  auto hello_reply = hello(address);
  if (!hello_reply.ok()) return hello_reply.status();
  if (hello_reply->fingerprint != confirmed_fingerprint) {
    return fake("fingerprint " + hello_reply->fingerprint + " is not the one the owner confirmed");
  }
  const norvi::Json body = {
      {"device_id", store_.device_id}, {"device_name", std::string(device_name)}, {"device_pubkey", public_key_b64()}};
  auto text = norvi::dump_compact_checked(body);
  if (!text.ok()) return local(text.status().text());
  auto res = agent_.perform(
      {"POST", hub_request_url(address, "/session/pair"), {{"Content-Type", "application/json"}}, *text});
  if (auto failure = request_failure(res)) return *failure;
  auto reply = read_hub_json(res->body);
  if (!reply.ok()) return reply.status();
  if (!six_digits(member(*reply, "approval_code"))) return protocol("missing approval code");
  // The pairing id is later appended to a request path as it is: one that would change the path is refused
  // here, before anything is recorded.
  const auto& pairing_id = member(*reply, "pairing_id");
  if (pairing_id.is_string() && !path_safe_id(pairing_id.get_ref<const std::string&>())) {
    return protocol("unsafe pairing_id");
  }
  store_.tarve_url = strip_trailing_slashes(address);
  store_.tarve_id = hello_reply->tarve_id;
  store_.tarve_pubkey_b64 = hello_reply->tarve_pubkey_b64;
  // A reply whose id is missing or not text leaves no pairing id, and `poll_pairing` then answers
  // "not pairing".
  store_.pairing_id = pairing_id.is_string() ? std::optional<std::string>(pairing_id.get<std::string>()) : std::nullopt;
  store_.approval_code = member(*reply, "approval_code").get<std::string>();
  store_.revoked = false;
  if (auto saved = save(); !saved.ok()) return saved;
  return std::move(*reply);
}

// Asks once for the owner's decision; the caller repeats it while the result is `Pairing`. A
// refusal clears the pairing id and code but leaves the address and pin in place.
norvi::Result<TarveConnection> Desktop::poll_pairing() {
  if (!store_.pairing_id) return local("not pairing");
  if (!path_safe_id(*store_.pairing_id)) return protocol("unsafe pairing_id");
  auto target = url("/session/pair/" + *store_.pairing_id);
  if (!target.ok()) return target.status();
  auto res = agent_.perform({"GET", *target, {}, std::nullopt});
  if (auto failure = request_failure(res)) return *failure;
  auto reply = read_hub_json(res->body);
  if (!reply.ok()) return reply.status();
  const auto& status = member(*reply, "status");
  if (status == "REFUSED") {
    store_.pairing_id.reset();
    store_.approval_code.reset();
    if (auto saved = save(); !saved.ok()) return saved;
    return refused("The owner refused this device");
  }
  if (status == "APPROVED") {
    const norvi::Json credential = member(*reply, "credential");
    // The check comes before any change to `store_`: a credential that fails it is not kept, and
    // the pairing id remains, so a later poll can ask again.
    if (auto checked = verify_credential(credential); !checked.ok()) return checked;
    store_.credential = credential;
    store_.pairing_id.reset();
    store_.approval_code.reset();
    if (auto saved = save(); !saved.ok()) return saved;
    return TarveConnection::Connected;
  }
  // A missing or unknown status also ends here and counts as still waiting.
  return TarveConnection::Pairing;
}

// Accepts a credential only if the pinned key signed it and its body names this device's id and
// key. A damaged pin is a local failure, a malformed credential a protocol one.
norvi::Status Desktop::verify_credential(const norvi::Json& credential) const {
  if (!store_.tarve_pubkey_b64) return local("no pinned Tarve");
  auto pin = norvi::crypto::base64_decode(*store_.tarve_pubkey_b64);
  if (!pin.ok() || pin->size() != 32) return local("no pinned Tarve");
  const std::string* sig_b64 = text_member(credential, "tarve_sig");
  if (sig_b64 == nullptr) return protocol("unsigned credential");
  auto sig = norvi::crypto::base64_decode(*sig_b64);
  if (!sig.ok() || sig->size() != 64) return protocol("unsigned credential");
  const auto* pk = reinterpret_cast<const std::uint8_t*>(pin->data());
  if (!norvi::crypto::ed25519_valid_public_key(pk)) return local("bad pin");
  const auto& body = member(credential, "body");
  // The signature is checked over the body written out again by `dump_compact`, not over the bytes
  // received. A change in that output, such as spacing or member order, would make valid
  // credentials fail.
  if (!norvi::crypto::ed25519_verify(pk, norvi::dump_compact(body), reinterpret_cast<const std::uint8_t*>(sig->data()))) {
    return fake("credential not signed by the pinned Tarve");
  }
  const std::string* device_id = text_member(body, "device_id");
  const std::string* device_pubkey = text_member(body, "device_pubkey");
  // A good signature alone is not enough, since the same hub may sign credentials for other
  // devices.
  if (device_id == nullptr || *device_id != store_.device_id || device_pubkey == nullptr ||
      *device_pubkey != public_key_b64()) {
    return protocol("credential is for another device");
  }
  return norvi::Status::Ok();
}

// `path` comes without the API prefix, which `signed_text` adds. The timestamp is made into text
// once, so the header carries exactly the characters that were signed.
SignedHeaders Desktop::sign_request(std::string_view method, std::string_view path, std::string_view body) const {
  const std::string ts = std::to_string(now());
  const auto sig = sign(signed_text(method, path, ts, body));
  return SignedHeaders{store_.device_id, ts, b64(sig.data(), sig.size())};
}

norvi::Result<norvi::Json> Desktop::send_signed(std::string_view method, std::string_view path,
                                                const std::optional<norvi::Json>& body) {
  return send_signed_checked(method, path, body, nullptr);
}

// The one route by which signed requests leave. `guard` may be null, meaning no condition;
// otherwise it must outlive the call, and its `code` becomes the refusal text when its test fails.
norvi::Result<norvi::Json> Desktop::send_signed_checked(std::string_view method, std::string_view path,
                                                        const std::optional<norvi::Json>& body, const Guard* guard) {
  auto still_wanted = [guard] { return guard == nullptr || guard->test(); };
  if (store_.revoked) return TarveError::revoked().status();
  if (store_.credential.is_null()) return local("device not paired");
  // A credential without an address is never written by pairing; nothing can be sent from such a record.
  if (!store_.tarve_url) return local("no Tarve address");
  // The hub proves its key anew before each request, so a changed hub is noticed before signed
  // headers or a body go out. The cost is one extra round trip per call.
  if (auto h = hello(*store_.tarve_url); !h.ok()) return h.status();
  // `hello` can take a while, so the condition is tested after it and once more right before
  // sending. After the second test the request can no longer be withdrawn here.
  if (!still_wanted()) return refused(guard->code);
  // The body is written out once, and these same bytes are signed and sent. Serializing it a
  // second time for sending would risk a hash that does not match.
  std::optional<std::string> bytes;
  if (body) {
    auto text = norvi::dump_compact_checked(*body);
    if (!text.ok()) return local(text.status().text());
    bytes = std::move(*text);
  }
  const SignedHeaders headers = sign_request(method, path, bytes ? std::string_view(*bytes) : std::string_view());
  auto target = url(path);
  if (!target.ok()) return target.status();
  norvi::http::Request req{std::string(method),
                           *target,
                           {{"X-Velko-Device", headers.device},
                            {"X-Velko-Ts", headers.timestamp},
                            {"X-Velko-Sig", headers.signature}},
                           bytes};
  if (bytes) req.headers.emplace_back("Content-Type", "application/json");
  if (!still_wanted()) return refused(guard->code);
  auto res = agent_.perform(req);
  // Handled before `request_failure`, which would turn a 401 into a general refusal and lose the
  // hub's error code. A body that is not JSON, or has no text `error`, keeps the unknown code.
  if (res.ok() && res->status == 401) {
    std::string code = "UNKNOWN_AUTH_ERROR";
    if (auto answer = norvi::parse_strict(res->body); answer.ok()) {
      if (const std::string* e = text_member(*answer, "error")) code = *e;
    }
    // Only this code drops the credential. Other 401 answers leave it in place, so a later call
    // may still succeed. Once `revoked` is set, calls stop at the top of this method until
    // `begin_pairing` clears it.
    if (code == "REVOKED") {
      store_.revoked = true;
      store_.credential = nullptr;
      (void)save();  // revoked in memory whatever the save gives
    }
    return credential_error(hub_text_for_page(code)).status();
  }
  if (auto failure = request_failure(res)) return *failure;
  return read_hub_json(res->body);
}

norvi::Result<norvi::Json> Desktop::status() { return send_signed("GET", "/tarve/status", std::nullopt); }

norvi::Result<norvi::Json> Desktop::brain_view() {
  auto s = status();
  if (!s.ok()) return s.status();
  return brain_view_from(*s);
}

// `since` is sent as decimal digits, which need no escaping, and as part of `path` the query is
// covered by the signature.
norvi::Result<norvi::Json> Desktop::thread(std::uint64_t since) {
  return send_signed("GET", "/norvi/thread?since=" + std::to_string(since), std::nullopt);
}

// Fetches a fresh status and requires this exact value, so a hub that leaves the member out is
// refused as well. `decide_proposal` does not make this check itself.
norvi::Status Desktop::require_inline_decisions() {
  auto s = status();
  if (!s.ok()) return s.status();
  if (member(*s, "desktop_decision_context") != "right-pane.v1") {
    return refused("Your Tarve needs the right-pane update before it can record decision context. Nothing ran.");
  }
  return norvi::Status::Ok();
}

// Hashes the compact form of the parsed payload, so the digest depends on `dump_compact` and not
// on how the hub spaced its text.
std::string Desktop::payload_digest(const norvi::Json& payload) {
  return norvi::crypto::sha256_hex(norvi::dump_compact(payload));
}

norvi::Result<norvi::Json> Desktop::decide(const norvi::Json& proposal, bool approve) {
  return decide_proposal(proposal, approve, std::nullopt);
}

norvi::Result<norvi::Json> Desktop::decide_proposal(const norvi::Json& proposal, bool approve,
                                                    const std::optional<std::string>& route_token) {
  const std::string* id = text_member(proposal, "proposal_id");
  if (id == nullptr) return protocol("no proposal_id");
  // The id is appended to the path unescaped and signed as sent: one that would change the path is refused
  // before anything is sent.
  if (!path_safe_id(*id)) return protocol("unsafe proposal_id");
  const std::string* note = text_member(proposal, "tovu_note");
  // The digest ties the decision to the payload as this device holds it, not just to the id. A
  // missing or non-text note is sent as an empty string, so that member is always present.
  norvi::Json body = {{"decision", approve ? "approve" : "refuse"},
                      {"payload_sha256", payload_digest(member(proposal, "payload"))},
                      {"surface", "right-pane"},
                      {"tovu_note", note != nullptr ? *note : std::string()}};
  // Without a token the member is left out, not sent as null.
  if (route_token) body["turn_route_token"] = *route_token;
  return send_signed("POST", "/marlit/proposals/" + *id + "/decision", body);
}

}  // namespace tarve_client
