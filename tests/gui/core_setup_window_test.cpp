// Core setup in the real window under Xvfb: the owner walks from WELCOME to COMPLETE with pointer clicks and key
// presses delivered to the web view as input events, and each phase is saved as a screenshot.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "setup/core_setup.hpp"
#include "tests/gui/cut_texts.hpp"
#include "tests/gui/window_fixture.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;

// The built-in modules this test's module host lists.
Json listing() {
  auto row = [](const std::string& id, const std::string& version, char digest, Json permissions) {
    return Json{{"manifest_status", "VERIFIED"},
                {"manifest", {{"module_id", id}, {"module_version", version},
                              {"module_sha256", std::string(64, digest)}, {"permissions", permissions},
                              {"files", {{"module.json", "x"}, {"payload/a.js", "y"}}}}}};
  };
  return Json{{"modules", Json::array({row("norvi.clocks", "1.0.0", 'c', Json::array()),
                                       row("norvi.weather", "1.2.0", 'd', Json::array({"net:open-meteo"}))})}};
}

class CoreSetupWindow : public gui_harness::WindowFixture {
 protected:
  void SetUp() override {
    make_home("norvi-core-gui");
    keep_shots("core-setup-");

    // A module host over a fixed listing, registered ahead of the application's own steps.
    ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
      app.states().manage(std::make_shared<Modules>(module_host::listing_host([] { return listing(); })));
      return setup(app);
    }));
    focus_view();
  }

  std::string phase() { return js("document.getElementById('norvi-core-root').getAttribute('data-core-phase')"); }

  // What is wrong with the surface's fit in the window: the panel scrolling inside, the phase bar or a button out of
  // view. "[]" when it fits.
  std::string fit_faults() {
    return js(R"((function(){
      var root = document.getElementById('norvi-core-root');
      var r = root.getBoundingClientRect(), bottom = Math.min(r.bottom, innerHeight), out = [];
      if (root.scrollHeight > root.clientHeight + 1) out.push('the panel scrolls: ' + root.scrollHeight + ' > ' + root.clientHeight);
      var bar = root.querySelector('.core-steps').getBoundingClientRect();
      if (bar.top < r.top - 0.5 || bar.bottom > bottom + 0.5) out.push('the phase bar is out of view');
      root.querySelectorAll('button, input').forEach(function (b) {
        if (!b.getClientRects().length) return;
        var q = b.getBoundingClientRect();
        if (q.top < r.top - 0.5 || q.bottom > bottom + 0.5 || q.left < -0.5 || q.right > innerWidth + 0.5)
          out.push((b.className || b.type) + ' clipped at ' + Math.round(q.top) + '..' + Math.round(q.bottom) + ' of ' + Math.round(bottom));
      });
      return out;
    })())");
  }

  // Every phase of setup, by pointer and keys, each checked for fit and saved as a screenshot named after `size`.
  void walk(const std::string& size);
};

void CoreSetupWindow::walk(const std::string& size) {
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').getAttribute('data-core-phase') === 'WELCOME'"))
      << phase();
  EXPECT_EQ(js("document.getElementById('norvi-core-root').hidden"), "false");
  EXPECT_EQ(fit_faults(), "[]") << phase();
  shot(size + "-1-welcome");

  // The machine check, by pointer.
  click("#norvi-core-root .core-check");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').getAttribute('data-core-phase') === 'DEVICE_CHECKED'"));
  // The system by its name, not the bare word of the record.
  EXPECT_NE(js("document.querySelector('.core-machine dd').textContent").find("Linux"), std::string::npos)
      << js("document.querySelector('.core-machine dd').textContent");
  EXPECT_EQ(fit_faults(), "[]") << phase();
  shot(size + "-2-machine");

  // The device plan: another device, named by keyboard.
  click("#norvi-core-root input[value=PLAN_REMOTE]");
  ASSERT_TRUE(wait_js("document.querySelector('.core-add')"));
  click("#norvi-core-root .core-add");
  ASSERT_TRUE(wait_js("document.activeElement && document.activeElement.classList.contains('core-device-label')"))
      << focused();
  type_text("Hall router");
  // Key events reach the web process asynchronously.
  wait_js("document.querySelector('.core-device-label').value === 'Hall router'");
  EXPECT_EQ(js("document.querySelector('.core-device-label').value"), "\"Hall router\"");
  EXPECT_EQ(fit_faults(), "[]") << phase();
  shot(size + "-3-device-plan");
  click("#norvi-core-root .core-save-plan");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').getAttribute('data-core-phase') === 'ARRAY_REVIEWED'"));

  // A refusal shows its sentence: accepting before the modules were reviewed.
  click("#norvi-core-root .core-accept input");
  ASSERT_TRUE(wait_js("document.querySelector('.core-accept input').checked"));
  click("#norvi-core-root .core-accept-button");
  ASSERT_TRUE(wait_js("!document.querySelector('.core-refusal').hidden"));
  EXPECT_EQ(js("document.querySelector('.core-refusal-text').textContent"),
            "\"Review the built-in modules first.\"");
  EXPECT_EQ(js("document.querySelector('.core-refusal').getAttribute('data-code')"), "\"CORE_BUNDLE_VERIFICATION_REQUIRED\"");
  EXPECT_EQ(fit_faults(), "[]") << phase();
  shot(size + "-4-refusal");

  // Disclosures and the module review, by keyboard: the page moves the focus along, and the box ticked before the
  // review stays ticked until the owner unticks it.
  click("#norvi-core-root .core-review");
  ASSERT_TRUE(wait_js("document.querySelectorAll('.core-review-entry').length === 2"));
  ASSERT_TRUE(wait_js("document.activeElement && document.activeElement.type === 'checkbox'")) << focused();
  EXPECT_TRUE(js("document.querySelector('.core-refusal').hidden") == "true");
  EXPECT_EQ(js("document.activeElement.checked"), "true");
  key(GDK_KEY_space);
  ASSERT_TRUE(wait_js("document.activeElement.checked === false"));
  key(GDK_KEY_Tab);
  ASSERT_TRUE(wait_js("document.activeElement.classList.contains('core-accept-button')")) << focused();
  key(GDK_KEY_Return);
  ASSERT_TRUE(wait_js("!document.querySelector('.core-refusal').hidden"));
  EXPECT_EQ(js("document.querySelector('.core-refusal-text').textContent"),
            "\"Tick the box to confirm that you have read this.\"");
  key(GDK_KEY_Tab, GDK_SHIFT_MASK);
  ASSERT_TRUE(wait_js("document.activeElement.type === 'checkbox'")) << focused();
  key(GDK_KEY_space);
  ASSERT_TRUE(wait_js("document.activeElement.checked === true"));
  EXPECT_EQ(fit_faults(), "[]") << phase();
  shot(size + "-5-disclosures");
  key(GDK_KEY_Tab);
  ASSERT_TRUE(wait_js("document.activeElement.classList.contains('core-accept-button')")) << focused();
  key(GDK_KEY_Return);
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').getAttribute('data-core-phase') === 'DISCLOSURES_ACCEPTED'"))
      << phase();
  ASSERT_TRUE(wait_js("document.activeElement.classList.contains('core-finish')")) << focused();
  EXPECT_EQ(fit_faults(), "[]") << phase();
  shot(size + "-6-accepted");
  key(GDK_KEY_Return);
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').getAttribute('data-core-phase') === 'COMPLETE'"))
      << phase();
  EXPECT_EQ(fit_faults(), "[]") << phase();
  shot(size + "-7-complete");

  CoreSetup state{(home_ / ".local/share/org.velko.norvi.lite/core").string()};
  auto complete = core_setup::is_complete(state);
  ASSERT_TRUE(complete.ok()) << complete.status().code();
  EXPECT_TRUE(*complete);
  auto stored = core_setup::load_state(state);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->array.mode, core_setup::ArrayMode::PlanRemote);
  ASSERT_EQ((*stored)->array.devices.size(), 1u);
  EXPECT_EQ((*stored)->array.devices[0].label, "Hall router");
  EXPECT_EQ((*stored)->bundled.size(), 2u);
}


TEST_F(CoreSetupWindow, OwnerWalksFromWelcomeToCompleteWithPointerAndKeys) {
  walk("large");
  // The surface grows with the window: no fixed-height scroller with room left below it.
  GtkWindow* w = GTK_WINDOW(app_->native_window("main"));
  const int before = std::stoi(js("document.getElementById('norvi-core-root').clientHeight"));
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  gtk_window_resize(w, width, height + 60);
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').clientHeight >= " + std::to_string(before + 50)))
      << before << " -> " << js("document.getElementById('norvi-core-root').clientHeight");
}

// On an 800 x 600 screen the window is 736 x 536: every phase still shows its phase bar and all its buttons.
TEST_F(CoreSetupWindow, SmallScreenShowsEveryPhaseWhole) {
  GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (!m) m = gdk_display_get_monitor(gdk_display_get_default(), 0);
  GdkRectangle geo;
  gdk_monitor_get_geometry(m, &geo);
  ASSERT_EQ(geo.width, 800) << "run on an 800x600 screen";
  walk("small");
}

// Core setup's lock file is a FIFO when the window opens: the surface tells the refusal in its sentence, names the
// lock file and shows the command the back end tells for it, whole in the window; the command, run as it is shown,
// sets the FIFO aside, and core setup then answers.
class CoreStateLockWindow : public gui_harness::WindowFixture {
 protected:
  void SetUp() override {
    make_home("norvi-core-lock-gui");
    keep_shots("core-setup-lock-");
    core_ = data_root() / "core";
    fs::create_directories(core_);
    for (fs::path p = core_; p != home_; p = p.parent_path()) fs::permissions(p, fs::perms::owner_all);
    lock_ = core_ / "state.lock";
    ASSERT_EQ(::mkfifo(lock_.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
      app.states().manage(std::make_shared<Modules>(module_host::listing_host([] { return listing(); })));
      return setup(app);
    }));
    focus_view();
  }
  fs::path core_, lock_;
};

TEST_F(CoreStateLockWindow, ALockFileThatIsAFifoIsToldByItsPathWithTheCommandThatSetsItAside) {
  ASSERT_TRUE(wait_js("document.querySelector('#norvi-core-root .core-refusal .told-mend')"))
      << js("document.querySelector('#norvi-core-root .core-refusal').textContent");
  EXPECT_EQ(js("document.querySelector('.core-refusal').getAttribute('data-code')"), "\"CORE_STATE_CUSTODY\"");
  EXPECT_EQ(js("document.querySelector('.core-refusal .told-entry').textContent"), Json(lock_.string()).dump());
  const auto mend = norvi::fs::mend_refused_path({lock_.string(), norvi::RefusedPath::Form::kEmptyRecord});
  ASSERT_TRUE(mend.has_value() && !mend->command.empty());
  const std::string shown = js("document.querySelector('.core-refusal .told-command').textContent");
  EXPECT_EQ(shown, Json(mend->command).dump());
  // Whole in the window, where the owner reads and copies it.
  EXPECT_EQ(js(R"((function(){
      var r = document.querySelector('.core-refusal .told-command').getBoundingClientRect();
      return r.width > 0 && r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
    })())"), "true");
  shot("told");

  // Run by bash as it is shown, handed over as one argument: no other shell reads it first.
  const std::string command = Json::parse(shown).get<std::string>();
  const gchar* argv[] = {"bash", "-c", command.c_str(), nullptr};
  gint wait_status = -1;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                           nullptr, nullptr, &wait_status, &error))
      << (error != nullptr ? error->message : "");
  ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status << ": " << command;
  EXPECT_TRUE(fs::is_fifo(fs::path(lock_.string() + ".aside")));
  js("window.__answer = null; window.NorviAdapter.invoke('norvi_core_request', { request: { action: 'status' } })"
     ".then(function (r) { window.__answer = r.ok; })");
  ASSERT_TRUE(wait_js("window.__answer !== null"));
  EXPECT_EQ(js("window.__answer"), "true");
}

// In each of the page's languages (chosen in the page, which then loads again in it, as at the owner's next start):
// the command shown for the FIFO says, where the name it sets the lock aside to is taken when it runs, that it stopped
// in the page's language, as the page's pack words it; run with that name taken, it says so and changes nothing.
TEST_F(CoreStateLockWindow, TheCommandSaysATakenNameInThePagesLanguage) {
  const std::string aside = lock_.string() + ".aside";
  for (const char* lang : gui_harness::kPageLanguages) {
    SCOPED_TRACE(lang);
    js(std::string("NorviI18n.setLanguage('") + lang + "'); 0");
    webkit_web_view_reload(view_);
    ASSERT_TRUE(gui_harness::wait_for_load(view_));
    ASSERT_TRUE(wait_js(std::string("document.documentElement.getAttribute('data-norvi-lang') === '") + lang + "' && "
                        "document.querySelector('#norvi-core-root .core-refusal .told-command') !== null"));
    const auto shown = norvi::parse_strict(js("document.querySelector('.core-refusal .told-command').textContent"));
    ASSERT_TRUE(shown.ok() && shown->is_string());
    const std::string command = shown->get<std::string>();
    // The page's wording of the line, the name in its place.
    const auto line = norvi::parse_strict(
        js("NorviI18n.t('Stopped: {name} is taken; move it out of the way, then paste this again')"));
    ASSERT_TRUE(line.ok() && line->is_string());
    // The command reads in its own order, left to right, whatever its words' script: the signs after the words it
    // says come after them ("' >&2; false; }; }", never drawn into the words' own order).
    EXPECT_EQ(js(R"((function () {
        var n = document.querySelector('.core-refusal .told-command'), t = n.textContent, r = document.createRange();
        var at = function (i) {
          var w = document.createTreeWalker(n, NodeFilter.SHOW_TEXT), node;
          while ((node = w.nextNode())) { if (i < node.data.length) break; i -= node.data.length; }
          r.setStart(node, i); r.setEnd(node, i + 1); return r.getBoundingClientRect();
        };
        var end = t.lastIndexOf(' >&2; false; }');
        var marks = [end + 1, end + 4, t.indexOf('false', end), t.length - 1].map(at);
        return marks.every(function (m, k) {
          return k === 0 || (Math.abs(m.top - marks[k - 1].top) < 2 && m.left > marks[k - 1].left);
        });
      })())"),
              "true")
        << command;
    std::string said = line->get<std::string>();
    said.replace(said.find("{name}"), 6, aside);
    if (std::string(lang) != "en") EXPECT_EQ(said.find("Stopped:"), std::string::npos) << said;
    {
      std::ofstream taken(aside);
      taken << "the owner's own\n";
    }
    const gchar* argv[] = {"bash", "-c", command.c_str(), nullptr};
    gchar* err = nullptr;
    gint wait_status = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             nullptr, &err, &wait_status, &error))
        << (error != nullptr ? error->message : "");
    const std::string stderr_text = err != nullptr ? err : "";
    g_free(err);
    EXPECT_FALSE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << command;
    EXPECT_EQ(stderr_text, said + "\n") << command;
    EXPECT_TRUE(fs::is_fifo(lock_));
    fs::remove(aside);
    shot(std::string("taken-told-in-") + lang);
  }
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
