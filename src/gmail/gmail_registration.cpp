/*
 * Reads the desktop client registration by two sets of rules and places a carried one in the setup
 * folder. The loose rules serve the file a user may have placed by hand: load_registration reads
 * and parses it, then parse_registration picks out what sign-in needs. The strict rules serve only
 * the carried registration, which canonical_registration decodes, checks and encodes anew before
 * provision_registration_file publishes it under the fixed name. That canonical form must also
 * pass the loose reader before anything is written. Parsed JSON is scrubbed and plain text buffers
 * are zeroed as soon as their content has been taken over.
 */
#include "gmail/gmail_registration.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "gmail/gmail_setup_files.hpp"
#include "platform/text.hpp"

namespace gmail_oauth {

namespace fs = norvi::fs;
using norvi::Json;
using norvi::Result;
using norvi::Status;
using norvi::crypto::SecretBytes;

namespace {

// Counts the whole id with its 27-byte suffix, so the part before the suffix can have at most 229
// bytes.
constexpr std::size_t kMaxClientIdBytes = 256;
constexpr std::size_t kMinClientIdPrefix = 5;
constexpr std::size_t kMaxSecretBytes = 256;
// The length of kProvisionTempPrefix itself, so a name that is the bare prefix with nothing after
// it still counts as a temporary file.
constexpr std::size_t kMinProvisionName = 38;
constexpr auto kStaleTemp = std::chrono::seconds(60);

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True for an empty text, which is why callers test for emptiness or a minimum length themselves.
template <typename Pred>
bool all_chars(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The part before Google's client-id suffix: at least five ASCII letters, digits and hyphens.
bool client_id_prefix_ok(std::string_view client_id) {
  if (!ends_with(client_id, kClientIdSuffix)) return false;
  // The string_view leaves out the array's closing zero byte, which sizeof would count.
  // "abcde.apps.googleusercontent.com" gives the prefix "abcde" and passes; "ab.cd" before the
  // same suffix fails for its dot.
  std::string_view prefix = client_id.substr(0, client_id.size() - std::string_view(kClientIdSuffix).size());
  return prefix.size() >= kMinClientIdPrefix && all_chars(prefix, [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// The reason names a field or a rule and never quotes the value, since the value may be the client
// secret.
Status refused_shape(const char* why) { return Status::Error("GMAIL_BUNDLE_SHAPE", why); }

// The field rules of a carried registration.
Status check_installed(const Installed& in) {
  const std::string& id = in.client_id;
  // Dots are admitted anywhere here because the suffix needs them; the client_id_prefix_ok call at
  // the end keeps them out of the part before it.
  if (id.empty() || id.size() > kMaxClientIdBytes ||
      !all_chars(id, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; })) {
    return refused_shape("client_id");
  }
  // Project id, secret, addresses and redirect list are optional: an absent one passes, but one
  // that is present must keep its rule, so an empty text is refused.
  if (in.project_id && (in.project_id->empty() || in.project_id->size() > 64 ||
                        !all_chars(*in.project_id, [](char c) { return is_ascii_alnum(c) || c == '-'; }))) {
    return refused_shape("project_id");
  }
  const auto secret_char = [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; };
  // Narrower than the loose reading, which takes a secret of up to 256 bytes with any characters
  // but control characters.
  if (in.client_secret &&
      (in.client_secret->empty() || in.client_secret->size() > 128 || !all_chars(*in.client_secret, secret_char))) {
    return refused_shape("client_secret");
  }
  if (in.auth_uri && *in.auth_uri != kAuthUri && *in.auth_uri != kAuthUriV1) return refused_shape("auth_uri");
  if (in.token_uri && *in.token_uri != kTokenUri) return refused_shape("token_uri");
  if (in.auth_provider_x509_cert_url && *in.auth_provider_x509_cert_url != kCertUri) {
    return refused_shape("auth_provider_x509_cert_url");
  }
  if (in.redirect_uris) {
    if (in.redirect_uris->empty() || in.redirect_uris->size() > 2) return refused_shape("redirect_uris");
    for (const std::string& uri : *in.redirect_uris) {
      if (uri != "urn:ietf:wg:oauth:2.0:oob" && uri != "http://localhost") return refused_shape("redirect_uris");
    }
  }
  if (!client_id_prefix_ok(id)) return refused_shape("client_id");
  return Status::Ok();
}

Status stage(const char* word) { return failure(std::string("GMAIL_BUNDLE_REFUSED:") + word); }

bool is_provision_temp(std::string_view name) {
  return name.size() >= kMinProvisionName && name.substr(0, std::string_view(kProvisionTempPrefix).size()) ==
                                                 std::string_view(kProvisionTempPrefix) &&
         norvi::text::valid_utf8(name);
}

// The process id keeps two processes apart and the time keeps apart the runs of one process. A
// clock set before 1970 counts as 0, so no minus sign enters the name. Process 412 at 5 ns gives
// the prefix followed by "412-5".
std::string provision_temp_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return std::string(kProvisionTempPrefix) + std::to_string(fs::process_id()) + "-" + std::to_string(nanos);
}

// The carried registration's bytes: nothing when there is none (no file, or an empty one).
Result<std::optional<SecretBytes>> read_carried(const std::string& source) {
  // An empty or relative source means that nothing is carried, not a failure.
  if (source.empty() || source.front() != '/') return std::optional<SecretBytes>();
  auto fd = fs::open_file_at(AT_FDCWD, source, fs::OpenAccess::kRead);
  if (!fd) {
    // Only a missing file counts as nothing carried; a file that is there but cannot be opened is
    // refused, so a broken installation shows.
    if (fd.kind() == fs::FsError::kNotFound) return std::optional<SecretBytes>();
    return stage("bundle_size_or_type");
  }
  // The type is asked of the open descriptor, so the answer concerns the very file that is read
  // next.
  auto id = fs::identity_of(fd->get());
  if (!id || !id->is_regular()) return stage("bundle_size_or_type");
  auto bytes = fs::read_to_end(fd->get(), kRegistrationLimit);
  if (!bytes) return stage("bundle_size_or_type");
  SecretBytes out(*bytes);
  // The plain read buffer is wiped once its content sits in the zeroing one.
  norvi::crypto::zero(*bytes);
  if (out.empty()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(std::move(out));
}

}  // namespace

// Depends on the client id alone: a registration with a new secret but the same id keeps its
// fingerprint.
std::string client_fingerprint(const ClientRegistration& registration) {
  return sha256_hex(registration.client_id);
}

Result<ClientRegistration> parse_registration(const Json& value) {
  const Status refused = failure(kRegistrationInvalidText);
  // A "web" member refuses the file even when a valid "installed" object stands beside it.
  if (!value.is_object() || value.contains("web")) return refused;
  auto installed = value.find("installed");
  if (installed == value.end() || !installed->is_object()) return refused;
  auto id = installed->find("client_id");
  if (id == installed->end() || !id->is_string()) return refused;
  const std::string& client_id = id->get_ref<const std::string&>();
  // No separate test for an empty id is needed, since the prefix rule already demands at least 5 +
  // 27 = 32 bytes.
  if (client_id.size() > kMaxClientIdBytes || !client_id_prefix_ok(client_id)) return refused;
  ClientRegistration out;
  out.client_id = client_id;
  // A missing secret leaves client_secret unset, whereas a null or empty one is refused.
  if (auto secret = installed->find("client_secret"); secret != installed->end()) {
    if (!secret->is_string()) return refused;
    const std::string& text = secret->get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxSecretBytes || norvi::text::has_control(text)) return refused;
    out.client_secret = SecretBytes(text);
  }
  if (auto uri = installed->find("auth_uri"); uri != installed->end()) {
    if (!uri->is_string() || (*uri != kAuthUri && *uri != kAuthUriV1)) return refused;
  }
  if (auto uri = installed->find("token_uri"); uri != installed->end()) {
    if (!uri->is_string() || *uri != kTokenUri) return refused;
  }
  return out;
}

Result<ClientRegistration> load_registration(const std::string& folder) {
  const std::string path = folder + "/" + kRegistrationFileName;
  // Asked before the read so that a missing file gets its own text instead of a read failure.
  auto exists = exists_following_links(path);
  if (!exists) return failure(kRegistrationUncheckedText);
  if (!*exists) return failure(kRegistrationAbsentText);
  auto contents = read_private_setup_file(path, kRegistrationLimit);
  if (!contents) return contents.status();
  norvi::StrictOptions strict;
  strict.refuse_bom = true;
  auto value = norvi::parse_strict(contents->view(), strict);
  if (!value) return failure(kRegistrationNotJsonText);
  auto parsed = parse_registration(*value);
  // Runs whether or not the parse succeeded, and only after it, because parse_registration reads
  // its texts straight out of this value.
  scrub_json(*value);
  return parsed;
}

Result<SecretBytes> canonical_registration(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kRegistrationLimit) return refused_shape("size");
  norvi::StrictOptions strict;
  strict.refuse_bom = true;
  auto value = norvi::parse_strict(bytes, strict);
  if (!value) return refused_shape("not one JSON value");
  auto bundle = decode_bundle(*value);
  scrub_json(*value);
  if (!bundle) return refused_shape("not a strict registration record");
  // The JSON value is already scrubbed here; from now on only the decoded bundle is used.
  if (Status s = check_installed(bundle->installed); !s.ok()) return s;
  Json encoded = encode_bundle(*bundle);
  auto text = norvi::dump_compact_checked(encoded);
  scrub_json(encoded);
  if (!text) return refused_shape("not encodable");
  SecretBytes out(*text);
  norvi::crypto::zero(*text);
  // The limit is applied again to the output, because that is what load_registration will later
  // read under the same limit.
  if (out.empty() || out.size() > kRegistrationLimit) return refused_shape("size");
  return out;
}

const char* provision_outcome_word(ProvisionOutcome outcome) {
  switch (outcome) {
    case ProvisionOutcome::NothingBuiltIn: return "NothingBuiltIn";
    case ProvisionOutcome::AlreadyPresent: return "AlreadyPresent";
    case ProvisionOutcome::Written: return "Written";
  }
  return "";
}

// With an identity, that one file goes whatever its age; without one, only the age rule applies.
// The outcome is dropped, so a failed sweep never stops provisioning.
void sweep_provision_temps(int folder_fd, const std::optional<fs::DevIno>& identity) {
  // Provisioning holds no lock: another process's temporary file younger than a minute is left alone.
  (void)fs::remove_leftover_temporaries(folder_fd, is_provision_temp, fs::UnlockedLeftovers{identity, kStaleTemp});
}

Result<ProvisionOutcome> provision_registration_file(const std::string& folder, const std::string& source) {
  // Numbered below: the steps of provisioning the registration file.
  // 1. The folder.
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) return stage("path");
  auto opened = fs::open_dir_chain(folder, fs::DotPolicy::kSkip);
  if (!opened) return stage("folder");
  // Borrowed from `opened`, which has to stay alive until the last use of `dir`.
  const int dir = opened->fd.get();
  auto dir_id = fs::identity_of(dir);
  if (!dir_id || !fs::check_private_directory(*dir_id, fs::DirRule::kNoGroupOther).ok()) return stage("folder");

  // 2. Whatever already holds the name wins, untouched; a publication interrupted between its link and its
  //    unlink leaves the file with two links, and its temporary name is swept.
  auto existing = fs::open_file_at(dir, kRegistrationFileName, fs::OpenAccess::kRead);
  if (existing) {
    auto id = fs::identity_of(existing->get());
    if (id && id->is_regular() && id->owner_uid == fs::effective_uid() && id->links == 2) {
      sweep_provision_temps(dir, fs::DevIno{id->device, id->inode});
    }
    return ProvisionOutcome::AlreadyPresent;
  }
  // The name is taken by something that could not be opened, so it is left as it is, just like a
  // readable file.
  if (existing.kind() != fs::FsError::kNotFound) return ProvisionOutcome::AlreadyPresent;

  // 3. The carried registration, in its canonical form.
  auto carried = read_carried(source);
  if (!carried) return carried.status();
  if (!carried->has_value()) return ProvisionOutcome::NothingBuiltIn;
  auto canonical = canonical_registration((*carried)->view());
  // The detailed reason is dropped here; the caller sees only the stage word.
  if (!canonical) return stage("bundle_shape");
  {
    // Proves that the loose reader will accept the file before it is written. A file it refused
    // would otherwise hold the name and block every later provisioning, since an existing file
    // wins.
    auto again = norvi::parse_strict(canonical->view());
    if (!again) return stage("bundle_shape");
    const bool loads = parse_registration(*again).ok();
    scrub_json(*again);
    if (!loads) return stage("bundle_shape");
  }

  // 4-8. Sweep, then publish through an exclusive temporary file that must read back as written, by a rename that
  //      never replaces.
  sweep_provision_temps(dir, std::nullopt);
  fs::PublishStep failed_at = fs::PublishStep::kCreate;
  fs::PublishOptions options;
  options.temp_name = provision_temp_name();
  // If another process takes the name after step 2, the rename fails with kExists and the kReplace
  // case below turns that into AlreadyPresent.
  options.replace = fs::Replace::kIfAbsent;
  options.read_back = true;
  // Left to the last step, where a failed flush can be ignored; here it could turn a finished
  // publication into a failure.
  options.sync_directory = false;
  options.failed_step = &failed_at;
  auto published = fs::publish_at(dir, kRegistrationFileName, canonical->view(), options);
  if (!published) {
    switch (failed_at) {
      case fs::PublishStep::kCreate:
        return stage(published.kind() == fs::FsError::kInvalidPath ? "path" : "temp_create");
      case fs::PublishStep::kIdentify: return stage("temp_stat");
      case fs::PublishStep::kReplace:
        if (published.kind() == fs::FsError::kExists) return ProvisionOutcome::AlreadyPresent;
        return stage("publish");
      // Failures after creation that have no word of their own, such as writing or reading back,
      // share this one.
      default: return stage("temp_write");
    }
  }

  // 9. The name now holds the file written, private and whole; another writer's file is theirs.
  auto final_fd = fs::open_file_at(dir, kRegistrationFileName, fs::OpenAccess::kRead);
  if (!final_fd) return ProvisionOutcome::AlreadyPresent;
  auto final_id = fs::identity_of(final_fd->get());
  if (!final_id) return stage("verify");
  // Compares with the identity publish_at returned: a different file under the name means another
  // writer replaced it, and its content is not judged.
  if (!final_id->same_file(*published)) return ProvisionOutcome::AlreadyPresent;
  // Same file, so its mode and length must be exactly those published; a difference means it was
  // changed since.
  if (!fs::check_private_record(*final_id, fs::RecordRule::kExact0600).ok() ||
      final_id->bytes != canonical->size()) {
    return stage("verify");
  }
  (void)fs::sync_fd(dir);  // the file is in place; a failed folder flush is not a failed provisioning
  return ProvisionOutcome::Written;
}

}  // namespace gmail_oauth
