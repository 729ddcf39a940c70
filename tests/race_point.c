/* A race point for the door tests, loaded into one start of build/tests/door with LD_PRELOAD (never into the
 * program): the owner writing a file at the very moment the start puts a file of the same name in place.
 *
 * NORVI_RACE_FILES names file names, one a line. The first rename or link (rename, renameat, renameat2, link,
 * linkat) whose new name ends in one of them first creates that name itself, exclusively, mode 0600, holding
 * "written by the owner meanwhile: NAME\n", then runs the real call. Each name fires once. The library takes its
 * two variables out of the environment when it loads, so the start's own children run without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define RACE_MAX_NAMES 8
#define RACE_MAX_NAME 255

static char race_names[RACE_MAX_NAMES][RACE_MAX_NAME + 1];
static int race_fired[RACE_MAX_NAMES];
static int race_count;

__attribute__((constructor)) static void race_load(void) {
  const char* names = getenv("NORVI_RACE_FILES");
  while (names != NULL && *names != '\0' && race_count < RACE_MAX_NAMES) {
    const char* end = strchr(names, '\n');
    size_t n = end != NULL ? (size_t)(end - names) : strlen(names);
    if (n > 0 && n <= RACE_MAX_NAME) {
      memcpy(race_names[race_count], names, n);
      race_names[race_count][n] = '\0';
      race_count++;
    }
    names = end != NULL ? end + 1 : names + n;
  }
  unsetenv("NORVI_RACE_FILES");
  unsetenv("LD_PRELOAD");
}

/* The owner's write, when `path` (relative to `dir`) ends in an armed name that has not fired yet. */
static void race_write(int dir, const char* path) {
  const char* slash = strrchr(path, '/');
  const char* name = slash != NULL ? slash + 1 : path;
  for (int i = 0; i < race_count; i++) {
    if (race_fired[i] || strcmp(name, race_names[i]) != 0) continue;
    race_fired[i] = 1;
    int fd = openat(dir, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[RACE_MAX_NAME + 64];
    int len = snprintf(line, sizeof line, "written by the owner meanwhile: %s\n", name);
    if (len > 0 && write(fd, line, (size_t)len) != len) { /* the test finds the file short */ }
    close(fd);
    return;
  }
}

static void* race_next(const char* symbol) { return dlsym(RTLD_NEXT, symbol); }

int rename(const char* from, const char* to) {
  race_write(AT_FDCWD, to);
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))race_next("rename");
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  race_write(to_dir, to);
  int (*real)(int, const char*, int, const char*) = (int (*)(int, const char*, int, const char*))race_next("renameat");
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  race_write(to_dir, to);
  int (*real)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))race_next("renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  race_write(AT_FDCWD, to);
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))race_next("link");
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  race_write(to_dir, to);
  int (*real)(int, const char*, int, const char*, int) =
      (int (*)(int, const char*, int, const char*, int))race_next("linkat");
  return real(from_dir, from, to_dir, to, flags);
}
