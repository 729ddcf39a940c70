// What a screen reader hears in the real window under Xvfb, in Arabic and in Hindi, on the screen the run gives
// (1440 x 900, and 800 x 600 under the label gui800): every form is sent with a fault, as an owner would send it, and
// its refusal line is read through AT-SPI, the accessibility layer a Linux screen reader reads, where its sentence
// must be found whole; so must every other line then shown that answers the owner (role alert or status, or a
// refusal shown in place). Inside the keyring rig, whose session bus starts the accessibility bus; the fake Google in
// process, for the Gmail and mail forms. Screenshots go to NORVI_SHOT_DIR when set.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdlib.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/gui/gmail_window_fixture.hpp"
#include "tests/gui/quiet_hub.hpp"
#include "tests/support/rig.hpp"

namespace velko_norvi {
namespace {

using norvi::Json;

// What AT-SPI gives of some elements of this program's window: the exit status (-1 when it did not end by itself; 3
// without an accessibility bus, 4 while this program is not on it), the output and the errors of
// tests/gui/screen_reader.py.
struct Reading {
  int status = -1;
  std::string out, err;
};

// Runs the reader for the elements with these ids while the main loop keeps answering its questions (the window's
// own part of the tree is this process's).
Reading read_through_atspi(const std::vector<std::string>& ids) {
  std::vector<std::string> args = {"/usr/bin/python3", NORVI_SCREEN_READER, std::to_string(::getpid())};
  args.insert(args.end(), ids.begin(), ids.end());
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  Reading r;
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_newv(argv.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                        G_SUBPROCESS_FLAGS_STDERR_PIPE), &error);
  if (!child) {
    r.err = error ? error->message : "the reader did not start";
    if (error) g_error_free(error);
    return r;
  }
  // Shared with the reply, which may come after a wait that ended first.
  struct Done {
    bool done = false;
    char *out = nullptr, *err = nullptr;
    ~Done() {
      g_free(out);
      g_free(err);
    }
  };
  auto done = std::make_shared<Done>();
  g_subprocess_communicate_utf8_async(
      child, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Done>> held(static_cast<std::shared_ptr<Done>*>(data));
        Done& d = **held;
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &d.out, &d.err, nullptr);
        d.done = true;
      },
      new std::shared_ptr<Done>(done));
  // A read walks the whole tree, about a second on a quiet machine.
  const bool ended = gui_harness::run_until([&] { return done->done; }, 120000);
  if (ended && g_subprocess_get_if_exited(child)) r.status = g_subprocess_get_exit_status(child);
  if (!ended) g_subprocess_force_exit(child);
  r.out = done->out ? done->out : "";
  r.err = done->err ? done->err : "";
  g_object_unref(child);
  return r;
}

// Text as compared: white space made one space, the marks that only set a direction left out (the page sets its own
// lines apart with them in a right-to-left page).
std::string plain(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // U+200E, U+200F (E2 80 8E/8F) and U+2066..U+2069 (E2 81 A6..A9).
    if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
        (text[i + 2] == '\x8E' || text[i + 2] == '\x8F')) {
      i += 3;
      continue;
    }
    if (text.compare(i, 2, "\xE2\x81") == 0 && i + 2 < text.size() && text[i + 2] >= '\xA6' && text[i + 2] <= '\xA9') {
      i += 3;
      continue;
    }
    const char c = text[i++];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// In the page: every line shown that answers the owner (role alert or status, or a refusal or note shown in place,
// data-problem), each given an id if it has none, with the words it shows (its visible texts); and the id of the line
// `selector` names, which must be among them. {lines: {id: [text...]}, line: id or null}.
std::string lines_shown(const std::string& selector) {
  return "(function () { var out = {}, n = 0, lines = document.querySelectorAll('[role=\"alert\"], [role=\"status\"], "
         "[data-problem]');"
         "  var shown = function (e) { return e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden'; };"
         "  for (var i = 0; i < lines.length; i++) { var e = lines[i]; if (!shown(e) || !e.textContent.trim()) continue;"
         "    if (!e.id) e.id = 'read-aloud-' + (++n);"
         "    var words = [], t = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);"
         "    for (var x = t.nextNode(); x; x = t.nextNode()) if (x.data.trim() && shown(x.parentElement)) words.push(x.data);"
         "    out[e.id] = words; }"
         "  var line = document.querySelector(" + Json(selector).dump() + ");"
         "  return { lines: out, line: line && out[line.id] ? line.id : null }; })()";
}

class ScreenReaderWindow : public GmailWindowFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_with_google("screen-reader", [this] {
      google_->set_knobs(Json{{"mailbox", Json::array({gmail_message("m1", "Dinner on Friday?", "Are you free?", false)})}});
    }));
    wait_ms_ = 30000;
    keep_shots("screen-reader-" + std::string(GetParam()) + "-" + gui_harness::screen_name() + "-");
    speak();
  }
  // The page in the test's language; a load of the page keeps it.
  void speak() {
    js("NorviI18n.setLanguage('" + std::string(GetParam()) + "'); 0");
    ASSERT_TRUE(wait_js("document.documentElement.getAttribute('data-norvi-lang') === '" + std::string(GetParam()) + "'"));
  }
  void reload() {
    webkit_web_view_reload(view_);
    ASSERT_TRUE(gui_harness::wait_for_load(view_));
    gui_harness::send_focus_in(view_);
    ASSERT_TRUE(wait_js("document.documentElement.getAttribute('data-norvi-lang') === '" + std::string(GetParam()) + "'"));
  }

  // The form `form` has been sent with its fault: its line `selector` shows, and through AT-SPI that line and every
  // other line shown read the words they show. The accessibility tree follows the page a moment later, so it is read
  // again until it does, or the time runs out.
  void expect_read_aloud(const std::string& form, const std::string& selector) {
    ASSERT_TRUE(wait_js("(function () { var e = document.querySelector(" + Json(selector).dump() + ");"
                        " return !!e && e.getClientRects().length > 0 && !!e.textContent.trim(); })()"))
        << form << ": the line " << selector << " does not show";
    auto shown = norvi::parse_strict(js(lines_shown(selector)));
    ASSERT_TRUE(shown.ok() && (*shown)["line"].is_string()) << form << ": " << js(lines_shown(selector));
    std::vector<std::string> ids;
    for (const auto& [id, words] : (*shown)["lines"].items()) ids.push_back(id);
    std::map<std::string, std::string> unread;
    std::string gone;  // why there is no accessibility bus, once it went
    const bool heard = gui_harness::run_until(
        [&] {
          unread.clear();
          const Reading r = read_through_atspi(ids);
          if (r.status == 3 || r.status == 4) {
            gone = r.err;
            return true;
          }
          auto read = norvi::parse_strict(r.out);
          if (r.status != 0 || !read.ok() || !read->is_object()) {
            unread["(the reader)"] = "status " + std::to_string(r.status) + ": " + r.err;
            return false;
          }
          for (const std::string& id : ids) {
            if (!read->contains(id)) {
              unread[id] = "not in the accessibility tree";
              continue;
            }
            std::string said;
            for (const Json& part : (*read)[id]["reading"]) said += part.get<std::string>() + " ";
            said = plain(said);
            for (const Json& word : (*shown)["lines"][id]) {
              const std::string w = plain(word.get<std::string>());
              if (said.find(w) == std::string::npos) unread[id] += "\"" + w + "\" not in \"" + said + "\"; ";
            }
          }
          return unread.empty();
        },
        wait_ms_);
    if (!gone.empty()) FAIL() << form << ": the accessibility bus went away: " << gone;
    if (!heard) {
      std::string why;
      for (const auto& [id, what] : unread) why += "\n  " + id + ": " + what;
      ADD_FAILURE() << form << ": not read as shown (the line is " << (*shown)["line"].get<std::string>() << ")" << why;
    }
    shot(form);
  }

  std::string screen() { return js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-screen')"); }
};

TEST_P(ScreenReaderWindow, EveryRefusalOfTheFormsIsReadWithItsSentence) {
  // The bus first: the window is on it (it registers a moment after it opens) before anything is tried. Without an
  // accessibility bus a run under CI fails, any other run skips.
  {
    Reading r;
    gui_harness::run_until([&] { return (r = read_through_atspi({"conn"})).status != 4; }, wait_ms_);
    if (r.status == 3) NORVI_RIG_MISSING(r.err);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Core setup, at its disclosures: the box left unticked, then a device without a name.
  for (const Json& req : {Json{{"action", "check_machine"}}, Json{{"action", "configure_array"}, {"mode", "LOCAL_ONLY"},
                                                                  {"devices", Json::array()}}}) {
    ASSERT_EQ(invoke("norvi_core_request", {{"request", req}})["ok"]["ok"], true) << req.dump();
  }
  js("NorviCoreSetup.open(); 0");
  ASSERT_TRUE(wait_js("document.querySelector('#norvi-core-root .core-accept-button') !== null"));
  click("#norvi-core-root .core-accept-button");
  ASSERT_NO_FATAL_FAILURE(expect_read_aloud("core-setup-box", "#norvi-core-root .core-refusal"));
  click("#norvi-core-root .core-edit-plan");
  click("#norvi-core-root input[value=\"PLAN_REMOTE\"]");
  click("#norvi-core-root .core-add");
  click("#norvi-core-root .core-save-plan");
  ASSERT_TRUE(wait_js("document.querySelector('#norvi-core-root .core-refusal').getAttribute('data-code') === 'CORE_ARRAY_INVALID'"))
      << text_of("#norvi-core-root .core-refusal");
  ASSERT_NO_FATAL_FAILURE(expect_read_aloud("core-setup-device", "#norvi-core-root .core-refusal"));

  // Pairing, once setup is complete: an address other than the local Tarve.
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  ASSERT_NO_FATAL_FAILURE(reload());
  ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-first-contact'"));
  click("#view-first-contact .first-contact-card button.primary");
  ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-pair'"));
  clear_field("#tarve-url");
  fill("#tarve-url", "http://192.168.1.20:7433");
  click("#btn-ask");
  ASSERT_NO_FATAL_FAILURE(expect_read_aloud("pairing-address", "#pair-status[data-problem=\"error\"]"));

  // Paired (the hub answering quietly): the workspace's forms.
  gui_harness::answer_as_quiet_paired_hub();
  ASSERT_NO_FATAL_FAILURE(reload());
  ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-realm'"));

  // Preferences: a mail address that is not one.
  click("#norvi-onboarding-open");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-screen') !== null"));
  for (int i = 0; i < 30 && screen() != "\"mail/main\""; ++i) {
    const std::string generation = js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-generation')");
    click("#norvi-onboarding-root .onboarding-next");
    ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-generation') !== " +
                        generation))
        << screen();
  }
  ASSERT_EQ(screen(), "\"mail/main\"");
  click("#norvi-onboarding-root .onboarding-add");
  fill("#norvi-onboarding-root .onboarding-address", "ann@");
  click("#norvi-onboarding-root .onboarding-next");
  ASSERT_NO_FATAL_FAILURE(expect_read_aloud("preferences-address", "#norvi-onboarding-root .onboarding-refusal"));
  click("#norvi-onboarding-root .onboarding-close");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').hidden"));

  // The family board: an account whose address is not one.
  click("#context-life");
  ASSERT_TRUE(wait_js("document.querySelector('#board-family [data-family=\"accounts\"]') !== null"));
  js("document.querySelector('#board-family [data-family=\"accounts\"]').open = true; 0");
  fill("#board-family [data-family=\"accounts\"] input[type=\"text\"]", "Kim");
  fill("#board-family [data-family=\"accounts\"] input[type=\"email\"]", "kim");
  click("#board-family [data-family=\"accounts\"] button.primary");
  ASSERT_NO_FATAL_FAILURE(expect_read_aloud("family-address", "#board-family .family-status[data-problem=\"error\"]"));

  // The life profile: a path that is not a full one.
  click(".life-profile-allow");
  ASSERT_TRUE(wait_js("document.querySelector('.life-profile-path') !== null"));
  fill(".life-profile-path", "notes.md");
  click(".life-profile-add-button");
  ASSERT_NO_FATAL_FAILURE(expect_read_aloud("life-profile-path", ".life-profile-refusal"));

  // Mail: a Gmail address that is not one; then connected, a message to nobody, with nothing to say, words of only
  // spaces to search for, and a reply draft left empty.
  click("#norvi-shell-nav .lp-more");
  click("#norvi-shell-more-menu [data-open=\"view-local-mail\"]");
  ASSERT_TRUE(wait_js("!document.getElementById('view-local-mail').hidden"));
  fill("#view-local-mail input[name=\"address\"]", "kim");
  fill("#view-local-mail input[name=\"name\"]", "Home");
  click("#view-local-mail .gmail-connect-button");
  ASSERT_NO_FATAL_FAILURE(expect_read_aloud("gmail-address", "#view-local-mail .gmail-status[data-problem=\"error\"]"));
  // (An address field has no selection to wait on: it is emptied by its keys, then filled.)
  click("#view-local-mail input[name=\"address\"]");
  key(GDK_KEY_a, GDK_CONTROL_MASK);
  key(GDK_KEY_BackSpace);
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail input[name=\"address\"]').value === ''"));
  fill("#view-local-mail input[name=\"address\"]", "owner@example.com");
  click("#view-local-mail .gmail-connect-button");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-row').length === 1")) << text_of("#view-local-mail .gmail-status");

  fill("#view-local-mail .transmit-compose-to", "ann@");
  click("#view-local-mail .transmit-prepare");
  ASSERT_NO_FATAL_FAILURE(expect_read_aloud("mail-to", "#transmit-compose-to-problem"));
  clear_field("#view-local-mail .transmit-compose-to");
  fill("#view-local-mail .transmit-compose-to", "ann@example.com");
  click("#view-local-mail .transmit-prepare");
  ASSERT_NO_FATAL_FAILURE(expect_read_aloud("mail-message", "#view-local-mail .transmit-compose-problem"));
  fill("#view-local-mail .transmit-query", "   ");
  click("#view-local-mail .transmit-search");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-status').textContent === "
                      "NorviI18n.t('Type the words to search for (at most 2048 characters).')"))
      << text_of("#view-local-mail .transmit-status");
  ASSERT_NO_FATAL_FAILURE(expect_read_aloud("mail-search", "#view-local-mail .transmit-status"));
  click("#view-local-mail .transmit-row-open");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-draft-save') !== null"));
  click("#view-local-mail .transmit-draft-save");
  ASSERT_NO_FATAL_FAILURE(expect_read_aloud("reply-draft", "#view-local-mail .transmit-draft-form .transmit-problem"));
}

INSTANTIATE_TEST_SUITE_P(Languages, ScreenReaderWindow, ::testing::Values("ar", "hi"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace velko_norvi

// The accessibility bus of this program's own session, named for the window (and the reader it starts) before the
// window exists: without it they would also look for the address on the display's root window, where another
// session's bus may have put its own.
int main(int argc, char** argv) {
  if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
                                                  nullptr);
    if (reply) {
      const gchar* address = nullptr;
      g_variant_get(reply, "(&s)", &address);
      if (address && *address) setenv("AT_SPI_BUS_ADDRESS", address, 1);
      g_variant_unref(reply);
    }
    g_object_unref(session);
  }
  return gui_harness::run_window_tests(argc, argv, true);
}
