// Bytes that arrive part by part (read from a file, or written by a builder) compared with the expected ones, and
// hashed on the way when asked. Equal only when every part matches and nothing is missing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"

namespace gmail_outgoing::journal {

class SameBytes {
 public:
  explicit SameBytes(std::string_view expected, bool hash = false) : expected_(expected) {
    if (hash) hash_.emplace();
  }
  void operator()(std::string_view part) {
    if (same_ && (part.size() > expected_.size() - seen_ || part != expected_.substr(seen_, part.size()))) {
      same_ = false;
    }
    seen_ += part.size();
    if (same_ && hash_) hash_->update(part);
  }
  // A builder's sink: the same comparison, written to with +=.
  SameBytes& operator+=(std::string_view part) {
    (*this)(part);
    return *this;
  }
  SameBytes& operator+=(char c) { return *this += std::string_view(&c, 1); }
  bool same() const { return same_ && seen_ == expected_.size(); }
  // The lower-case hex SHA-256 of the bytes seen, when hashing and they are the expected ones.
  std::string sha256_hex() {
    const norvi::crypto::Sha256 digest = hash_->finish();
    return norvi::crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }

 private:
  std::string_view expected_;
  std::size_t seen_ = 0;
  bool same_ = true;
  std::optional<norvi::crypto::Sha256Stream> hash_;
};

}  // namespace gmail_outgoing::journal
