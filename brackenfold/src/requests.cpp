// Module service requests: the request operation of the registry and the line exchange with a running service.
//
// A request is checked in full before the registry lock is taken (its shape, its operation and scope, the size of
// its payload) and against the module's recorded state under the lock. A failed exchange never leaves the
// service running: the module is released (service stopped, lease given back) and a "HEALTH_HOLD" receipt keeps
// the module's state with health "HOLD", so only a recovery serves it again.
#include "brackenfold/src/requests.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "brackenfold/src/registry.hpp"

namespace norvi_brackenfold {
namespace {

using Clock = std::chrono::steady_clock;

struct Request {
  std::string operation;
  std::string scope;
  Json payload;
  std::optional<std::string> host;
};

// The request record: operation, scope and payload required, host optional (a text or null); nothing else.
std::optional<Request> decode_request(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Request r;
  bool has_operation = false, has_scope = false, has_payload = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "operation" && member.is_string()) {
      r.operation = member.get<std::string>();
      has_operation = true;
    } else if (key == "scope" && member.is_string()) {
      r.scope = member.get<std::string>();
      has_scope = true;
    } else if (key == "payload") {
      r.payload = member;
      has_payload = true;
    } else if (key == "host" && (member.is_string() || member.is_null())) {
      if (member.is_string()) r.host = member.get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  if (!has_operation || !has_scope || !has_payload) return std::nullopt;
  return r;
}

}  // namespace

Error wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return error("MODULE_SERVICE_TIMEOUT");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    const int timeout = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return (p.revents & events) != 0 ? Error::Ok() : error("MODULE_SERVICE_CRASHED");
    if (n == 0) return error("MODULE_SERVICE_TIMEOUT");
    if (errno != EINTR) return error("MODULE_SERVICE_CRASHED");
  }
}

Result<Json> service_exchange(ServiceEntry& entry, const Json& payload, unsigned deadline_seconds) {
  // Numbered below: the steps of one exchange with a service.
  // 1. The child must still be there.
  if (entry.supervisor) {
    auto status = entry.supervisor->try_wait();
    if (!status) return error("MODULE_SERVICE_CRASHED");
    if (status->has_value()) {
      entry.reaped = true;
      return error("MODULE_SERVICE_CRASHED");
    }
  } else if (entry.reaped || entry.child.try_wait()) {
    entry.reaped = true;
    return error("MODULE_SERVICE_CRASHED");
  }

  // 2. The request line.
  std::string line;
  if (Error e = write_canonical_json(payload, line); !e.ok()) return e;
  if (line.size() >= kRequestLineLimit) return error("MODULE_REQUEST_TOO_LARGE");
  line.push_back('\n');

  // 3. One deadline for the whole exchange.
  const auto deadline = Clock::now() + std::chrono::seconds(deadline_seconds);

  // 4. Writing.
  const int in = entry.request_pipe.get();
  std::size_t written = 0;
  while (written < line.size()) {
    if (Error e = wait_ready(in, POLLOUT, deadline); !e.ok()) return e;
    const ssize_t n = ::write(in, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return error("MODULE_SERVICE_CRASHED");
    }
    if (n == 0) return error("MODULE_SERVICE_CRASHED");
    written += static_cast<std::size_t>(n);
  }

  // 5. Reading up to the first line feed.
  const int out = entry.reply_pipe.get();
  std::string reply;
  char chunk[kReplyChunk];
  for (;;) {
    if (Error e = wait_ready(out, POLLIN, deadline); !e.ok()) return e;
    const ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return error("MODULE_SERVICE_CRASHED");
    }
    if (n == 0) return error("MODULE_SERVICE_CRASHED");
    const std::size_t searched = reply.size();
    reply.append(chunk, static_cast<std::size_t>(n));
    if (reply.size() > kReplyReadLimit) return error("MODULE_REPLY_TOO_LARGE");
    // Bytes read earlier hold no line feed, so the search starts where the new bytes do.
    const auto feed = reply.find('\n', searched);
    if (feed == std::string::npos) continue;
    if (feed + 1 != reply.size()) return error("MODULE_REPLY_INVALID");
    auto value = parse_strict_json(std::string_view(reply).substr(0, feed));
    if (!value) return error("MODULE_REPLY_INVALID");
    return std::move(*value);
  }
}

Result<Json> Registry::request(const std::string& module_id, const Json& value) {
  // Numbered below: the steps of a module request.
  // 1-4. The request on its own, before the lock.
  auto decoded = decode_request(value);
  if (!decoded) return error("MODULE_REQUEST_INVALID");
  Request& r = *decoded;
  if (!valid_short_text(r.operation)) return error("MODULE_REQUEST_INVALID");
  const bool network = r.scope == "network";
  if (!network && !(r.scope == "local" && !r.host)) return error("MODULE_REQUEST_INVALID");
  {
    auto canonical = canonical_json(r.payload);
    if (!canonical) return canonical.status();
    if (canonical->size() >= kRequestLineLimit) return error("MODULE_REQUEST_TOO_LARGE");
  }

  // 5-8. Under the lock: the verified journal, the manifest in place, the module's current receipt.
  auto held = lock_state(*this);
  if (!held) return held.status();
  auto state = load_registry_state(*this, held->root.fd());
  if (!state) return state.status();
  auto manifest = load_manifest(*this, module_id);
  if (!manifest) return manifest.status();
  auto current = current_receipt(*this, *state, module_id);
  if (!current) return current.status();

  // 9-17. The module as recorded and as this handle runs it.
  const std::string& s = current->state;
  if (s != "ACTIVE" && s != "READY" && s != "QUIET") return error("MODULE_UNAVAILABLE");
  if (Error e = check_bound_permissions(manifest->permissions, current->permissions); !e.ok()) return e;
  std::set<std::string> visiting;
  if (Error e = check_dependencies(*this, module_id, *manifest, *state, visiting); !e.ok()) return e;
  if (network) {
    if (s != "ACTIVE") return error("MODULE_NETWORK_INACTIVE");
    const auto& hosts = manifest->network_hosts;
    if (!r.host || std::find(hosts.begin(), hosts.end(), *r.host) == hosts.end()) {
      return error("MODULE_NETWORK_HOST_UNDECLARED");
    }
  }
  if (current->health != "RUNNING") return error("MODULE_RECOVERY_REQUIRED");
  auto entry = services.find(module_id);
  if (entry == services.end() && running_without_service.count(module_id) == 0) {
    return error("MODULE_RECOVERY_REQUIRED");
  }
  if (Error e = check_held_lease(*this, module_id); !e.ok()) return e;
  if (manifest->service_entrypoint.empty()) return error("MODULE_SERVICE_UNAVAILABLE");
  if (entry == services.end()) return error("MODULE_RECOVERY_REQUIRED");
  if (entry->second.instance != current->instance) return error("MODULE_INSTANCE_CONFLICT");

  // 18-20. The exchange; a failure stops the service and holds the module.
  auto reply = service_exchange(entry->second, r.payload, network ? kNetworkDeadlineSeconds : kLocalDeadlineSeconds);
  if (reply) return reply;
  release_module(*this, module_id);
  Receipt hold = *current;
  hold.event = "HEALTH_HOLD";
  hold.health = "HOLD";
  auto appended = append_receipt(*this, held->root.fd(), *state, std::move(hold));
  if (!appended) return appended.status();
  return reply.status();
}

}  // namespace norvi_brackenfold
