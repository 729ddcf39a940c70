/*
 * Makes the process's shared Gmail state and guards the way to it. start_gmail_setup packs custody
 * of the folder, provisioning and construction into one closure, runs it at once and, after a
 * refusal, leaves it in the slot for GmailSetupSlot::get to run again. Code that needs the mutable
 * state goes through lock_setup, which turns a poisoned lock into a plain refusal. The listener
 * starter and both clocks come from the options when set, otherwise from the system.
 */
#include "gmail/gmail_setup.hpp"

#include "gmail/gmail_tokens.hpp"
#include "platform/thread.hpp"

namespace gmail_oauth {

using norvi::Result;
using norvi::Status;

const char* setup_flow_status_word(SetupFlowStatus status) {
  switch (status) {
    case SetupFlowStatus::WAITING: return "WAITING";
    case SetupFlowStatus::CONNECTING: return "CONNECTING";
    case SetupFlowStatus::CONNECTED: return "CONNECTED";
    case SetupFlowStatus::DENIED: return "DENIED";
    case SetupFlowStatus::EXPIRED: return "EXPIRED";
    case SetupFlowStatus::FAILED: return "FAILED";
    case SetupFlowStatus::CANCELLED: return "CANCELLED";
  }
  return "FAILED";
}

bool is_active(SetupFlowStatus status) {
  return status == SetupFlowStatus::WAITING || status == SetupFlowStatus::CONNECTING;
}

// Call it with the setup lock held, so that no reader sees the new number with old caches. The
// pending flow, the proven accounts and the held credentials are kept.
void GmailSetupState::advance_generation() {
  ++generation;
  message_index.clear();
  cursor_table.clear();
  attachment_handles.clear();
}

void GmailSetupState::put_attachment_handle(const std::string& id, AttachmentHandle handle) {
  // Handled before the size test, so replacing a handle in a full table evicts nothing.
  if (auto same = attachment_handles.find(id); same != attachment_handles.end()) {
    same->second = std::move(handle);
    return;
  }
  while (attachment_handles.size() >= kMaxAttachmentHandles) attachment_handles.erase(attachment_handles.begin());
  // There is room now: a table of 256 has just lost one entry and returns to 256. The entry lost
  // is the first in id order, not the oldest.
  attachment_handles.emplace(id, std::move(handle));
}

GmailSetup::GmailSetup(std::string folder, std::optional<std::string> native_owner_key,
                       std::shared_ptr<GmailTransport> transport, GmailSetupOptions options)
    : options_(std::move(options)),
      folder_(std::move(folder)),
      native_owner_key_(std::move(native_owner_key)),
      transport_(std::move(transport)) {}

std::shared_ptr<GmailSetup> GmailSetup::create(std::string folder, std::optional<std::string> native_owner_key,
                                               GmailSetupOptions options) {
  // Built before the moves in the next line, while `folder` and `options` still hold their values.
  auto transport = std::make_shared<LiveGmailTransport>(folder, options.endpoints, options.keychain);
  return create(std::move(folder), std::move(native_owner_key), std::move(transport), std::move(options));
}

std::shared_ptr<GmailSetup> GmailSetup::create(std::string folder, std::optional<std::string> native_owner_key,
                                               std::shared_ptr<GmailTransport> transport, GmailSetupOptions options) {
  return std::make_shared<GmailSetup>(std::move(folder), std::move(native_owner_key), std::move(transport),
                                      std::move(options));
}

Status GmailSetup::start_listener(std::function<void()> run) const {
  if (options_.start_listener) return options_.start_listener(std::move(run));
  // The listener calls Google (TLS) and the keyring (D-Bus) from this thread: a roomy stack.
  auto thread = norvi::NamedThread::start("gmail account return", 2u * 1024 * 1024, std::move(run));
  if (!thread) return thread.status();
  // Nobody joins this thread, so `run` must itself keep alive everything it uses.
  thread->detach();
  return Status::Ok();
}

std::uint64_t GmailSetup::unix_now() const {
  return options_.unix_clock ? options_.unix_clock() : unix_now_secs();
}

std::chrono::steady_clock::time_point GmailSetup::monotonic_now() const {
  return options_.monotonic_clock ? options_.monotonic_clock() : std::chrono::steady_clock::now();
}

Result<SetupGuard> lock_setup(GmailSetup& setup) {
  SetupGuard guard = setup.setup_lock().lock();
  if (guard.poisoned()) return failure(kSetupBusyText);  // the guard releases the lock on the way out
  return guard;
}

// Takes the setup lock for this one look, so the answer may be outdated by the time the caller
// acts on it.
bool flow_pending(GmailSetup& setup) {
  auto guard = lock_setup(setup);
  if (!guard) return false;
  const auto& pending = (**guard).pending_flow;
  return pending && is_active(pending->status);
}

Result<std::shared_ptr<GmailSetup>> GmailSetupSlot::get() {
  // Held during the reopening too, so callers that ask at the same time open the folder once and
  // share the setup.
  std::lock_guard<std::mutex> held(*lock);
  if (setup) return setup;
  if (!reopen) return folder_failure;
  auto opened = reopen();
  if (!opened) {
    // The newest refusal replaces the older one, and `reopen` stays set, so the next ask tries
    // again.
    folder_failure = opened.status();
    return folder_failure;
  }
  setup = *opened;
  return setup;
}

std::optional<std::string> native_owner_key(const std::optional<std::string>& verified_device_id) {
  // An empty id counts as none; otherwise the bare prefix would become an owner key shared by
  // every device without an id.
  if (!verified_device_id || verified_device_id->empty()) return std::nullopt;
  return std::string(kNativeOwnerPrefix) + *verified_device_id;
}

GmailSetupSlot start_gmail_setup(const std::string& data_root, const std::string& registration_source,
                                 const std::optional<std::string>& verified_device_id, std::FILE* log,
                                 GmailSetupOptions options) {
  const std::string folder = data_root + "/" + kSetupFolderName;
  // Captures its values by copy because it may run long after this function has returned. `log` is
  // only a pointer, so the stream must stay open for as long as the slot can reopen.
  auto open = [folder, registration_source, owner = native_owner_key(verified_device_id), log,
               options = std::move(options)]() -> Result<std::shared_ptr<GmailSetup>> {
    // Custody comes first: nothing is written to a folder that was refused.
    if (Status opened = open_setup_folder(folder); !opened.ok()) return opened;
    if (auto provisioned = provision_registration_file(folder, registration_source); !provisioned && log) {
      // Only "GMAIL_BUNDLE_REFUSED:" and a stage word: never any part of the registration.
      std::fprintf(log, "%s\n", provisioned.status().text().c_str());
      std::fflush(log);
    }
    // `options` is copied, not moved, so that it is intact if the closure runs again.
    return GmailSetup::create(folder, owner, options);
  };
  GmailSetupSlot slot;
  auto opened = open();
  if (opened) {
    slot.setup = *opened;
  } else {
    slot.folder_failure = opened.status();
    // Moved only after its first run above. On success it stays empty, as get() then returns the
    // setup without needing it.
    slot.reopen = std::move(open);
  }
  return slot;
}

}  // namespace gmail_oauth
