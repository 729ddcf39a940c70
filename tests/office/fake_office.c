/* The fake office and browser of the office tests: an ELF program that records how it was started and then acts
 * by its first argument. It appends one JSON line to $HOME/fake-office.log: its argv, its whole environment, the
 * device and inode of the file that runs (/proc/self/exe), its working directory, its open descriptors and its
 * process id. Then: "--writer" exits 0 at once, "--calc" runs 300 s (far past the two seconds the launch settles
 * for) and exits 0, "--impress" exits 1 after 1 s, anything else (a page address) exits 0. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

static void put_string(FILE* f, const char* s) {
  fputc('"', f);
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
    if (*p == '"' || *p == '\\') fprintf(f, "\\%c", *p);
    else if (*p < 0x20) fprintf(f, "\\u%04x", *p);
    else fputc(*p, f);
  }
  fputc('"', f);
}

static void put_list(FILE* f, char** items, int count) {
  fputc('[', f);
  for (int i = 0; count < 0 ? items[i] != NULL : i < count; ++i) {
    if (i) fputc(',', f);
    put_string(f, items[i]);
  }
  fputc(']', f);
}

int main(int argc, char** argv) {
  /* The descriptors first, before this program opens any of its own. */
  int fds[256];
  int nfds = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d) {
    int own = dirfd(d);
    struct dirent* e;
    while ((e = readdir(d)) != NULL && nfds < 256) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd != own) fds[nfds++] = fd;
    }
    closedir(d);
  }
  const char* home = getenv("HOME");
  if (home) {
    char path[4096];
    snprintf(path, sizeof path, "%s/fake-office.log", home);
    FILE* f = fopen(path, "ae");
    if (f) {
      struct stat st;
      memset(&st, 0, sizeof st);
      stat("/proc/self/exe", &st);
      char cwd[4096] = "";
      if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
      fputs("{\"argv\":", f);
      put_list(f, argv, argc);
      fputs(",\"env\":", f);
      put_list(f, environ, -1);
      fprintf(f, ",\"exe_dev\":%llu,\"exe_ino\":%llu,\"cwd\":", (unsigned long long)st.st_dev,
              (unsigned long long)st.st_ino);
      put_string(f, cwd);
      fputs(",\"fds\":[", f);
      for (int i = 0; i < nfds; ++i) fprintf(f, "%s%d", i ? "," : "", fds[i]);
      fprintf(f, "],\"pid\":%d}\n", (int)getpid());
      fclose(f);
    }
  }
  const char* what = argc > 1 ? argv[1] : "";
  if (strcmp(what, "--calc") == 0) {
    sleep(300);
    return 0;
  }
  if (strcmp(what, "--impress") == 0) {
    sleep(1);
    return 1;
  }
  return 0;
}
