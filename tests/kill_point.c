/* The calls of a test program that meet the disk, counted on its start-up thread, killed or failed at a chosen
 * point (kill_point.h). Built twice: into build/tests/migration_step, and with KILL_POINT_CHILD as the library the
 * step preloads into the records component it starts, whose calls count as "records:CALL". */
#define _GNU_SOURCE
#include "tests/kill_point.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

enum {
  kFsync, kFdatasync, kRename, kRenameat, kRenameat2, kLink, kLinkat, kUnlink, kUnlinkat, kMkdir, kMkdirat,
  kWrite, kOpen, kOpenat, kRead, kReaddir, kOpenExisting, kOpenatExisting, kFlock, kFchmod, kClose, kCalls
};
static const char* const kNames[kCalls] = {
    "fsync", "fdatasync", "rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "mkdir",
    "mkdirat", "write", "open", "openat", "read", "readdir", "open_existing", "openat_existing", "flock", "fchmod",
    "close"};

/* The step's own calls, and the records component's. */
enum { kStep, kRecords, kSides };
static const char* const kSidePrefix[kSides] = {"", "records:"};
#ifdef KILL_POINT_CHILD
static const int side = kRecords;
#else
static const int side = kStep;
#endif

/* The errors each call can meet on a local disk, as its manual page lists them: a failure point fails the call with
 * one of these, never with one it cannot give. A sync reports a write-back that failed (EIO) or found no room
 * (ENOSPC, EDQUOT); a rename, a link or a new folder can be refused by the folder's mode (EACCES), by a sticky
 * folder or an attribute (EPERM), by a read-only file system (EROFS), by a name past the file system's limit
 * (ENAMETOOLONG) or find no room for the new entry (ENOSPC, EDQUOT), and link and unlink list EIO as well; a removal
 * needs no room. A write to a file meets the disk (EIO) and its room (ENOSPC, EDQUOT). An open that creates is
 * refused as a new entry is, and finds no descriptor left (EMFILE).
 * A read of a file meets the disk (EIO). A folder's listing is read from the disk part by part (getdents64 under
 * readdir), so any readdir may be the one that reads the next part and fails (EIO); a folder removed meanwhile
 * reads as its end, never as an error. An open of what exists is refused by a mode (EACCES), or finds no
 * descriptor left to the process (EMFILE) or to the system (ENFILE), or no kernel memory (ENOMEM); it makes no
 * entry, so no room, name or read-only file system is met (the program's opens of existing files for writing are
 * its lock files', which a read-only disk refuses before, at their creation). A lock request finds no lock record
 * left (ENOLCK), or, when it does not wait (LOCK_NB), another process holding the lock at that moment
 * (EWOULDBLOCK; a request that waits meets that as a wait, and is made). A change of mode meets the disk (EIO), an
 * attribute (EPERM) or a read-only file system (EROFS). A close of a file reports a write-back that failed (EIO). */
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
    [kRead] = {EIO},
    [kReaddir] = {EIO},
    [kOpenExisting] = {EACCES, EMFILE, ENFILE, ENOMEM},
    [kOpenatExisting] = {EACCES, EMFILE, ENFILE, ENOMEM},
    [kFlock] = {ENOLCK, EWOULDBLOCK},
    [kFchmod] = {EIO, EPERM, EROFS},
    [kClose] = {EIO},
};

static const struct {
  int code;
  const char* name;
} kErrorNames[] = {{EIO, "EIO"},       {ENOSPC, "ENOSPC"}, {EDQUOT, "EDQUOT"}, {EACCES, "EACCES"},
                   {EPERM, "EPERM"},   {ENAMETOOLONG, "ENAMETOOLONG"},       {EMFILE, "EMFILE"},
                   {EROFS, "EROFS"},   {ENFILE, "ENFILE"}, {ENOMEM, "ENOMEM"}, {ENOLCK, "ENOLCK"},
                   {EWOULDBLOCK, "EWOULDBLOCK"}};
enum { kErrorCount = sizeof kErrorNames / sizeof kErrorNames[0] };

/* The counts and the armed point: in a memory file the step maps and its records component maps too, so that the
 * component's runs count on from one another and from the point the step armed. */
struct shared {
  long counts[kSides][kCalls];
  /* The same counts without the opens of folders (O_DIRECTORY): the walks from "/" that a start makes again where
   * it cannot prove a folder above its paths unchanged (a shared temporary folder, changed by anyone at any moment)
   * open folders only, so a count of the other calls names the same call whatever the machine did meanwhile. */
  long file_counts[kSides][kCalls];
  int armed_side;
  int armed_call; /* -1: none */
  long armed_n;
  int armed_error; /* 0: the armed point kills; else the errno the armed call fails with */
  int armed_files; /* 1: armed_n counts file_counts, and an open of a folder is never the armed call */
  /* Every call of a side but the opens of folders, whatever its kind: where a start is, the same on any machine. */
  long files_made[kSides];
  /* Where not empty: the armed call is the first whose place (as the places file writes it) is this one once the
   * side has made armed_n calls but the opens of folders (files_made): an open of a folder named by where the start
   * is and what it opens, which the walks made before it do not move to another folder. */
  char armed_place[2 * PATH_MAX];
  int fired; /* the armed point has been met */
};
static struct shared own = {.armed_call = -1};
static struct shared* state = &own;
static pid_t startup_thread;
static int places_fd = -1; /* where each counted call is written, -1: nowhere */

#define SHARED_VARIABLE "NORVI_KILL_POINT_SHARED"
#define PLACES_VARIABLE "NORVI_KILL_POINT_PLACES"

static int raw_open(const char* path, int flags) { return (int)syscall(SYS_openat, AT_FDCWD, path, flags, 0600); }

static void raw_write(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    const long done = syscall(SYS_write, fd, bytes, n);
    if (done <= 0) return;
    bytes += done;
    n -= (size_t)done;
  }
}

static int on_startup_thread(void) { return startup_thread != 0 && gettid() == startup_thread; }

/* What a call concerns: a descriptor (fd >= 0), or a path relative to a folder's descriptor, and for a rename or a
 * link a second one; `folder`: an open of a folder (O_DIRECTORY). */
struct place {
  int fd;
  int dir;
  const char* path;
  int dir2;
  const char* path2;
  int folder;
};

/* The path a descriptor has (as /proc shows it), into `out`; its length, 0 when unknown. */
static size_t path_of_fd(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t got = readlink(link, out, size - 1);
  const size_t n = got < 0 ? 0 : (size_t)got;
  out[n] = '\0';
  return n;
}

/* `path` relative to the folder `dir` (or the working folder), as one path. */
static void path_of(int dir, const char* path, char* out, size_t size) {
  size_t n = 0;
  out[0] = '\0';
  if (path[0] != '/') {
    if (dir == AT_FDCWD) {
      if (getcwd(out, size) == NULL) out[0] = '\0';
      n = strlen(out);
    } else {
      n = path_of_fd(dir, out, size);
    }
    if (n + 1 < size && (n == 0 || out[n - 1] != '/')) out[n++] = '/';
  }
  const size_t len = strlen(path);
  const size_t take = len < size - 1 - n ? len : size - 1 - n;
  memcpy(out + n, path, take);
  out[n + take] = '\0';
}

static void escape_into(char* line, size_t* at, size_t size, const char* text) {
  for (; *text != '\0' && *at + 2 < size; ++text) {
    if (*text == '\n' || *text == '\\') {
      line[(*at)++] = '\\';
      line[(*at)++] = *text == '\n' ? 'n' : '\\';
    } else {
      line[(*at)++] = *text;
    }
  }
}

/* The place of a call as the places file writes it, into `out` (without a newline); its length. */
static size_t place_text(const struct place* where, char* out, size_t size) {
  char path[PATH_MAX];
  size_t at = 0;
  out[0] = '\0';
  if (where->fd >= 0) {
    path_of_fd(where->fd, path, sizeof path);
  } else {
    path_of(where->dir, where->path, path, sizeof path);
  }
  escape_into(out, &at, size, path);
  if (where->path2 != NULL) {
    escape_into(out, &at, size, " -> ");
    path_of(where->dir2, where->path2, path, sizeof path);
    escape_into(out, &at, size, path);
  }
  /* An open of a folder is written with a "/" at its end ("/" itself has one). */
  if (where->folder && at > 0 && out[at - 1] != '/' && at + 2 < size) out[at++] = '/';
  out[at] = '\0';
  return at;
}

/* One line of the places file; the call the armed point met is written with a "!" before its name. */
static void write_place(int call, long n, const char* place, int met) {
  char line[3 * PATH_MAX];
  size_t at = (size_t)snprintf(line, sizeof line, "%s%s%s %ld ", met ? "!" : "", kSidePrefix[side], kNames[call], n);
  const size_t len = strlen(place);
  const size_t take = len < sizeof line - 1 - at ? len : sizeof line - 1 - at;
  memcpy(line + at, place, take);
  at += take;
  line[at++] = '\n';
  raw_write(places_fd, line, at);
}

/* Counts a call about to be made: 0 to make it, else the errno it fails with instead. An armed kill never returns.
 * Only the start-up thread of the original process counts: another thread, or a child between fork and exec, has
 * a thread id of its own. */
static int enter(int call, struct place where) {
  if (!on_startup_thread()) return 0;
  const long n = __atomic_add_fetch(&state->counts[side][call], 1, __ATOMIC_SEQ_CST);
  const long nth_file = where.folder ? 0 : __atomic_add_fetch(&state->file_counts[side][call], 1, __ATOMIC_SEQ_CST);
  const long files_before = where.folder ? __atomic_load_n(&state->files_made[side], __ATOMIC_SEQ_CST)
                                         : __atomic_add_fetch(&state->files_made[side], 1, __ATOMIC_SEQ_CST) - 1;
  char place[2 * PATH_MAX];
  int placed = 0;
  int met = 0;
  if (call == state->armed_call && side == state->armed_side) {
    if (state->armed_place[0] != '\0') {
      if (files_before >= state->armed_n) {
        place_text(&where, place, sizeof place);
        placed = 1;
        met = strcmp(place, state->armed_place) == 0;
      }
    } else {
      met = (state->armed_files ? nth_file : n) == state->armed_n;
    }
    met = met && !__atomic_exchange_n(&state->fired, 1, __ATOMIC_SEQ_CST);
  }
  if (places_fd >= 0) {
    if (!placed) place_text(&where, place, sizeof place);
    write_place(call, n, place, met);
  }
  if (met) {
    if (state->armed_error != 0) return state->armed_error;
    raise(SIGKILL);
    for (;;) pause();
  }
  return 0;
}

#define ON_FD(fd) ((struct place){(fd), AT_FDCWD, NULL, AT_FDCWD, NULL, 0})
#define AT(dir, path) ((struct place){-1, (dir), (path), AT_FDCWD, NULL, 0})
#define BOTH(dir, path, dir2, path2) ((struct place){-1, (dir), (path), (dir2), (path2), 0})
/* An open of `path` with `flags`: of a folder where it asks for one. */
#define OPENING(dir, path, flags) ((struct place){-1, (dir), (path), AT_FDCWD, NULL, ((flags) & O_DIRECTORY) != 0})

static void* next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == NULL) {
    fputs("kill_point: a call has no next definition\n", stderr);
    abort();
  }
  return found;
}

#ifdef KILL_POINT_CHILD
/* The records component: the counts the step shares, and where it writes each call, named by its environment. */
__attribute__((constructor(101))) static void join_the_step(void) {
  startup_thread = getpid();
  const char* shared = getenv(SHARED_VARIABLE);
  if (shared != NULL) {
    const int fd = raw_open(shared, O_RDWR | O_CLOEXEC);
    void* mapped = fd < 0 ? MAP_FAILED : mmap(NULL, sizeof *state, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0) syscall(SYS_close, fd);
    if (mapped != MAP_FAILED) state = mapped;
  }
  const char* places = getenv(PLACES_VARIABLE);
  if (places != NULL) places_fd = raw_open(places, O_WRONLY | O_APPEND | O_CLOEXEC);
}
#else
/* The entries the records component gets besides its own environment: the library to preload, the memory file of
 * the counts (through the step's descriptor of it, as /proc names it), and the file of the places once asked for.
 * Made before any child, since the child between fork and exec may not allocate. */
static char preload_entry[PATH_MAX + 16];
static char shared_entry[96];
static char places_entry[PATH_MAX + 32];
static int (*real_execveat)(int, const char*, char* const[], char* const[], int);

/* Before any other constructor of the program: the start-up thread's id is the process's id. */
__attribute__((constructor(101))) static void note_startup_thread(void) {
  startup_thread = getpid();
  const int fd = memfd_create("kill-point", MFD_CLOEXEC);
  void* mapped = fd < 0 || ftruncate(fd, sizeof *state) != 0
                     ? MAP_FAILED
                     : mmap(NULL, sizeof *state, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    fputs("kill_point: no memory file for the counts\n", stderr);
    abort();
  }
  state = mapped;
  *state = own;
  snprintf(preload_entry, sizeof preload_entry, "LD_PRELOAD=%s", KILL_POINT_RECORDS_LIBRARY);
  snprintf(shared_entry, sizeof shared_entry, SHARED_VARIABLE "=/proc/%d/fd/%d", (int)getpid(), fd);
  real_execveat = (__typeof__(real_execveat))next("execveat");
}

static int is_records_component(char* const argv[]) {
  for (; *argv != NULL; ++argv) {
    if (strstr(*argv, "/local-records/") != NULL) return 1;
  }
  return 0;
}

/* The records component starts with the step's library preloaded. Runs in the child between fork and exec: it
 * only copies pointers. */
int execveat(int dir, const char* path, char* const argv[], char* const envp[], int flags) {
  static char* env[64];
  size_t n = 0;
  while (envp[n] != NULL && n < 60) {
    env[n] = envp[n];
    ++n;
  }
  if (envp[n] != NULL || !is_records_component(argv)) return real_execveat(dir, path, argv, envp, flags);
  env[n++] = preload_entry;
  env[n++] = shared_entry;
  if (places_entry[0] != '\0') env[n++] = places_entry;
  env[n] = NULL;
  return real_execveat(dir, path, argv, env, flags);
}
#endif

/* Each definition looks the C library's own up once (threads racing on the first call find the same one). */
#define FORWARD(name) \
  static __typeof__(&name) cached; \
  __typeof__(&name) real = __atomic_load_n(&cached, __ATOMIC_RELAXED); \
  if (real == NULL) { \
    real = (__typeof__(&name))next(#name); \
    __atomic_store_n(&cached, real, __ATOMIC_RELAXED); \
  }

/* Enters `call` on `where`; when its point fails it, the definition returns -1 with that errno. */
#define ENTER(call, where) \
  do { \
    const int failed = enter(call, where); \
    if (failed != 0) { \
      errno = failed; \
      return -1; \
    } \
  } while (0)

int fsync(int fd) {
  FORWARD(fsync);
  ENTER(kFsync, ON_FD(fd));
  return real(fd);
}

int fdatasync(int fd) {
  FORWARD(fdatasync);
  ENTER(kFdatasync, ON_FD(fd));
  return real(fd);
}

int rename(const char* from, const char* to) {
  FORWARD(rename);
  ENTER(kRename, BOTH(AT_FDCWD, from, AT_FDCWD, to));
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  FORWARD(renameat);
  ENTER(kRenameat, BOTH(from_dir, from, to_dir, to));
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  FORWARD(renameat2);
  ENTER(kRenameat2, BOTH(from_dir, from, to_dir, to));
  return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  FORWARD(link);
  ENTER(kLink, BOTH(AT_FDCWD, from, AT_FDCWD, to));
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  FORWARD(linkat);
  ENTER(kLinkat, BOTH(from_dir, from, to_dir, to));
  return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  FORWARD(unlink);
  ENTER(kUnlink, AT(AT_FDCWD, path));
  return real(path);
}

int unlinkat(int dir, const char* name, int flags) {
  FORWARD(unlinkat);
  ENTER(kUnlinkat, AT(dir, name));
  return real(dir, name, flags);
}

int mkdir(const char* path, mode_t mode) {
  FORWARD(mkdir);
  ENTER(kMkdir, AT(AT_FDCWD, path));
  return real(path, mode);
}

int mkdirat(int dir, const char* name, mode_t mode) {
  FORWARD(mkdirat);
  ENTER(kMkdirat, AT(dir, name));
  return real(dir, name, mode);
}

/* Reads and writes count only on regular files: the start-up's lines on standard error and its pipes are not the
 * disk. */
static int regular(int fd) {
  struct stat st;
  return on_startup_thread() && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

ssize_t write(int fd, const void* bytes, size_t n) {
  FORWARD(write);
  if (regular(fd)) ENTER(kWrite, ON_FD(fd));
  return real(fd, bytes, n);
}

ssize_t pwrite(int fd, const void* bytes, size_t n, off_t at) {
  FORWARD(pwrite);
  if (regular(fd)) ENTER(kWrite, ON_FD(fd));
  return real(fd, bytes, n, at);
}

ssize_t pwrite64(int fd, const void* bytes, size_t n, off64_t at) {
  FORWARD(pwrite64);
  if (regular(fd)) ENTER(kWrite, ON_FD(fd));
  return real(fd, bytes, n, at);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  FORWARD(writev);
  if (regular(fd)) ENTER(kWrite, ON_FD(fd));
  return real(fd, parts, count);
}

ssize_t read(int fd, void* bytes, size_t n) {
  FORWARD(read);
  if (regular(fd)) ENTER(kRead, ON_FD(fd));
  return real(fd, bytes, n);
}

ssize_t pread(int fd, void* bytes, size_t n, off_t at) {
  FORWARD(pread);
  if (regular(fd)) ENTER(kRead, ON_FD(fd));
  return real(fd, bytes, n, at);
}

ssize_t pread64(int fd, void* bytes, size_t n, off64_t at) {
  FORWARD(pread64);
  if (regular(fd)) ENTER(kRead, ON_FD(fd));
  return real(fd, bytes, n, at);
}

ssize_t readv(int fd, const struct iovec* parts, int count) {
  FORWARD(readv);
  if (regular(fd)) ENTER(kRead, ON_FD(fd));
  return real(fd, parts, count);
}

/* A listing that fails ends early with the error in errno, as readdir reports a getdents64 that failed. */
struct dirent* readdir(DIR* dir) {
  FORWARD(readdir);
  const int failed = enter(kReaddir, ON_FD(dirfd(dir)));
  if (failed != 0) {
    errno = failed;
    return NULL;
  }
  return real(dir);
}

struct dirent64* readdir64(DIR* dir) {
  FORWARD(readdir64);
  const int failed = enter(kReaddir, ON_FD(dirfd(dir)));
  if (failed != 0) {
    errno = failed;
    return NULL;
  }
  return real(dir);
}

/* An open counts as one that creates when it may create a file, else as an open of what exists. */
static int creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

#define OPEN_BODY(name, call_creating, call_existing, ...) \
  FORWARD(name); \
  mode_t mode = 0; \
  if (creates(flags)) { \
    va_list args; \
    va_start(args, flags); \
    mode = va_arg(args, mode_t); \
    va_end(args); \
  } \
  ENTER(creates(flags) ? call_creating : call_existing, __VA_ARGS__);

int open(const char* path, int flags, ...) {
  OPEN_BODY(open, kOpen, kOpenExisting, OPENING(AT_FDCWD, path, flags));
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  OPEN_BODY(open64, kOpen, kOpenExisting, OPENING(AT_FDCWD, path, flags));
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  OPEN_BODY(openat, kOpenat, kOpenatExisting, OPENING(dir, path, flags));
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  OPEN_BODY(openat64, kOpenat, kOpenatExisting, OPENING(dir, path, flags));
  return real(dir, path, flags, mode);
}

/* The checked opens a fortified build calls where no mode is given. */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dir, const char* path, int flags);
int __openat64_2(int dir, const char* path, int flags);

int __open_2(const char* path, int flags) {
  FORWARD(__open_2);
  ENTER(creates(flags) ? kOpen : kOpenExisting, OPENING(AT_FDCWD, path, flags));
  return real(path, flags);
}

int __open64_2(const char* path, int flags) {
  FORWARD(__open64_2);
  ENTER(creates(flags) ? kOpen : kOpenExisting, OPENING(AT_FDCWD, path, flags));
  return real(path, flags);
}

int __openat_2(int dir, const char* path, int flags) {
  FORWARD(__openat_2);
  ENTER(creates(flags) ? kOpenat : kOpenatExisting, OPENING(dir, path, flags));
  return real(dir, path, flags);
}

int __openat64_2(int dir, const char* path, int flags) {
  FORWARD(__openat64_2);
  ENTER(creates(flags) ? kOpenat : kOpenatExisting, OPENING(dir, path, flags));
  return real(dir, path, flags);
}

/* A request for a lock counts; an unlock does not. */
int flock(int fd, int operation) {
  FORWARD(flock);
  if ((operation & (LOCK_SH | LOCK_EX)) != 0) {
    const int failed = enter(kFlock, ON_FD(fd));
    if (failed != 0 && !(failed == EWOULDBLOCK && (operation & LOCK_NB) == 0)) {
      errno = failed;
      return -1;
    }
  }
  return real(fd, operation);
}

int fchmod(int fd, mode_t mode) {
  FORWARD(fchmod);
  ENTER(kFchmod, ON_FD(fd));
  return real(fd, mode);
}

/* A close of a regular file (not one opened only as a path) counts; one that fails has released its descriptor
 * all the same. */
int close(int fd) {
  FORWARD(close);
  int failed = 0;
  if (regular(fd)) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_PATH) == 0) failed = enter(kClose, ON_FD(fd));
  }
  const int rc = real(fd);
  if (failed != 0) {
    errno = failed;
    return -1;
  }
  return rc;
}

/* The folders of other users, as this process sees them: each with the change and modification times it was first
 * seen with, whatever happens in it later (kill_point.h). A table filled slot by slot without a lock (a slot is
 * claimed, written, then marked ready), since a status may be asked for between fork and exec. */
enum { kHeldFolders = 256 };
static struct {
  int ready; /* 0: free, 1: being written, 2: ready */
  dev_t device;
  ino_t inode;
  struct timespec changed, modified;
} held[kHeldFolders];

/* The times to show of folder (device, inode), owned by `owner`: those it was first seen with where it is another
 * user's folder, else its own. */
static void hold_times(dev_t device, ino_t inode, uid_t owner, mode_t mode, struct timespec* changed,
                       struct timespec* modified) {
  if (!S_ISDIR(mode) || owner == geteuid()) return;
  for (int i = 0; i < kHeldFolders; ++i) {
    const int ready = __atomic_load_n(&held[i].ready, __ATOMIC_ACQUIRE);
    if (ready == 2 && held[i].device == device && held[i].inode == inode) {
      *changed = held[i].changed;
      *modified = held[i].modified;
      return;
    }
    int free_slot = 0;
    if (ready == 0 && __atomic_compare_exchange_n(&held[i].ready, &free_slot, 1, 0, __ATOMIC_ACQ_REL,
                                                  __ATOMIC_ACQUIRE)) {
      held[i].device = device;
      held[i].inode = inode;
      held[i].changed = *changed;
      held[i].modified = *modified;
      __atomic_store_n(&held[i].ready, 2, __ATOMIC_RELEASE);
      return;
    }
  }
}

static void hold_stat(int rc, struct stat* st) {
  if (rc == 0) hold_times(st->st_dev, st->st_ino, st->st_uid, st->st_mode, &st->st_ctim, &st->st_mtim);
}

int stat(const char* path, struct stat* st) {
  FORWARD(stat);
  const int rc = real(path, st);
  hold_stat(rc, st);
  return rc;
}

int lstat(const char* path, struct stat* st) {
  FORWARD(lstat);
  const int rc = real(path, st);
  hold_stat(rc, st);
  return rc;
}

int fstat(int fd, struct stat* st) {
  FORWARD(fstat);
  const int rc = real(fd, st);
  hold_stat(rc, st);
  return rc;
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  FORWARD(fstatat);
  const int rc = real(dir, path, st, flags);
  hold_stat(rc, st);
  return rc;
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st) {
  FORWARD(statx);
  const int rc = real(dir, path, flags, mask, st);
  const unsigned needed = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_CTIME | STATX_MTIME;
  if (rc == 0 && (st->stx_mask & needed) == needed) {
    struct timespec changed = {st->stx_ctime.tv_sec, st->stx_ctime.tv_nsec};
    struct timespec modified = {st->stx_mtime.tv_sec, st->stx_mtime.tv_nsec};
    hold_times(makedev(st->stx_dev_major, st->stx_dev_minor), st->stx_ino, st->stx_uid, st->stx_mode, &changed,
               &modified);
    st->stx_ctime.tv_sec = changed.tv_sec;
    st->stx_ctime.tv_nsec = (__typeof__(st->stx_ctime.tv_nsec))changed.tv_nsec;
    st->stx_mtime.tv_sec = modified.tv_sec;
    st->stx_mtime.tv_nsec = (__typeof__(st->stx_mtime.tv_nsec))modified.tv_nsec;
  }
  return rc;
}

/* "records:CALL" names a call of the records component; "CALL" one of the step's own. */
static int call_of(const char* call, int* which_side) {
  *which_side = kStep;
  if (strncmp(call, kSidePrefix[kRecords], strlen(kSidePrefix[kRecords])) == 0) {
    *which_side = kRecords;
    call += strlen(kSidePrefix[kRecords]);
  }
  for (int i = 0; i < kCalls; ++i) {
    if (strcmp(call, kNames[i]) == 0) return i;
  }
  return -1;
}

int kill_point_arm(const char* call, long n) {
  int which_side;
  const int found = call_of(call, &which_side);
  if (n < 1 || found < 0 || which_side != kStep) return -1;
  state->armed_side = kStep;
  state->armed_call = found;
  state->armed_n = n;
  state->armed_error = 0;
  return 0;
}

void kill_point_files_only(void) { state->armed_files = 1; }

int kill_point_on_place(const char* place) {
  const size_t len = strlen(place);
  if (len == 0 || len >= sizeof state->armed_place) return -1;
  memcpy(state->armed_place, place, len + 1);
  return 0;
}

int kill_point_fail(const char* call, long n, const char* error) {
  int which_side;
  const int found = call_of(call, &which_side);
  if (n < 0 || found < 0) return -1;
  for (int i = 0; i < kErrorCount; ++i) {
    if (strcmp(error, kErrorNames[i].name) != 0) continue;
    for (const int* e = kErrors[found]; *e != 0; ++e) {
      if (*e == kErrorNames[i].code) {
        state->armed_side = which_side;
        state->armed_call = found;
        state->armed_n = n;
        state->armed_error = *e;
        return 0;
      }
    }
  }
  return -1;
}

int kill_point_write_counts(const char* path) {
  FILE* out = fopen(path, "w");
  if (out == NULL) return -1;
  for (int s = 0; s < kSides; ++s) {
    for (int i = 0; i < kCalls; ++i) {
      fprintf(out, "%s\"%s%s\": %ld", s == 0 && i == 0 ? "{" : ", ", kSidePrefix[s], kNames[i], state->counts[s][i]);
    }
  }
  fputs("}\n", out);
  return fclose(out) == 0 ? 0 : -1;
}

int kill_point_write_places(const char* path) {
#ifdef KILL_POINT_CHILD
  (void)path;
  return -1;
#else
  places_fd = raw_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC);
  if (places_fd < 0) return -1;
  const int n = snprintf(places_entry, sizeof places_entry, PLACES_VARIABLE "=%s", path);
  if (n < 0 || (size_t)n >= sizeof places_entry) return -1;
  return 0;
#endif
}

static const char* error_name(int code) {
  for (int i = 0; i < kErrorCount; ++i) {
    if (kErrorNames[i].code == code) return kErrorNames[i].name;
  }
  return "?";
}

int kill_point_write_errors(FILE* out) {
  for (int s = 0; s < kSides; ++s) {
    for (int i = 0; i < kCalls; ++i) {
      fprintf(out, "%s\"%s%s\": [", s == 0 && i == 0 ? "{" : ", ", kSidePrefix[s], kNames[i]);
      for (const int* e = kErrors[i]; *e != 0; ++e) {
        fprintf(out, "%s\"%s\"", e == kErrors[i] ? "" : ", ", error_name(*e));
      }
      fputs("]", out);
    }
  }
  fputs("}\n", out);
  return ferror(out) ? -1 : 0;
}
