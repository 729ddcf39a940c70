#include "src/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace

int run(const RunOptions& options) {
  signal(SIGPIPE, SIG_IGN);
  // Library set-up that must happen before any thread starts.
  norvi::bound_allocation_arenas(kAllocationArenas);
  if (!norvi::crypto::init()) stop_start(norvi::Status::Error("CRYPTO_UNAVAILABLE", "cryptography is unavailable"));
  if (!norvi::http::global_init()) {
    stop_start(norvi::Status::Error("HTTP_UNAVAILABLE", "the HTTP client is unavailable"));
  }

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
      // Told in words like every stop, then the fault's own line, last.
      std::fprintf(stderr, "%s: %s\n", kFailedToStart,
                   startup_failure_text(norvi::Status::Error("CONTEXT_FAULT")).c_str());
      std::fputs("the generated Wevra `Context` panicked during creation\n", stderr);
      std::fflush(stderr);
      _exit(101);
    }
  });
  if (!thread.ok()) {
    stop_start(norvi::Status::Error(thread.status().code(),
                                    "unable to create thread with 8MiB stack: " + thread.status().text()));
  }
  thread->join();

  auto app = norvi::shell::Application::build(std::move(hooks), std::move(*context));
  if (!app.ok()) stop_start(app.status());
  (*app)->run();
  return 0;
}

}  // namespace velko_norvi
