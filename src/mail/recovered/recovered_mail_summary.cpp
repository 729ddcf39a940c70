/*
 * Builds the short description that tells one item of a list page from another, and reads a page
 * of items together with it. read_summarized_page works inside with_checked_ledger: it takes the
 * committed rows of the page, reads the data of each under the same lock and ledger, and hands
 * that to item_summary. item_summary reports no errors: a missing or mistyped member leaves a
 * null, empty or zero value. An item whose data cannot be read is treated differently, as its
 * status ends the whole page.
 */
#include "mail/recovered/recovered_mail_summary.hpp"

namespace recovered_mail {

namespace journal = gmail_outgoing::journal;
namespace format = mail_transfer_format;
using mail_transfer::transfer_error;

namespace {

Json text_or_null(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) return nullptr;
  const auto& s = object.at(key).get_ref<const std::string&>();
  return s.empty() ? Json(nullptr) : Json(s);
}

}  // namespace

Json item_summary(const Json& item) {
  const Json empty = Json::object();
  const bool object = item.is_object();
  // Both arms are const Json lvalues, so data binds without a copy; empty is a named local because
  // it must live as long as data.
  const Json& data = object && item.contains("data") && item.at("data").is_object() ? item.at("data") : empty;
  const std::string variant = object && item.contains("variant") && item.at("variant").is_string()
                                  ? item.at("variant").get<std::string>()
                                  : std::string();
  Json subject = text_or_null(data, "subject");
  Json summary{{"subject", subject.is_null() ? Json("") : subject},
               {"party", nullptr},
               {"others", 0},
               {"written_at", nullptr},
               {"received_at", nullptr}};
  if (variant == format::kOutgoingAuthored) {
    std::vector<std::string> recipients;
    for (const char* list : {"to", "cc", "bcc"}) {
      if (!data.contains(list) || !data.at(list).is_array()) continue;
      for (const Json& address : data.at(list)) {
        if (address.is_string()) recipients.push_back(address.get<std::string>());
      }
    }
    // With to [a], cc [b, c] and no bcc, party is a and others is 2. The test also keeps size() -
    // 1 from wrapping on an empty list.
    if (!recipients.empty()) {
      summary["party"] = recipients.front();
      summary["others"] = recipients.size() - 1;
    }
    if (data.contains("created_at") && data.at("created_at").is_number_integer() &&
        data.at("created_at").get<std::int64_t>() >= 0) {
      summary["written_at"] = data.at("created_at");
    }
  } else {
    summary["party"] = text_or_null(data, "sender");
    summary["received_at"] = text_or_null(data, "received_at");
  }
  return summary;
}

Result<std::vector<SummarizedItem>> read_summarized_page(const RecoveryRoot& root, std::uint64_t offset,
                                                         std::uint64_t limit) {
  if (offset > format::kMaxItems || limit < 1 || limit > 40) return transfer_error("PAGE");
  std::vector<SummarizedItem> page;
  Status done = with_checked_ledger(root, [&](const SourceLock& lock, const journal::SourceFile&,
                                              const Ledger& ledger) -> Status {
    for (auto& row : committed_items(root.header.manifest, ledger, offset, limit)) {
      auto data = read_item_data(root.header.manifest.items, row.recovery_id, lock, ledger);
      if (!data) return data.status();
      page.push_back({std::move(row), item_summary(*data)});
    }
    return Status();
  });
  if (!done.ok()) return done;
  return page;
}

}  // namespace recovered_mail
