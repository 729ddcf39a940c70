// The view of the recovery root: its revision (a digest over the header's stamp, the ledger's stamp and bytes and
// the stamp of every committed data file) and the number of committed items.
#include "mail/recovered/recovered_mail_root.hpp"

namespace recovered_mail {

namespace journal = gmail_outgoing::journal;
namespace format = mail_transfer_format;
using mail_transfer::prefixed;
using mail_transfer::transfer_error;

Result<RecoveryView> current_view(const RecoveryRoot& root) {
  RecoveryView view;
  Status done = with_checked_ledger(root, [&](const SourceLock& lock, const journal::SourceFile& file,
                                              const Ledger& ledger) -> Status {
    // The run of stamps goes through the locked folder's own descriptor, between two proofs of the lock (and with
    // it the walk from "/"): the listing check's, which ends in one and has nothing on disk after it, and the one
    // that follows this work.
    std::vector<std::pair<std::string, SourceStamp>> pairs;
    for (const auto& [id, intent] : ledger.entries) {
      if (intent.state != kCommitted) continue;
      auto stamp = prefixed(journal::stat_source_file(lock, intent.target));
      if (!stamp) return stamp.status();
      if (!stamp->has_value()) return transfer_error("RECOVERY_DATA_MISSING");
      if (!journal::stamp_eq(**stamp, intent.stamp)) return transfer_error("RECOVERY_DATA_CHANGED");
      pairs.emplace_back(id, **stamp);
    }
    // When this ledger is the one the root's last ledger check passed: its digest, and the revision of a view over
    // it with the same header and ledger stamps (every file's stamp was just found to be its recorded one).
    const std::shared_ptr<const CheckedLedger> checked =
        root.last_ledger && &root.last_ledger->ledger == &ledger ? root.last_ledger : nullptr;
    if (checked) {
      std::lock_guard<std::mutex> hold(checked->view_mutex);
      const auto& last = checked->last_view;
      if (last && journal::stamp_eq(last->header_stamp, root.header_stamp) &&
          journal::stamp_eq(last->ledger_stamp, file.stamp) && last->view.total == pairs.size()) {
        view = last->view;
        return {};
      }
    }
    const std::string digest = checked ? checked->sha256 : mail_transfer::sha256_hex(file.bytes);
    auto text = format::encode_view_revision_input(kViewTag, root.header_stamp, file.stamp, digest, pairs);
    if (!text) return text.status();
    view.revision = mail_transfer::sha256_hex(*text);
    view.total = pairs.size();
    if (checked) {
      std::lock_guard<std::mutex> hold(checked->view_mutex);
      checked->last_view = CheckedLedger::View{root.header_stamp, file.stamp, view};
    }
    return {};
  });
  if (!done.ok()) return done;
  return view;
}

Status check_view_revision(const RecoveryRoot& root, std::string_view expected) {
  if (!format::is_hex64(expected)) return transfer_error("STALE_VIEW");
  auto view = current_view(root);
  if (!view) return view.status();
  if (view->revision != expected) return transfer_error("STALE_VIEW");
  return {};
}

}  // namespace recovered_mail
