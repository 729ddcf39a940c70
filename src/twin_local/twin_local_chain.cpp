#include "twin_local/twin_local_chain.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace twin_local {

namespace {

namespace fs = norvi::fs;

fs::DevIno devino(const fs::FileIdentity& id) { return fs::DevIno{id.device, id.inode}; }

// Whether the walk's O_RDONLY open of this directory, and its search for the next name, certainly succeed: the
// owner's access is the owner bits alone (an ACL cannot narrow it); anyone else's only while the directory keeps
// the status in which we opened it (every chmod, chown or ACL change moves its change time).
bool still_opens(const fs::FileIdentity& now, const fs::FileIdentity& opened) {
  if (!now.is_directory()) return false;
  if (now.owner_uid == fs::effective_uid() && (now.mode & (S_IRUSR | S_IXUSR)) == (S_IRUSR | S_IXUSR)) return true;
  return now.owner_uid == opened.owner_uid && now.group_gid == opened.group_gid && now.mode == opened.mode &&
         now.changed == opened.changed && now.changed_ns == opened.changed_ns;
}

}  // namespace

std::shared_ptr<const HeldChain> HeldChain::hold(std::string_view path, const fs::PathChain& expected) {
  auto names = fs::split_absolute(path, fs::DotPolicy::kRefuse);
  if (!names || names->empty() || names->size() != expected.size()) return nullptr;
  std::shared_ptr<HeldChain> held(new HeldChain());
  auto root = fs::open_dir_at(AT_FDCWD, "/");
  if (!root) return nullptr;
  auto root_status = fs::identity_of(root->get());
  if (!root_status) return nullptr;
  held->root_ = std::move(*root);
  held->root_status_ = *root_status;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const int parent = i == 0 ? held->root_.get() : held->fds_.back().get();
    auto fd = fs::open_dir_at(parent, (*names)[i]);
    if (!fd) return nullptr;
    auto status = fs::identity_of(fd->get());
    if (!status || !(devino(*status) == expected[i])) return nullptr;
    held->fds_.push_back(std::move(*fd));
    held->statuses_.push_back(*status);
  }
  held->names_ = std::move(*names);
  return held;
}

bool HeldChain::proves_same_chain() const {
  // The current "/" must be the held one: the walk starts there.
  auto root = fs::identity_at(root_.get(), "/");
  if (!root || !root->has_value() || !(devino(**root) == devino(root_status_)) || !still_opens(**root, root_status_)) {
    return false;
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const int parent = i == 0 ? root_.get() : fds_[i - 1].get();
    auto now = fs::identity_at(parent, names_[i]);
    if (!now || !now->has_value() || !(devino(**now) == devino(statuses_[i])) || !still_opens(**now, statuses_[i])) {
      return false;
    }
    if (i + 1 == names_.size() && !fs::check_private_directory(**now, fs::DirRule::kExact0700).ok()) return false;
  }
  return true;
}

}  // namespace twin_local
