// A fake weather provider for tests: an HTTP server on 127.0.0.1 that answers forecast queries in the provider's
// form with a temperature the test chooses, logs every query it was sent, and misbehaves on request. A second
// listener beside it accepts connections and drops them without a byte.
//
// Modes: "ok" (a forecast, with its length announced), "chunked" (the same forecast in chunks), "500" (status
// 500), "garbage" (status 200 with a body that is not JSON), "slow" (the forecast after `slow_ms`).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace fake_provider {

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // Starts both listeners on free ports of 127.0.0.1; false when one cannot listen.
  bool start();
  void stop();
  int port() const { return port_; }
  int drop_port() const { return drop_port_; }

  void set_mode(const std::string& mode);
  void set_temperature(double celsius);
  void set_slow_ms(int ms);
  // The path and query of every forecast request, in arrival order.
  std::vector<std::string> queries() const;
  int dropped() const { return dropped_.load(); }

 private:
  // The forecast body for a query's latitude, longitude and unit (under the lock).
  std::string forecast(double latitude, double longitude, const std::string& unit) const;
  void drop_loop();

  std::unique_ptr<httplib::Server> server_;
  std::thread server_thread_;
  std::thread drop_thread_;
  int port_ = 0;
  int drop_port_ = 0;
  int drop_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> dropped_{0};
  mutable std::mutex mu_;
  std::string mode_ = "ok";
  double temperature_ = 21.5;
  int slow_ms_ = 20000;
  std::vector<std::string> queries_;
};

}  // namespace fake_provider
