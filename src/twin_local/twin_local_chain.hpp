// A walked data root held open component by component, so that the re-walks of its guards can be answered with one
// status look per component instead of a walk from "/".
//
// `open_path_chain` (twin_local_lease.hpp) proves a path by opening "/" and every component for reading, without
// following links, and comparing the (device, inode) of each. A `HeldChain` keeps "/" and every component of such a
// chain open (`norvi::fs::DirChain`), as a walk of its own opened them. `proves_same_chain` then looks at each
// component by name through its held parent (fstatat, no link followed). When every look shows the recorded
// directory, in a state that a fresh walk's own open certainly passes, and the final directory still private to the
// effective user, a fresh walk would have given exactly the recorded chain: the held parent is the very directory the
// path reaches there (its inode cannot be reused while it is held open), so looking up the next name in it is what
// the walk's next step does. Anything else proves nothing and the caller walks from "/" for its answer, so no code
// ever depends on the held chain.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "platform/private_files.hpp"

namespace twin_local {

class HeldChain {
 public:
  // Opens "/" and every component of `path` (O_RDONLY|O_DIRECTORY|O_NOFOLLOW, each relative to the one above) and
  // keeps them; null when anything fails or the directories reached are not `expected`.
  static std::shared_ptr<const HeldChain> hold(std::string_view path, const norvi::fs::PathChain& expected);

  // True only when a fresh `open_path_chain` of the path would succeed and give the recorded chain, and the final
  // directory is still private to the effective user (see above).
  bool proves_same_chain() const;

 private:
  explicit HeldChain(norvi::fs::DirChain chain) : chain_(std::move(chain)) {}
  norvi::fs::DirChain chain_;
};

}  // namespace twin_local
