// What a new owner meets in the real window under Xvfb, on the screen the test is given (1440 x 900 and 800 x 600
// in ./scripts/test): the modules board keeps every word whole (names shortened with an ellipsis, the state and
// the buttons never broken), and as root a service start says that module services never run as root; with
// Arabic saved, no frame of a start paints an English line; no frame paints the composer or its Send before core
// setup's state is known, and the first thing the stage paints is what that state says. The first frames are kept
// as screenshots.
// Screenshots go to NORVI_SHOT_DIR when it is set.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "platform/private_files.hpp"
#include "tests/gui/quiet_hub.hpp"
#include "tests/gui/text_breaks.hpp"
#include "tests/gui/window_fixture.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;

// Records, at each animation frame from the start of a page load until well after it, the lines of the page that
// are shown and that the saved language words otherwise: an English line painted under another language.
constexpr char kFrameWatch[] = R"JS(
(function () {
  var frames = window.__frames = [];
  var skip = '[data-i18n-skip], script, style, textarea, code, pre, .velko-wordmark, .wm, [data-wordmark]';
  var afterLoad = -1;
  window.addEventListener('load', function () { afterLoad = 0; });
  function look() {
    var i18n = window.NorviI18n, shown = 0, english = [];
    if (document.body && i18n) {
      var tw = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (var n = tw.nextNode(); n; n = tw.nextNode()) {
        var p = n.parentElement;
        if (!p || !/[A-Za-z]/.test(n.data) || p.closest(skip) || !p.getClientRects().length) continue;
        if (getComputedStyle(p).visibility === 'hidden') continue;
        shown++;
        var line = n.data.replace(/\s+/g, ' ').trim();
        if (i18n.t(line) !== line && english.length < 5) english.push(line);
      }
    }
    frames.push({ lang: document.documentElement.getAttribute('data-norvi-lang'), body: !!document.body,
                  i18n: !!i18n, shown: shown, english: english });
    if (afterLoad >= 0) afterLoad++;
    if (afterLoad < 30) requestAnimationFrame(look); else window.__framesDone = true;
  }
  requestAnimationFrame(look);
})();
)JS";

// Records, at each animation frame from the start of a page load, what the stage paints (core setup, the greeting,
// the workspace, the composer and its Send) and what the page knows of core setup's state, until ten frames after
// the stage first shows something with that state known.
constexpr char kPaintWatch[] = R"JS(
(function () {
  var frames = window.__paints = [];
  var settled = 0;
  function on(id) {
    var e = document.getElementById(id);
    return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  }
  function look() {
    var f = { core: document.documentElement.getAttribute('data-norvi-core'), setup: on('norvi-core-root'),
              greeting: on('view-first-contact'), workspace: on('view-realm'), composer: on('composer'),
              send: on('btn-send') };
    frames.push(f);
    if (f.core && (f.setup || f.greeting || f.workspace)) settled++;
    if (settled < 10) requestAnimationFrame(look); else window.__paintsDone = true;
  }
  requestAnimationFrame(look);
})();
)JS";

// Writes what the window shows after each of its first `limit` paints, as `prefix`NN.png (read from the X window:
// what the screen shows, not a fresh rendering of the page).
struct FrameShots {
  std::string prefix;
  int limit = 0;
  int taken = 0;
  GtkWidget* window = nullptr;
};

// Reads the window once the paint has reached the screen (the main loop's next idle turn after the paint).
gboolean take_frame_shot(gpointer data) {
  auto* shots = static_cast<FrameShots*>(data);
  GdkWindow* w = gtk_widget_get_window(shots->window);
  if (!w || shots->taken >= shots->limit) return G_SOURCE_REMOVE;
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
  if (!pixels) return G_SOURCE_REMOVE;
  char name[16];
  std::snprintf(name, sizeof name, "%02d.png", ++shots->taken);
  gdk_pixbuf_save(pixels, (shots->prefix + name).c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return G_SOURCE_REMOVE;
}

void after_paint(GdkFrameClock*, gpointer data) {
  auto* shots = static_cast<FrameShots*>(data);
  if (shots->taken < shots->limit) g_idle_add(take_frame_shot, shots);
}

class FirstRunWindow : public gui_harness::WindowFixture {
 protected:
  FirstRunWindow() { wait_ms_ = 20000; }

  void SetUp() override {
    make_home(std::string("norvi-first-run-") + testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
      auto data = app.data_root();
      if (!data.ok()) return data.status();
      app.states().manage(
          std::make_shared<Modules>(Modules::open(NORVI_TEST_MODULE_CATALOGUE, *data + "/brackenfold")));
      return setup(app);
    }));
    keep_shots("first-run-" + gui_harness::screen_name() + "-");
    focus_view();
  }

  // The workspace with a context shown (this computer is not paired, so the page greets the owner first).
  void show_context(const std::string& context) {
    js("window.NorviUiModel.showView('view-realm'); 0");
    ASSERT_TRUE(wait_js("document.getElementById('view-realm').hidden === false"));
    click("#context-" + context);
  }

  // Starts the page again with `watch` installed at the start of the document, keeping the window's first paints as
  // screenshots named `shots_name` and a number, until the page expression `done` holds. It stops at the first thing
  // that fails, so call it under ASSERT_NO_FATAL_FAILURE.
  void reload_watched(const char* watch, const std::string& shots_name, const std::string& done) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    WebKitUserScript* script = webkit_user_script_new(watch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);

    FrameShots shots;
    shots.window = GTK_WIDGET(app_->native_window("main"));
    shots.limit = shots_.empty() ? 0 : 12;
    shots.prefix = (shots_ / (shot_prefix_ + shots_name + "-")).string();
    GdkFrameClock* clock = gtk_widget_get_frame_clock(shots.window);
    ASSERT_NE(clock, nullptr);
    take_frame_shot(&shots);  // the first shot: the window as it shows just before the start
    const gulong painted = g_signal_connect(clock, "after-paint", G_CALLBACK(after_paint), &shots);
    webkit_web_view_reload(view_);
    const bool loaded = gui_harness::wait_for_load(view_);
    const bool watched = loaded && wait_js(done, 30000);
    g_signal_handler_disconnect(clock, painted);
    shots.limit = shots.taken;
    gui_harness::pump(50);  // a shot still waiting for its idle turn ends without one
    // Only the watch goes: the window's own scripts (the page API among them) stay for the next start.
    webkit_user_content_manager_remove_script(content, script);
    webkit_user_script_unref(script);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(watched) << done;
  }

  // The words of the element `selector` that are broken across lines.
  Json broken_words(const std::string& selector) {
    auto parsed = norvi::parse_strict(js(gui_harness::broken_words_js(selector)));
    return parsed.ok() ? *parsed : Json(nullptr);
  }
};

TEST_F(FirstRunWindow, ModulesBoardBreaksNoWord) {
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));
  ASSERT_NO_FATAL_FAILURE(show_context("norvi"));
  const std::string weather = ".brackenfold-item[data-module-id='norvi.weather']";
  ASSERT_TRUE(wait_js("document.querySelector(\"" + weather + " .brackenfold-action\")"))
      << text_of("#board-modules");
  js("document.getElementById('board-modules').scrollIntoView(); 0");
  EXPECT_EQ(broken_words("#board-modules"), Json::array()) << text_of("#board-modules");
  // A name too long for its row is shortened, whole on one line, with the full name in its title.
  EXPECT_EQ(js("document.querySelector(\"" + weather + " .brackenfold-name\").title"), "\"norvi.weather\"");
  shot("1-modules");

  // Every language's words stay whole too.
  for (const char* lang : {"hi", "es", "ar", "zh"}) {
    js(std::string("NorviI18n.setLanguage('") + lang + "'); 0");
    EXPECT_EQ(broken_words("#board-modules"), Json::array()) << lang << ": " << text_of("#board-modules");
  }
  js("NorviI18n.setLanguage('en'); 0");

  if (norvi::fs::effective_uid() != 0) return;  // an ordinary user's service would start
  // As root the start is refused with the reason, in a sentence that keeps its words whole.
  click(weather + " .brackenfold-action");
  ASSERT_TRUE(wait_js("!document.querySelector('#board-modules .brackenfold-refusal').hidden"));
  EXPECT_EQ(text_of("#board-modules .brackenfold-refusal"),
            "\"Module services never run as the root user, and Norvi is running as root. Start Norvi as your own "
            "user to use modules.\"");
  EXPECT_EQ(js("document.querySelector('#board-modules .brackenfold-refusal').getAttribute('data-code')"), "\"MODULE_SERVICE_AS_ROOT\"");
  EXPECT_EQ(broken_words("#board-modules"), Json::array()) << text_of("#board-modules");
  shot("2-started-as-root");
  js("NorviI18n.setLanguage('ar'); 0");
  EXPECT_EQ(broken_words("#board-modules"), Json::array()) << text_of("#board-modules");
  shot("3-started-as-root-arabic");
  js("NorviI18n.setLanguage('en'); 0");
}

TEST_F(FirstRunWindow, WithArabicSavedNoFramePaintsEnglish) {
  // Arabic saved, and painted, so that the window shows no English before the start below.
  js("NorviI18n.setLanguage('ar'); 0");
  ASSERT_TRUE(wait_js("document.getElementById('context-work').textContent !== 'Work'"));
  shot("arabic-before-restart");
  ASSERT_NO_FATAL_FAILURE(reload_watched(kFrameWatch, "arabic-frame", "window.__framesDone === true"));

  auto frames = norvi::parse_strict(js("window.__frames"));
  ASSERT_TRUE(frames.ok() && frames->is_array());
  int with_text = 0;
  for (const Json& f : *frames) {
    EXPECT_EQ(f["english"], Json::array()) << f.dump();
    if (f["body"] == true) {
      EXPECT_EQ(f["lang"], "ar") << f.dump();
    }
    with_text += f["shown"].get<int>() > 0;
  }
  EXPECT_GT(with_text, 0) << frames->dump();
  EXPECT_EQ(js("document.documentElement.getAttribute('dir') || getComputedStyle(document.body).direction"),
            "\"rtl\"");
  shot("arabic-loaded");
}

// Every start paints what core setup's state says first: core setup while it is not complete, the greeting or the
// workspace once it is, and never the composer or its Send before that state is known. The last case answers as a
// paired hub (for the rest of this program), so it runs last.
TEST_F(FirstRunWindow, NoFramePaintsTheComposerBeforeCoreSetupIsKnown) {
  // [the case's name, what the first frame showing the stage shows: setup, greeting or workspace]
  auto watch = [&](const std::string& name, const std::string& first) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(reload_watched(kPaintWatch, "paint-" + name, "window.__paintsDone === true"));
    auto frames = norvi::parse_strict(js("window.__paints"));
    ASSERT_TRUE(frames.ok() && frames->is_array());
    bool shown = false;
    for (const Json& f : *frames) {
      // Send and the composer are painted only once core setup is known complete, never under setup.
      if (f["send"] == true || f["composer"] == true) {
        EXPECT_EQ(f["core"], "complete") << f.dump();
        EXPECT_EQ(f["setup"], false) << f.dump();
      }
      if (!shown && (f["setup"] == true || f["greeting"] == true || f["workspace"] == true)) {
        shown = true;
        EXPECT_NE(f["core"], nullptr) << "the stage showed before core setup's state was known: " << f.dump();
        EXPECT_EQ(f[first], true) << f.dump();
      }
    }
    EXPECT_TRUE(shown) << frames->dump();
    shot("paint-" + name + "-settled");
  };

  ASSERT_NO_FATAL_FAILURE(watch("1-setup-not-complete", "setup"));
  EXPECT_EQ(js("document.documentElement.getAttribute('data-norvi-core')"), "\"open\"");

  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  ASSERT_NO_FATAL_FAILURE(watch("2-complete-not-paired", "greeting"));
  EXPECT_EQ(js("NorviUiModel.state().view"), "\"view-first-contact\"");

  gui_harness::answer_as_quiet_paired_hub();
  ASSERT_NO_FATAL_FAILURE(watch("3-complete-paired", "workspace"));
  EXPECT_EQ(js("document.getElementById('btn-send').getClientRects().length > 0"), "true");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
