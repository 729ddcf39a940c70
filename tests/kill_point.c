/* The durable calls of a test program, counted on its start-up thread and killed at a chosen point (kill_point.h). */
#define _GNU_SOURCE
#include "tests/kill_point.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kFsync, kFdatasync, kRename, kRenameat, kRenameat2, kLink, kLinkat, kUnlink, kUnlinkat, kMkdir, kMkdirat, kCalls };
static const char* const kNames[kCalls] = {"fsync",  "fdatasync", "rename", "renameat", "renameat2", "link",
                                           "linkat", "unlink",    "unlinkat", "mkdir",  "mkdirat"};

static long counts[kCalls];
static int armed_call = -1;
static long armed_n;
static pid_t startup_thread;

/* Before any other constructor of the program: the start-up thread's id is the process's id. */
__attribute__((constructor(101))) static void note_startup_thread(void) { startup_thread = getpid(); }

/* Counts a call about to be made; the armed point never returns. Only the start-up thread of the original process
 * counts: another thread, or a child between fork and exec, has a thread id of its own. */
static void enter(int call) {
  if (startup_thread == 0 || gettid() != startup_thread) return;
  if (++counts[call] == armed_n && call == armed_call) {
    raise(SIGKILL);
    for (;;) pause();
  }
}

static void* next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == NULL) {
    static const char text[] = "kill_point: a durable call has no next definition\n";
    if (write(2, text, sizeof text - 1) < 0) {}
    abort();
  }
  return found;
}

/* Each definition looks the C library's own up once (threads racing on the first call find the same one). */
#define FORWARD(name) \
  static __typeof__(&name) cached; \
  __typeof__(&name) real = __atomic_load_n(&cached, __ATOMIC_RELAXED); \
  if (real == NULL) { \
    real = (__typeof__(&name))next(#name); \
    __atomic_store_n(&cached, real, __ATOMIC_RELAXED); \
  }

int fsync(int fd) {
  FORWARD(fsync);
  enter(kFsync);
  return real(fd);
}

int fdatasync(int fd) {
  FORWARD(fdatasync);
  enter(kFdatasync);
  return real(fd);
}

int rename(const char* from, const char* to) {
  FORWARD(rename);
  enter(kRename);
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  FORWARD(renameat);
  enter(kRenameat);
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  FORWARD(renameat2);
  enter(kRenameat2);
  return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  FORWARD(link);
  enter(kLink);
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  FORWARD(linkat);
  enter(kLinkat);
  return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  FORWARD(unlink);
  enter(kUnlink);
  return real(path);
}

int unlinkat(int dir, const char* name, int flags) {
  FORWARD(unlinkat);
  enter(kUnlinkat);
  return real(dir, name, flags);
}

int mkdir(const char* path, mode_t mode) {
  FORWARD(mkdir);
  enter(kMkdir);
  return real(path, mode);
}

int mkdirat(int dir, const char* name, mode_t mode) {
  FORWARD(mkdirat);
  enter(kMkdirat);
  return real(dir, name, mode);
}

int kill_point_arm(const char* call, long n) {
  if (n < 1) return -1;
  for (int i = 0; i < kCalls; ++i) {
    if (strcmp(call, kNames[i]) == 0) {
      armed_call = i;
      armed_n = n;
      return 0;
    }
  }
  return -1;
}

int kill_point_write_counts(const char* path) {
  FILE* out = fopen(path, "w");
  if (out == NULL) return -1;
  for (int i = 0; i < kCalls; ++i) fprintf(out, "%s\"%s\": %ld", i == 0 ? "{" : ", ", kNames[i], counts[i]);
  fputs("}\n", out);
  return fclose(out) == 0 ? 0 : -1;
}
