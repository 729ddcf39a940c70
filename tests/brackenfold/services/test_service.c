/* Test service programs of the supervisor tests, one behaviour per build (SERVICE_KIND):
 *   echo      answers each request line with the same line;
 *   sleeper   reads its input and never answers;
 *   exiter    exits at once with status 3;
 *   selfstop  stops itself with SIGSTOP right away;
 *   prober    writes what it sees (environment, limits, working folder, the result of fork()) to
 *             $XDG_DATA_HOME/probe.txt, writes a line to standard error, then echoes;
 *   marker    writes $XDG_DATA_HOME/marker, then echoes;
 *   scripted  answers each request line as the line asks (see `scripted_reply`).
 * Single-threaded, as every service must be. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

__attribute__((unused)) static void echo_lines(void) {
  static char line[65600];
  while (fgets(line, sizeof line, stdin) != NULL) {
    fputs(line, stdout);
    if (fflush(stdout) != 0) exit(1);
  }
  exit(0);
}

__attribute__((unused)) static FILE* open_in_data_home(const char* name, char* final_path, size_t size) {
  const char* home = getenv("XDG_DATA_HOME");
  if (home == NULL) exit(2);
  char temp[4096];
  snprintf(final_path, size, "%s/%s", home, name);
  snprintf(temp, sizeof temp, "%s/.%s.part", home, name);
  FILE* f = fopen(temp, "w");
  if (f == NULL) exit(2);
  return f;
}

__attribute__((unused)) static void publish(FILE* f, const char* final_path) {
  char temp[4096];
  const char* home = getenv("XDG_DATA_HOME");
  const char* name = strrchr(final_path, '/') + 1;
  snprintf(temp, sizeof temp, "%s/.%s.part", home, name);
  if (fclose(f) != 0 || rename(temp, final_path) != 0) exit(2);
}

__attribute__((unused)) static void probe(void) {
  char path[4096];
  FILE* f = open_in_data_home("probe.txt", path, sizeof path);
  for (char** e = environ; *e != NULL; ++e) fprintf(f, "env %s\n", *e);
  struct rlimit nproc, core;
  getrlimit(RLIMIT_NPROC, &nproc);
  getrlimit(RLIMIT_CORE, &core);
  fprintf(f, "nproc %llu %llu\n", (unsigned long long)nproc.rlim_cur, (unsigned long long)nproc.rlim_max);
  fprintf(f, "core %llu %llu\n", (unsigned long long)core.rlim_cur, (unsigned long long)core.rlim_max);
  char cwd[4096];
  fprintf(f, "cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  errno = 0;
  pid_t child = fork();
  if (child == 0) _exit(0);
  const int fork_errno = errno;
  if (child > 0) waitpid(child, NULL, 0);
  fprintf(f, "fork %d %s\n", child < 0 ? -1 : 1, child < 0 && fork_errno == EAGAIN ? "EAGAIN" : "other");
  publish(f, path);
  fputs("a line on standard error\n", stderr);
  fflush(stderr);
}

/* The scripted service's answer to one request line (without its line feed). The payloads are JSON strings:
 *   "array", "string", "null"  that value as the reply;    "crlf"   an object ending in CR LF;
 *   "empty"   an empty line;     "two"    two lines in one write;    "eof"    half a line, then exit;
 *   "full"    a reply line of exactly 65,536 bytes with its line feed;
 *   "over"    65,537 bytes without a line feed, then silence;
 *   "split"   one object written a few bytes at a time;    "sleep"  no answer at all;
 * anything else: {"length":N}, N the request line's length in bytes without its line feed. */
__attribute__((unused)) static void write_all(const char* bytes, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, bytes, n);
    if (w <= 0) exit(1);
    bytes += w;
    n -= (size_t)w;
  }
}

__attribute__((unused)) static void scripted_reply(const char* line, size_t n) {
  static char big[65540];
  if (strcmp(line, "\"array\"") == 0) {
    write_all("[1,\"two\",null]\n", 15);
  } else if (strcmp(line, "\"string\"") == 0) {
    write_all("\"text\"\n", 7);
  } else if (strcmp(line, "\"null\"") == 0) {
    write_all("null\n", 5);
  } else if (strcmp(line, "\"crlf\"") == 0) {
    write_all("{\"ok\":true}\r\n", 13);
  } else if (strcmp(line, "\"empty\"") == 0) {
    write_all("\n", 1);
  } else if (strcmp(line, "\"two\"") == 0) {
    write_all("{\"a\":1}\n{\"b\":2}\n", 16);
  } else if (strcmp(line, "\"eof\"") == 0) {
    write_all("{\"a\":", 5);
    exit(0);
  } else if (strcmp(line, "\"full\"") == 0) {
    /* A JSON string of 65,535 bytes (quotes included) and the line feed. */
    memset(big, 'x', 65535);
    big[0] = '"';
    big[65534] = '"';
    big[65535] = '\n';
    write_all(big, 65536);
  } else if (strcmp(line, "\"over\"") == 0) {
    memset(big, ' ', 65537);
    write_all(big, 65537);
    for (;;) pause();
  } else if (strcmp(line, "\"split\"") == 0) {
    const char* reply = "{\"joined\":\"from many small writes\"}\n";
    for (size_t i = 0; reply[i] != '\0'; i += 3) {
      size_t k = strlen(reply + i) < 3 ? strlen(reply + i) : 3;
      write_all(reply + i, k);
      usleep(2000);
    }
  } else if (strcmp(line, "\"sleep\"") == 0) {
    for (;;) pause();
  } else {
    char text[64];
    int k = snprintf(text, sizeof text, "{\"length\":%zu}\n", n);
    write_all(text, (size_t)k);
  }
}

int main(void) {
#if SERVICE_KIND == 1
  echo_lines();
#elif SERVICE_KIND == 2
  char buffer[4096];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  for (;;) pause();
#elif SERVICE_KIND == 3
  return 3;
#elif SERVICE_KIND == 4
  raise(SIGSTOP);
  echo_lines();
#elif SERVICE_KIND == 5
  probe();
  echo_lines();
#elif SERVICE_KIND == 6
  char path[4096];
  FILE* f = open_in_data_home("marker", path, sizeof path);
  fputs("ran\n", f);
  publish(f, path);
  echo_lines();
#elif SERVICE_KIND == 7
  static char line[70000];
  size_t n = 0;
  int c;
  while ((c = getchar()) != EOF) {
    if (c != '\n') {
      if (n + 1 < sizeof line) line[n++] = (char)c;
      continue;
    }
    line[n] = '\0';
    scripted_reply(line, n);
    n = 0;
  }
#else
#error "SERVICE_KIND names no test service"
#endif
  return 0;
}
