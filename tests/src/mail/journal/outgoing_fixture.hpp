// Small outgoing records for the builder, record and engine tests: one account, a compose draft, a reply context
// and blobs made for the account.
#pragma once

#include <string>
#include <vector>

#include "mail/journal/message_builder.hpp"
#include "mail/journal/outgoing_records.hpp"

namespace outgoing_test {

namespace types = gmail_outgoing::types;
namespace mime = gmail_outgoing::mime;

// Thirty-two lower-case hex digits. build() passes this one id for all drafts, so two builds with
// the same arguments also share their operation id.
inline constexpr char kOperationId[] = "0123456789abcdef0123456789abcdef";

// Filled in as a plain aggregate, without new_native_account, so a test can afterwards set a field
// to a value the constructor would refuse.
inline types::AccountData account() {
  return types::AccountData{"acct-1", "a@example.com", 1700000000, std::string(64, '0')};
}

// Sets the kind, the recipients and the body; the other fields keep the defaults of DraftInput,
// and a test adds blob ids or the like itself.
inline types::DraftInput compose(std::vector<std::string> to = {"b@example.com"}, std::string body = "Hi") {
  types::DraftInput d;
  d.kind = types::Kind::COMPOSE;
  d.to = std::move(to);
  d.body = std::move(body);
  return d;
}

// A reply context of `account()` for a message from c@example.com.
inline types::ContextData context(const types::AccountData& a = account()) {
  auto c = types::new_reply_context(a, "msg-1", "thread-1", std::string(64, 'e'), "Carol <c@example.com>",
                                    std::string("c@example.com"), std::string("<m1@example.com>"),
                                    {"<m0@example.com>"}, "Hello", "Original text");
  return *c;
}

// Reuses compose() for the fields and then changes the kind. A build of this draft is given a
// context() as well.
inline types::DraftInput reply(std::string to = "c@example.com") {
  types::DraftInput d = compose({std::move(to)}, "Thanks");
  d.kind = types::Kind::REPLY;
  return d;
}

inline types::BlobData blob(const std::string& id, std::string bytes, std::string filename = "report.pdf",
                            const types::AccountData& a = account()) {
  // Hashed in a statement of its own because the next call moves the bytes away. Inside that call
  // the order of the arguments is unspecified, and the hash could be taken of an emptied string.
  const std::string digest = gmail_outgoing::journal::sha256_hex_of(bytes);
  auto b = gmail_outgoing::new_blob_data(a, id, std::move(filename), "application/pdf", std::move(bytes), digest);
  return *b;
}

// One string for both outcomes, so a table can hold "OK" and error codes in the same column.
inline std::string code_of(const norvi::Status& s) { return s.ok() ? "OK" : s.code(); }
template <typename T>
std::string code_of(const norvi::Result<T>& r) {
  // The status is read only on failure; a success gives "OK" and its value is dropped.
  return r.ok() ? "OK" : r.status().code();
}

inline norvi::Result<mime::FrozenData> build(const types::DraftInput& draft,
                                             const std::optional<types::ContextData>& ctx = std::nullopt,
                                             std::vector<types::BlobData> blobs = {},
                                             const mime::AttachmentBudget& budget = mime::kPrepareBudget,
                                             std::uint64_t created_at = 0,
                                             const types::AccountData& a = account()) {
  // The blobs are moved, so the caller's vector is copied once at most. With the defaults this is
  // a compose without context or attachments, created at time 0.
  return mime::build_preview(a, ctx, draft, std::move(blobs), budget, kOperationId, created_at);
}

}  // namespace outgoing_test
