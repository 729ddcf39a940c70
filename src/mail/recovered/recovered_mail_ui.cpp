// The recovered-mail requests: parsing, the custody check, the three actions and the replies.
#include "mail/recovered/recovered_mail_ui.hpp"

#include <array>
#include <set>

#include "app/told_refusal.hpp"
#include "mail/recovered/recovered_mail_summary.hpp"
#include "platform/crypto.hpp"
#include "platform/file_paths.hpp"
#include "platform/text.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace recovered_mail_ui {

namespace format = mail_transfer_format;
using recovered_mail::ExportPart;
using recovered_mail::RecoveryRoot;
using twin_local::SavedOwner;

namespace {

constexpr const char* kRefused = "RECOVERED_REQUEST_REFUSED";
constexpr const char* kViewChanged = "RECOVERED_VIEW_CHANGED";
constexpr const char* kCustodyHeld = "RECOVERED_CUSTODY_HELD";
constexpr const char* kCoreIncomplete = "CORE_SETUP_INCOMPLETE";
// Compared here to tell a missing store from one that failed in another way. refusal() has no
// branch for it, so the page sees it as the held code.
constexpr const char* kAbsent = "MAIL_TRANSFER_RECOVERY_ABSENT";
// The core setup state's own faults: what holds recovered mail. The reply names the folder to mend; the page adds
// what to do there, in the owner's language.
constexpr const char* kCoreCustodyText =
    "Recovered mail stays closed because Norvi\u2019s setup folder is not private to you.";
constexpr const char* kCoreCorruptText =
    "Recovered mail stays closed because Norvi\u2019s saved setup state is damaged, so Norvi cannot tell whether "
    "setup is complete. Your recovered mail is not affected.";

Status refused() { return Status::Error(kRefused); }
Status view_changed() { return Status::Error(kViewChanged); }
Status held() { return Status::Error(kCustodyHeld); }

// The type test must come first, because get_ref on a value that is not a string throws.
bool is_digest(const Json& value) { return value.is_string() && format::is_hex64(value.get_ref<const std::string&>()); }

// True only when the object has exactly these keys. Equal size plus the presence of each key rules
// out extra members, provided the caller lists no key twice. Callers rely on it before they use
// at(), which throws on a missing key.
bool has_keys(const Json& request, std::initializer_list<const char*> keys) {
  if (!request.is_object() || request.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!request.contains(key)) return false;
  }
  return true;
}

// The ten members of every view.
Json view(const char* action) {
  return Json{{"schema", kViewSchema},
              {"ok", true},
              {"action", action},
              {"source", "RECOVERED_LOCAL"},
              {"passive", true},
              {"source_current_verified", false},
              {"delivery_available", false},
              {"retry_available", false},
              {"active_conversion_available", false},
              {"requires_fresh_review", true}};
}

// The saved-owner check reports its own codes; they are translated into destination-owner codes
// here, so that both kinds of owner check answer callers in the same terms.
Status verify_saved(const SavedOwner& owner) {
  if (Status s = twin_local::verify_saved_owner(owner); !s.ok()) {
    return Status::Error(twin_local::destination_owner_error(s.code()));
  }
  return {};
}

// The view of a freshly opened root, its moved stamps followed first. The follow rewrites only the recorded stamps
// of committed files whose status moved, and a view is only computed when every committed file's stamp, taken under
// the view's own hold of the lock, is the recorded one: a view that succeeds is the one the follow would have left
// unchanged, found with one walk of stamps instead of two. Any failure follows the stamps and computes the view
// again, so its answer and codes are those of the follow and the view run in turn.
Result<recovered_mail::RecoveryView> followed_view(const RecoveryRoot& root) {
  if (auto view = recovered_mail::current_view(root); view.ok()) return view;
  if (Status s = recovered_mail::follow_unchanged_files(root); !s.ok()) return s;
  return recovered_mail::current_view(root);
}

// The checks every action repeats: the view revision, the owner, the custody check.
Status recheck(const RecoveryRoot& root, const std::string& revision, const SavedOwner& owner,
               const RecoveredWindowContext& context) {
  // The order decides the code when several checks fail at once: a changed view is reported before
  // an owner fault, and an owner fault before a custody fault.
  if (Status s = recovered_mail::check_view_revision(root, revision); !s.ok()) return s;
  if (Status s = twin_local::verify_destination_owner(owner); !s.ok()) return s;
  return require_custody(context);
}

// Whether a finished move's terminal receipt names a store it filled: mail was recovered into it.
bool recovered_some(const Json& terminal_receipt) {
  // The type tests stand to the left of the reads they protect: the text is fetched only from a
  // string, and the count is converted only from an integer. A receipt with outcome IMPORTED and
  // items 0 gives false.
  const Json& outcome = norvi::member(terminal_receipt, "outcome");
  const Json& items = norvi::member(terminal_receipt, "items");
  return outcome.is_string() && outcome.get_ref<const std::string&>() == "IMPORTED" && items.is_number_integer() &&
         norvi::json_unsigned(items) > 0;
}

// Answers for a store that does not exist. Only a first-page list without an expected view gets
// the empty reply; a read, an export, a later page or a list bound to a view refers to something
// that is no longer there, so it is told that the view changed.
Result<Json> absent_list(const std::string& lite_root, const RecoveredMailRequest& request, const SavedOwner& owner,
                         const RecoveredWindowContext& context) {
  const auto* list = std::get_if<ListRequest>(&request);
  if (list == nullptr || list->offset != 0 || list->expected_view) return view_changed();
  if (Status s = twin_local::verify_destination_owner(owner); !s.ok()) return s;
  if (Status s = require_custody(context); !s.ok()) return s;
  // The store is opened a second time because it may have appeared since the caller found it
  // absent. Anything but the same absent code, a successful open included, sends the page back to
  // refresh, and the owner and custody are then checked once more before the reply is built.
  auto again = recovered_mail::open_recovery_root(lite_root, owner);
  if (again.ok() || again.status().code() != kAbsent) return view_changed();
  if (Status s = twin_local::verify_destination_owner(owner); !s.ok()) return s;
  if (Status s = require_custody(context); !s.ok()) return s;
  Json reply = view("list");
  reply["status"] = "ABSENT";
  reply["view_revision"] = nullptr;
  reply["total"] = 0;
  reply["offset"] = 0;
  reply["limit"] = kPageLimit;
  reply["next_offset"] = nullptr;
  reply["items"] = Json::array();
  return reply;
}

Result<Json> run_list(const RecoveryRoot& root, const recovered_mail::RecoveryView& current, const ListRequest& list,
                      const SavedOwner& owner, const RecoveredWindowContext& context) {
  // An offset equal to the total is accepted, one beyond it is not: with 40 items, 40 passes and
  // 41 is refused.
  if (list.offset > current.total) return refused();
  if (list.expected_view) {
    if (Status s = recovered_mail::check_view_revision(root, *list.expected_view); !s.ok()) return s;
  }
  // The page is read in a separate step from the one that computed current, so the store could
  // change in between. The recheck against current.revision at the end is what ties these rows to
  // the revision and total in the reply.
  auto page = recovered_mail::read_summarized_page(root, list.offset, kPageLimit);
  if (!page) return page.status();
  Json reply = view("list");
  reply["status"] = current.total > 0 ? "READY" : "EMPTY";
  reply["view_revision"] = current.revision;
  reply["total"] = current.total;
  reply["offset"] = list.offset;
  reply["limit"] = kPageLimit;
  // Counts the rows actually returned. With 45 items, offset 20 and 20 rows give next_offset 40;
  // offset 40 and 5 rows reach 45, which is not below the total, so next_offset is null and the
  // page knows it has the end.
  const std::uint64_t next = list.offset + page->size();
  reply["next_offset"] = next < current.total ? Json(next) : Json(nullptr);
  Json items = Json::array();
  for (const auto& [item, summary] : *page) {
    Json row{{"recovery_id", item.recovery_id},
             {"variant", item.variant},
             {"source_state", item.source_state},
             {"bytes", item.bytes}};
    // Beside the four manifest members, what tells the rows apart (see recovered_mail_summary.hpp).
    for (const auto& [key, value] : summary.items()) row[key] = value;
    items.push_back(std::move(row));
  }
  reply["items"] = std::move(items);
  if (Status s = recheck(root, current.revision, owner, context); !s.ok()) return s;
  return reply;
}

// The view revision is checked before the item is read and again, with owner and custody, once the
// reply is complete. A change during the read therefore discards the finished reply instead of
// showing it under an outdated revision.
Result<Json> run_read(const RecoveryRoot& root, const ReadRequest& read, const SavedOwner& owner,
                      const RecoveredWindowContext& context) {
  if (Status s = recovered_mail::check_view_revision(root, read.expected_view); !s.ok()) return s;
  auto data = recovered_mail::read_recovered_item(root, read.recovery_id);
  if (!data) return data.status();
  auto exported = recovered_mail::authored_export(*data);
  if (!exported) return exported.status();
  auto item = item_view(read.recovery_id, *exported);
  if (!item) return item.status();
  Json reply = view("read");
  reply["view_revision"] = read.expected_view;
  reply["item"] = std::move(*item);
  if (Status s = recheck(root, read.expected_view, owner, context); !s.ok()) return s;
  return reply;
}

// Works in stages: check the view, read the item, settle the part and its extension, recheck, name
// and prepare the target, recheck, write, recheck. Requests that name a part the item does not
// have are refused before any target is prepared.
Result<Json> run_export(const std::string& lite_root, const RecoveryRoot& root, const ExportRequest& request,
                        const SavedOwner& owner, const RecoveredWindowContext& context) {
  if (Status s = recovered_mail::check_view_revision(root, request.expected_view); !s.ok()) return s;
  auto data = recovered_mail::read_recovered_item(root, request.recovery_id);
  if (!data) return data.status();
  auto exported = recovered_mail::authored_export(*data);
  if (!exported) return exported.status();
  std::string extension;
  // Set only for an attachment; for the other parts it stays 0 and is still passed to
  // write_export.
  std::size_t position = 0;
  switch (request.part) {
    case ExportPart::kText:
      extension = "txt";
      break;
    case ExportPart::kAuthoredJson:
      extension = "json";
      break;
    case ExportPart::kEml:
      // Matches eml_available in item_view, which is true for this variant alone. The two
      // conditions must change together, or the page would offer an export that is refused here.
      if (exported->at("variant") != format::kOutgoingAuthored) return refused();
      extension = "eml";
      break;
    case ExportPart::kAttachment: {
      const Json& list = exported->at("attachments");
      // An attachments member that is not a list is a fault of the stored item and answers as
      // held; an id that matches none of the entries is a fault of the request and is refused
      // further down.
      if (!list.is_array()) return held();
      bool found = false;
      for (std::size_t p = 0; p < list.size() && !found; ++p) {
        const Json& entry = list[p];
        if (!entry.is_object() || !entry.contains("sha256") || !entry.at("sha256").is_string()) continue;
        // The request carries only the opaque id, so the position is found by computing the id of
        // each entry until one matches. p is the index in the full list, skipped entries included,
        // and must count as item_view counts, because the position is part of the hash.
        if (attachment_view_id(request.recovery_id, p, entry.at("sha256").get_ref<const std::string&>()) ==
            request.attachment_id) {
          position = p;
          found = true;
        }
      }
      if (!found) return refused();
      extension = "bin";
      break;
    }
  }
  if (Status s = recheck(root, request.expected_view, owner, context); !s.ok()) return s;
  // Sixteen bytes become 32 hex digits, so a text export is named recovered-mail-, 32 digits and
  // .txt. The name tells nothing about the mail it holds, and a failure of the random source ends
  // the export, with no weaker name to fall back on.
  std::array<unsigned char, 16> random{};
  if (!norvi::crypto::random_bytes(random.data(), random.size()).ok()) return held();
  const std::string name = "recovered-mail-" +
                           norvi::crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(random.data()),
                                                                      random.size())) +
                           "." + extension;
  auto target = recovered_mail::prepare_export_target(lite_root, owner, name);
  if (!target) return target.status();
  // The same three checks as recheck, in the same order, but with the saved-owner check in place
  // of the destination-owner one. It runs right before the write and right after it, so a change
  // of view, owner or custody during the write turns the reply into a refusal.
  auto recheck_saved = [&]() -> Status {
    if (Status s = recovered_mail::check_view_revision(root, request.expected_view); !s.ok()) return s;
    if (Status s = verify_saved(owner); !s.ok()) return s;
    return require_custody(context);
  };
  if (Status s = recheck_saved(); !s.ok()) return s;
  const recovered_mail::RecoveredCustody custody{root, request.expected_view, owner, context};
  auto written = recovered_mail::write_export(root, request.recovery_id, request.part, position, *target, custody);
  if (!written) return written.status();
  if (Status s = recheck_saved(); !s.ok()) return s;
  Json reply = view("export");
  reply["view_revision"] = request.expected_view;
  reply["artifact"] = Json{{"filename", name},
                           {"bytes", written->bytes},
                           {"sha256", written->sha256},
                           {"location", "NORVI_LOCAL_RECOVERY_EXPORTS"}};
  // Where the owner finds the file: the exports folder's path in the data folder, escaped as names from the disk are
  // (a byte that is not UTF-8 as "\xHH", a backslash doubled), so the page shows it exactly.
  reply["exports_folder"] = norvi::text::escaped_name(lite_root + "/" + recovered_mail::kExportsName);
  return reply;
}

}  // namespace

Result<RecoveredMailRequest> parse_request(const Json& request) {
  // The limit applies to the compact form of the request, not to the bytes the page sent: 4096
  // bytes pass and 4097 are refused. A request that cannot be written out is refused as well.
  auto text = norvi::dump_compact_checked(request);
  if (!text || text->size() > kRequestLimit) return refused();
  if (!request.is_object()) return refused();
  auto action_it = request.find("action");
  if (action_it == request.end() || !action_it->is_string()) return refused();
  const std::string& action = action_it->get_ref<const std::string&>();
  if (action == "export") {
    if (!has_keys(request, {"action", "recovery_id", "expected_view", "part"})) return refused();
    ExportRequest out;
    const Json& part = request.at("part");
    // A part is either one of three fixed words or an object naming an attachment. The words must
    // match exactly, so "text" in lower case is refused.
    if (part.is_string()) {
      if (part == "TEXT") {
        out.part = ExportPart::kText;
      } else if (part == "AUTHORED_JSON") {
        out.part = ExportPart::kAuthoredJson;
      } else if (part == "EML") {
        out.part = ExportPart::kEml;
      } else {
        return refused();
      }
    } else {
      // has_keys has to come first, since the at() calls after it need both members to exist.
      if (!has_keys(part, {"kind", "attachment_id"}) || part.at("kind") != "ATTACHMENT" ||
          !part.at("kind").is_string() || !is_digest(part.at("attachment_id"))) {
        return refused();
      }
      out.part = ExportPart::kAttachment;
      out.attachment_id = part.at("attachment_id").get<std::string>();
    }
    if (!is_digest(request.at("recovery_id")) || !is_digest(request.at("expected_view"))) return refused();
    out.recovery_id = request.at("recovery_id").get<std::string>();
    out.expected_view = request.at("expected_view").get<std::string>();
    return RecoveredMailRequest(std::move(out));
  }
  if (action == "list") {
    if (!has_keys(request, {"action", "offset", "expected_view", "selector"})) return refused();
    // The selector must be present, as has_keys demands, and must be null; a request that leaves
    // it out is refused just like one that fills it.
    if (!request.at("selector").is_null()) return refused();
    const Json& offset = request.at("offset");
    if (!offset.is_number_integer()) return refused();
    // An unsigned number is compared as unsigned, because one above the signed 64-bit range would
    // turn negative if read as signed. A signed number is tested for being negative first: -1 is
    // refused here and never reaches the cast to unsigned below.
    if (offset.is_number_unsigned() ? offset.get<std::uint64_t>() > format::kMaxItems
                                    : (offset.get<std::int64_t>() < 0 ||
                                       offset.get<std::int64_t>() > static_cast<std::int64_t>(format::kMaxItems))) {
      return refused();
    }
    ListRequest out;
    out.offset = offset.is_number_unsigned() ? offset.get<std::uint64_t>()
                                             : static_cast<std::uint64_t>(offset.get<std::int64_t>());
    const Json& expected = request.at("expected_view");
    if (expected.is_null()) {
      // Only the first page may be asked for without a view. Offset 20 with a null view is
      // refused, since its rows could come from a different state of the store than the page
      // before it.
      if (out.offset != 0) return refused();
    } else {
      if (!is_digest(expected)) return refused();
      out.expected_view = expected.get<std::string>();
    }
    return RecoveredMailRequest(std::move(out));
  }
  if (action == "read") {
    if (!has_keys(request, {"action", "recovery_id", "expected_view"})) return refused();
    if (!is_digest(request.at("recovery_id")) || !is_digest(request.at("expected_view"))) return refused();
    return RecoveredMailRequest(
        ReadRequest{request.at("recovery_id").get<std::string>(), request.at("expected_view").get<std::string>()});
  }
  return refused();
}

// Starts from the held reply and replaces it only for codes listed here, so an internal code
// without a branch is not passed on to the page. MAIL_TRANSFER_STALE_VIEW, for example, is
// answered as RECOVERED_VIEW_CHANGED, and MAIL_TRANSFER_RECOVERY_ABSENT as the held code.
Json refusal(const std::string& code) {
  std::string reply_code = kCustodyHeld;
  std::string message = "Recovered mail custody is held.";
  if (code == kCoreIncomplete) {
    reply_code = kCoreIncomplete;
    message = "Finish Core setup before opening recovered mail.";
  } else if (code == core_setup::kCustody) {
    reply_code = code;
    message = kCoreCustodyText;
  } else if (code == core_setup::kCorrupt) {
    reply_code = code;
    message = kCoreCorruptText;
  } else if (code == core_setup::kStorage) {
    reply_code = code;
    message = "Setup could not read or save its state on this computer.";
  } else if (code == kViewChanged || code == "MAIL_TRANSFER_STALE_VIEW") {
    reply_code = kViewChanged;
    message = "Recovered mail changed. Refresh the list before continuing.";
  } else if (code == "RECOVERED_PLATFORM_HELD") {
    reply_code = code;
    message = "Recovered mail is not available on this platform yet.";
  } else if (code == kRefused) {
    reply_code = kRefused;
    message = "The recovered mail request was refused.";
  }
  return Json{{"schema", kViewSchema}, {"ok", false}, {"code", reply_code}, {"message", message}};
}

Json told_refusal(const std::string& lite_root, const RecoveredWindowContext& context, const Status& refused) {
  Json reply = refusal(refused.code());
  // A core setup state that cannot be read names its folder, and the file or folder refused with what mends it.
  const std::string& code = refused.code();
  // These faults concern the core setup state, so the details come from context.core and not from
  // the mail store. Returning here keeps the store's own entry and mend members out of the reply.
  if (code == core_setup::kCustody || code == core_setup::kCorrupt || code == core_setup::kStorage) {
    core_setup::tell_state_refusal(reply, context.core, refused);
    return reply;
  }
  const std::string folder = norvi::fs::join_path(lite_root, recovered_mail::kRootName);
  // After a finished move the store's folder missing is no store that never was: its place is named.
  const norvi::Status about =
      code == kAbsent ? refused.about(folder, norvi::RefusedPath::Form::kFolder) : refused;
  // Details are added only for a path that is the store's folder or lies inside it. A refusal
  // about no path, or about one elsewhere, gets the plain reply, so that other places are not
  // named to the page.
  if (!about.about() || !norvi::fs::inside_components(about.about()->path, folder)) return reply;
  // Nothing makes the store's folder anew: what stands in its place is told as any folder of Norvi's whose
  // content only its own bytes mend; a file or folder inside it as every store's.
  if (norvi::fs::same_components(about.about()->path, folder)) {
    if (std::optional<norvi::fs::PathMend> mend = norvi::fs::mend_refused_path(*about.about())) {
      velko_norvi::tell_mend(reply, *mend);
    } else {
      // Without a known mend the folder is still named, escaped for display like the exports
      // folder in an export reply.
      reply["entry"] = norvi::text::escaped_name(folder);
    }
    return reply;
  }
  velko_norvi::tell_refused(reply, about);
  return reply;
}

// Turns every outcome into a reply object. A request that does not parse gets the plain refusal,
// as no store has been touched yet; a failure while running it goes through told_refusal, which
// can add the file or folder concerned.
Json handle_request(const std::string& lite_root, const std::string& device_id, const Json& request,
                    const RecoveredWindowContext& context, const Json& terminal_receipt) {
  auto parsed = parse_request(request);
  if (!parsed) return refusal(parsed.status().code());
  auto reply = run_request(lite_root, device_id, *parsed, context, terminal_receipt);
  if (!reply) return told_refusal(lite_root, context, reply.status());
  return std::move(*reply);
}

// Compares the context with the present state each time it is called, which is why the actions
// call it again after slow work. A missing epoch or visibility callback counts as a failed check,
// not as one that does not apply.
Status require_custody(const RecoveredWindowContext& context) {
  if (context.window != "main" || context.device_id.empty()) return held();
  auto complete = core_setup::is_complete(context.core);
  // A state that cannot be read keeps its own code: finishing setup cannot help, mending the state can.
  if (!complete.ok()) return complete.status();
  if (!*complete) return Status::Error(kCoreIncomplete);
  // The epoch held by the context is a snapshot. If it was taken at 3 and the shared counter now
  // reads 4, the request belongs to an earlier window lifetime and is held.
  if (!context.epoch || context.epoch->value.load(std::memory_order_seq_cst) != context.epoch_value) return held();
  if (!context.window_visible || !context.window_visible()) return held();
  return {};
}

// Custody and both owner checks come before the store is opened, so a request that fails them
// reads no mail. The receipt is used twice: to follow a moved store, and to decide whether an
// absent one may be shown as an empty list.
Result<Json> run_request(const std::string& lite_root, const std::string& device_id,
                         const RecoveredMailRequest& request, const RecoveredWindowContext& context,
                         const Json& terminal_receipt) {
  if (Status s = require_custody(context); !s.ok()) return s;
  auto owner = twin_local::require_destination_owner(lite_root, device_id);
  if (!owner) return owner.status();
  if (Status s = verify_saved(*owner); !s.ok()) return s;
  // A store a restore moved is followed where it now lies, when it is the one the migration's receipt names.
  auto root = recovered_mail::open_followed_root(lite_root, *owner, terminal_receipt);
  if (!root) {
    // A finished move that recovered mail named the store it made: its folder gone is told, never read as a move
    // that recovered nothing.
    if (root.status().code() == kAbsent && !recovered_some(terminal_receipt)) {
      return absent_list(lite_root, request, *owner, context);
    }
    return root.status();
  }
  auto current = followed_view(*root);
  if (!current) return current.status();
  // Opening the store and computing its view take time, so custody and owner are checked again
  // before an action starts. The actions then repeat such checks around their own work.
  if (Status s = require_custody(context); !s.ok()) return s;
  if (Status s = verify_saved(*owner); !s.ok()) return s;
  if (const auto* list = std::get_if<ListRequest>(&request)) return run_list(*root, *current, *list, *owner, context);
  if (const auto* read = std::get_if<ReadRequest>(&request)) return run_read(*root, *read, *owner, context);
  // std::get cannot throw here: the variant has three alternatives and the other two have returned
  // above.
  return run_export(lite_root, *root, std::get<ExportRequest>(request), *owner, context);
}

// Copies the export object into the page's item only after its shape is proved. The size must
// equal that of kMembers and every key must be in it; as object keys are unique, the object then
// has exactly those 17 members and the at() calls below cannot miss.
Result<Json> item_view(const std::string& recovery_id, const Json& e) {
  static const std::set<std::string> kMembers = {
      "schema",         "variant",          "source_state",     "subject",
      "authored_text",  "saved_preview_text", "historical_from", "historical_to",
      "historical_cc",  "historical_bcc",   "attachments",      "passive",
      "source_current_verified", "requires_fresh_review", "delivery_available", "retry_available",
      "active_conversion_available"};
  if (!e.is_object() || e.size() != kMembers.size()) return held();
  for (const auto& [key, value] : e.items()) {
    if (kMembers.count(key) == 0) return held();
  }
  // The flags are compared with the fixed values that view() also states. An export object with
  // delivery_available true, for instance, is held, so an item cannot contradict the view around
  // it.
  if (e.at("schema") != recovered_mail::kAuthoredExportSchema || e.at("passive") != true ||
      e.at("source_current_verified") != false || e.at("requires_fresh_review") != true ||
      e.at("delivery_available") != false || e.at("retry_available") != false ||
      e.at("active_conversion_available") != false || !e.at("attachments").is_array()) {
    return held();
  }
  Json item = Json::object();
  item["recovery_id"] = recovery_id;
  for (const char* key : {"variant", "source_state", "subject", "authored_text", "saved_preview_text",
                          "historical_from", "historical_to", "historical_cc", "historical_bcc"}) {
    item[key] = e.at(key);
  }
  Json attachments = Json::array();
  std::size_t position = 0;
  // One malformed entry holds the whole item instead of being left out, which also keeps position
  // equal to the index in the stored list. The sha256 must be a digest; the other three members
  // need only be present and are passed on as they are.
  for (const Json& entry : e.at("attachments")) {
    if (!has_keys(entry, {"filename", "media_type", "bytes", "sha256"}) || !is_digest(entry.at("sha256"))) {
      return held();
    }
    attachments.push_back(Json{
        {"attachment_id", attachment_view_id(recovery_id, position, entry.at("sha256").get<std::string>())},
        {"filename", entry.at("filename")},
        {"media_type", entry.at("media_type")},
        {"bytes", entry.at("bytes")},
        {"sha256", entry.at("sha256")}});
    ++position;
  }
  item["attachments"] = std::move(attachments);
  item["eml_available"] = e.at("variant") == format::kOutgoingAuthored;
  return item;
}

// The position makes ids differ when the same file is attached twice: equal digests at positions 0
// and 1 give two ids. The recovery id makes them differ between items. Changing the text or the
// order of the fields changes every id, so ids a page already holds would no longer match in
// run_export.
std::string attachment_view_id(std::string_view recovery_id, std::size_t position, std::string_view sha256) {
  return norvi::crypto::sha256_hex("NORVI_RECOVERED_ATTACHMENT_VIEW_V1|" + std::string(recovery_id) + "|" +
                                   std::to_string(position) + "|" + std::string(sha256));
}

// Refuses an unfit label and does not repair it. Length is counted in code points, so 64 two-byte
// letters pass although they take 128 bytes; an empty text fails the lower bound.
std::optional<std::string> clean_label(std::string_view text) {
  auto count = norvi::text::code_point_count(text);
  if (!count || *count < 1 || *count > 64) return std::nullopt;
  // A trimmed copy that is shorter means white space stood at one end: " a" has size 2 and trims
  // to 1, so it is refused. White space between words does not change the size and is allowed
  // here.
  if (norvi::text::trim_white_space(text).size() != text.size()) return std::nullopt;
  if (norvi::text::has_control(text) || text.find('<') != std::string_view::npos ||
      text.find('>') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace recovered_mail_ui
