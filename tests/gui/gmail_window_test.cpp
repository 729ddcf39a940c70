// Connecting Gmail in the real window under Xvfb, tried as a new owner would, with pointer and keys: finish core
// setup, open Mail from the More menu, connect an address and see it CONNECTED, start a second connect and cancel
// it, then disconnect the first account after confirming; and the keyring item named after the data folder was
// deleted, or restored from a backup. Each state is saved as a screenshot at 1280 x 820 and at
// 960 x 640 (to NORVI_SHOT_DIR when set).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "platform/crypto.hpp"
#include "tests/gui/gmail_window_fixture.hpp"
#include "tests/gui/quiet_hub.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;
using gui_harness::pump;
using test_support::slurp;

const char kFirst[] = "owner@example.com";
const char kSecond[] = "second@example.com";

// A program's standard output.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}
// Whether something accepts connections on 127.0.0.1:port.
bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

class GmailWindow : public GmailWindowFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_with_google("gmail"));
    ASSERT_EQ(output_of("xdg-mime query default x-scheme-handler/https"), "norvi-fake-browser.desktop\n");
  }

  std::string panel() { return js("document.querySelector('#view-local-mail .gmail-settings').textContent"); }
  // The account names of our service's items in the keyring, as another client sees them.
  std::string keyring_items() {
    std::string listed = output_of("secret-tool search --all service VELKO.NORVI.Gmail.v1 2>&1");
    std::string out;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("attribute.account = ", 0) == 0) out += line.substr(20) + "\n";
    }
    return out;
  }
  std::string account_id(const std::string& address) {
    return "gmail-" + norvi::crypto::sha256_hex(std::string(kClientId) + "|" + address);
  }
  Json saved_accounts() {
    if (!fs::exists(gmail_dir_ / "accounts.json")) return Json::array();
    return Json::parse(slurp(gmail_dir_ / "accounts.json"))["accounts"];
  }
  // The Mail view; `complete_core` first takes core setup to COMPLETE (a computer on which it is not yet).
  void open_mail(bool complete_core = true);
  int redirect_port() {
    const std::string url = slurp(work_ / "browser" / "url.txt");
    const std::string key = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
    const auto at = url.find(key);
    return at == std::string::npos ? -1 : std::atoi(url.c_str() + at + key.size());
  }
};

TEST_F(GmailWindow, NewOwnerConnectsCancelsASecondConnectAndDisconnects) {
  // A new owner finishes core setup first (through the page's own core requests).
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  // The workspace shows once the computer is paired; the hub is not what this test is about, so its four commands
  // answer as a paired, quiet hub would.
  gui_harness::answer_as_quiet_paired_hub();
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));
  gui_harness::send_focus_in(view_);
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  ASSERT_EQ(w, 1280);
  ASSERT_EQ(h, 820);

  // Mail, from the More menu.
  ASSERT_TRUE(wait_js("!document.getElementById('view-realm').hidden"));
  click("#norvi-shell-nav .lp-more");
  ASSERT_TRUE(wait_js("!document.getElementById('norvi-shell-more-menu').hidden"));
  click("#norvi-shell-more-menu [data-open=\"view-local-mail\"]");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-registration').textContent === "
                      "'Ready to connect Gmail accounts on this computer.'"))
      << panel();
  EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-accounts').textContent"),
            "\"No Gmail account is connected yet.\"");
  shot("1-mail");

  // Connect: the browser opens Google's consent, comes back to Norvi, and the account is CONNECTED.
  fill("#view-local-mail input[name=\"address\"]", kFirst);
  fill("#view-local-mail input[name=\"name\"]", "Home");
  click("#view-local-mail .gmail-connect-button");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-flow[data-flow-state=\"CONNECTED\"]') !== null",
                      30000))
      << panel();
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-account[data-state=\"CONNECTED\"]') !== null"));
  EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-account-address').textContent"),
            Json(kFirst).dump());
  EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-account-state').textContent"), "\"Connected\"");
  EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-flow-message').textContent"),
            "\"Gmail connected on this computer. You can read its inbox when you choose.\"");
  EXPECT_EQ(js("document.querySelector('#view-local-mail input[name=\"address\"]').value"), "\"\"");
  // The account is listed once: the finished flow only says what happened.
  EXPECT_EQ(js("Array.prototype.filter.call(document.querySelectorAll('#view-local-mail *'),function(e){"
               "return !e.children.length&&e.getClientRects().length&&e.textContent===" + Json(kFirst).dump() + ";}).length"),
            "1");
  shot("2-connected");
  const Json checks = Json::parse(slurp(work_ / "browser" / "checks.json"));
  EXPECT_EQ(checks, (Json{{"endpoint", true}, {"keys", true}, {"s256", true}, {"scope", true}}));
  EXPECT_EQ(keyring_items(), "gmail-oauth-v1-" + account_id(kFirst) + "\n");
  ASSERT_EQ(saved_accounts().size(), 1u);
  EXPECT_EQ(saved_accounts()[0]["name"], "Home");
  EXPECT_EQ(saved_accounts()[0]["category"], "PERSONAL");
  // One code exchange (the mailbox, read again once the account is connected, refreshes its own access).
  std::size_t exchanges = 0;
  for (const auto& r : google_->log()) {
    for (const auto& [k, v] : r.form) exchanges += r.path == "/token" && k == "grant_type" && v == "authorization_code";
  }
  EXPECT_EQ(exchanges, 1u);

  // A second connect, whose browser never comes back; the owner cancels it while it waits.
  set_browser_mode("silent");
  fill("#view-local-mail input[name=\"address\"]", kSecond);
  fill("#view-local-mail input[name=\"name\"]", "Work");
  js("document.querySelector('#view-local-mail select[name=\"category\"]').focus(); 0");
  key(GDK_KEY_Down);
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail select[name=\"category\"]').value === 'WORK'"));
  click("#view-local-mail .gmail-connect-button");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-flow[data-flow-state=\"WAITING\"]') !== null"))
      << panel();
  EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-flow-address').textContent"), Json(kSecond).dump());
  EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-flow-message').textContent"),
            "\"Finish Google sign-in in your browser, then return here.\"");
  ASSERT_TRUE(wait_js("/^[45]:[0-5][0-9]$/.test(document.querySelector('#view-local-mail .gmail-seconds').textContent)"));
  EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-connect-button').disabled"), "true");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-seconds').textContent !== '5:00'"));
  // The fake browser's record of the sign-in address, once it is written whole.
  ASSERT_TRUE(gui_harness::run_until([&] { return fs::exists(work_ / "browser" / "url.txt") && redirect_port() > 0; },
                                     60000));
  const int port = redirect_port();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(port_open(port));
  shot("3-waiting");
  click("#view-local-mail .gmail-cancel");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-flow[data-flow-state=\"CANCELLED\"]') !== null"))
      << panel();
  EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-flow-message').textContent"),
            "\"Account setup canceled.\"");
  EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-cancel').hidden"), "true");
  EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-again').hidden"), "false");
  // The account-return port closes with the flow, awaited (left open, it would stay so for the flow's five minutes).
  EXPECT_TRUE(gui_harness::run_until([&] { return !port_open(port); }, 60000));
  EXPECT_EQ(saved_accounts().size(), 1u);
  shot("4-canceled");

  // The smallest window: the panel still shows whole.
  std::tie(w, h) = shrink_window();
  ASSERT_LT(w, 1280);
  ASSERT_EQ(w, 960);
  ASSERT_EQ(h, 640);
  EXPECT_EQ(js("document.documentElement.scrollWidth <= window.innerWidth"), "true");
  shot("5-mail");

  // Disconnect, after confirming.
  click("#view-local-mail .gmail-disconnect");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-confirm') !== null"));
  shot("6-confirm");
  click("#view-local-mail .gmail-confirm-yes");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-status').textContent === "
                      "'The account was disconnected from this computer.'"))
      << panel();
  EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-accounts').textContent"),
            "\"No Gmail account is connected yet.\"");
  EXPECT_EQ(keyring_items(), "");
  EXPECT_EQ(saved_accounts(), Json::array());
  shot("7-disconnected");
}

// The Mail view of a computer whose core setup is complete, as a paired, quiet hub would have it.
void GmailWindow::open_mail(bool complete_core) {
  if (complete_core) ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  gui_harness::answer_as_quiet_paired_hub();
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));
  gui_harness::send_focus_in(view_);
  ASSERT_TRUE(wait_js("!document.getElementById('view-realm').hidden"));
  click("#norvi-shell-nav .lp-more");
  ASSERT_TRUE(wait_js("!document.getElementById('norvi-shell-more-menu').hidden"));
  click("#norvi-shell-more-menu [data-open=\"view-local-mail\"]");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-registration').textContent === "
                      "'Ready to connect Gmail accounts on this computer.'"))
      << panel();
}

// The data folder deleted after a connect: connecting the same address again meets the earlier keyring item, which
// Norvi leaves as it is; the refusal names that item by the label the keyring lists, in English and in Arabic.
TEST_F(GmailWindow, AfterTheDataFolderWasDeletedTheRefusalNamesTheKeyringItem) {
  ASSERT_NO_FATAL_FAILURE(open_mail());
  fill("#view-local-mail input[name=\"address\"]", kFirst);
  fill("#view-local-mail input[name=\"name\"]", "Home");
  click("#view-local-mail .gmail-connect-button");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-flow[data-flow-state=\"CONNECTED\"]') !== null",
                      30000))
      << panel();
  const std::string item = "gmail-oauth-v1-" + account_id(kFirst);
  ASSERT_EQ(keyring_items(), item + "\n");

  // The application closed, its data folder deleted as a file manager deletes it (into the trash), and a fresh
  // start on the same keyring. The keyring item is bound to the Gmail folder's device and inode, and this file
  // system hands a freed inode number straight back: a folder removed outright is often made again under the same
  // number, and is then the same folder to the keyring. In the trash the old folder keeps its number, so the new
  // one is another folder, as the owner's would be.
  const fs::path app_data = data_home_ / "org.velko.norvi.lite";
  struct stat before {};
  ASSERT_EQ(::stat((app_data / "gmail").c_str(), &before), 0);
  close_app();
  google_->stop();
  const fs::path trash = data_home_ / "Trash" / "files";
  fs::create_directories(trash);
  fs::rename(app_data, trash / "org.velko.norvi.lite");
  // The web view's own process may still be letting its storage go: what it makes again is removed until nothing
  // is left.
  ASSERT_TRUE(gui_harness::run_until(
      [&] {
        std::error_code ec;
        fs::remove_all(app_data, ec);
        return !fs::exists(app_data);
      },
      5000));
  ASSERT_NO_FATAL_FAILURE(open_with_google("gmail-again"));
  struct stat after {};
  ASSERT_EQ(::stat((app_data / "gmail").c_str(), &after), 0);
  ASSERT_NE(after.st_ino, before.st_ino);
  ASSERT_NO_FATAL_FAILURE(open_mail());
  fill("#view-local-mail input[name=\"address\"]", kFirst);
  fill("#view-local-mail input[name=\"name\"]", "Home");
  click("#view-local-mail .gmail-connect-button");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-flow[data-flow-state=\"FAILED\"]') !== null",
                      30000))
      << panel();
  EXPECT_EQ(text_of("#view-local-mail .gmail-flow-message"),
            "\"Norvi could not put the earlier Gmail connection back in your keyring. Review it in your keyring, then "
            "connect again.\"");
  // The label the keyring lists for the item, as another client reads it.
  std::string label;
  std::istringstream lines(output_of("secret-tool search --all service VELKO.NORVI.Gmail.v1 2>&1"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("label = ", 0) == 0) label = line.substr(8);
  }
  EXPECT_EQ(label, "VELKO.NORVI.Gmail.v1 " + item);
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-keyring-item-name') !== null")) << panel();
  EXPECT_EQ(text_of("#view-local-mail .gmail-keyring-item-name"), Json(label).dump());
  EXPECT_EQ(keyring_items(), item + "\n");  // left as it was
  shot("8-keyring-item");
  js("NorviI18n.setLanguage('ar'); 0");
  ASSERT_TRUE(wait_js("/[\u0600-\u06FF]/.test(document.querySelector('#view-local-mail .gmail-keyring-item-line').textContent)"));
  EXPECT_EQ(text_of("#view-local-mail .gmail-keyring-item-name"), Json(label).dump());
  shot("9-keyring-item-arabic");
  js("NorviI18n.setLanguage('en'); 0");
  // The smallest window.
  ASSERT_LT(shrink_window().first, 1280);
  EXPECT_EQ(js("document.documentElement.scrollWidth <= window.innerWidth"), "true");
  shot("10-keyring-item");
}

// The data folder restored from a backup after a connect: the folder copied back with cp -a (the one it replaces
// kept in the trash, so its inode number stays taken). The account is still saved, but its keyring item belongs to
// the Gmail folder before the restore, which Norvi leaves as it is: the account's row names the item once, by the
// label the keyring lists, and says what to do, in both window sizes.
TEST_F(GmailWindow, AfterTheDataFolderWasRestoredTheAccountNamesItsKeyringItem) {
  ASSERT_NO_FATAL_FAILURE(open_mail());
  fill("#view-local-mail input[name=\"address\"]", kSecond);
  fill("#view-local-mail input[name=\"name\"]", "Work");
  click("#view-local-mail .gmail-connect-button");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-flow[data-flow-state=\"CONNECTED\"]') !== null",
                      30000))
      << panel();
  const std::string item = "gmail-oauth-v1-" + account_id(kSecond);
  ASSERT_NE(keyring_items().find(item + "\n"), std::string::npos);
  const std::string items = keyring_items();

  close_app();
  google_->stop();
  const fs::path app_data = data_home_ / "org.velko.norvi.lite";
  const fs::path trash = data_home_ / "Trash" / "files";
  fs::create_directories(trash);
  const fs::path before_restore = trash / "org.velko.norvi.lite.before-restore";
  fs::rename(app_data, before_restore);
  // The web view's own process may still be letting its storage go: what it makes again is removed first.
  ASSERT_TRUE(gui_harness::run_until(
      [&] {
        std::error_code ec;
        fs::remove_all(app_data, ec);
        return !fs::exists(app_data);
      },
      5000));
  ASSERT_EQ(std::system(("cp -a '" + before_restore.string() + "' '" + app_data.string() + "'").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(open_with_google("gmail-restored"));
  ASSERT_NO_FATAL_FAILURE(open_mail(false));
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-account-item-name') !== null")) << panel();
  const std::string label = "VELKO.NORVI.Gmail.v1 " + item;
  EXPECT_EQ(text_of("#view-local-mail .gmail-account-item-name"), Json(label).dump());
  EXPECT_EQ(js("document.querySelectorAll('#view-local-mail .gmail-account-item').length"), "1");
  EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-account').getAttribute('data-state')"), "\"SAVED\"");
  EXPECT_EQ(text_of("#view-local-mail .gmail-account-item-line"),
            "\"Connect this account again. Its connection in your keyring was made for this Gmail folder before it was "
            "restored or copied, so Norvi does not use it.\"");
  EXPECT_EQ(keyring_items(), items);  // left as they were
  js("document.querySelector('#view-local-mail .gmail-account').scrollIntoView({block: 'center'}); 0");
  pump(300);
  shot("11-restored-account");
  ASSERT_LT(shrink_window().first, 1280);
  js("document.querySelector('#view-local-mail .gmail-account').scrollIntoView({block: 'center'}); 0");
  pump(300);
  EXPECT_EQ(js("document.documentElement.scrollWidth <= window.innerWidth"), "true");
  shot("12-restored-account");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
