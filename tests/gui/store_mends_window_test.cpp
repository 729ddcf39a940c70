// A file of one of Norvi's stores that is not as Norvi keeps it, in the real window under Xvfb, on the screen the test
// is given (1440 x 900 and 800 x 600 in ./scripts/test), in each of the five languages:
// - the recovered mail's lock file and the module registry's, each a FIFO, a link and a folder: the way to recovered
//   mail stays in the header, each view says what holds it with the entry and the command the back end tells, whole
//   in the window, and the command, run as it is shown, then Try again, brings the recovered items and the modules
//   back in the same run;
// - the family ledger's lock file a link and the life profile's a FIFO: in the left pane each refusal reads whole, its
//   sentence, words, entry and command each on lines of their own, nothing cut at the pane's edge, and the family's
//   forms keep their labels; the life profile's command run, the profile is asked again when its view is shown again,
//   without a restart.
// Screenshots go to NORVI_SHOT_DIR when set.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "platform/json.hpp"
#include "tests/gui/cut_texts.hpp"
#include "tests/gui/window_fixture.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;

using gui_harness::quoted;
const auto& run = gui_harness::command_output;

// What stands at a store's file in place of what Norvi keeps there.
struct Kind {
  const char* name;
  std::function<void(const fs::path&, const fs::path& home)> make;
};
const Kind kKinds[] = {
    {"fifo", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"link", [](const fs::path& p, const fs::path& home) { fs::create_symlink(home / "Documents" / "notes.txt", p); }},
    {"folder", [](const fs::path& p, const fs::path&) {
       fs::create_directory(p);
       fs::permissions(p, fs::perms::owner_all);
       std::ofstream(p / "kept.txt") << "kept\n";
     }}};

// A page expression over the refusal `where`: what is wrong with how it reads in the pane or window that holds it
// (`frame`): its sentence and each line, code and button of what it tells start a line of their own, and none runs
// past the frame's edge or is cut within its box. "[]" when it reads whole.
std::string reads_whole(const std::string& where, const std::string& frame) {
  return "(function () { var refusal = document.querySelector(" + Json(where).dump() + "), out = [];"
         "  var edge = document.querySelector(" + Json(frame).dump() + ").getBoundingClientRect();"
         "  var box = refusal && refusal.querySelector('.told-mend');"
         "  if (!box) return JSON.stringify(['nothing told']);"
         "  var sentence = document.createRange(); sentence.setStart(refusal, 0); sentence.setEndBefore(box);"
         "  var pieces = [['the sentence', sentence.getBoundingClientRect()]].concat(Array.prototype.map.call(box.children,"
         "    function (c) { return [c.className, c.getBoundingClientRect()]; }));"
         "  pieces.forEach(function (p, i) {"
         "    if (p[1].right > edge.right + 0.5 || p[1].left < edge.left - 0.5) out.push(p[0] + ' runs past the edge');"
         "    if (i > 0 && p[1].top < pieces[i - 1][1].bottom - 1) out.push(p[0] + ' runs on the line before it');"
         "  });"
         "  Array.prototype.forEach.call(box.querySelectorAll('code'), function (c) {"
         "    if (c.scrollWidth > c.clientWidth + 1) out.push(c.className + ' is cut'); });"
         "  return JSON.stringify(out); })()";
}

class StoreMendsWindow : public gui_harness::WindowFixture {
 protected:
  StoreMendsWindow() { wait_ms_ = 30000; }

  void SetUp() override {
    make_home("norvi-store-mends-gui");
    keep_shots("store-mends-");
    fs::create_directories(home_ / "Documents");
    std::ofstream(home_ / "Documents" / "notes.txt") << "the owner's notes\n";
    fs::create_directories(data_root());
    for (fs::path p = data_root(); p != home_; p = p.parent_path()) fs::permissions(p, fs::perms::owner_all);
  }

  // Named with the screen this run has ("1440x900" or "800x600").
  void shot(const std::string& name) {
    gui_harness::pump(200);
    WindowFixture::shot(gui_harness::screen_name() + "-" + name);
  }

  // The device record of an unpaired computer, then a free installation whose mail the test programs write into a
  // spool and import: three recovered items.
  void recover() {
    gui_harness::write_device_record(data_root() / "device.json", "dev-store-mends-gui");
    if (HasFatalFailure()) return;
    const std::string data_home = (home_ / ".local/share").string();
    ASSERT_EQ(run(NORVI_TEST_PROGRAMS "/free_installation " + quoted(data_home) + " --tarve 3"), "");
    auto summary = norvi::parse_strict(run(NORVI_TEST_PROGRAMS "/mail_spool write " + quoted(data_home)));
    ASSERT_TRUE(summary.ok());
    auto imported = norvi::parse_strict(run(NORVI_TEST_PROGRAMS "/mail_spool import " + quoted(data_home) + " " +
                                            summary->at("manifest_sha256").get<std::string>()));
    ASSERT_TRUE(imported.ok());
    ASSERT_EQ(imported->at("imported"), 3);
  }

  // The application over the module registry of the test catalogue, core setup completed, the page read again.
  void open() {
    ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
      auto data = app.data_root();
      if (!data.ok()) return data.status();
      app.states().manage(
          std::make_shared<Modules>(Modules::open(NORVI_TEST_MODULE_CATALOGUE, *data + "/brackenfold")));
      return setup(app);
    }));
    focus_view();
    ASSERT_NO_FATAL_FAILURE(complete_core_setup());
    reload();
  }

  void reload() {
    webkit_web_view_reload(view_);
    ASSERT_TRUE(gui_harness::wait_for_load(view_));
    gui_harness::send_focus_in(view_);
    ASSERT_TRUE(wait_js("document.documentElement.hasAttribute('data-norvi-lang')"));
  }

  // The command shown in `where`, run by bash as it is shown, handed over as one argument.
  void follow(const std::string& where) {
    const std::string shown = js("document.querySelector(" + Json(where + " .told-command").dump() + ").textContent");
    const std::string command = Json::parse(shown).get<std::string>();
    const gchar* argv[] = {"bash", "-c", command.c_str(), nullptr};
    gint wait_status = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             nullptr, nullptr, &wait_status, &error))
        << (error != nullptr ? error->message : "");
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status << ": " << command;
  }

  // The refusal `where` in every language: its sentence in the language's own words, the entry and the command as
  // the back end tells them, and all of it whole where it stands, nothing of the view cut.
  void told_in_every_language(const std::string& where, const std::string& frame, const fs::path& entry,
                              const std::string& name) {
    const std::string refusal = "document.querySelector(" + Json(where).dump() + ")";
    std::string english;
    for (const std::string lang : gui_harness::kPageLanguages) {
      js("NorviI18n.setLanguage('" + lang + "'); 0");
      ASSERT_TRUE(wait_js("document.documentElement.getAttribute('data-norvi-lang') === '" + lang + "'"));
      gui_harness::pump(300);
      EXPECT_EQ(js(refusal + ".querySelector('.told-entry').textContent"), Json(entry.string()).dump()) << lang;
      const std::string sentence = js(refusal + ".firstChild.textContent");
      if (lang == "en") english = sentence;
      else EXPECT_NE(sentence, english) << lang << ": " << sentence;
      js(refusal + ".scrollIntoView({ block: 'nearest' }); 0");
      gui_harness::pump(200);
      EXPECT_EQ(js(reads_whole(where, frame)), "\"[]\"") << lang;
      EXPECT_EQ(js(gui_harness::cut_texts_js()), "[]") << lang;
      shot(lang + "-" + name);
    }
    js("NorviI18n.setLanguage('en'); 0");
    ASSERT_TRUE(wait_js("document.documentElement.getAttribute('data-norvi-lang') === 'en'"));
  }
};

TEST_F(StoreMendsWindow, TheRecoveredMailsAndTheRegistrysLockFilesAreToldAndTheirCommandsBringBackWhatTheyHeld) {
  ASSERT_NO_FATAL_FAILURE(recover());
  ASSERT_NO_FATAL_FAILURE(open());
  const fs::path recovered_lock = data_root() / "recovered-mail-v1" / ".outgoing.lock";
  const fs::path registry_lock = data_root() / "brackenfold" / "registry.lock";
  const std::string problem = "#view-recovered-mail .recovered-problem";
  const std::string registry = "#board-modules .brackenfold-refusal";
  const std::string rows = "document.querySelectorAll('#view-recovered-mail .recovered-row').length";
  const std::string modules = "document.querySelectorAll('#board-modules .brackenfold-item').length";
  click("#context-norvi");
  ASSERT_TRUE(wait_js(modules + " > 0"));
  const std::string listed = js(modules);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    fs::remove(recovered_lock);
    fs::remove(registry_lock);
    ASSERT_NO_FATAL_FAILURE(kind.make(recovered_lock, home_));
    ASSERT_NO_FATAL_FAILURE(kind.make(registry_lock, home_));
    // The window opens again on them.
    ASSERT_NO_FATAL_FAILURE(reload());

    // The way to recovered mail stays, and its view tells what holds it.
    ASSERT_TRUE(wait_js("!document.getElementById('norvi-open-recovered-mail').hidden"));
    click("#norvi-open-recovered-mail");
    ASSERT_TRUE(wait_js("document.querySelector('" + problem + " .told-mend .told-command')"))
        << text_of(problem);
    EXPECT_EQ(js(rows), "0");
    ASSERT_NO_FATAL_FAILURE(told_in_every_language(problem, "#view-recovered-mail", recovered_lock,
                                                   std::string(kind.name) + "-recovered"));
    ASSERT_NO_FATAL_FAILURE(follow(problem));
    click(problem + " .told-again");
    ASSERT_TRUE(wait_js(rows + " === 3")) << text_of(problem);
    EXPECT_TRUE(wait_js("!document.querySelector('" + problem + " .told-mend')"));

    // The module board says the registry cannot be used and what mends it, never that a module could not change.
    click("#context-norvi");
    ASSERT_TRUE(wait_js("document.querySelector('" + registry + " .told-mend .told-command')")) << text_of(registry);
    EXPECT_EQ(js("document.querySelector('" + registry + "').getAttribute('data-code')"), "\"JOURNAL_INVALID\"");
    EXPECT_EQ(js("document.querySelector('" + registry + "').firstChild.textContent"),
              "\"Norvi cannot use the module registry on this computer as it is now, so no module can start.\"");
    ASSERT_NO_FATAL_FAILURE(told_in_every_language(registry, "#panel-norvi", registry_lock,
                                                   std::string(kind.name) + "-registry"));
    ASSERT_NO_FATAL_FAILURE(follow(registry));
    click(registry + " .told-again");
    ASSERT_TRUE(wait_js(modules + " === " + listed)) << text_of(registry);
    EXPECT_TRUE(wait_js("document.querySelector('" + registry + "').hidden"));
  }
}

TEST_F(StoreMendsWindow, RefusalsReadWholeInTheLeftPaneAndTheLifeProfileIsAskedAgainOnceMended) {
  const fs::path family_lock = data_root() / ".family.lock";
  const fs::path profile = data_root() / "local-profile-v1";
  fs::create_directory(profile);
  fs::permissions(profile, fs::perms::owner_all);
  const fs::path profile_lock = profile / ".profile.lock";
  fs::create_symlink(home_ / "Documents" / "notes.txt", family_lock);
  ASSERT_EQ(::mkfifo(profile_lock.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string family = "#board-family .family-status";
  const std::string life = "#board-profile .life-profile-refusal";
  click("#context-life");
  ASSERT_TRUE(wait_js("document.querySelector('" + family + " .told-command') && document.querySelector('" + life +
                      " .told-command')"));
  // The family's form beside its refusal, open.
  click("#board-family details[data-family=\"accounts\"] > summary");
  const std::string labels =
      "JSON.stringify(Array.prototype.filter.call(document.querySelectorAll('#panel-life button, #panel-life label > span'),"
      "  function (n) { if (!n.getClientRects().length || !n.textContent.trim()) return false;"
      "    var r = n.getBoundingClientRect(), edge = document.getElementById('panel-life').getBoundingClientRect();"
      "    return n.scrollWidth > n.clientWidth + 1 || r.width < 8 || r.right > edge.right + 0.5; })"
      "  .map(function (n) { return n.textContent.trim(); }))";
  for (const std::string lang : gui_harness::kPageLanguages) {
    js("NorviI18n.setLanguage('" + lang + "'); 0");
    ASSERT_TRUE(wait_js("document.documentElement.getAttribute('data-norvi-lang') === '" + lang + "'"));
    gui_harness::pump(300);
    for (const std::string& where : {family, life}) {
      js("document.querySelector('" + where + "').scrollIntoView({ block: 'nearest' }); 0");
      gui_harness::pump(200);
      EXPECT_EQ(js(reads_whole(where, "#panel-life")), "\"[]\"") << lang << " " << where;
    }
    EXPECT_EQ(js(labels), "\"[]\"") << lang;
    EXPECT_EQ(js("document.querySelector('#board-family details[data-family=\"accounts\"] button.primary').textContent"),
              js("NorviI18n.t('Add account')"))
        << lang;
    EXPECT_EQ(js(gui_harness::cut_texts_js()), "[]") << lang;
    shot(lang + "-left-pane");
  }
  js("NorviI18n.setLanguage('en'); 0");
  ASSERT_TRUE(wait_js("document.documentElement.getAttribute('data-norvi-lang') === 'en'"));

  // The profile's command run while Norvi runs: another view shown, then the life view again, asks the profile
  // again, and it answers.
  ASSERT_NO_FATAL_FAILURE(follow(life));
  EXPECT_TRUE(fs::is_fifo(fs::path(profile_lock.string() + ".aside")));
  click("#context-work");
  ASSERT_TRUE(wait_js("NorviUiModel.state().context === 'work'"));
  click("#context-life");
  ASSERT_TRUE(wait_js("document.querySelector('.life-profile').getAttribute('data-profile-permission') === 'UNSET'"))
      << text_of(life);
  EXPECT_TRUE(wait_js("document.querySelector('" + life + "').hidden"));
  shot("profile-asked-again");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
