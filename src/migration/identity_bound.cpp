#include "migration/identity_bound.hpp"

#include "family/store.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "mail/draft_store/transmit_store.hpp"
#include "mail/journal/journal_engine.hpp"
#include "mail/transmit/native_drafts.hpp"
#include "platform/file_paths.hpp"
#include "platform/json.hpp"
#include "routing/routing.hpp"
#include "setup/machine_bound_store.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace velko_norvi {

namespace {

namespace fs = norvi::fs;

// Whether the data root holds a move from the Free edition made under the identity there: a receipt that reads, and
// holds what the move bound to that identity. One that cannot be read is the move's own to tell.
bool move_bound(const std::string& data_root) {
  auto bytes = twin_local::read_journal_unleased(data_root, twin_local::kReceiptName);
  if (!bytes.ok() || !bytes->has_value()) return false;
  const std::optional<norvi::Json> receipt = twin_local::parse_receipt(**bytes);
  return receipt.has_value() && twin_local::has_typed_state(*receipt);
}

// What binds a store's file to the identity, as its store writes it: a member of its JSON object that holds the
// device id or a binding made from it, or (for a file that is the binding itself) any bytes.
struct Binding {
  const char* member;  // none: the file's whole content is the binding
};
constexpr Binding kWhole{nullptr};

// Whether `path` is a file of the owner's that holds what its store binds to the identity: read whole (stores keep
// small files), a JSON object with `binding`'s member as a string, or for a whole-file binding, any bytes. A file of
// another user, or what holds no binding (a file put there by hand, damaged past reading), binds nothing.
// A copy of the Free edition's own file of the same place (`twin`), copied by hand, is bound to the Free edition's
// identity, not to this one.
bool bound_file(const std::string& path, Binding binding, const std::string& twin) {
  constexpr std::size_t kLimit = 64u << 20;
  auto id = fs::identity_no_follow(path);
  if (!id.ok() || !id->has_value() || !(*id)->is_regular() || (*id)->owner_uid != fs::effective_uid()) return false;
  auto read = fs::read_following(path, kLimit);
  if (!read.ok()) return binding.member == nullptr && (*id)->bytes > 0;
  if (auto copied = fs::read_following(twin, kLimit); copied.ok() && copied->bytes == read->bytes) return false;
  if (binding.member == nullptr) return !read->bytes.empty();
  return holds_string_member(read->bytes, binding.member);
}

}  // namespace

bool holds_string_member(std::string_view bytes, const char* member, const char* text) {
  auto parsed = norvi::parse_strict(bytes);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const auto it = parsed->find(member);
  return it != parsed->end() && it->is_string() && (text == nullptr || it->get_ref<const std::string&>() == text);
}

std::vector<std::string> bound_in_data_root(const std::string& data_root) {
  const auto in_root = [&data_root](std::initializer_list<std::string> names) {
    std::string path = data_root;
    for (const std::string& name : names) path = fs::join_path(path, name);
    return path;
  };
  const std::string gmail = in_root({gmail_oauth::kSetupFolderName});
  // Each store by the names it keeps its own files under, as it writes them with the device id or a binding made from
  // it: the family ledger's owner tag, the machine id of the two machine-bound stores, and the outgoing journal's and
  // the reply drafts' owner key.
  const std::pair<std::string, Binding> candidates[] = {
      {in_root({std::string(family::kLedgerName)}), Binding{"owner"}},
      {in_root({onboarding_store_instance().root_name, onboarding_store_instance().document_name}),
       Binding{"machine_id"}},
      {in_root({local_profile_store_instance().root_name, local_profile_store_instance().document_name}),
       Binding{"machine_id"}},
      {fs::join_path(fs::join_path(gmail, gmail_outgoing::core::kOutgoingFolder), gmail_outgoing::core::kOwnerFile),
       kWhole},
      {fs::join_path(fs::join_path(gmail, gmail_oauth::kNativeDraftsFolder), transmit_store::kDocumentName),
       Binding{"owner"}},
  };
  // The Free edition's data folder beside this one, where a file copied by hand came from.
  const auto split = twin_local::split_path(data_root);
  const std::string free_root = split ? fs::join_path(split->parent, channel_ids::kFreeAppId) : std::string();
  std::vector<std::string> found;
  for (const auto& [path, binding] : candidates) {
    std::string relative = path.substr(data_root.size());
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    const std::string twin = free_root.empty() ? std::string() : fs::join_path(free_root, relative);
    if (bound_file(path, binding, twin)) found.push_back(path);
  }
  if (move_bound(data_root)) found.push_back(in_root({twin_local::kReceiptName}));
  return found;
}

std::vector<std::string> bound_in_state_folder(const std::string& state_dir) {
  // The routing stores' owner binding, in the route receipts' folder.
  std::vector<std::string> found;
  const std::string receipts = fs::join_path(state_dir, twin_local::kRouteReceiptsName);
  for (const char* name : {routing::kOwnerFile, routing::kThreadFile, routing::kTurnFile}) {
    const std::string path = fs::join_path(receipts, name);
    if (bound_file(path, Binding{"binding"}, std::string())) found.push_back(path);
  }
  return found;
}

std::vector<std::string> bound_to_identity(const std::string& data_root, const twin_local::TwinLayout& layout) {
  std::vector<std::string> found = bound_in_data_root(data_root);
  for (std::string& path : bound_in_state_folder(layout.state_dir)) found.push_back(std::move(path));
  return found;
}

}  // namespace velko_norvi
