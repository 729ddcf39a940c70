// The desktop client registration "google-desktop-client.json" in the Gmail setup folder: its loose reading
// (`parse_registration`, `load_registration`), the client fingerprint that ties saved accounts and credentials to
// one registration, and provisioning at start-up from the registration this build carries.
//
// The registration a build carries is a build setting (the CMake option NORVI_GMAIL_CLIENT_REGISTRATION names a
// JSON file, installed as the resource "gmail/google-desktop-client.json"); a build without it carries none and
// provisions nothing. Provisioning writes the canonical form (strict `Bundle`, checked field by field, compact,
// keys in byte order) only when the folder holds no file of that name: a hand-placed or earlier file always wins
// and is never touched. The file only ever appears by an exclusive rename of a fully written, synced and re-read
// 0600 temporary file, so two processes provisioning at once end with one writer and one AlreadyPresent.
//
// The client secret is a secret: registration contents are read into zeroing buffers, the parsed secret is
// zeroed when released, and no failure text carries any part of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gmail/gmail_records.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kRegistrationFileName[] = "google-desktop-client.json";
inline constexpr std::size_t kRegistrationLimit = 32768;
inline constexpr char kProvisionTempPrefix[] = ".google-desktop-client.json.provision-";

inline constexpr char kRegistrationInvalidText[] =
    "The Google account setup file needs a valid desktop app registration.";
inline constexpr char kRegistrationUncheckedText[] = "Gmail app registration could not be checked.";
inline constexpr char kRegistrationAbsentText[] = "Gmail app registration is not configured yet.";
inline constexpr char kRegistrationNotJsonText[] = "The Gmail app registration file needs review.";

// Google's published values for installed-application clients.
inline constexpr char kClientIdSuffix[] = ".apps.googleusercontent.com";
inline constexpr char kAuthUri[] = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr char kAuthUriV1[] = "https://accounts.google.com/o/oauth2/auth";
inline constexpr char kTokenUri[] = "https://oauth2.googleapis.com/token";
inline constexpr char kCertUri[] = "https://www.googleapis.com/oauth2/v1/certs";

// The parsed registration: the client id and, when the file has one, the secret (zeroed on release).
struct ClientRegistration {
  std::string client_id;
  std::optional<norvi::crypto::SecretBytes> client_secret;
};

// Lowercase hex SHA-256 of the client id.
std::string client_fingerprint(const ClientRegistration& registration);

// The loose reading: no top-level "web", an "installed" object whose client_id, client_secret, auth_uri and
// token_uri pass their rules; other keys are ignored. Every refusal is kRegistrationInvalidText.
norvi::Result<ClientRegistration> parse_registration(const norvi::Json& value);

// The folder's registration, read afresh: kRegistrationUncheckedText, kRegistrationAbsentText (absent, or a
// dangling link), the private read's texts, kRegistrationNotJsonText, or parse_registration's text.
norvi::Result<ClientRegistration> load_registration(const std::string& folder);

// The canonical bytes of a carried registration: 1 to 32768 bytes decoded strictly as a `Bundle`, every field
// within its rule, encoded compactly with keys in byte order. The failure is a short reason, never the content.
norvi::Result<norvi::crypto::SecretBytes> canonical_registration(std::string_view bytes);

enum class ProvisionOutcome { NothingBuiltIn, AlreadyPresent, Written };
const char* provision_outcome_word(ProvisionOutcome outcome);

// Provisions `folder`/google-desktop-client.json from the carried registration at `source` (absent or empty:
// NothingBuiltIn). Failures are "GMAIL_BUNDLE_REFUSED:" and a stage word: path, folder, bundle_size_or_type,
// bundle_shape, temp_create, temp_stat, temp_write, publish, verify.
norvi::Result<ProvisionOutcome> provision_registration_file(const std::string& folder, const std::string& source);

// Removes leftover provisioning temporary files: the one of `identity` always, others once a minute old with one
// link; only regular files of the effective user. Quiet.
void sweep_provision_temps(int folder_fd, const std::optional<norvi::fs::DevIno>& identity);

}  // namespace gmail_oauth
