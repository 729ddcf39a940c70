// The weather module in the real window under Xvfb, as an ordinary user (services never run as root): the owner
// starts the weather module from the module list, the weather card mounts, a place is picked and saved with
// consent, the fake provider's temperature shows on the card and in the header pill, and weather is turned off.
// Each step is saved as a screenshot (in NORVI_SHOT_DIR when set).
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "setup/core_setup.hpp"
#include "tests/fake_provider/fake_provider.hpp"
#include "tests/gui/window_fixture.hpp"
#include "tests/support/rig.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;

// The module host on the test catalogue, and core setup completed through its own request body.
norvi::Status complete_setup(norvi::AppHost& app, int provider_port) {
  auto data = app.data_root();
  if (!data.ok()) return data.status();
  auto modules = std::make_shared<Modules>(Modules::open(NORVI_TEST_MODULE_CATALOGUE, *data + "/brackenfold"));
  app.states().manage(modules);
  const CoreSetup core{*data + "/core"};
  for (const char* request :
       {R"({"action":"check_machine"})", R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[]})",
        R"({"action":"prepare_bundled"})", R"({"action":"accept_disclosures","acknowledged":true})",
        R"({"action":"complete"})"}) {
    Json reply = core_setup::handle_request(core, "main", Json::parse(request), modules.get());
    if (reply.value("ok", false) != true) return norvi::Status::Error("CORE", reply.dump());
  }
  // The weather service's test variant asks the fake provider.
  const fs::path folder = fs::path(*data) / "brackenfold" / "modules" / "norvi.weather" / "norvi";
  fs::create_directories(folder);
  for (fs::path p = folder; p != fs::path(*data) / "brackenfold" / "modules"; p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all);
  }
  const fs::path origin = folder / "test-provider-origin";
  std::ofstream(origin) << "http://127.0.0.1:" << provider_port << "\n";
  fs::permissions(origin, fs::perms::owner_read | fs::perms::owner_write);
  return norvi::Status::Ok();
}

class WeatherWindow : public gui_harness::WindowFixture {
 protected:
  WeatherWindow() { wait_ms_ = 20000; }

  void SetUp() override {
    NORVI_NEEDS_ORDINARY_USER("services never run as root; run as an ordinary user");
    make_home("norvi-weather-gui");
    keep_shots("weather-");
    ASSERT_TRUE(provider_.start());
    provider_.set_temperature(21.5);

    const int port = provider_.port();
    ASSERT_NO_FATAL_FAILURE(open_app([port](norvi::AppHost& app) {
      if (norvi::Status s = complete_setup(app, port); !s.ok()) return s;
      return setup(app);
    }));
    focus_view();
  }

  void TearDown() override {
    close_app();
    provider_.stop();
    if (!std::getenv("NORVI_SHOT_DIR")) gui_harness::remove_home(home_);
  }

  fake_provider::FakeProvider provider_;
};

TEST_F(WeatherWindow, OwnerStartsWeatherPicksAPlaceSeesTheTemperatureAndTurnsItOff) {
  const std::string start = ".brackenfold-item[data-module-id='norvi.weather'] .brackenfold-action";
  // This desktop was never paired with a Tarve, so the page greets the owner first; pairing has tests of its own,
  // and here the workspace is shown directly.
  ASSERT_TRUE(wait_js("document.getElementById('view-first-contact').hidden === false"));
  js("window.NorviUiModel.showView('view-realm'); 0");
  ASSERT_TRUE(wait_js("document.getElementById('view-realm').hidden === false"));
  click("#context-norvi");
  ASSERT_TRUE(wait_js("document.querySelector(\"" + start + "\")")) << js("document.querySelector('.brackenfold-list').textContent");
  EXPECT_EQ(js("document.querySelector(\"" + start + "\").textContent"), "\"Start\"");
  EXPECT_EQ(js("document.getElementById('norvi-weather-card').querySelector('.vk-weather') === null"), "true");
  shot("1-module-list");

  // Started, the module's card is added to the page and asks for the owner's weather.
  click(start);
  ASSERT_TRUE(wait_js("document.querySelector('#norvi-weather-card .vk-weather[data-weather-status=\"off\"]')"))
      << js("document.querySelector('.brackenfold-list').textContent");
  EXPECT_TRUE(wait_js("document.querySelector(\".brackenfold-item[data-module-id='norvi.weather'] .brackenfold-state\")"
                      ".textContent === 'Running'"));
  shot("2-started");

  click("#context-home");
  click(".vk-weather-search");
  ASSERT_TRUE(wait_js("document.activeElement === document.querySelector('.vk-weather-search')"));
  gui_harness::type_text(view_, "Bost");
  ASSERT_TRUE(wait_js("document.querySelector('.vk-weather-results button')"))
      << js("[document.querySelector('.vk-weather-search').value, typeof window.VkGaz, typeof window.VkPlaceSearch,"
            " document.activeElement && document.activeElement.className,"
            " Array.from(document.scripts).map(s => s.getAttribute('src')).filter(s => s && s.startsWith('modules/'))]");
  click(".vk-weather-results button");
  ASSERT_TRUE(wait_js("document.querySelector('.vk-weather-chosen').textContent === 'Boston'"));
  click(".vk-weather-consent input");
  ASSERT_TRUE(wait_js("document.querySelector('.vk-weather-consent input').checked"));
  shot("3-place-chosen");
  click(".vk-weather-save");

  ASSERT_TRUE(wait_js("document.getElementById('vk-glance-wx').textContent === '22\\u00B0'"))
      << js("document.querySelector('.vk-weather').textContent");
  EXPECT_EQ(js("document.querySelector('.vk-weather-temp').textContent"), "\"22\u00B0C\"");
  EXPECT_EQ(js("document.querySelector('.vk-weather-place').textContent"), "\"Boston\"");
  EXPECT_EQ(js("document.querySelector('.vk-weather').getAttribute('data-weather-status')"), "\"current\"");
  const auto queries = provider_.queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_NE(queries[0].find("latitude=42.36&longitude=-71.06&"), std::string::npos) << queries[0];
  shot("4-weather-shown");

  click(".vk-weather-switch input");
  ASSERT_TRUE(wait_js("document.getElementById('vk-glance-wx').textContent === 'Weather'"));
  EXPECT_TRUE(wait_js("document.querySelector('.vk-weather-status').textContent === 'Weather is off.'"));
  js("window.__weatherState = null; window.NorviAdapter.invoke('norvi_modules_list', {}).then(r => {"
     " window.__weatherState = r.modules.find(m => m.module_id === 'norvi.weather').state; }); 0");
  EXPECT_TRUE(wait_js("window.__weatherState === 'QUIET'")) << js("window.__weatherState");
  EXPECT_EQ(provider_.queries().size(), 1u);
  shot("5-weather-off");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
