// Running work on the GTK main thread from any other thread.
#pragma once

#include <functional>
#include <future>
#include <memory>

namespace norvi::shell {

// Queues `fn` on the main loop at default priority. Invoke replies and events share this one queue, so
// anything queued earlier runs earlier.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and hands its value back through a future. Never call from the main thread and
// then wait on the future.
template <typename T>
std::future<T> call_on_main(std::function<T()> fn) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto fut = task->get_future();
  post_to_main([task] { (*task)(); });
  return fut;
}

}  // namespace norvi::shell
