#include "src/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/generated_context.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/thread.hpp"
#include "src/main.hpp"

namespace velko_norvi {
namespace {

constexpr std::size_t kContextStack = 8u * 1024 * 1024;

[[noreturn]] void fatal(const std::string& text, const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", text.c_str(), cause.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

int run(const RunOptions& options) {
  signal(SIGPIPE, SIG_IGN);
  // Library set-up that must happen before any thread starts.
  norvi::bound_allocation_arenas(kAllocationArenas);
  if (!norvi::crypto::init()) fatal("VELKO.NORVI failed to start", "cryptography is unavailable");
  if (!norvi::http::global_init()) fatal("VELKO.NORVI failed to start", "the HTTP client is unavailable");

  norvi::AppHooks hooks;
  hooks.on_window_event = on_window_event;
  hooks.setup = setup;
  hooks.invoke_handler = [](norvi::AppHost& app, norvi::Invocation inv) {
    return commands().dispatch(app, std::move(inv));
  };

  std::optional<norvi::ApplicationContext> context;
  auto thread = norvi::NamedThread::start("generated wevra context creation", kContextStack, [&context, &options] {
    try {
      context.emplace(options.build_context ? options.build_context() : generate_context());
    } catch (...) {
      std::fputs("the generated Wevra `Context` panicked during creation\n", stderr);
      std::fflush(stderr);
      _exit(101);
    }
  });
  if (!thread.ok()) fatal("unable to create thread with 8MiB stack", thread.status().text());
  thread->join();

  auto app = norvi::shell::Application::build(std::move(hooks), std::move(*context));
  if (!app.ok()) fatal("VELKO.NORVI failed to start", startup_failure_text(app.status()));
  (*app)->run();
  return 0;
}

}  // namespace velko_norvi
