#include "platform/runtime.hpp"

namespace norvi {

Runtime::Runtime(Options options) : guard_(asio::make_work_guard(io_)), pool_(options.blocking_threads) {
  for (std::size_t i = 0; i < options.workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  pool_.join();
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace norvi
