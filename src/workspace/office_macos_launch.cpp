// Starting what the owner asked for: a LibreOffice component as a process of its own, settled for two seconds,
// or a fixed web page in the verified browser. Both run the verified descriptor (execveat), never the path, with
// an emptied environment; the child inherits no descriptor of ours and, once it outlives the request, the
// process-wide reaper waits for it.
#include <chrono>
#include <thread>

#include "platform/environment.hpp"
#include "platform/file_paths.hpp"
#include "platform/process.hpp"
#include "workspace/office_macos.hpp"

namespace office_macos {

namespace {

namespace process = norvi::process;

constexpr std::chrono::milliseconds kSettle{2000};
constexpr std::chrono::milliseconds kSettlePoll{25};

// Copied from this process when set: the owner's home and language, and what a window needs to reach the
// display and the session bus.
constexpr const char* kCopiedVariables[] = {"HOME",           "LANG",         "LC_ALL",          "DISPLAY",
                                            "WAYLAND_DISPLAY", "XAUTHORITY",  "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

norvi::Status refuse(const char* sentence) { return norvi::Status::Error("OFFICE", sentence); }

bool is_component(OfficeSuite suite) {
  return suite == OfficeSuite::kWriter || suite == OfficeSuite::kCalc || suite == OfficeSuite::kImpress;
}

process::SpawnSpec spec_of(const LaunchCommand& command, int fd) {
  process::SpawnSpec launch;
  launch.program = process::Program::from_fd(fd);
  launch.argv = command.argv;
  launch.environment = command.environment;
  launch.cwd = command.cwd;
  launch.std_in = launch.std_out = launch.std_err = process::Stdio::kNull;
  return launch;
}

// Starts the component and watches it for two seconds: an exit with status 0 is a success, any other end a
// failure; still running, it is handed to the reaper and the request succeeds.
norvi::Status launch_and_settle(const LaunchCommand& command, int fd) {
  auto child = process::spawn(spec_of(command, fd));
  if (!child.ok()) return refuse("Your Office application could not be opened.");
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto ended = child->try_wait();
    if (!ended.ok()) return refuse("Your Office application could not be opened.");
    if (*ended) {
      if ((*ended)->success()) return norvi::Status::Ok();
      return refuse("Your Office application could not be opened.");
    }
    if (std::chrono::steady_clock::now() - started > kSettle) {
      if (!child->release_to_reaper().ok()) return norvi::Status::Error(kWaiterUnavailable);
      return norvi::Status::Ok();
    }
    std::this_thread::sleep_for(kSettlePoll);
  }
}

}  // namespace

std::string page_address(OfficeSuite suite) {
  switch (suite) {
    case OfficeSuite::kMicrosoft: return "https://www.office.com/";
    case OfficeSuite::kMicrosoftLicense: return "https://www.office.com/setup";
    case OfficeSuite::kLibreofficeDownload: return "https://www.libreoffice.org/download/download-libreoffice/";
    default: return std::string();
  }
}

LaunchCommand launch_command(const OfficeEnvironment&, OfficeSuite suite, const std::string& program) {
  LaunchCommand command;
  command.program = program;
  command.argv.push_back(program);
  switch (suite) {
    case OfficeSuite::kWriter: command.argv.push_back("--writer"); break;
    case OfficeSuite::kCalc: command.argv.push_back("--calc"); break;
    case OfficeSuite::kImpress: command.argv.push_back("--impress"); break;
    default: command.argv.push_back(page_address(suite)); break;
  }
  command.environment.push_back("PATH=/usr/bin:/bin");
  for (const char* name : kCopiedVariables) {
    auto value = norvi::env_value(name);
    if (!value) continue;
    std::string entry(name);
    entry.append(1, '=').append(*value);
    command.environment.push_back(std::move(entry));
  }
  return command;
}

norvi::Status open_suite(const OfficeEnvironment& env, OfficeSuite suite) {
  if (is_component(suite)) {
    const std::string bundle = office_bundle(env);
    auto first = verify_application(env, bundle, AppKind::kOffice);
    if (!first.ok()) return first.status();
    const LaunchCommand command =
        launch_command(env, suite, norvi::fs::join_path(bundle, "program/oosplash"));
    auto second = verify_for_launch(env, bundle, AppKind::kOffice);
    if (!second.ok()) return second.status();
    if (!same_copy(*first, second->app)) return refuse("Office application changed during review.");
    return launch_and_settle(command, second->fd.get());
  }

  auto browser = trusted_safari(env);
  if (!browser.ok()) return browser.status();
  auto second = verify_for_launch(env, browser->second, AppKind::kBrowser);
  if (!second.ok()) return second.status();
  if (!same_copy(browser->first, second->app)) return refuse("Office browser changed during review.");
  const LaunchCommand command = launch_command(env, suite, second->executable_path);
  auto child = process::spawn(spec_of(command, second->fd.get()));
  if (!child.ok()) return refuse("Your Office web page could not be opened.");
  if (!child->release_to_reaper().ok()) return norvi::Status::Error(kWaiterUnavailable);
  return norvi::Status::Ok();
}

}  // namespace office_macos
