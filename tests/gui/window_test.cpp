// The real window under Xvfb: WebKitGTK page, scheme, bridge, permissions, events and window lifetime.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/generated_context.hpp"
#include "app/mail_window_epoch.hpp"
#include "mail/transmit/transmit.hpp"
#include "src/main.hpp"
#include "platform/crypto.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/main_thread.hpp"
#include "tests/gui/app_harness.hpp"
#include "tests/gui/gui_harness.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace norvi_test {
// Tests store this object's address in the context they move into the application, so what it
// refers to has to live at least as long as that application.
const norvi::EmbeddedAssets& fixture_front_end();
}

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;

using gui_harness::run_until;

using gui_harness::pump;

// Gives every test its own home folder and a running application whose fixture page has loaded.
// The page helpers build on one another: js() evaluates one expression at once, call() runs an
// async body and polls js() for its outcome, and invoke() wraps a single bridge command in call().
// They turn the GTK main loop while they wait, so tests use them from the main thread.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps tests of one run apart, as
    // in "norvi-gui-1234-WebKitDataStaysInTheDataRoot".
    home_ = fs::path(testing::TempDir()) / ("norvi-gui-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder of the same name may be left from a run that ended
    // early; localStorage kept there would leak into this test.
    gui_harness::remove_home(home_);
    fs::create_directories(home_);
    fs::permissions(home_, fs::perms::owner_all);
    // The environment is set before the application starts. XDG_DATA_HOME has to go because it
    // would take precedence over the .local/share folder below this home, where data_root_ points.
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    data_root_ = home_ / ".local/share/org.velko.norvi.lite";

    norvi::ApplicationContext ctx = generate_context();
    ctx.assets = &norvi_test::fixture_front_end();
    auto built = gui_harness::start_app(std::move(ctx));
    // A failed assertion here ends SetUp but TearDown still runs, which is why TearDown checks
    // app_ before using it.
    ASSERT_TRUE(built.ok()) << built.status().text();
    app_ = std::move(*built);
    view_ = WEBKIT_WEB_VIEW(app_->native_view("main"));
    window_ = GTK_WINDOW(app_->native_window("main"));
    ASSERT_NE(view_, nullptr);
    // The leading + turns the captureless lambda into the plain function pointer GObject needs;
    // the fixture itself travels as the user data and comes back as self.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<WindowTest*>(self)->loaded_ = true;
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                       static_cast<WindowTest*>(self)->crashed_ = true;
                     }),
                     this);
    // Waiting for either flag lets a crashed web process end the wait at once instead of after the
    // full minute; the next assertion then tells the two apart.
    ASSERT_TRUE(run_until([this] { return loaded_ || crashed_; }, 60000)) << "page did not load";
    ASSERT_FALSE(crashed_);
    // A finished load is not taken as proof that the page's scripts are done, so the page's own
    // flag is polled too. eval_js answers JSON text, hence the comparison with the word "true".
    ASSERT_TRUE(run_until([this] { return js("window.__appLoaded === true") == "true"; }, 10000));
  }

  void TearDown() override {
    // Asks the application for its window again instead of using window_, because some tests
    // destroy the window themselves and leave that pointer stale.
    if (app_ && app_->native_window("main")) gtk_widget_destroy(GTK_WIDGET(app_->native_window("main")));
    // Lets work queued by the destruction run while the application object still exists.
    pump(50);
    app_.reset();
    gui_harness::remove_home(home_);
  }

  // Evaluates an expression in the page and answers its JSON (or "exception: …").
  std::string js(const std::string& expression) { return gui_harness::eval_js(view_, expression); }

  // Runs an async function body in the page and answers {"ok": value} or {"err": value}.
  Json call(const std::string& body) {
    // A number of its own for each call gives each result its own global (window.__c0, window.__c1
    // and so on), so a late answer to one call cannot be taken for the answer to the next.
    const std::string id = std::to_string(next_call_++);
    // An undefined value is stored as null, since JSON would drop the key and leave neither "ok"
    // nor "err" to look at. The closing 0 makes the evaluation answer a plain number instead of
    // the promise.
    js("(async function(){" + body + "})().then(v=>{window.__c" + id + "={ok:v===undefined?null:v}}," +
       "e=>{window.__c" + id + "={err:e===undefined?null:e}}); 0");
    std::string out;
    // The global stays undefined until the promise settles. The result of the wait is not checked
    // here: after 15 seconds out still reads "undefined" and goes on to the parse below.
    run_until(
        [&] {
          out = js("window.__c" + id);
          return out != "undefined";
        },
        15000);
    auto parsed = norvi::parse_strict(out);
    // Text that is not JSON, such as "undefined" after a timeout or an "exception: …" answer,
    // comes back as a JSON string, so callers can print it but will find no "ok" or "err" in it.
    return parsed.ok() ? *parsed : Json(out);
  }

  // The command name is quoted as a JSON string, while args_js is pasted in as JavaScript source.
  // Unquoted keys such as {rid:7} therefore work, and the caller has to supply a valid expression.
  Json invoke(const std::string& cmd, const std::string& args_js = "{}") {
    return call("return await window.__WEVRA__.core.invoke(" + Json(cmd).dump() + "," + args_js + ");");
  }

  fs::path home_, data_root_;
  std::unique_ptr<norvi::shell::Application> app_;
  // Both pointers are borrowed from app_. A test that replaces the application has to fetch them
  // again before it calls js().
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  // Set by the signal handlers SetUp connects to the first view and not reset afterwards, so they
  // say nothing about a view created later in the test.
  bool loaded_ = false, crashed_ = false;
  int next_call_ = 0;
};

TEST_F(WindowTest, WindowTitleSizeAndBackground) {
  EXPECT_STREQ(gtk_window_get_title(window_), "Norvi · Lite");
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 820);
  // Asks for far less than the window allows; the size it settles at, 960 x 640, is its minimum.
  gtk_window_resize(window_, 10, 10);
  // The resize takes effect through the main loop, so the size is read again until it changes. A
  // timeout is not reported here; the two expectations below would then fail on the old size.
  run_until(
      [&] {
        gtk_window_get_size(window_, &w, &h);
        return w < 1280;
      },
      3000);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 640);
  GdkRGBA bg;
  webkit_web_view_get_background_color(view_, &bg);
  // GdkRGBA holds channels from 0 to 1. Adding one half before the cast rounds to the nearest
  // integer, so a product of 6.9999 counts as 7 instead of being cut to 6.
  EXPECT_EQ(static_cast<int>(bg.red * 255 + 0.5), 7);
  EXPECT_EQ(static_cast<int>(bg.green * 255 + 0.5), 11);
  EXPECT_EQ(static_cast<int>(bg.blue * 255 + 0.5), 22);
  EXPECT_EQ(bg.alpha, 1.0);
}

TEST_F(WindowTest, ChannelWordIsReadOnlyBeforeThePageRuns) {
  // Compared as parsed JSON, so the order in which the page lists the descriptor's keys does not
  // matter.
  EXPECT_EQ(Json::parse(js("window.__firstSawChannel")),
            Json::parse(R"({"value":"lite","writable":false,"enumerable":false,"configurable":false})"));
  // Assigning to a read-only property or deleting a fixed one may throw or be ignored, depending
  // on strict mode. Each attempt has its own try, so the second is made even if the first throws,
  // and the value read afterwards decides.
  js("try { window.__norviNativeChannel = 'free'; } catch (e) {} try { delete window.__norviNativeChannel; } catch (e) {} 0");
  EXPECT_EQ(js("window.__norviNativeChannel"), "\"lite\"");
}

TEST_F(WindowTest, SchemeServesUnderThePolicy) {
  // Scripts and style sheets carry a content type, so they really run.
  EXPECT_EQ(js("getComputedStyle(document.getElementById('probe')).color"), "\"rgb(1, 2, 3)\"");
  // An inline script added at run time does not run and is reported.
  js("var s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.body.appendChild(s); 0");
  pump(200);
  EXPECT_EQ(js("typeof window.__inline"), "\"undefined\"");
  EXPECT_NE(js("JSON.stringify(window.__violations)").find("script-src"), std::string::npos);

  // A fetch to another port on this machine never reaches it.
  httplib::Server peer;
  // Counted on the server's thread and read on the test's, so it has to be atomic.
  std::atomic<int> hits{0};
  peer.Get("/.*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{}", "application/json");
  });
  // The system picks a free port, which keeps parallel runs from colliding.
  int port = peer.bind_to_any_port("127.0.0.1");
  std::thread t([&] { peer.listen_after_bind(); });
  // stop() before the loop runs would be lost and join() would wait for ever.
  while (!peer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Json r = call("try { await fetch('http://127.0.0.1:" + std::to_string(port) + "/x'); return 'fetched'; } "
                "catch (e) { return 'blocked'; }");
  EXPECT_EQ(r["ok"], "blocked");
  // The blocked answer alone would not prove much: the peer sends no CORS header, so the fetch
  // would also fail after reaching it. A count of zero shows that no request arrived.
  EXPECT_EQ(hits.load(), 0);
  peer.stop();
  t.join();
}

TEST_F(WindowTest, BridgeResolvesRejectsAndReportsUnknownNames) {
  // Names have to match exactly: an unknown name, a trailing space and a different capital are
  // each answered as not found, with the name echoed as it was sent. That is why the second
  // message has two spaces.
  EXPECT_EQ(invoke("nope")["err"], "Command nope not found");
  EXPECT_EQ(invoke("app_state ")["err"], "Command app_state  not found");
  EXPECT_EQ(invoke("App_state")["err"], "Command App_state not found");
  EXPECT_TRUE(invoke("velko_kill_ready")["ok"].is_null());

  // Echoes what the page asked for, so the loop below can send the same value down both the
  // resolve and the reject path.
  commands().set_body("norvi_office", [](const CommandCall& c) {
    const Json& r = c.args["request"];
    if (r.contains("reject")) return BodyResult::reject(r["reject"]);
    return BodyResult::resolve(r["resolve"]);
  });
  // A string, a nested object and null cover the shapes where a reply could be quoted twice,
  // flattened or lost on its way to the page.
  for (const char* v : {R"("text")", R"({"b":1,"a":[null]})", "null"}) {
    EXPECT_EQ(invoke("norvi_office", std::string("{request:{resolve:") + v + "}}")["ok"], Json::parse(v)) << v;
    EXPECT_EQ(invoke("norvi_office", std::string("{request:{reject:") + v + "}}")["err"], Json::parse(v)) << v;
  }
  // An event emitted by a command arrives before that command's reply.
  commands().set_body("norvi_weather", [](const CommandCall&) { return BodyResult::resolve("weather"); });
  // Both arrivals go into one array, which makes their order the thing compared. The replaced body
  // emits nothing itself, so the event has to come from the handling around it.
  Json order = call(
      "var seen = []; var un = await window.__WEVRA__.event.listen('norvi-modules-changed', e => seen.push('event:' + "
      "JSON.stringify(e.payload)));"
      "var v = await window.__WEVRA__.core.invoke('norvi_weather', {request: {}}); seen.push('reply:' + v); un();"
      "return seen;");
  EXPECT_EQ(order["ok"], Json::parse(R"(["event:null","reply:weather"])"));
}

TEST_F(WindowTest, StopReadinessAnswersWhileSlowBodiesRun) {
  // The slow bodies hold until the test has its ready answer (at once when the test ends first and the promise
  // goes). The body stays registered after the test, so it owns what it touches.
  auto running_count = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& running = *running_count;
  std::promise<void> release;
  // Forty bodies wait for the same release, which takes a shared future; a plain one can be waited
  // on through one owner only.
  std::shared_future<void> released = release.get_future().share();
  commands().set_body("norvi_recent_commits", [running_count, released](const CommandCall&) {
    ++*running_count;
    // The limit keeps a body from holding its thread for ever if no release comes.
    released.wait_for(std::chrono::seconds(20));
    --*running_count;
    return BodyResult::resolve(Json::array());
  });
  int ticks = 0;
  // Counts main loop turns: if the main thread were blocked, ticks would stand still.
  guint timer = g_timeout_add(20, +[](gpointer p) -> gboolean { ++*static_cast<int*>(p); return G_SOURCE_CONTINUE; }, &ticks);
  js("window.__slow = []; for (let i = 0; i < 40; i++) window.__slow.push("
     "window.__WEVRA__.core.invoke('norvi_recent_commits', {})); 0");
  // All forty have to be inside their body at the same moment before readiness is asked for;
  // otherwise the answer could come back quickly just because little was running.
  ASSERT_TRUE(run_until([&] { return running.load() == 40; }, 5000)) << running.load();
  Json ready = invoke("velko_kill_ready");
  EXPECT_TRUE(ready["ok"].is_null());
  EXPECT_EQ(running.load(), 40) << "the ready answer must not wait for the slow bodies";
  const int before = ticks;
  pump(300);
  // 300 ms at one tick per 20 ms gives about 15 ticks, so asking for more than 5 leaves room for a
  // slow machine.
  EXPECT_GT(ticks, before + 5) << "the main loop keeps running";
  g_source_remove(timer);
  // Comes before the wait for the replies: the bodies could otherwise hold for up to 20 seconds,
  // longer than the 15 that call() waits.
  release.set_value();
  Json all = call("return (await Promise.all(window.__slow)).length;");
  EXPECT_EQ(all["ok"], 40);
}

TEST_F(WindowTest, OnlyOurOwnTopPageReachesCommands) {
  std::atomic<int> bodies{0};
  commands().set_body("norvi_owner_display_name", [&bodies](const CommandCall&) {
    ++bodies;
    return BodyResult::resolve("owner");
  });
  // Malformed messages straight at the handler are refused without a crash.
  const char* bad[] = {"'not json'", "JSON.stringify({args:{}})", "JSON.stringify({cmd:'x',args:{}})",
                       "JSON.stringify({cmd:'norvi_owner_display_name',args:{},token:'forged'})",
                       "'[' .repeat(1) + 'x'.repeat(17 * 1024 * 1024)", "42"};
  // A refusal arrives as a reply that contains the word reject. A thrown exception would read
  // "threw" and fail the check, so the handler has to answer even the 17 MiB text and the bare
  // number.
  for (const char* m : bad) {
    Json r = call(std::string("try { return await window.webkit.messageHandlers.norvi.postMessage(") + m +
                  "); } catch (e) { return 'threw'; }");
    const std::string text = r["ok"].is_string() ? r["ok"].get<std::string>() : r.dump();
    EXPECT_NE(text.find("reject"), std::string::npos) << m << " -> " << text;
  }
  // A frame of our own scheme has no page API and its direct messages carry no valid token.
  js("var f = document.createElement('iframe'); f.src = 'nested/index.html'; document.body.appendChild(f); 0");
  pump(500);
  EXPECT_EQ(js("typeof document.querySelector('iframe').contentWindow.__WEVRA__"), "\"undefined\"");
  // The frame shares the page's origin, so the page can reach into its window and post through the
  // frame's own message handler.
  Json framed = call(
      "var w = document.querySelector('iframe').contentWindow;"
      "try { return await w.webkit.messageHandlers.norvi.postMessage(JSON.stringify({cmd:'norvi_owner_display_name',"
      "args:{}})); } catch (e) { return 'threw'; }");
  EXPECT_NE(framed.dump().find("reject"), std::string::npos);
  EXPECT_EQ(bodies.load(), 0);
  // The counterpart to the zero above: the same command through the page's API does run its body,
  // so the refusals were not due to a body that could not be reached.
  EXPECT_EQ(invoke("norvi_owner_display_name")["ok"], "owner");
  EXPECT_EQ(bodies.load(), 1);

  // window.open opens nothing; navigations away from our scheme are refused.
  EXPECT_EQ(js("window.open('norvi://localhost/index.html') === null"), "true");
  httplib::Server peer;
  std::atomic<int> hits{0};
  peer.Get("/.*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("<p>peer</p>", "text/html");
  });
  int port = peer.bind_to_any_port("127.0.0.1");
  std::thread t([&] { peer.listen_after_bind(); });
  // stop() before the loop runs would be lost and join() would wait for ever.
  while (!peer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (std::string target : {"http://127.0.0.1:" + std::to_string(port) + "/", std::string("data:text/html,<p>x</p>"),
                             std::string("about:blank")}) {
    // Dumping the target as JSON yields a quoted and escaped JavaScript string.
    js("location.href = " + Json(target).dump() + "; 0");
    pump(400);
    // rfind with position 0 tests for a prefix: it answers 0 when the address still starts with
    // our scheme and npos otherwise.
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view_)).rfind("norvi://localhost/", 0), 0u) << target;
  }
  EXPECT_EQ(hits.load(), 0);
  peer.stop();
  t.join();
  EXPECT_EQ(bodies.load(), 1);
}

TEST_F(WindowTest, PagePermissionsFollowTheAllowList) {
  EXPECT_EQ(invoke("plugin:window|title")["ok"], "Norvi · Lite");
  EXPECT_EQ(invoke("plugin:app|name")["ok"], "Velko.Norvi Lite");
  Json refused = invoke("plugin:window|set_title", "{title:'x'}");
  EXPECT_EQ(refused["err"], "plugin:window|set_title not allowed");
  EXPECT_EQ(invoke("plugin:window|close")["err"], "plugin:window|close not allowed");
  // The refused set_title must have had no effect besides its error, so the title is read from GTK
  // and not from the page.
  EXPECT_STREQ(gtk_window_get_title(window_), "Norvi · Lite");
  EXPECT_EQ(invoke("plugin:tray|new")["err"], "unsupported");
}

TEST_F(WindowTest, ShellCommandsAnswerFromTheLiveWindow) {
  // Positions follow the window: moved to a known spot, the page sees the frame there and its own corner at
  // the view's offset inside it.
  gtk_window_move(window_, 120, 90);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  int x = 0, y = 0;
  // The move is carried out by the X server later, so the test waits until the window reports the
  // new origin; x and y would otherwise hold the old place.
  ASSERT_TRUE(run_until(
      [&] {
        gdk_window_get_origin(gdk, &x, &y);
        return x == 120 && y == 90;
      },
      5000));
  GtkAllocation view_at;
  gtk_widget_get_allocation(GTK_WIDGET(view_), &view_at);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  // GTK measures in logical pixels and the page is told device pixels, hence the scale factor.
  // With the view 0,0 inside the window and a scale of 2, the expected answer is x 240 and y 180.
  EXPECT_EQ(invoke("plugin:window|inner_position")["ok"],
            (Json{{"x", (120 + view_at.x) * scale}, {"y", (90 + view_at.y) * scale}}));
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  EXPECT_EQ(invoke("plugin:window|outer_position")["ok"], (Json{{"x", frame.x * scale}, {"y", frame.y * scale}}));

  // The Xvfb screen is the one monitor, found by a point on it and not by one beside it.
  Json monitors = invoke("plugin:window|available_monitors")["ok"];
  ASSERT_EQ(monitors.size(), 1u) << monitors.dump();
  EXPECT_EQ(monitors[0]["size"], (Json{{"width", 1440}, {"height", 900}}));
  EXPECT_EQ(monitors[0]["position"], (Json{{"x", 0}, {"y", 0}}));
  // On a screen 1440 wide and 900 high the last pixel is 1439,899, so this point is just inside
  // and x 1440 on the next line is just outside.
  EXPECT_EQ(invoke("plugin:window|monitor_from_point", "{x:1439,y:899}")["ok"], monitors[0]);
  EXPECT_TRUE(invoke("plugin:window|monitor_from_point", "{x:1440,y:10}").at("ok").is_null());
  EXPECT_EQ(invoke("plugin:window|monitor_from_point", "{x:'a'}")["err"], "x and y required");

  // The pointer, put somewhere by the test, is where the page finds it.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  gdk_device_warp(pointer, gdk_screen_get_default(), 333, 222);
  ASSERT_TRUE(run_until(
      [&] {
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return x == 333 && y == 222;
      },
      5000));
  EXPECT_EQ(invoke("plugin:window|cursor_position")["ok"], (Json{{"x", 333 * scale}, {"y", 222 * scale}}));
  // Placed after the position checks, since maximizing may move and resize the window.
  EXPECT_TRUE(invoke("plugin:window|internal_toggle_maximize").at("ok").is_null());

  EXPECT_EQ(invoke("plugin:app|wevra_version")["ok"], generate_context().version);
  EXPECT_TRUE(invoke("plugin:app|bundle_type").at("ok").is_null());
  EXPECT_EQ(invoke("plugin:resources|close", "{rid:7}")["err"], "no resource 7");

  // Folders: the XDG ones, the application's below them, a relative path joined, an absolute one refused.
  EXPECT_EQ(invoke("plugin:path|resolve_directory", "{directory:'config'}")["ok"], Json(g_get_user_config_dir()));
  // The answer is normalised: "a/.." cancels out and leaves b.txt directly in the data root.
  EXPECT_EQ(invoke("plugin:path|resolve_directory", "{directory:'appData', path:'a/../b.txt'}")["ok"],
            Json((data_root_ / "b.txt").string()));
  EXPECT_EQ(invoke("plugin:path|resolve_directory", "{directory:'appCache'}")["ok"],
            Json(std::string(g_get_user_cache_dir()) + "/org.velko.norvi.lite"));
  EXPECT_EQ(invoke("plugin:path|resolve_directory", "{directory:'config', path:'/etc'}")["err"],
            "path must be relative to the folder");
  EXPECT_EQ(invoke("plugin:path|resolve_directory", "{directory:'nowhere'}")["err"], "no nowhere folder on this system");
}

TEST_F(WindowTest, ShellListenersJoinAndLeaveThePageEventBus) {
  // Ping 1 is sent while the listener is registered and ping 2 after it has left. Ping 3 is
  // awaited through a new listener, which gives a wrongly delivered 2 time to show up in seen
  // before it is returned.
  Json got = call(
      "var seen = [];"
      "var id = window.__WEVRA__.core.registerCallback(function (e) { seen.push(e.payload); });"
      "var listener = await window.__WEVRA__.core.invoke('plugin:event|listen', {event: 'ping', handler: id});"
      "await window.__WEVRA__.event.emit('ping', 1);"
      "await window.__WEVRA__.core.invoke('plugin:event|unlisten', {event: 'ping', eventId: listener});"
      "await window.__WEVRA__.event.emit('ping', 2);"
      "await new Promise(function (r) { window.__WEVRA__.event.listen('ping', r); "
      "  window.__WEVRA__.event.emit('ping', 3); });"
      "return {listener: listener, seen: seen};");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_TRUE(got["ok"]["listener"].is_number_unsigned());
  EXPECT_EQ(got["ok"]["seen"], Json::array({1}));
  EXPECT_EQ(invoke("plugin:event|listen", "{event:'ping', handler: 99999}")["err"], "unknown handler");
  EXPECT_EQ(invoke("plugin:event|listen", "{event:'', handler: 1}")["err"], "event name and handler required");
}

TEST_F(WindowTest, DestroyingMainAdvancesTheEpochOnce) {
  // Both handles are taken before the window goes, so the state can be compared before and after.
  auto epoch = *app_->host().states().state<MailWindowEpoch>();
  auto transmit_state = *app_->host().states().state<TransmitState>();
  {
    // Filled in so that the clearing checked at the end is visible. The inner block releases the
    // lock before any window event is raised, because the handling of the destruction has to
    // change this same state.
    auto g = transmit_state->lock();
    g->view_generation = std::string(64, 'a');
    g->held_previews["mail-1"] = Json::object();
    g->held_drafts["mail-1"] = Json::object();
  }
  // The right window with another event, and then the right event for another window: neither may
  // advance the epoch, and nor may the real resize that follows.
  on_window_event(app_->host(), "main", norvi::WindowEvent::Focused);
  on_window_event(app_->host(), "other", norvi::WindowEvent::Destroyed);
  gtk_window_resize(window_, 1000, 700);
  pump(100);
  EXPECT_EQ(epoch->value.load(), 0u);
  gtk_widget_destroy(GTK_WIDGET(window_));
  pump(50);
  // Exactly 1, not merely more than 0: one destruction must not be counted twice.
  EXPECT_EQ(epoch->value.load(), 1u);
  auto g = transmit_state->lock();
  EXPECT_EQ(g->session_generation, 1u);
  EXPECT_EQ(g->session_counter->load(), 1u);
  EXPECT_TRUE(g->view_generation.empty());
  EXPECT_TRUE(g->held_previews.empty());
  EXPECT_TRUE(g->held_drafts.empty());
}

TEST_F(WindowTest, WebKitDataStaysInTheDataRoot) {
  js("localStorage.setItem('k', 'v'); 0");
  pump(300);
  // WebKit writes only below "storage" and "WebKitCache"; none of its own default folders appear beside them.
  EXPECT_TRUE(fs::is_directory(data_root_ / "storage"));
  EXPECT_TRUE(fs::is_directory(data_root_ / "WebKitCache"));
  for (const char* name : {"indexeddb", "localstorage", "databases", "deviceidhashsalts", "mediakeys", "hsts",
                           "itp", "serviceworkers", "CacheStorage", "resourceloadstatistics", "webkitgtk"}) {
    EXPECT_FALSE(fs::exists(data_root_ / name)) << name;
  }
  EXPECT_FALSE(fs::exists(home_ / ".local/share/webkitgtk"));
  EXPECT_FALSE(fs::exists(home_ / ".cache/webkitgtk"));
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
  js("localStorage.setItem('norvi.language.v1', 'es'); 0");
  // Let WebKit write the storage out, then start a second application on the same data root.
  gtk_widget_destroy(GTK_WIDGET(window_));
  pump(1500);
  // The first application has to be gone before a second opens the same data root. A new context
  // is built below because the first was moved into its application.
  app_.reset();
  norvi::ApplicationContext ctx = generate_context();
  ctx.assets = &norvi_test::fixture_front_end();
  auto again = gui_harness::start_app(std::move(ctx));
  ASSERT_TRUE(again.ok());
  app_ = std::move(*again);
  view_ = WEBKIT_WEB_VIEW(app_->native_view("main"));
  window_ = GTK_WINDOW(app_->native_window("main"));
  // loaded_ is still true from SetUp and no handler is connected to the new view, so the page's
  // own flag is what tells that the restarted page is ready.
  ASSERT_TRUE(run_until([this] { return js("window.__appLoaded === true") == "true"; }, 30000));
  EXPECT_EQ(js("localStorage.getItem('norvi.language.v1')"), "\"es\"");
}

TEST_F(WindowTest, BodiesReachGtkThroughTheMainThread) {
  // A body on the blocking pool asks the main thread whether the window is visible.
  commands().set_body("norvi_owner_display_name", [this](const CommandCall&) {
    // get() blocks the pool thread until the main loop has run the lambda. That works because
    // invoke() keeps the loop turning meanwhile; a body on the main thread would wait for itself.
    auto visible = norvi::shell::call_on_main<bool>([this] { return gtk_widget_is_visible(GTK_WIDGET(window_)) != 0; });
    return BodyResult::resolve(visible.get());
  });
  EXPECT_EQ(invoke("norvi_owner_display_name")["ok"], true);
}

// The harness's click has reached the page before the keys typed after it, even when the page is busy as the pointer
// comes: the first key goes to the field clicked, not to what had the focus before.
TEST_F(WindowTest, KeysTypedAfterAClickReachTheFieldClicked) {
  js("var f = document.createElement('input'); f.id = 'typed'; document.body.appendChild(f); 0");
  // Each pointer movement over the view starts a script that keeps the page busy for 500 ms, so
  // the click arrives while the page cannot yet handle it. Returning FALSE lets the movement go on
  // to the view as usual.
  const gulong busy = g_signal_connect(
      view_, "motion-notify-event", G_CALLBACK(+[](GtkWidget* view, GdkEvent*, gpointer) -> gboolean {
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "for (var end = Date.now() + 500; Date.now() < end;) {}",
                                            -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return FALSE;
      }),
      nullptr);
  ASSERT_TRUE(gui_harness::click(view_, "#typed"));
  // Disconnected before the typing, so that later pointer movements do not stall the page again.
  g_signal_handler_disconnect(view_, busy);
  gui_harness::type_text(view_, "Remind me at noon");
  // Waits for the end of the text alone, so a lost first key still ends the wait and shows up in
  // the comparison below as "emind me at noon".
  EXPECT_TRUE(run_until([this] { return js("/noon$/.test(document.getElementById('typed').value)") == "true"; }, 15000));
  EXPECT_EQ(js("document.getElementById('typed').value"), "\"Remind me at noon\"");
}

// Does not use the fixture, because it needs a screen of another size than the other window tests
// and checks the size the window chooses there.
TEST(SmallScreen, WindowFitsAnEightHundredBySixHundredScreen) {
  GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
  // A display need not have a primary monitor, so the first one stands in.
  if (!m) m = gdk_display_get_monitor(gdk_display_get_default(), 0);
  GdkRectangle geo;
  gdk_monitor_get_geometry(m, &geo);
  ASSERT_EQ(geo.width, 800) << "run on an 800x600 screen";
  norvi::ApplicationContext ctx = generate_context();
  ctx.assets = &norvi_test::fixture_front_end();
  // A fresh home of this run's own: another run (or an earlier one as another user) must not share it.
  std::string tmpl = test_support::temporary_folder() + "/norvi-gui-small-XXXXXX";
  // mkdtemp replaces the X characters in place, so the string has to be writable and holds the
  // real path afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path h = tmpl;
  setenv("HOME", h.c_str(), 1);
  auto app = gui_harness::start_app(std::move(ctx));
  ASSERT_TRUE(app.ok());
  GtkWindow* w = GTK_WINDOW((*app)->native_window("main"));
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  // 736 is 800 less 64 and 536 is 600 less 64, so the window stays smaller than the screen instead
  // of taking its usual 1280 x 820.
  EXPECT_EQ(width, 736);
  EXPECT_EQ(height, 536);
  gtk_window_resize(w, 10, 10);
  // The condition is not expected to come true: the wait runs its full two seconds to give the
  // resize time to act. The size then still being 736 x 536 shows that the minimum, 960 x 640 on a
  // large screen, was lowered to fit.
  run_until(
      [&] {
        gtk_window_get_size(w, &width, &height);
        return width < 736;
      },
      2000);
  EXPECT_EQ(width, 736);
  EXPECT_EQ(height, 536);
  gtk_widget_destroy(GTK_WIDGET(w));
  pump(50);
  gui_harness::remove_home(h);
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The checking variant answers false without a display instead of ending the process, which
  // leaves room for a hint on how to run the tests.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "window tests need a display (run under xvfb-run)\n");
    return 1;
  }
  // Runs once, before any test starts an application.
  norvi::crypto::init();
  return RUN_ALL_TESTS();
}
