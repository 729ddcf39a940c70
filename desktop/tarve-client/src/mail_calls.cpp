// The two mail hub calls and the guarded calls of `Desktop`: the orbit fetch, one unit of mail work, and the
// status and mail work calls that re-run their caller's authority test at fixed points. All of them send through
// the one signed sender (`send_signed_checked`, hub_calls.cpp); the record checks live in mail_work.cpp.
#include <string>

#include "desktop/tarve-client/src/hub_calls.hpp"
#include "desktop/tarve-client/src/desktop.hpp"
#include "desktop/tarve-client/src/mail_work.hpp"
#include "desktop/tarve-client/src/routing_wire.hpp"

namespace tarve_client {

namespace {

norvi::Status refused(const char* code) { return TarveError::refused(code).status(); }

// 16 bytes of the OS as 32 lowercase hex digits.
norvi::Result<std::string> mail_challenge() {
  auto challenge = random_hex(16);
  if (!challenge.ok()) return TarveError::local(challenge.status().text()).status();
  return challenge;
}

norvi::Status pin_required() { return TarveError::fake_tarve("Tarve pin required").status(); }

}  // namespace

norvi::Result<norvi::Json> Desktop::mail_orbit() {
  auto challenge = mail_challenge();
  if (!challenge.ok()) return challenge.status();
  auto answer = send_signed("GET", "/mail/orbit?challenge=" + *challenge, std::nullopt);
  if (!answer.ok()) return answer.status();
  if (!store_.tarve_pubkey_b64) return pin_required();
  return mail_work::verify_orbit(std::move(*answer), *store_.tarve_pubkey_b64, store_.device_id, *challenge, now());
}

norvi::Result<norvi::Json> Desktop::mail_work(const norvi::Json& request) { return mail_work_checked(request, nullptr); }

norvi::Result<norvi::Json> Desktop::mail_work_guarded(const norvi::Json& request, const AuthorityTest& authority) {
  const Guard guard{authority, kMailAuthorityChanged};
  if (!authority()) return refused(kMailAuthorityChanged);
  return mail_work_checked(request, &guard);
}

norvi::Result<norvi::Json> Desktop::status_guarded(const AuthorityTest& authority) {
  const Guard guard{authority, kStatusAuthorityChanged};
  if (!authority()) return refused(kStatusAuthorityChanged);
  return send_signed_checked("GET", "/tarve/status", std::nullopt, &guard);
}

// The steps of one unit of mail work; with a guard, its test also runs after the orbit (the sender runs it after
// the work request's hello and just before sending).
norvi::Result<norvi::Json> Desktop::mail_work_checked(const norvi::Json& request, const Guard* guard) {
  if (auto checked = mail_work::validate_request(request); !checked.ok()) return checked;
  auto orbit = mail_orbit();
  if (!orbit.ok()) return orbit.status();
  if (guard != nullptr && !guard->test()) return refused(guard->code);
  const norvi::Json& scope = norvi::member(*orbit, "scope");
  if (!scope.is_string()) return refused("MAIL_UNAVAILABLE");
  auto challenge = mail_challenge();
  if (!challenge.ok()) return challenge.status();
  auto answer = send_signed_checked("POST", "/mail/work?challenge=" + *challenge, request, guard);
  if (!answer.ok()) return answer.status();
  if (!store_.tarve_pubkey_b64) return pin_required();
  auto verified = mail_work::verify_work(request, std::move(*answer), *store_.tarve_pubkey_b64, store_.device_id,
                                         *challenge, scope, now());
  if (!verified.ok()) return verified.status();
  if (norvi::member(request, "op") == "plan") {
    auto source = mail_work::verify_plan_source(norvi::member(*verified, "intent"), *orbit);
    if (!source.ok()) return source;
  }
  return verified;
}

}  // namespace tarve_client
