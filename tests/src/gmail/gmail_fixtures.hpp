// Shared fixtures of the Gmail tests: a private data folder with its "gmail" setup folder, a valid desktop client
// registration, and accounts made for it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_registration.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace gmail_test {

inline const std::string kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
inline const std::string kOtherClientId = "210987654321-zyxwvutsrqponmlkjihgfedcba543210.apps.googleusercontent.com";
inline const std::string kSecret = "GOCSPX-abcdefghijklmnopqrstuvwxyz01";

inline std::string registration_json(const std::string& client_id = kClientId) {
  return R"({"installed":{"client_id":")" + client_id + R"(","client_secret":")" + kSecret + R"("}})";
}

inline gmail_oauth::ClientRegistration registration(const std::string& client_id = kClientId) {
  gmail_oauth::ClientRegistration r;
  r.client_id = client_id;
  r.client_secret = norvi::crypto::SecretBytes(kSecret);
  return r;
}

inline gmail_oauth::Account account_for(const std::string& address, const std::string& client_id = kClientId,
                                        const std::string& name = "Work mail", const std::string& category = "WORK") {
  gmail_oauth::Account a;
  a.address = address;
  a.id = gmail_oauth::account_id_for(registration(client_id), address);
  a.name = name;
  a.category = category;
  a.connected_at = 1700000000;
  return a;
}

// A temporary data folder holding the setup folder "gmail" (0700), optionally with a registration file.
class SetupFolder {
 public:
  explicit SetupFolder(bool with_registration = true) {
    EXPECT_TRUE(gmail_oauth::open_setup_folder(folder()).ok());
    if (with_registration) test_support::write_file(file(gmail_oauth::kRegistrationFileName), registration_json());
  }
  std::string folder() const { return dir_ / "gmail"; }
  std::string file(const std::string& name) const { return folder() + "/" + name; }
  const test_support::TempDir& data() const { return dir_; }

 private:
  test_support::TempDir dir_;
};

}  // namespace gmail_test
