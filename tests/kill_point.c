/* The durable calls of a test program, counted on its start-up thread, killed or failed at a chosen point
 * (kill_point.h). */
#define _GNU_SOURCE
#include "tests/kill_point.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
  kFsync, kFdatasync, kRename, kRenameat, kRenameat2, kLink, kLinkat, kUnlink, kUnlinkat, kMkdir, kMkdirat,
  kWrite, kOpen, kOpenat, kCalls
};
static const char* const kNames[kCalls] = {"fsync",  "fdatasync", "rename",   "renameat", "renameat2",
                                           "link",   "linkat",    "unlink",   "unlinkat", "mkdir",
                                           "mkdirat", "write",    "open",     "openat"};

/* The errors each call can meet on a local disk, as its manual page lists them (of EIO, ENOSPC, EDQUOT, EACCES,
 * EPERM, ENAMETOOLONG, EMFILE, EROFS): a failure point fails the call with one of these, never with one it cannot
 * give. A sync reports a write-back that failed (EIO) or found no room (ENOSPC, EDQUOT); a rename, a link or a new
 * folder can be refused by the folder's mode (EACCES), by a sticky folder or an attribute (EPERM), by a read-only
 * file system (EROFS), by a name past the file system's limit (ENAMETOOLONG) or find no room for the new entry
 * (ENOSPC, EDQUOT), and link and unlink list EIO as well; a removal needs no room. A write to a file meets the disk
 * (EIO) and its room (ENOSPC, EDQUOT). An open that creates is refused as a new entry is, and finds no descriptor
 * left (EMFILE). */
enum { kMostErrors = 7 };
static const int kErrors[kCalls][kMostErrors + 1] = {
    [kFsync] = {EIO, ENOSPC, EDQUOT},
    [kFdatasync] = {EIO, ENOSPC, EDQUOT},
    [kRename] = {EACCES, EPERM, EROFS, ENAMETOOLONG, ENOSPC, EDQUOT},
    [kRenameat] = {EACCES, EPERM, EROFS, ENAMETOOLONG, ENOSPC, EDQUOT},
    [kRenameat2] = {EACCES, EPERM, EROFS, ENAMETOOLONG, ENOSPC, EDQUOT},
    [kLink] = {EACCES, EPERM, EROFS, ENAMETOOLONG, ENOSPC, EDQUOT, EIO},
    [kLinkat] = {EACCES, EPERM, EROFS, ENAMETOOLONG, ENOSPC, EDQUOT, EIO},
    [kUnlink] = {EACCES, EPERM, EROFS, ENAMETOOLONG, EIO},
    [kUnlinkat] = {EACCES, EPERM, EROFS, ENAMETOOLONG, EIO},
    [kMkdir] = {EACCES, EPERM, EROFS, ENAMETOOLONG, ENOSPC, EDQUOT},
    [kMkdirat] = {EACCES, EPERM, EROFS, ENAMETOOLONG, ENOSPC, EDQUOT},
    [kWrite] = {EIO, ENOSPC, EDQUOT},
    [kOpen] = {EACCES, EPERM, EROFS, ENAMETOOLONG, ENOSPC, EDQUOT, EMFILE},
    [kOpenat] = {EACCES, EPERM, EROFS, ENAMETOOLONG, ENOSPC, EDQUOT, EMFILE},
};

static const struct {
  int code;
  const char* name;
} kErrorNames[] = {{EIO, "EIO"},       {ENOSPC, "ENOSPC"},           {EDQUOT, "EDQUOT"}, {EACCES, "EACCES"},
                   {EPERM, "EPERM"},   {ENAMETOOLONG, "ENAMETOOLONG"}, {EMFILE, "EMFILE"}, {EROFS, "EROFS"}};
enum { kErrorCount = sizeof kErrorNames / sizeof kErrorNames[0] };

static long counts[kCalls];
static int armed_call = -1;
static long armed_n;
static int armed_error; /* 0: the armed point kills; else the errno the armed call fails with */
static pid_t startup_thread;

/* Before any other constructor of the program: the start-up thread's id is the process's id. */
__attribute__((constructor(101))) static void note_startup_thread(void) { startup_thread = getpid(); }

static int on_startup_thread(void) { return startup_thread != 0 && gettid() == startup_thread; }

/* Counts a call about to be made: 0 to make it, else the errno it fails with instead. An armed kill never returns.
 * Only the start-up thread of the original process counts: another thread, or a child between fork and exec, has
 * a thread id of its own. */
static int enter(int call) {
  if (!on_startup_thread()) return 0;
  if (++counts[call] == armed_n && call == armed_call) {
    if (armed_error != 0) return armed_error;
    raise(SIGKILL);
    for (;;) pause();
  }
  return 0;
}

static void* next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == NULL) {
    fputs("kill_point: a durable call has no next definition\n", stderr);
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

/* Enters `call`; when its point fails it, the definition returns -1 with that errno. */
#define ENTER(call) \
  do { \
    const int failed = enter(call); \
    if (failed != 0) { \
      errno = failed; \
      return -1; \
    } \
  } while (0)

int fsync(int fd) {
  FORWARD(fsync);
  ENTER(kFsync);
  return real(fd);
}

int fdatasync(int fd) {
  FORWARD(fdatasync);
  ENTER(kFdatasync);
  return real(fd);
}

int rename(const char* from, const char* to) {
  FORWARD(rename);
  ENTER(kRename);
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  FORWARD(renameat);
  ENTER(kRenameat);
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  FORWARD(renameat2);
  ENTER(kRenameat2);
  return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  FORWARD(link);
  ENTER(kLink);
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  FORWARD(linkat);
  ENTER(kLinkat);
  return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  FORWARD(unlink);
  ENTER(kUnlink);
  return real(path);
}

int unlinkat(int dir, const char* name, int flags) {
  FORWARD(unlinkat);
  ENTER(kUnlinkat);
  return real(dir, name, flags);
}

int mkdir(const char* path, mode_t mode) {
  FORWARD(mkdir);
  ENTER(kMkdir);
  return real(path, mode);
}

int mkdirat(int dir, const char* name, mode_t mode) {
  FORWARD(mkdirat);
  ENTER(kMkdirat);
  return real(dir, name, mode);
}

/* Writes count only into regular files: the start-up's lines on standard error and its pipes are not the disk. */
ssize_t write(int fd, const void* bytes, size_t n) {
  FORWARD(write);
  struct stat st;
  if (on_startup_thread() && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ENTER(kWrite);
  return real(fd, bytes, n);
}

/* Opens count only when they may create a file. */
static int creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int open(const char* path, int flags, ...) {
  FORWARD(open);
  mode_t mode = 0;
  if (creates(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
    ENTER(kOpen);
  }
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  FORWARD(openat);
  mode_t mode = 0;
  if (creates(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
    ENTER(kOpenat);
  }
  return real(dir, path, flags, mode);
}

static int call_of(const char* call) {
  for (int i = 0; i < kCalls; ++i) {
    if (strcmp(call, kNames[i]) == 0) return i;
  }
  return -1;
}

int kill_point_arm(const char* call, long n) {
  const int found = call_of(call);
  if (n < 1 || found < 0) return -1;
  armed_call = found;
  armed_n = n;
  armed_error = 0;
  return 0;
}

int kill_point_fail(const char* call, long n, const char* error) {
  const int found = call_of(call);
  if (n < 1 || found < 0) return -1;
  for (int i = 0; i < kErrorCount; ++i) {
    if (strcmp(error, kErrorNames[i].name) != 0) continue;
    for (const int* e = kErrors[found]; *e != 0; ++e) {
      if (*e == kErrorNames[i].code) {
        armed_call = found;
        armed_n = n;
        armed_error = *e;
        return 0;
      }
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

static const char* error_name(int code) {
  for (int i = 0; i < kErrorCount; ++i) {
    if (kErrorNames[i].code == code) return kErrorNames[i].name;
  }
  return "?";
}

int kill_point_write_errors(FILE* out) {
  for (int i = 0; i < kCalls; ++i) {
    fprintf(out, "%s\"%s\": [", i == 0 ? "{" : ", ", kNames[i]);
    for (const int* e = kErrors[i]; *e != 0; ++e) fprintf(out, "%s\"%s\"", e == kErrors[i] ? "" : ", ", error_name(*e));
    fputs("]", out);
  }
  fputs("}\n", out);
  return ferror(out) ? -1 : 0;
}
