/* The weather service's private files. See weather_store.h. */
#define _GNU_SOURCE
#include "brackenfold/weather-service/weather_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The mode is compared over all twelve permission bits, so 0640 fails and so does 04600 with its
   setuid bit. A link count of 1 refuses a file that can also be reached under a second name. */
static int private_file(const struct stat* st) {
  return S_ISREG(st->st_mode) && st->st_uid == geteuid() && (st->st_mode & 07777) == 0600 && st->st_nlink == 1;
}

WeatherStore store_open(void) {
  WeatherStore store = {-1};
  const char* home = getenv("XDG_DATA_HOME");
  if (home == NULL || home[0] != '/') return store;
  int home_fd = open(home, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (home_fd < 0) return store;
  /* EEXIST passes because the checks on the opened folder below judge an old folder and a new one
     alike. */
  if (mkdirat(home_fd, "norvi", 0700) != 0 && errno != EEXIST) {
    close(home_fd);
    return store;
  }
  int fd = openat(home_fd, "norvi", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(home_fd);
  if (fd < 0) return store;
  struct stat st;
  /* These checks use the open descriptor, so they hold for the very folder that later calls work
     in, even if the name is moved meanwhile. A folder that inherited setgid has mode 02700 and is
     refused. */
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
    close(fd);
    return store;
  }
  store.dir_fd = fd;
  return store;
}

int store_read_bytes(const WeatherStore* store, const char* name, size_t limit, char** bytes, size_t* length) {
  *bytes = NULL;
  *length = 0;
  if (store->dir_fd < 0) return kStoreFailed;
  /* Without O_NONBLOCK, opening a FIFO of this name would wait for a writer before private_file
     could refuse it. */
  int fd = openat(store->dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? kStoreAbsent : kStoreFailed;
  struct stat st;
  if (fstat(fd, &st) != 0 || !private_file(&st) || (size_t)st.st_size > limit) {
    close(fd);
    return kStoreFailed;
  }
  /* The spare byte holds the NUL and also reveals growth: for a 10-byte file up to 11 bytes are
     read, and only a total of exactly 10 is accepted. */
  char* buffer = malloc((size_t)st.st_size + 1);
  if (buffer == NULL) {
    close(fd);
    return kStoreFailed;
  }
  size_t got = 0;
  for (;;) {
    if (got == (size_t)st.st_size + 1) break; /* the file grew past its size: refused below */
    ssize_t n = read(fd, buffer + got, (size_t)st.st_size + 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      free(buffer);
      close(fd);
      return kStoreFailed;
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  close(fd);
  if (got != (size_t)st.st_size) {
    free(buffer);
    return kStoreFailed;
  }
  buffer[got] = '\0';
  *bytes = buffer;
  *length = got;
  return kStoreOk;
}

int store_read_json(const WeatherStore* store, const char* name, cJSON** value) {
  char* bytes = NULL;
  size_t length = 0;
  *value = NULL;
  int status = store_read_bytes(store, name, 262144, &bytes, &length);
  if (status != kStoreOk) return status;
  const char* end = NULL;
  /* The final 1 demands that nothing but whitespace stands between the value and the NUL, so `{}
     x` is refused. */
  cJSON* parsed = cJSON_ParseWithLengthOpts(bytes, length + 1, &end, 1); /* the NUL ends the text */
  free(bytes);
  if (parsed == NULL) return kStoreFailed;
  *value = parsed;
  return kStoreOk;
}

/* A write may take only part of the bytes: if 4 of 10 are taken, the loop goes on with the
   remaining 6. */
static int write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n;
    length -= (size_t)n;
  }
  return 0;
}

static void temporary_name(const char* name, char* out, size_t size) { snprintf(out, size, ".%s.tmp", name); }

void store_discard_temporary(const WeatherStore* store, const char* name) {
  if (store->dir_fd < 0) return;
  char temp[256];
  temporary_name(name, temp, sizeof temp);
  unlinkat(store->dir_fd, temp, 0);
}

int store_write_json(const WeatherStore* store, const char* name, const cJSON* value) {
  if (store->dir_fd < 0) return kStoreFailed;
  /* An existing target must be ours to replace. */
  struct stat st;
  /* A link is judged itself, not its target, and so fails private_file. Only ENOENT means that the
     name is free. */
  if (fstatat(store->dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!private_file(&st)) return kStoreFailed;
  } else if (errno != ENOENT) {
    return kStoreFailed;
  }
  char* text = cJSON_PrintUnformatted(value);
  if (text == NULL) return kStoreFailed;
  char temp[256];
  temporary_name(name, temp, sizeof temp);
  /* A temporary file left by a service killed while writing is ours to replace. */
  if (unlinkat(store->dir_fd, temp, 0) != 0 && errno != ENOENT) {
    free(text);
    return kStoreFailed;
  }
  int fd = openat(store->dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    free(text);
    return kStoreFailed;
  }
  /* The umask can take bits from the mode given to openat, and a file not exactly 0600 would be
     refused at the next read. The sync must come before the rename, or a crash could leave the
     name on incomplete content. */
  int failed = fchmod(fd, 0600) != 0 || write_all(fd, text, strlen(text)) != 0 || fsync(fd) != 0;
  free(text);
  if (close(fd) != 0) failed = 1;
  if (!failed && renameat(store->dir_fd, temp, store->dir_fd, name) != 0) failed = 1;
  if (failed) {
    unlinkat(store->dir_fd, temp, 0);
    return kStoreFailed;
  }
  /* A failure here comes after the rename, so the new content may already be in place although
     kStoreFailed is returned. */
  return fsync(store->dir_fd) == 0 ? kStoreOk : kStoreFailed;
}

int store_remove(const WeatherStore* store, const char* name) {
  if (store->dir_fd < 0) return kStoreFailed;
  /* A missing file counts as removed, so a repeated call succeeds. */
  if (unlinkat(store->dir_fd, name, 0) != 0 && errno != ENOENT) return kStoreFailed;
  return fsync(store->dir_fd) == 0 ? kStoreOk : kStoreFailed;
}
