/*
 * Serves canned weather forecasts over HTTP on loopback, and beside that runs a raw TCP listener
 * that closes its connections unanswered. The constructor only registers the route; start() binds
 * both ports and gives each listener a thread, and stop() or the destructor ends them. Setters
 * called from the test's thread change the mode, temperature and delay that request handlers read,
 * so these fields and the query log are guarded by one mutex. The stop flag and drop counter are
 * atomics, read without that mutex.
 */
#include "tests/fake_provider/fake_provider.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fake_provider {

using Json = nlohmann::json;

FakeProvider::FakeProvider() : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/v1/forecast", [this](const httplib::Request& req, httplib::Response& res) {
    std::string mode;
    int slow_ms = 0;
    {
      // Logged before the mode is looked at, so failed and garbage answers count as queries too.
      // Mode and delay are copied so that the slow wait below runs without the lock, leaving
      // setters and other requests free to proceed.
      std::lock_guard<std::mutex> lock(mu_);
      queries_.push_back(req.target);
      mode = mode_;
      slow_ms = slow_ms_;
    }
    if (mode == "500") {
      res.status = 500;
      res.set_content("{\"error\":true,\"reason\":\"fake failure\"}", "application/json");
      return;
    }
    if (mode == "garbage") {
      res.set_content("<html>not a forecast</html>", "application/json");
      return;
    }
    if (mode == "slow") {
      // Sleeps in 10 ms steps so that stop() need not wait out the whole delay.
      for (int waited = 0; waited < slow_ms && !stopping_.load(); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const double latitude = std::stod(req.get_param_value("latitude"));
    const double longitude = std::stod(req.get_param_value("longitude"));
    const std::string unit = req.has_param("temperature_unit") ? req.get_param_value("temperature_unit") : "celsius";
    std::string body;
    {
      // The temperature is read only now, so one set during a slow wait shows in this answer,
      // while the mode stays as it was on arrival.
      std::lock_guard<std::mutex> lock(mu_);
      body = forecast(latitude, longitude, unit);
    }
    if (mode == "chunked") {
      // The provider runs after this handler has returned, so the lambda shares ownership of the
      // body. A 1500-byte body goes out as 700, 700 and 100 bytes, then the call at offset 1500
      // ends it.
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_chunked_content_provider("application/json", [shared](size_t offset, httplib::DataSink& sink) {
        if (offset >= shared->size()) {
          sink.done();
          return true;
        }
        const size_t n = std::min<size_t>(700, shared->size() - offset);
        sink.write(shared->data() + offset, n);
        return true;
      });
      return;
    }
    res.set_content(body, "application/json");
  });
}

FakeProvider::~FakeProvider() { stop(); }

std::string FakeProvider::forecast(double latitude, double longitude, const std::string& unit) const {
  // 21.5 becomes 70.7 in Fahrenheit. The hourly and daily offsets below are added after
  // conversion, so they are the same numbers in either unit.
  const double t = unit == "fahrenheit" ? temperature_ * 9 / 5 + 32 : temperature_;
  Json hourly = {{"time", Json::array()}, {"temperature_2m", Json::array()}, {"weather_code", Json::array()},
                 {"is_day", Json::array()}};
  for (int h = 0; h < 24; ++h) {
    char time[32];
    // Hours start at noon: h = 11 gives 23:00 on the 1st, h = 12 gives 00:00 on the 2nd.
    std::snprintf(time, sizeof time, "2026-05-%02dT%02d:00", 1 + (12 + h) / 24, (12 + h) % 24);
    hourly["time"].push_back(time);
    hourly["temperature_2m"].push_back(t - h * 0.25);
    hourly["weather_code"].push_back(h < 6 ? 2 : 61);
    hourly["is_day"].push_back((12 + h) % 24 >= 6 && (12 + h) % 24 < 20 ? 1 : 0);
  }
  Json daily = {{"time", Json::array()}, {"weather_code", Json::array()}, {"temperature_2m_max", Json::array()},
                {"temperature_2m_min", Json::array()}};
  for (int d = 0; d < 7; ++d) {
    char date[16];
    std::snprintf(date, sizeof date, "2026-05-%02d", 1 + d);
    daily["time"].push_back(date);
    daily["weather_code"].push_back(d % 2 == 0 ? 3 : 95);
    daily["temperature_2m_max"].push_back(t + 3 + d);
    daily["temperature_2m_min"].push_back(t - 6 + d);
  }
  return Json{{"latitude", latitude},
              {"longitude", longitude},
              {"timezone", "UTC"},
              {"current", {{"time", "2026-05-01T12:00"}, {"interval", 900}, {"temperature_2m", t},
                           {"weather_code", 2}, {"is_day", 1}}},
              {"hourly", hourly},
              {"daily", daily}}
      .dump();
}

bool FakeProvider::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  server_thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  drop_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (drop_fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // Port 0 lets the kernel choose, and getsockname writes the chosen port back into addr.
  if (::bind(drop_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(drop_fd_, 16) != 0 ||
      ::getsockname(drop_fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    return false;
  }
  drop_port_ = ntohs(addr.sin_port);
  drop_thread_ = std::thread([this] { drop_loop(); });
  return true;
}

void FakeProvider::drop_loop() {
  while (!stopping_.load()) {
    pollfd p{drop_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice the stop flag when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(drop_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Wait for the request to arrive, then close without answering.
    pollfd q{fd, POLLIN, 0};
    ::poll(&q, 1, 1000);
    ::close(fd);
    dropped_.fetch_add(1);
  }
}

void FakeProvider::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop().
  if (stopping_.exchange(true)) return;
  server_->stop();
  if (server_thread_.joinable()) server_thread_.join();
  if (drop_thread_.joinable()) drop_thread_.join();
  // Closed after the join, since drop_loop polls this descriptor until it exits.
  if (drop_fd_ >= 0) ::close(drop_fd_);
  drop_fd_ = -1;
}

void FakeProvider::set_mode(const std::string& mode) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = mode;
}

void FakeProvider::set_temperature(double celsius) {
  std::lock_guard<std::mutex> lock(mu_);
  temperature_ = celsius;
}

void FakeProvider::set_slow_ms(int ms) {
  std::lock_guard<std::mutex> lock(mu_);
  slow_ms_ = ms;
}

std::vector<std::string> FakeProvider::queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

}  // namespace fake_provider
