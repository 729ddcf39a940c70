// What the Gmail window tests share: inside tests/rigs/keyring.sh (a fresh gnome-keyring and fresh HOME and XDG
// folders), the fake Google (loopback TLS from a per-run CA, in this process), the fake browser registered as the XDG
// default https handler (no BROWSER: xdg-open asks the XDG defaults, as it would for the owner's browser), the Google
// app registration a build would carry in the private Gmail folder, the application opened against them, and a message
// as Gmail answers it.
#pragma once

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "gmail/gmail_setup.hpp"
#include "platform/crypto.hpp"
#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "tests/fake_google/fake_google.hpp"
#include "tests/gui/window_fixture.hpp"
#include "tests/support/rig.hpp"

namespace velko_norvi {

// Unpadded base64url, as Gmail writes message parts.
inline std::string b64url(const std::string& bytes) {
  std::string s = norvi::crypto::base64_encode(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}
// The text of the attachment "notes.txt" (id "att-notes") of a message made with `notes`.
inline constexpr char kNotes[] = "Bring the blue folder.\nSee you at ten.";
// One message as Gmail answers it in format "full": a text body, and at most one attachment served apart (a text
// file, or a PDF when `pdf`), sent at `date`.
inline norvi::Json gmail_message(const std::string& id, const std::string& subject, const std::string& text, bool notes,
                   const std::string& date = "Mon, 7 Dec 2026 10:00:00 +0000", bool pdf = false) {
  using norvi::Json;
  Json parts = Json::array({Json{{"mimeType", "text/plain"},
                                 {"filename", ""},
                                 {"headers", Json::array({Json{{"name", "Content-Type"}, {"value", "text/plain"}}})},
                                 {"body", {{"size", text.size()}, {"data", b64url(text)}}}}});
  if (notes) {
    parts.push_back(Json{{"mimeType", "text/plain"},
                         {"filename", "notes.txt"},
                         {"headers", Json::array({Json{{"name", "Content-Disposition"},
                                                       {"value", "attachment; filename=\"notes.txt\""}}})},
                         {"body", {{"size", std::string(kNotes).size()}, {"attachmentId", "att-notes"}}}});
  }
  if (pdf) {
    parts.push_back(Json{{"mimeType", "application/pdf"},
                         {"filename", "plan.pdf"},
                         {"headers", Json::array({Json{{"name", "Content-Disposition"},
                                                       {"value", "attachment; filename=\"plan.pdf\""}}})},
                         {"body", {{"size", 2048}, {"attachmentId", "att-plan"}}}});
  }
  return Json{{"id", id},
              {"threadId", "t-" + id},
              {"labelIds", Json::array({"INBOX"})},
              {"snippet", text.substr(0, 40)},
              {"payload",
               {{"mimeType", "multipart/mixed"},
                {"filename", ""},
                {"headers", Json::array({Json{{"name", "From"}, {"value", "Ann <ann@example.com>"}},
                                         Json{{"name", "Subject"}, {"value", subject}},
                                         Json{{"name", "Date"}, {"value", date}},
                                         Json{{"name", "Message-ID"}, {"value", "<" + id + "@mail.example.com>"}}})},
                {"body", {{"size", 0}}},
                {"parts", parts}}}};
}

class GmailWindowFixture : public gui_harness::WindowFixture {
 protected:
  static constexpr const char* kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";

  // Opens the application in the rig's home with `name` as its work folder and screenshot prefix; `before_open`
  // (Google running, the browser registered) sets what Google holds.
  void open_with_google(const std::string& name, const std::function<void()>& before_open = {}) {
    namespace fs = std::filesystem;
    using norvi::Json;
    const char* rig = std::getenv("RIG_VARIANT");
    if (!rig || std::string(rig) != "unlocked") NORVI_RIG_MISSING("run inside tests/rigs/keyring.sh unlocked");
    data_home_ = std::getenv("XDG_DATA_HOME");
    config_home_ = std::getenv("XDG_CONFIG_HOME");
    work_ = fs::path(std::getenv("HOME")) / (name + "-window");
    fs::create_directories(work_ / "browser");
    fs::create_directories(work_ / "pki");
    home_ = work_;  // kept for a look when NORVI_SHOT_DIR is set, like every window test's home
    keep_shots(name + "-");
    wait_ms_ = 20000;

    auto pki = fake_google::make_pki((work_ / "pki").string());
    ASSERT_TRUE(pki.has_value());
    google_ = std::make_unique<fake_google::FakeGoogle>(*pki);
    ASSERT_GT(google_->start(), 0);
    fs::create_directories(data_home_ / "applications");
    std::ofstream(data_home_ / "applications" / "norvi-fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=/usr/bin/python3 " NORVI_FAKE_BROWSER " %u\n"
        << "MimeType=x-scheme-handler/https;\n";
    std::ofstream(config_home_ / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=norvi-fake-browser.desktop\n";
    ::unsetenv("BROWSER");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    ::setenv("FAKE_BROWSER_DIR", (work_ / "browser").c_str(), 1);
    ::setenv("FAKE_BROWSER_MODE_FILE", (work_ / "mode").c_str(), 1);
    ::setenv("FAKE_GOOGLE_ORIGIN", google_->origin().c_str(), 1);
    ::setenv("FAKE_GOOGLE_CA", google_->pki().ca_file.c_str(), 1);
    set_browser_mode("follow");
    if (before_open) before_open();

    const fs::path app_data = data_home_ / "org.velko.norvi.lite";
    gmail_dir_ = app_data / "gmail";
    fs::create_directories(gmail_dir_);
    for (const fs::path& d : {app_data, gmail_dir_}) fs::permissions(d, fs::perms::owner_all);
    const fs::path registration = gmail_dir_ / "google-desktop-client.json";
    std::ofstream(registration, std::ios::binary)
        << Json{{"installed", {{"client_id", kClientId}, {"client_secret", "GOCSPX-abcdefghijklmnopqrstuvwxyz01"}}}}
               .dump();
    fs::permissions(registration, fs::perms::owner_read | fs::perms::owner_write);

    gmail_oauth::GmailSetupOptions options;
    options.endpoints.token_url = google_->token_url();
    options.endpoints.gmail_origin = google_->origin();
    options.endpoints.ca_file = google_->pki().ca_file;
    ASSERT_NO_FATAL_FAILURE(open_app([options](norvi::AppHost& app) {
      app.states().manage(
          std::make_shared<Modules>(module_host::listing_host([] { return gui_harness::clocks_listing(); })));
      app.states().manage(std::make_shared<gmail_oauth::GmailSetupOptions>(options));
      return setup(app);
    }));
    window_ = GTK_WINDOW(app_->native_window("main"));
    focus_view();
  }

  void TearDown() override {
    WindowFixture::TearDown();
    if (google_) google_->stop();
  }

  // What the fake browser does with the next sign-in page; its records of the last one are cleared.
  void set_browser_mode(const std::string& mode) {
    std::ofstream(work_ / "mode") << mode;
    for (const char* name : {"url.txt", "replies.jsonl", "checks.json"}) std::filesystem::remove(work_ / "browser" / name);
  }

  // A screenshot named with the window's size.
  // Asks the window for its smallest size and waits until it is narrower than the large one and the page has
  // taken the view's new width; the window's size then.
  std::pair<int, int> shrink_window() {
    int w = 0, h = 0;
    gtk_window_resize(window_, 10, 10);
    EXPECT_TRUE(gui_harness::run_until(
        [&] {
          gtk_window_get_size(window_, &w, &h);
          return w < 1280;
        },
        3000));
    EXPECT_TRUE(gui_harness::run_until(
        [&] {
          const int view_width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
          return view_width < 1280 && js("window.innerWidth") == std::to_string(view_width);
        },
        wait_ms_))
        << js("window.innerWidth") << " " << gtk_widget_get_allocated_width(GTK_WIDGET(view_));
    return {w, h};
  }

  void shot(const std::string& name) {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    WindowFixture::shot(name + "-" + std::to_string(w) + "x" + std::to_string(h));
  }

  std::filesystem::path data_home_, config_home_, work_, gmail_dir_;
  std::unique_ptr<fake_google::FakeGoogle> google_;
  GtkWindow* window_ = nullptr;
};

}  // namespace velko_norvi
