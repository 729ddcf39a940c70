// Recovered mail in the real window under Xvfb, on the screen the test is given (1440 x 900 and 800 x 600 in
// ./scripts/test): 25 items recovered by the test programs free_installation and mail_spool into the data root of
// the window's device record (10 drafts for the Tarve, one subject being markup, 5 Gmail reply drafts, 10 written
// messages in every delivery state). The owner opens Recovered mail, sees 20 rows told apart by subject, other
// party, date and the state in words (in English and in Arabic) and More, opens the last row's item and finds it
// in view, opens the item whose subject is markup (shown as text, no element made), exports its text and sees the
// file name and the folder it is in, whole in view; a request made while the window is hidden answers that custody
// is held, shown in view once the window is back. At the first start after a move from the Free edition, core setup
// comes first with its button whole in view at every step (in Hindi), the move's note waiting behind it until setup
// is closed; a window closed during setup leaves the move to be told at the next start, once setup is done, above
// the greeting, whose heading stays in reach (in Arabic and Hindi). A late move that left 30 of the Free
// edition's files behind tells them all in a note that scrolls within itself: the page unmoved, Close and the view
// under it in reach of the pointer and of Tab, the names in a fixed order, and the move recorded as told only once
// the wheel has brought the note's end into view.
// Screenshots go to NORVI_SHOT_DIR when set.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "platform/json.hpp"
#include "tests/gui/cut_texts.hpp"
#include "tests/gui/window_fixture.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;

constexpr const char* kMarkup = "<img src=x onerror=alert(1)>";

using gui_harness::quoted;
const auto& run = gui_harness::command_output;

class RecoveredMailWindow : public gui_harness::WindowFixture {
 protected:
  RecoveredMailWindow() { wait_ms_ = 30000; }

  void SetUp() override {
    make_home("norvi-recovered-gui");
    keep_shots("recovered-");
  }

  // The device record of an unpaired computer, then the free installation, its spool and the import.
  void recover() {
    fs::create_directories(data_root());
    fs::permissions(home_ / ".local", fs::perms::owner_all);
    fs::permissions(home_ / ".local/share", fs::perms::owner_all);
    fs::permissions(data_root(), fs::perms::owner_all);
    gui_harness::write_device_record(data_root() / "device.json", "dev-recovered-gui");
    if (HasFatalFailure()) return;
    const std::string data_home = (home_ / ".local/share").string();
    ASSERT_EQ(run(NORVI_TEST_PROGRAMS "/free_installation " + quoted(data_home) +
                  " --tarve 10 --native 5 --outgoing 10 --attachment-bytes 2 --text hello --first-subject " +
                  quoted(kMarkup)),
              "");
    auto summary = norvi::parse_strict(run(NORVI_TEST_PROGRAMS "/mail_spool write " + quoted(data_home)));
    ASSERT_TRUE(summary.ok());
    const std::string manifest = summary->at("manifest_sha256").get<std::string>();
    auto imported = norvi::parse_strict(run(NORVI_TEST_PROGRAMS "/mail_spool import " + quoted(data_home) + " " +
                                            manifest));
    ASSERT_TRUE(imported.ok());
    ASSERT_EQ(imported->at("imported"), 25);
  }

  GtkWidget* window() { return GTK_WIDGET(app_->native_window("main")); }
  // Named with the screen this run has ("1440x900" or "800x600").
  void shot(const std::string& name) {
    gui_harness::pump(200);
    GdkRectangle area{};
    if (GdkMonitor* m = gdk_display_get_monitor(gdk_display_get_default(), 0)) gdk_monitor_get_geometry(m, &area);
    WindowFixture::shot(std::to_string(area.width) + "x" + std::to_string(area.height) + "-" + name);
  }
  // One text per row of the list: "subject | party | date | state".
  std::string rows() {
    return js("Array.prototype.map.call(document.querySelectorAll('#view-recovered-mail .recovered-open'), function (b) {"
              "  var t = function (c) { var e = b.querySelector(c); return e ? e.textContent : ''; };"
              "  return [t('.recovered-row-subject'), t('.recovered-party-name'), t('.recovered-date'),"
              "          t('.recovered-state')].join(' | ');"
              "}).join('\\n')");
  }
};

TEST_F(RecoveredMailWindow, OwnerListsOpensAndExportsRecoveredMail) {
  ASSERT_NO_FATAL_FAILURE(recover());
  // The built-in modules as a listing host, so that core setup can complete.
  ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
    app.states().manage(std::make_shared<Modules>(module_host::listing_host([] { return gui_harness::clocks_listing(); })));
    return setup(app);
  }));
  focus_view();
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  ASSERT_TRUE(wait_js("document.getElementById('view-realm').hidden"));
  // The page offers recovered mail once a read finds some: after core setup, as at the next start.
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));
  gui_harness::send_focus_in(view_);
  js("document.getElementById('norvi-core-root').hidden = true; 0");
  ASSERT_TRUE(wait_js("!document.getElementById('norvi-open-recovered-mail').hidden"));
  click("#norvi-open-recovered-mail");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-recovered-mail .recovered-open').length === 20"))
      << text_of("#view-recovered-mail");
  EXPECT_EQ(js("document.querySelector('#view-recovered-mail .recovered-more').hidden"), "false");
  // Rows told apart: every row has a subject and a party, and its state in words; the written messages and the
  // Gmail reply drafts a date; no raw state word is shown.
  const std::string listed = rows();
  EXPECT_NE(listed.find("Antwort 1 | Zo\u00eb <sender@example.com> |  | Not sent"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Re: Gr\u00fc\u00dfe | sender@example.com | Jan 1, 2024 | Not sent"), std::string::npos) << listed;
  EXPECT_NE(listed.find("@example.com | Nov 1"), std::string::npos) << listed;
  EXPECT_EQ(js("/UNSENT|PREPARED|ABANDONED|OUTGOING_AUTHORED/.test("
               "document.querySelector('#view-recovered-mail .recovered-list').textContent)"),
            "false");
  EXPECT_EQ(js("document.documentElement.scrollWidth <= window.innerWidth"), "true");
  shot("1-list");

  // The last row's item opens below the list and is brought into view.
  click("#view-recovered-mail .recovered-row:last-child .recovered-open");
  ASSERT_TRUE(wait_js("!document.querySelector('#view-recovered-mail .recovered-item').hidden"));
  ASSERT_TRUE(wait_js("(function () { var r = document.querySelector('#view-recovered-mail .recovered-subject')"
                      ".getBoundingClientRect(); return r.top >= 0 && r.bottom <= window.innerHeight; })()"));
  shot("2-opened-in-view");

  // In Arabic: the states in the page's words, the dates in its digits, the mail's own text as it is.
  js("NorviI18n.setLanguage('ar'); 0");
  ASSERT_TRUE(wait_js("document.documentElement.getAttribute('data-norvi-lang') === 'ar'"));
  const std::string arabic = rows();
  EXPECT_NE(arabic.find("Antwort 1 | Zo\u00eb <sender@example.com> |  | \u0644\u0645 \u062a\u064f\u0631\u0633\u0644"),
            std::string::npos)
      << arabic;
  EXPECT_EQ(arabic.find("Jan 1, 2024"), std::string::npos) << arabic;
  EXPECT_EQ(js("document.querySelector('#view-recovered-mail .recovered-row-subject').getAttribute('dir')"), "\"auto\"");
  shot("3-list-arabic");
  // A Latin subject or name too long for its row is cut at its end only: its first letter stays inside the row.
  const std::string first_in_row =
      "(sel => { const e = document.querySelector(sel), r = document.createRange(); r.setStart(e.firstChild, 0);"
      " r.setEnd(e.firstChild, 1); const a = r.getBoundingClientRect(), b = e.getBoundingClientRect();"
      " return e.scrollWidth > e.clientWidth && a.left >= b.left - 1 && a.right <= b.right + 1; })";
  js("(() => { const l = 'Draft the watering plan for the garden beds along the south fence before the dry weeks ';"
     " const s = document.querySelector('#view-recovered-mail .recovered-row-subject'),"
     " p = document.querySelector('#view-recovered-mail .recovered-party-name');"
     " window.__rows = [s.textContent, p.textContent]; s.textContent = l + l;"
     " p.textContent = (l + l).replace(/ /g, '.') + '@example.com'; })(); 0");
  gui_harness::pump(200);
  EXPECT_EQ(js(first_in_row + "('#view-recovered-mail .recovered-row-subject')"), "true");
  EXPECT_EQ(js(first_in_row + "('#view-recovered-mail .recovered-party-name')"), "true");
  js("document.querySelector('#view-recovered-mail .recovered-row-subject').scrollIntoView({ block: 'center' }); 0");
  shot("3-long-latin-arabic");
  js("(() => { document.querySelector('#view-recovered-mail .recovered-row-subject').textContent = window.__rows[0];"
     " document.querySelector('#view-recovered-mail .recovered-party-name').textContent = window.__rows[1]; })(); 0");
  js("NorviI18n.setLanguage('en'); 0");
  click("#view-recovered-mail .recovered-close");
  ASSERT_TRUE(wait_js("document.querySelector('#view-recovered-mail .recovered-item').hidden"));

  // The item whose subject is markup: shown as text, no element made of it.
  click("#view-recovered-mail .recovered-open");
  ASSERT_TRUE(wait_js("!document.querySelector('#view-recovered-mail .recovered-item').hidden"));
  EXPECT_EQ(text_of("#view-recovered-mail .recovered-subject"), Json(kMarkup).dump());
  EXPECT_EQ(js("document.querySelector('#view-recovered-mail .recovered-subject').children.length"), "0");
  EXPECT_EQ(js("document.querySelectorAll('#view-recovered-mail img').length"), "0");
  shot("4-item");

  // Its text exported: the file name is shown, and the file holds the text.
  click("#view-recovered-mail .recovered-export");
  ASSERT_TRUE(wait_js("!document.querySelector('#view-recovered-mail .recovered-exported').hidden"));
  const std::string shown = text_of("#view-recovered-mail .recovered-file");
  ASSERT_EQ(shown.size(), 2u + 51u) << shown;
  const std::string name = shown.substr(1, 51);
  EXPECT_EQ(name.rfind("recovered-mail-", 0), 0u);
  EXPECT_TRUE(fs::exists(data_root() / "recovered-mail-exports-v1" / name));
  EXPECT_EQ(text_of("#view-recovered-mail .recovered-folder"), Json((data_root() / "recovered-mail-exports-v1").string()).dump());
  // The answer whole in view, the folder's line too, with the focus (in the small window it was drawn half below
  // the window's edge).
  EXPECT_TRUE(wait_js(gui_harness::whole("#view-recovered-mail .recovered-exported")));
  EXPECT_EQ(focused(), "\"recovered-exported\"");
  shot("5-exported");

  // A request made while the window is hidden is refused; the sentence shows once it is back.
  gtk_widget_hide(window());
  gui_harness::pump(200);
  js("document.querySelector('#view-recovered-mail .recovered-export').click(); 0");
  ASSERT_TRUE(wait_js("!document.querySelector('#view-recovered-mail .recovered-problem').hidden"));
  gtk_widget_show(window());
  focus_view();
  EXPECT_EQ(text_of("#view-recovered-mail .recovered-problem"), "\"Recovered mail custody is held.\"");
  EXPECT_TRUE(wait_js(gui_harness::whole("#view-recovered-mail .recovered-problem")));
  shot("6-refused");
}

TEST_F(RecoveredMailWindow, CoreSetupKeepsItsButtonInViewAtTheFirstStartAfterTheMove) {
  // A Free edition beside this one, with its settings and a link the move does not follow: this start moves what it
  // can and stops at the link, and the note says which and what to do, in several lines.
  fs::create_directories(home_ / ".local/share");
  ASSERT_EQ(run(NORVI_TEST_PROGRAMS "/free_installation " + quoted((home_ / ".local/share").string()) + " --stores"), "");
  fs::create_symlink("notes.txt", home_ / ".local/share/org.velko.norvi.free/linked-notes.txt");
  ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
    app.states().manage(std::make_shared<Modules>(module_host::listing_host([] { return gui_harness::clocks_listing(); })));
    return setup(app);
  }));
  focus_view();
  ASSERT_TRUE(wait_js("document.getElementById('migration-note') !== null")) << invoke("app_state", Json::object()).dump();
  // In Hindi, whose lines are the tallest of the page's languages (kept by the page for its next loads).
  js("NorviI18n.setLanguage('hi'); 0");
  ASSERT_TRUE(wait_js("document.documentElement.getAttribute('data-norvi-lang') === 'hi' && "
                      "document.querySelector('#norvi-core-root .core-card') !== null && "
                      "document.querySelector('#norvi-core-root .core-card').getAttribute('aria-busy') !== 'true'"));
  // Each step's button whole in view (in the small window the note took the height "Accept and continue" needed).
  const Json steps[] = {Json{{"action", "check_machine"}},
                        Json{{"action", "configure_array"}, {"mode", "LOCAL_ONLY"}, {"devices", Json::array()}},
                        Json{{"action", "prepare_bundled"}}, Json{{"action", "accept_disclosures"}, {"acknowledged", true}}};
  for (const Json& step : steps) {
    ASSERT_TRUE(wait_js("document.querySelector('#norvi-core-root button.primary') !== null"));
    EXPECT_TRUE(wait_js(gui_harness::whole("#norvi-core-root button.primary"))) << text_of("#norvi-core-root button.primary");
    shot("core-setup-after-the-move-" + step["action"].get<std::string>());
    ASSERT_EQ(invoke("norvi_core_request", {{"request", step}})["ok"]["ok"], true) << step.dump();
    // The page loaded again, as at the next start, shows where setup stands (nothing moved it to the button).
    webkit_web_view_reload(view_);
    ASSERT_TRUE(gui_harness::wait_for_load(view_));
    ASSERT_TRUE(wait_js("document.getElementById('migration-note') !== null && "
                        "document.querySelector('#norvi-core-root .core-card') !== null && "
                        "document.querySelector('#norvi-core-root .core-card').getAttribute('aria-busy') !== 'true'"));
  }
  ASSERT_TRUE(wait_js("document.querySelector('#norvi-core-root .core-finish') !== null"));
  EXPECT_TRUE(wait_js(gui_harness::whole("#norvi-core-root .core-finish")));
  // Setup closed, the note is there to read.
  click("#norvi-core-root .core-actions button:last-child");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').hidden"));
  EXPECT_TRUE(wait_js(gui_harness::whole("#migration-note")));
  shot("the-move-told");
}

TEST_F(RecoveredMailWindow, TheMoveIsToldOnceSetupIsDoneThoughTheWindowClosedDuringIt) {
  // A finished move (made by a start of the test door, which has the build's resources, and whose page never asked
  // for anything): the next start opens on core setup, which hides the move's note, and the window is closed there.
  fs::create_directories(home_ / ".local/share");
  ASSERT_EQ(run(NORVI_TEST_PROGRAMS "/free_installation " + quoted((home_ / ".local/share").string()) +
                " --stores --outgoing 3"),
            "");
  ASSERT_NE(run("echo '{\"cmd\": \"velko_kill_ready\", \"args\": {}, \"window\": \"main\"}' | HOME=" +
                quoted(home_.string()) + " " NORVI_TEST_PROGRAMS "/door 2>/dev/null"),
            "");
  const auto with_clocks = [](norvi::AppHost& app) {
    app.states().manage(std::make_shared<Modules>(module_host::listing_host([] { return gui_harness::clocks_listing(); })));
    return setup(app);
  };
  const std::string note_waits = "document.getElementById('migration-note') !== null && "
                                 "!document.getElementById('norvi-core-root').hidden && "
                                 "!document.getElementById('migration-note').getClientRects().length";
  ASSERT_NO_FATAL_FAILURE(open_app(with_clocks));
  ASSERT_TRUE(wait_js(note_waits)) << invoke("app_state", Json::object()).dump();
  const Json account = invoke("app_state", Json::object())["ok"]["migration"];
  ASSERT_EQ(account["outcome"], "MOVED") << account.dump();
  close_app();
  const fs::path told = data_root() / "migrated-from-free.told";
  EXPECT_FALSE(fs::exists(told));
  // The next start tells the move again, behind setup; the owner completes setup and closes its panel.
  ASSERT_NO_FATAL_FAILURE(open_app(with_clocks));
  focus_view();
  ASSERT_TRUE(wait_js(note_waits));
  EXPECT_EQ(invoke("app_state", Json::object())["ok"]["migration"], account);
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  click("#norvi-core-root .core-actions button:last-child");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').hidden"));
  EXPECT_TRUE(wait_js(gui_harness::whole("#migration-note")));
  EXPECT_NE(text_of("#migration-note").find("Your data from the Free edition was moved here."), std::string::npos)
      << text_of("#migration-note");
  shot("the-move-told-after-setup");
  // Shown, it is recorded: the back end tells it no more.
  for (int waited = 0; waited < 30000 && !fs::is_regular_file(told); waited += 100) gui_harness::pump(100);
  EXPECT_TRUE(fs::is_regular_file(told));
  EXPECT_EQ(invoke("app_state", Json::object())["ok"].contains("migration"), false);
  // Under the note, the greeting of an unpaired computer keeps its heading in reach, in Arabic and in Hindi, the
  // languages whose lines are the tallest.
  for (const char* lang : {"ar", "hi"}) {
    js(std::string("NorviI18n.setLanguage('") + lang + "'); 0");
    ASSERT_TRUE(wait_js(std::string("document.documentElement.getAttribute('data-norvi-lang') === '") + lang + "' && "
                        "NorviUiModel.state().view === 'view-first-contact'"));
    // Scrolled to its top, nothing of the view lies above where it starts; its heading brought into view is whole.
    EXPECT_EQ(js("(function () { var v = document.getElementById('view-first-contact'); v.scrollTop = 0;"
                 "  var top = v.getBoundingClientRect().top;"
                 "  return Array.prototype.filter.call(v.children, function (c) {"
                 "    return c.getClientRects().length && c.getBoundingClientRect().top < top - 0.5;"
                 "  }).map(function (c) { return c.className; }).join(' '); })()"),
              "\"\"")
        << lang;
    js("document.querySelector('#view-first-contact h1').scrollIntoView({ block: 'nearest' }); 0");
    EXPECT_TRUE(wait_js(gui_harness::whole("#view-first-contact h1"))) << lang;
    EXPECT_TRUE(wait_js(gui_harness::whole("#migration-note"))) << lang;
    shot(std::string("the-greeting-under-the-note-") + lang);
  }
  // The start after it tells nothing.
  close_app();
  ASSERT_NO_FATAL_FAILURE(open_app(with_clocks));
  ASSERT_TRUE(wait_js("document.documentElement.getAttribute('data-norvi-core') === 'complete'"));
  EXPECT_EQ(invoke("app_state", Json::object())["ok"].contains("migration"), false);
  EXPECT_EQ(js("document.getElementById('migration-note') === null"), "true");
}

// One turn of the mouse wheel down at (x, y) of the view, as real input: the pointer moved there, then the scroll.
void wheel_down(WebKitWebView* view, double x, double y) {
  GdkDevice* pointer = gdk_seat_get_pointer(gui_harness::seat_of(view));
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_SCROLL}) {
    GdkEvent* ev = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      ev->motion.window = GDK_WINDOW(g_object_ref(gui_harness::view_window(view)));
      ev->motion.send_event = TRUE;
      ev->motion.time = GDK_CURRENT_TIME;
      ev->motion.x = x;
      ev->motion.y = y;
    } else {
      ev->scroll.window = GDK_WINDOW(g_object_ref(gui_harness::view_window(view)));
      ev->scroll.send_event = TRUE;
      ev->scroll.time = GDK_CURRENT_TIME;
      ev->scroll.x = x;
      ev->scroll.y = y;
      ev->scroll.direction = GDK_SCROLL_DOWN;
    }
    gdk_event_set_device(ev, pointer);
    gtk_widget_event(GTK_WIDGET(view), ev);
    gdk_event_free(ev);
    gui_harness::pump(30);
  }
}

// A Free edition whose first move stopped (its data folder unreadable), the owner's own files of the Free files'
// names put here meanwhile, then the folder mended: the next start moves late and leaves those Free files where they
// are, and names them. (Both starts are the test door's, which has the build's resources.) `more` is what else the
// Free edition holds (free_installation's options beside its stores). Answers the Free folder.
fs::path late_move_leaving(const fs::path& home, const fs::path& data_root, const std::vector<std::string>& names,
                           const std::string& more = "") {
  const fs::path share = home / ".local/share";
  fs::create_directories(share);
  EXPECT_EQ(run(NORVI_TEST_PROGRAMS "/free_installation " + quoted(share.string()) + " --stores " + more), "");
  const fs::path free = share / "org.velko.norvi.free";
  const auto write_private = [](const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  for (const std::string& name : names) write_private(free / name, "the Free edition's " + name);
  fs::permissions(free, fs::perms::none);
  const std::string door_start = "echo '{\"cmd\": \"velko_kill_ready\", \"args\": {}, \"window\": \"main\"}' | HOME=" +
                                 quoted(home.string()) + " " NORVI_TEST_PROGRAMS "/door 2>/dev/null";
  EXPECT_NE(run(door_start), "");
  EXPECT_TRUE(fs::is_directory(data_root));
  for (const std::string& name : names) write_private(data_root / name, "the owner's own " + name);
  fs::permissions(free, fs::perms::owner_all);
  EXPECT_NE(run(door_start), "");
  return free;
}

// The page's expression for what it tells the back end it showed, from now on (window.__seen).
constexpr char kWatchSeen[] =
    "window.__seen = []; (function () { var inner = NorviAdapter.invoke; NorviAdapter.invoke = function (cmd, args) {"
    " if (cmd === 'app_state' && args && args.moveSeen) window.__seen.push(args.moveSeen);"
    " return inner.apply(this, arguments); }; })(); 0";
// Whether the note's end is in view now, into window.__end. (An observer made now has its look after the page's own,
// made before it.)
constexpr char kEndInView[] =
    "window.__end = undefined; (function () { var o = new IntersectionObserver(function (es) { o.disconnect();"
    " window.__end = es[es.length - 1].isIntersecting; }); o.observe(document.querySelector('#migration-note .migration-note-end')); })(); 0";
// The line under the note's lines that says more follows: null when not shown, else whether it is whole in view.
constexpr char kMoreLine[] =
    "(function () { var e = document.querySelector('#migration-note .more-below');"
    "  if (!e || e.hidden || !e.getClientRects().length) return null;"
    "  var r = e.getBoundingClientRect(), x = r.left + Math.min(20, r.width / 2);"
    "  return r.top >= 0 && r.bottom <= innerHeight && [r.top + 1, r.bottom - 1].every(function (y) {"
    "    return e.contains(document.elementFromPoint(x, y)); }); })()";

TEST_F(RecoveredMailWindow, ALateMoveThatLeftManyFilesIsToldInReachAndCountsAsSeenAtItsEnd) {
  // The late move leaves 30 Free files where they are, and the window's note names them all.
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("notes-" + std::to_string(100 + (i * 7) % 30) + ".txt");
  const fs::path free = late_move_leaving(home_, data_root(), names);
  ASSERT_FALSE(HasFailure());
  const auto with_clocks = [](norvi::AppHost& app) {
    app.states().manage(std::make_shared<Modules>(module_host::listing_host([] { return gui_harness::clocks_listing(); })));
    return setup(app);
  };
  ASSERT_NO_FATAL_FAILURE(open_app(with_clocks));
  focus_view();
  ASSERT_TRUE(wait_js("document.getElementById('migration-note') !== null")) << invoke("app_state", Json::object()).dump();
  const Json account = invoke("app_state", Json::object())["ok"]["migration"];
  ASSERT_EQ(account["not_moved"].size(), names.size()) << account.dump();
  EXPECT_EQ(account["free_folder"], free.string());
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  js(kWatchSeen);
  click("#norvi-core-root .core-actions button:last-child");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').hidden && "
                      "document.querySelectorAll('#migration-note .migration-note-entries code').length === 30"));
  shot("the-late-move-told");
  // The names in a fixed order, and where they lie.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#migration-note .migration-note-entries code'),"
               " function (c) { return c.textContent; })"),
            Json(sorted).dump());
  EXPECT_NE(text_of("#migration-note").find("That folder is: " + free.string()), std::string::npos) << text_of("#migration-note");
  // The page fits the window (nothing to scroll it by) with the header at its top; Close whole in the window and
  // under the pointer, the note inside the window, and under it a third of the window for the view, whose heading
  // the owner brings into view without moving the page.
  const std::string reach =
      "(function () { var r = function (s) { return document.querySelector(s).getBoundingClientRect(); };"
      "  var c = r('#migration-note .migration-note-close'), s = r('#stage'), d = document.scrollingElement;"
      "  var hit = document.elementFromPoint(c.left + c.width / 2, c.top + c.height / 2);"
      "  return [d.scrollTop === 0 && d.scrollHeight <= innerHeight, r('#norvi-header').top === 0,"
      "    r('#migration-note').bottom <= innerHeight, c.top >= 0 && c.bottom <= innerHeight,"
      "    !!hit && hit.classList.contains('migration-note-close'), Math.min(s.bottom, innerHeight) - s.top >= innerHeight / 3]; })()";
  const std::string all_true = "[true,true,true,true,true,true]";
  EXPECT_EQ(js(reach), all_true);
  js("document.querySelector('#view-first-contact h1').scrollIntoView({ block: 'nearest' }); 0");
  EXPECT_TRUE(wait_js(gui_harness::whole("#view-first-contact h1")));
  EXPECT_EQ(js(reach), all_true);
  // Its end out of view: not told, and the note says, whole in view, that more follows below what it shows.
  js(kEndInView);
  ASSERT_TRUE(wait_js("window.__end !== undefined"));
  EXPECT_EQ(js("window.__end"), "false");
  EXPECT_EQ(js("window.__seen.length"), "0");
  EXPECT_FALSE(fs::exists(data_root() / "migrated-from-free.told"));
  EXPECT_TRUE(wait_js(std::string(kMoreLine) + " === true")) << js(kMoreLine);
  // Tab from the note's lines reaches Close, the page unmoved; Close pressed there, before the note's end was in
  // view, tells nothing: the move is told again at the next start.
  js("document.querySelector('#migration-note .migration-note-lines').focus(); 0");
  key(GDK_KEY_Tab);
  EXPECT_EQ(focused(), "\"migration-note-close\"");
  EXPECT_EQ(js(reach), all_true);
  key(GDK_KEY_Return);
  ASSERT_TRUE(wait_js("document.getElementById('migration-note') === null"));
  gui_harness::pump(500);
  EXPECT_EQ(js("window.__seen.length"), "0");
  EXPECT_FALSE(fs::exists(data_root() / "migrated-from-free.told"));
  EXPECT_EQ(invoke("app_state", Json::object())["ok"]["migration"], account);
  shot("the-late-move-closed-unread");
  close_app();
  ASSERT_NO_FATAL_FAILURE(open_app(with_clocks));
  focus_view();
  ASSERT_TRUE(wait_js("document.querySelectorAll('#migration-note .migration-note-entries code').length === 30"))
      << invoke("app_state", Json::object()).dump();
  js(kWatchSeen);
  EXPECT_EQ(js(reach), all_true);
  EXPECT_TRUE(wait_js(std::string(kMoreLine) + " === true")) << js(kMoreLine);
  // The wheel over the lines brings their end into view: told, once, and recorded, the page unmoved; nothing more
  // below then.
  auto middle = norvi::parse_strict(js("(function () { var r = document.querySelector('#migration-note .migration-note-lines')"
                                       ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()"));
  ASSERT_TRUE(middle.ok() && middle->is_array());
  for (int turn = 0; turn < 60; ++turn) {
    js(kEndInView);
    ASSERT_TRUE(wait_js("window.__end !== undefined"));
    if (js("window.__end") == "true") break;
    wheel_down(view_, (*middle)[0].get<double>(), (*middle)[1].get<double>());
  }
  EXPECT_EQ(js("window.__end"), "true");
  EXPECT_TRUE(wait_js("window.__seen.length === 1"));
  auto seen = norvi::parse_strict(js("window.__seen[0]"));
  EXPECT_TRUE(seen.ok() && *seen == account) << js("window.__seen[0]");
  EXPECT_EQ(js(reach), all_true);
  EXPECT_TRUE(wait_js(std::string(kMoreLine) + " === null")) << js(kMoreLine);
  shot("the-late-move-read-to-its-end");
  const fs::path told = data_root() / "migrated-from-free.told";
  for (int waited = 0; waited < 30000 && !fs::is_regular_file(told); waited += 100) gui_harness::pump(100);
  EXPECT_TRUE(fs::is_regular_file(told));
  EXPECT_EQ(invoke("app_state", Json::object())["ok"].contains("migration"), false);
  // The owner's own files kept, the Free edition's where they were.
  for (const std::string& name : names) {
    std::ifstream mine(data_root() / name), theirs(free / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "the owner's own " + name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "the Free edition's " + name);
  }
}

// The names of the note's list whole in its first view (its lines at their top, inside the window), as a number.
constexpr char kNamesInFirstView[] =
    "(function () { var box = document.querySelector('#migration-note .migration-note-lines'); box.scrollTop = 0;"
    "  var b = box.getBoundingClientRect(), top = b.top + box.clientTop, end = Math.min(top + box.clientHeight, innerHeight);"
    "  return Array.prototype.filter.call(box.querySelectorAll('.migration-note-entries li'), function (li) {"
    "    var r = li.getBoundingClientRect(); return r.height > 0 && r.top >= top - 0.5 && r.bottom <= end + 0.5;"
    "  }).length; })()";

// A late move of mail, saved conversations and settings that left three Free files behind (one named by 40 ideographic
// spaces, written out), in each of the five languages: nothing the window shows is cut, broken inside a character
// written out or a bullet left without its text (every line of text drawn looked at, tests/gui/cut_texts.js), the
// header in two rows at most, the note whole in the window with at least one name whole in its first view, and where
// its lines go on below what it shows, it says so whole in view.
TEST_F(RecoveredMailWindow, ALateMoveThatLeftFilesIsToldReadablyInAnyLanguage) {
  const std::string spaces = "notes-" + [] { std::string s; for (int i = 0; i < 40; ++i) s += "\u3000"; return s; }() + ".txt";
  late_move_leaving(home_, data_root(), {"notes-a.txt", "notes-b.txt", spaces},
                    "--tarve 2 --native 1 --outgoing 2 --records 2");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
    app.states().manage(std::make_shared<Modules>(module_host::listing_host([] { return gui_harness::clocks_listing(); })));
    return setup(app);
  }));
  focus_view();
  ASSERT_TRUE(wait_js("document.getElementById('migration-note') !== null")) << invoke("app_state", Json::object()).dump();
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  click("#norvi-core-root .core-actions button:last-child");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').hidden && "
                      "document.querySelectorAll('#migration-note .migration-note-entries code').length === 3"));
  // Everything the move carries is told: mail, saved conversations and settings.
  EXPECT_EQ(js("document.querySelectorAll('#migration-note .migration-note-count').length"), "3");
  for (const char* lang : gui_harness::kPageLanguages) {
    SCOPED_TRACE(lang);
    js(std::string("NorviI18n.setLanguage('") + lang + "'); 0");
    ASSERT_TRUE(wait_js(std::string("document.documentElement.getAttribute('data-norvi-lang') === '") + lang + "'"));
    gui_harness::pump(300);
    EXPECT_EQ(js(gui_harness::cut_texts_js()), "[]");
    EXPECT_EQ(js(gui_harness::header_rows_js()), "2");
    EXPECT_TRUE(wait_js(gui_harness::whole("#migration-note")));
    EXPECT_NE(js(kNamesInFirstView), "0") << "no name whole in the note's first view";
    const std::string more = js(kMoreLine);
    EXPECT_NE(more, "false") << "the line that says more follows is cut";
    shot(std::string("three-files-") + lang);
  }
}

// A late move that left Free files named as their owners write them: each name, alone in the note, reads as written
// (its marks decomposed as a Mac writes them, a Persian name's non-joiner, an emoji family's joiners, a Hindi name's
// composed nukta letter with its signs), but a character that reads as a slash, which is written out.
TEST_F(RecoveredMailWindow, NamesAloneInTheNoteReadAsWritten) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"nai\u0308ve cafe\u0301.txt", "nai\u0308ve cafe\u0301.txt"},
      {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.txt", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.txt"},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467.txt", "\U0001F468\u200D\U0001F469\u200D\U0001F467.txt"},
      {"\u30C6\u3099\u30FC\u30BF.txt", "\u30C6\u3099\u30FC\u30BF.txt"},
      {"\u095B\u093F\u0902\u0926\u0917\u0940.txt", "\u095B\u093F\u0902\u0926\u0917\u0940.txt"},
      {"a\u2215b", "a\\u2215b"},
  };
  std::vector<std::string> files;
  for (const auto& [name, shown] : names) files.push_back(name);
  late_move_leaving(home_, data_root(), files);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
    app.states().manage(std::make_shared<Modules>(module_host::listing_host([] { return gui_harness::clocks_listing(); })));
    return setup(app);
  }));
  focus_view();
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  click("#norvi-core-root .core-actions button:last-child");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').hidden && "
                      "document.querySelectorAll('#migration-note .migration-note-entries code').length === " +
                      std::to_string(names.size())));
  const auto shown = norvi::parse_strict(js("Array.prototype.map.call(document.querySelectorAll("
                                            "'#migration-note .migration-note-entries code'), function (c) { return c.textContent; })"));
  ASSERT_TRUE(shown.ok() && shown->is_array());
  std::vector<std::string> want;
  for (const auto& [name, text] : names) want.push_back(text);
  std::vector<std::string> got = shown->get<std::vector<std::string>>();
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  shot("names-as-written");
}

// A late move that left 45 Free files behind, as an owner whose desktop speaks each of the five languages starts Norvi
// (LANG set so when the window opens, nothing chosen in the page before), core setup done at an earlier start: the
// note's first view in that language, as the page comes up, reads whole: nothing cut, no bullet left without its
// text, a name whole in it.
class StartedInLanguage : public RecoveredMailWindow, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    RecoveredMailWindow::SetUp();
    for (const char* name : kLanguageVariables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    RecoveredMailWindow::TearDown();
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
    }
  }
  // What the desktop sets a session's language with (GLib reads them in this order).
  static constexpr const char* kLanguageVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_P(StartedInLanguage, TheFirstViewOfALongNoteReadsWhole) {
  const std::string lang = GetParam();
  const std::string locale = lang == "en" ? "en_US" : lang == "zh" ? "zh_CN" : lang == "hi" ? "hi_IN" :
                             lang == "es" ? "es_MX" : "ar_SA";
  std::vector<std::string> names;
  for (int i = 0; i < 45; ++i) {
    // Names of several lengths: some wrap onto a second line in the small window.
    names.push_back(i % 9 == 4 ? "notes-" + std::to_string(100 + i) + "-kept-from-the-long-afternoon-meeting-with-the-whole-family.txt"
                               : "notes-" + std::to_string(100 + i) + ".txt");
  }
  // Mail, saved conversations and settings moved too: the note counts each above the names.
  late_move_leaving(home_, data_root(), names, "--tarve 2 --native 1 --outgoing 2 --records 2");
  ASSERT_FALSE(HasFailure());
  ::setenv("LANG", (locale + ".UTF-8").c_str(), 1);
  const auto with_clocks = [](norvi::AppHost& app) {
    app.states().manage(std::make_shared<Modules>(module_host::listing_host([] { return gui_harness::clocks_listing(); })));
    return setup(app);
  };
  // Core setup done at the first start, and the window closed before the note was read: at the next start the note
  // is the first thing the page shows, as it comes up.
  ASSERT_NO_FATAL_FAILURE(open_app(with_clocks));
  focus_view();
  ASSERT_TRUE(wait_js("document.getElementById('migration-note') !== null")) << invoke("app_state", Json::object()).dump();
  EXPECT_EQ(js("document.documentElement.getAttribute('data-norvi-lang')"), Json(lang).dump());
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  close_app();
  ASSERT_NO_FATAL_FAILURE(open_app(with_clocks));
  focus_view();
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').hidden && "
                      "document.querySelectorAll('#migration-note .migration-note-entries code').length === 45"))
      << invoke("app_state", Json::object()).dump();
  EXPECT_EQ(js("document.documentElement.getAttribute('data-norvi-lang')"), Json(lang).dump());
  // The note as the owner first sees it, once the page has drawn it.
  EXPECT_TRUE(wait_js(gui_harness::whole("#migration-note")));
  gui_harness::pump(300);
  EXPECT_EQ(js(gui_harness::cut_texts_js()), "[]");
  EXPECT_NE(js(kNamesInFirstView), "0") << "no name whole in the note's first view";
  EXPECT_TRUE(wait_js(std::string(kMoreLine) + " === true")) << js(kMoreLine);
  shot("forty-five-files-started-in-" + lang);
  // Switched to each other language in the same window: the note reads whole in each.
  for (const char* other : gui_harness::kPageLanguages) {
    if (other == lang) continue;
    SCOPED_TRACE(other);
    js(std::string("NorviI18n.setLanguage('") + other + "'); 0");
    ASSERT_TRUE(wait_js(std::string("document.documentElement.getAttribute('data-norvi-lang') === '") + other + "'"));
    gui_harness::pump(300);
    EXPECT_EQ(js(gui_harness::cut_texts_js()), "[]");
    EXPECT_NE(js(kNamesInFirstView), "0") << "no name whole in the note's first view";
    shot("forty-five-files-started-in-" + lang + "-then-" + other);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLanguage, StartedInLanguage, ::testing::ValuesIn(gui_harness::kPageLanguages),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
