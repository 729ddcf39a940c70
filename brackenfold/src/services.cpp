/*
 * Turns a checked manifest into a running service and ends it again. A start takes the lease,
 * stops the module's earlier service, hashes the executable, hands it to the supervisor and
 * readies the pipes; only then do the entry and the lease go into the registry's shared maps,
 * where requests look them up. A stop goes through the supervisor handle while the entry has one,
 * and otherwise signals the child directly.
 */
#include "brackenfold/src/services.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "brackenfold/src/registry.hpp"
#include "platform/proc_identity.hpp"

namespace norvi_brackenfold {
namespace {

// Both "/a/" and "/a" with "m" give "/a/m"; an empty folder gives "/m".
std::string service_path(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// `service_exchange` needs this for its deadline: on a blocking pipe, a long request line could
// hang in write after poll reported room. Existing flags are kept.
bool make_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The recorded start still describes the child: ours, in its own group, and not a process that reused the id.
bool still_recorded_child(const ServiceEntry& entry) {
  const auto& r = entry.start_record;
  const auto pid = static_cast<std::uint32_t>(entry.child.pid());
  // The child made itself leader of its own group before exec, so its group id must equal its pid.
  if (!r || r->pid != pid || r->uid != ::geteuid() || r->ppid != static_cast<std::uint32_t>(::getpid()) ||
      r->pgid != pid) {
    return false;
  }
  auto now = read_start_record(entry.child.pid());
  // A reused pid would show different start ticks.
  return now && now->start_ticks == r->start_ticks && now->pid == pid && now->uid == r->uid && now->pgid == pid &&
         now->ppid == r->ppid;
}

}  // namespace

std::optional<StartRecord> read_start_record(std::int32_t pid) {
  auto id = norvi::read_proc_identity(pid);
  if (!id) return std::nullopt;
  StartRecord r;
  r.pid = static_cast<std::uint32_t>(id->pid);
  r.uid = id->uid_effective;
  r.pgid = static_cast<std::uint32_t>(id->pgrp);
  r.ppid = static_cast<std::uint32_t>(id->ppid);
  r.start_ticks = id->start_ticks;
  return r;
}

void stop_service(ServiceEntry& entry) {
  // Moving out of an optional leaves it engaged, hence the reset below.
  std::optional<linux_supervision::Control> supervisor = std::move(entry.supervisor);
  entry.supervisor.reset();
  if (supervisor) {
    // Returns once the exit status is published; if that takes over 3 seconds, this whole process
    // exits.
    supervisor->stop();
    entry.reaped = true;
    entry.start_record.reset();
    supervisor.reset();  // asks once more; the supervisor has already ended
    return;
  }
  if (!entry.reaped && !entry.child.try_wait()) {
    // The negative pid signals the whole group, so the identity is checked first.
    if (still_recorded_child(entry)) ::kill(-static_cast<pid_t>(entry.child.pid()), SIGKILL);
    entry.child.kill();
  }
  entry.child.wait();
  entry.reaped = true;
  entry.start_record.reset();
}

Error spawn_service(Registry& registry, const std::string& module_id, const Manifest& manifest,
                    std::uint64_t instance) {
  // Held locally until the end, so each early error return gives the lease back.
  auto lease = acquire_lease(registry, module_id);
  if (!lease) return lease.status();
  stop_module(registry, module_id);

  // The mark lets `request` answer MODULE_SERVICE_UNAVAILABLE instead of asking for a recovery.
  if (manifest.service_entrypoint.empty()) {
    registry.running_without_service.insert(module_id);
    registry.leases[module_id] = std::move(*lease);
    return Error::Ok();
  }
  const std::string data_home = service_path(service_path(registry.state_root, "modules"), module_id);
  if (auto folder = check_state_root(data_home); !folder) return folder.status();

  const std::string module_folder = service_path(registry.catalogue_root, module_id);
  const std::string program = service_path(module_folder, manifest.service_entrypoint);
  // The descriptor hashed here is the one executed; the path in `command.program` serves only as
  // argv[0].
  auto executable = open_module_file(program);
  if (!executable) return executable.status();
  auto digest = file_digest(executable->get());
  if (!digest) return digest.status();
  auto sealed = manifest.files.find(manifest.service_entrypoint);
  if (sealed == manifest.files.end() || *digest != sealed->second) return error("MODULE_FILE_HASH_MISMATCH");

  linux_supervision::Command command;
  command.program = program;
  command.environment = {"XDG_DATA_HOME=" + data_home, "NORVI_MODULE_ID=" + module_id,
                         "NORVI_MODULE_AUTHORITY=NONE"};
  command.working_directory = module_folder;
  if (registry.service_options.before_start) registry.service_options.before_start(executable->get());
  auto started = linux_supervision::start(command, std::move(*executable), sealed->second,
                                          registry.service_options.faults);
  if (!started) return error("MODULE_SERVICE_SPAWN_FAILED");

  ServiceEntry entry;
  // Empty if the child's identity can't be read, in which case `still_recorded_child` refuses the
  // group kill.
  entry.start_record = read_start_record(started->child.pid());
  entry.request_pipe = started->child.take_stdin();
  entry.reply_pipe = started->child.take_stdout();
  entry.child = std::move(started->child);
  entry.supervisor.emplace(std::move(started->control));
  entry.instance = instance;
  if (!entry.request_pipe.valid() || !entry.reply_pipe.valid()) {
    return error("MODULE_SERVICE_SPAWN_FAILED");  // releasing the handle ends the child
  }
  if (!make_nonblocking(entry.request_pipe.get()) || !make_nonblocking(entry.reply_pipe.get())) {
    stop_service(entry);
    return error("MODULE_SERVICE_SPAWN_FAILED");
  }
  registry.services.insert_or_assign(module_id, std::move(entry));
  registry.leases[module_id] = std::move(*lease);
  return Error::Ok();
}

}  // namespace norvi_brackenfold
