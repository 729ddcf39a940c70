/*
 * Reads facts about the machine from uname, sysconf and small system files, and finds out whether
 * a graphical session is reachable. File readings go through one bounded reader, which the
 * graphics card listing also uses for its one-line attributes. The display question has two
 * routes: a reader registered by the window shell, run on the main loop's thread, and a direct
 * attempt to connect to the session's sockets. The socket route answers when no reader is set,
 * when the loop is not running on another thread, or when the wait runs out.
 */
#include "platform/machine_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <glib.h>

namespace norvi::machine {

std::optional<std::string> uname_machine() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  std::string m(u.machine, ::strnlen(u.machine, sizeof(u.machine)));
  if (m.empty()) return std::nullopt;
  return m;
}

std::optional<std::string> read_system_file(const std::string& path, std::size_t cap) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The fstat check then refuses both.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  // Reads until end of file instead of trusting st_size, which is 0 for many files under /proc.
  // With a cap of 5000 the second read asks for at most 904 bytes. A read error drops what was
  // gathered.
  while (out.size() < cap) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof(buf), cap - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::uint64_t> online_cpus() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::optional<std::uint64_t> physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  const auto p = static_cast<std::uint64_t>(pages), s = static_cast<std::uint64_t>(page);
  // Dividing first shows whether the product fits in 64 bits, before it could wrap.
  if (p > UINT64_MAX / s) return std::nullopt;
  return p * s;
}

namespace {

std::optional<std::string> first_line(const std::string& path) {
  auto text = read_system_file(path, 4096);
  if (!text) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  if (line.empty()) return std::nullopt;
  return line;
}

bool is_card_name(const std::string& name) {
  // The digits-only rest keeps connectors such as card0-HDMI-A-1 out.
  if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool connect_unix(const std::string& path) {
  struct sockaddr_un addr {};
  // The length must stay below the size of sun_path, so that the zeroed address keeps a
  // terminating null after the copy.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

// The window shell's own reading of its display, set when the shell starts (none in a process without one).
std::atomic<ShellDisplayReader> shell_reader{nullptr};

// Shared by the waiting thread and the callback on the main thread; mu guards done and value.
struct MainCall {
  ShellDisplayReader reader = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  SessionDisplay value;
};

}  // namespace

std::vector<DrmCard> drm_cards(const std::string& class_dir) {
  std::vector<DrmCard> out;
  DIR* dir = ::opendir(class_dir.c_str());
  if (!dir) return out;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (is_card_name(name)) names.push_back(std::move(name));
  }
  ::closedir(dir);
  // Shorter names go first, so card2 precedes card10, which plain text order would reverse.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const auto& name : names) {
    DrmCard card;
    card.name = name;
    const std::string device = class_dir + "/" + name + "/device";
    card.vendor_id = first_line(device + "/vendor");
    card.product_name = first_line(device + "/product_name");
    card.vram_total = first_line(device + "/mem_info_vram_total");
    char target[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink((device + "/driver").c_str(), target, sizeof(target) - 1);
    if (n > 0) {
      std::string link(target, static_cast<std::size_t>(n));
      const auto slash = link.rfind('/');
      std::string base = slash == std::string::npos ? link : link.substr(slash + 1);
      if (!base.empty()) card.driver = base;
    }
    out.push_back(std::move(card));
  }
  return out;
}

SessionDisplay session_display_from_sockets() {
  SessionDisplay out;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    std::string path = wayland;
    if (path[0] != '/') {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      // A relative name without a runtime folder gives an empty path, which connect_unix refuses,
      // and the X check follows.
      path = runtime && *runtime ? std::string(runtime) + "/" + path : std::string();
    }
    if (connect_unix(path)) return SessionDisplay{true, "wayland"};
  }
  const char* x = std::getenv("DISPLAY");
  // A value with a host before the colon is skipped. For ":0.0" the digits stop at the dot, giving
  // /tmp/.X11-unix/X0.
  if (x && x[0] == ':') {
    std::string number;
    for (const char* p = x + 1; *p >= '0' && *p <= '9'; ++p) number.push_back(*p);
    if (!number.empty() && connect_unix("/tmp/.X11-unix/X" + number)) return SessionDisplay{true, "x11"};
  }
  return out;
}

void set_shell_display_reader(ShellDisplayReader reader) { shell_reader.store(reader); }

SessionDisplay session_display(std::chrono::milliseconds wait) {
  GMainContext* ctx = g_main_context_default();
  const ShellDisplayReader reader = shell_reader.load();
  // No window shell in this process, or nobody runs its main loop: its display is not ours to ask.
  if (!reader) return session_display_from_sockets();
  // Acquiring succeeds when no thread owns the context or this thread does. Waiting below would
  // then stall until the timeout, with nobody to run the callback.
  if (g_main_context_acquire(ctx)) {
    g_main_context_release(ctx);
    return session_display_from_sockets();
  }
  auto call = std::make_shared<MainCall>();
  call->reader = reader;
  // The callback holds its own reference, so a call that runs after the wait has expired still
  // writes to live memory.
  auto* held = new std::shared_ptr<MainCall>(call);
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<MainCall>*>(data);
        SessionDisplay v = c->reader();
        std::lock_guard<std::mutex> lock(c->mu);
        c->value = v;
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, +[](gpointer data) { delete static_cast<std::shared_ptr<MainCall>*>(data); });
  // Locked only after the invoke, which may run the callback directly on this thread; holding mu
  // then would deadlock.
  std::unique_lock<std::mutex> lock(call->mu);
  if (!call->cv.wait_for(lock, wait, [&] { return call->done; })) return session_display_from_sockets();
  return call->value;
}

}  // namespace norvi::machine
