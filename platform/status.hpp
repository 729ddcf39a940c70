// Error values: a code and a sentence. Modules return these instead of throwing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace norvi {

// A refusal for want of room on a file system, carried with the refusal's code as values, so that no caller reads
// figures back from a sentence. A check that measured the room tells what the work needs there and what the file
// system had available, in bytes; a write the file system refused (ENOSPC, EDQUOT) measured neither.
struct NoRoom {
  bool measured = false;
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  // Refused by the writer's disk quota (EDQUOT) rather than by a full disk: the file system's free room says
  // nothing of what the writer may still use.
  bool quota = false;
  // The folder the refused write went into, where the refusing step knows it; empty for the caller's own.
  std::string folder{};
};

// The entry a refusal comes from, carried with the refusal's code as a value by the step that read it, so that
// whoever tells the refusal names the entry without looking for it again: its path relative to the folder that
// step reads from, and what is wrong with it in the reader's words where it knows ("damaged": bytes that are not
// what the store expects).
struct EntryAtFault {
  std::string path;
  std::string kind;
};
// The kinds a store names its own entry by: bytes that are not what it keeps there; what it keeps there, written under
// another identity of Norvi's on this computer (its device id, or a binding made from it, another), which it cannot
// read under this one; something it never keeps in its folder, put there from elsewhere.
inline constexpr const char* kEntryDamaged = "damaged";
inline constexpr const char* kEntryOtherIdentity = "another identity's";
inline constexpr const char* kEntryStray = "stray";

// The owner's file or folder a refusal is about, carried with the refusal's code as a value: whoever tells the owner
// of the refusal (a stop at start-up) names it and what mends it, while the code and the sentence stay the store's
// own. `form` is what the store expects there: a folder, a record, a record that holds JSON, a lock file, which is a
// record that holds nothing, or the identity of this computer, a record that holds JSON: one that nothing is bound to
// yet (kKeyRecord), which Norvi makes anew once the damaged one is set aside, or one that records beside it were made
// under (kBoundKeyRecord), which nothing makes again once it is lost and only its own bytes mend.
struct RefusedPath {
  // kTakenFolder: where Norvi keeps a folder of its own, something it did not make (whatever it is, set aside);
  // kTakenRecord the same where Norvi keeps a file of its own; kStray, something of the owner's in a folder of
  // Norvi's where Norvi keeps nothing by that name, which only the owner's own hands move out (told in words: what it
  // is, only they know).
  enum class Form {
    kFolder, kRecord, kJsonRecord, kEmptyRecord, kKeyRecord, kBoundKeyRecord, kTakenFolder, kTakenRecord, kStray
  };
  std::string path;
  Form form = Form::kRecord;
  bool operator==(const RefusedPath&) const = default;
};

class Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string code, std::string message = {}) {
    Status s;
    s.failed_ = true;
    s.code_ = std::move(code);
    s.message_ = std::move(message);
    return s;
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // The text a caller shows: the sentence when there is one, else the code.
  const std::string& text() const { return message_.empty() ? code_ : message_; }

  // The same refusal, marked as one for want of room.
  Status with_no_room(NoRoom room) const {
    Status s = *this;
    s.no_room_ = room;
    return s;
  }
  // Set only on a refusal for want of room.
  const std::optional<NoRoom>& no_room() const { return no_room_; }

  // The same refusal, with the entry it comes from.
  Status with_entry(EntryAtFault entry) const {
    Status s = *this;
    s.entry_ = std::move(entry);
    return s;
  }
  // Set only on a refusal whose step named the entry it read.
  const std::optional<EntryAtFault>& entry() const { return entry_; }

  // The same refusal, about the file or folder at `path`. A refusal already about one keeps it: the innermost
  // look at the disk knows best what it refused.
  Status about(std::string path, RefusedPath::Form form) const {
    return about(RefusedPath{std::move(path), form});
  }
  Status about(const std::optional<RefusedPath>& refused) const {
    Status s = *this;
    if (!s.about_ && !s.ok()) s.about_ = refused;
    return s;
  }
  const std::optional<RefusedPath>& about() const { return about_; }

 private:
  bool failed_ = false;
  std::string code_;
  std::string message_;
  std::optional<NoRoom> no_room_;
  std::optional<EntryAtFault> entry_;
  std::optional<RefusedPath> about_;
};

// A value or a Status. Accessing value() of a failed result is a programming error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Status status) : v_(std::move(status)) {}

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }

 private:
  std::variant<T, Status> v_;
};

}  // namespace norvi
