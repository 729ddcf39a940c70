// The owner's only way into the recovered mail: one request object of the page ("list", "read" or "export")
// answered by one JSON object of schema "NORVI_RECOVERED_MAIL_VIEW_V1" — a view, or a refusal with a code and a
// sentence. Nothing here writes into the recovery root. Every request opens and proves the root afresh, binds to
// the view revision the page holds, and runs the custody check (main window, verified device, core setup, the
// main-window lifetime it began in, the window shown) before and after its work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mail/recovered/recovered_mail_exports.hpp"
#include "mail/recovered/recovered_mail_import.hpp"
#include "mail/recovered/recovered_mail_root.hpp"


namespace velko_norvi {

// The recovered mail of a finished move that did not prove itself at start-up: the refusal of its proof (its code,
// and the file or folder of the store it is about, where it is one). While it holds, every request is refused as
// held: nothing is read, exported, repaired or deleted. Each request proves the store again first, so that a mend
// the owner followed while Norvi runs opens it at the next request; once it proves, the hold ends for the run.
class RecoveredMailHeld {
 public:
  RecoveredMailHeld(norvi::Status held, std::function<norvi::Status()> prove)
      : held_(std::move(held)), prove_(std::move(prove)) {}
  // Ok once the store has proved itself; else the refusal that holds it now.
  norvi::Status check() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!held_.ok() && prove_) held_ = prove_();
    return held_;
  }

 private:
  std::mutex mutex_;
  norvi::Status held_;
  std::function<norvi::Status()> prove_;
};

// Registered at start-up before the channel migration: the lite data root and its verified local device id.
struct RecoveredMailLocal {
  std::string data_root;
  std::optional<std::string> device_id;
  // Set when the recovered mail's own proof failed at start-up after a finished migration (RecoveredMailHeld).
  std::shared_ptr<RecoveredMailHeld> held;
  // The terminal receipt of the finished migration's recovered mail, as start-up left it; null without one. A
  // folder that moved is followed only to the store it names.
  norvi::Json terminal_receipt;
};

}  // namespace velko_norvi

namespace recovered_mail_ui {

using norvi::Json;
using norvi::Result;
using norvi::Status;
using recovered_mail::RecoveredWindowContext;

inline constexpr const char* kViewSchema = "NORVI_RECOVERED_MAIL_VIEW_V1";
inline constexpr std::size_t kRequestLimit = 4096;
inline constexpr std::uint64_t kPageLimit = 20;

struct ListRequest {
  std::uint64_t offset = 0;
  std::optional<std::string> expected_view;
};
struct ReadRequest {
  std::string recovery_id;
  std::string expected_view;
};
struct ExportRequest {
  std::string recovery_id;
  std::string expected_view;
  recovered_mail::ExportPart part = recovered_mail::ExportPart::kText;
  std::string attachment_id;  // ATTACHMENT only
};
using RecoveredMailRequest = std::variant<ListRequest, ReadRequest, ExportRequest>;

// "RECOVERED_REQUEST_REFUSED" for anything but one of the three exact shapes.
Result<RecoveredMailRequest> parse_request(const Json& request);

// The entry point: the view or the refusal reply; never fails otherwise. A refusal for a core setup state the owner
// mends by hand carries "folder", the folder to mend, and the file or folder refused with what mends it
// (core_setup::tell_state_refusal). `terminal_receipt`: the
// migration's terminal receipt of the recovered mail (`RecoveredMailLocal`), null without one.
Json handle_request(const std::string& lite_root, const std::string& device_id, const Json& request,
                    const RecoveredWindowContext& context, const Json& terminal_receipt = Json());
// A parsed request: the view, or an internal code.
Result<Json> run_request(const std::string& lite_root, const std::string& device_id,
                         const RecoveredMailRequest& request, const RecoveredWindowContext& context,
                         const Json& terminal_receipt = Json());
// Nothing, "CORE_SETUP_INCOMPLETE", the code of a core setup state that cannot be read, or
// "RECOVERED_CUSTODY_HELD".
Status require_custody(const RecoveredWindowContext& context);

// The refusal reply of an internal code.
Json refusal(const std::string& code);
// The refusal reply of `refused`, with what the page tells the owner beside it: for a core setup state the owner
// mends by hand, the folder and the file or folder refused (core_setup::tell_state_refusal); for a file or folder of
// the recovered mail's own store in the lite data root `lite_root`, that entry and what mends it (`entry`, `mend`,
// `mend_admin`). The store's folder missing after a finished move is named too: nothing makes it anew.
Json told_refusal(const std::string& lite_root, const RecoveredWindowContext& context, const Status& refused);
// The read item from the authored export object ("RECOVERED_CUSTODY_HELD" on any mismatch).
Result<Json> item_view(const std::string& recovery_id, const Json& export_object);
// Lower-case hex SHA-256 of "NORVI_RECOVERED_ATTACHMENT_VIEW_V1|<recovery id>|<position>|<sha256>".
std::string attachment_view_id(std::string_view recovery_id, std::size_t position, std::string_view sha256);
// A display label of 1 to 64 characters, no white space at either end, no control character, no "<" or ">".
std::optional<std::string> clean_label(std::string_view text);

}  // namespace recovered_mail_ui
