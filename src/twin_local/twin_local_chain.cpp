#include "twin_local/twin_local_chain.hpp"

namespace twin_local {

namespace fs = norvi::fs;

std::shared_ptr<const HeldChain> HeldChain::hold(std::string_view path, const fs::PathChain& expected) {
  auto chain = fs::DirChain::open(path);
  if (!chain || chain->names().empty() || !(chain->chain() == expected)) return nullptr;
  return std::shared_ptr<const HeldChain>(new HeldChain(std::move(*chain)));
}

bool HeldChain::proves_same_chain() const {
  // Each look runs through the held parent, which the look before proved to be the directory a fresh walk reaches.
  const auto final_directory = chain_.held_in_place();
  return final_directory && fs::check_private_directory(*final_directory, fs::DirRule::kExact0700).ok();
}

}  // namespace twin_local
