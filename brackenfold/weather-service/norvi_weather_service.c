/* The weather module's service program. One request line in, one JSON line out, for as long as standard input
 * stays open. Single-threaded: a service runs with no room for further processes or threads. */
#include <stdio.h>
#include <string.h>

enum { kLineLimit = 65536 };

int main(void) {
  static char line[kLineLimit + 2];
  while (fgets(line, sizeof line, stdin) != NULL) {
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] != '\n' && !feof(stdin)) {
      /* An over-long request: drop the rest of the line before answering. */
      int c;
      while ((c = getchar()) != EOF && c != '\n') {
      }
      fputs("{\"error\":\"WEATHER_REQUEST_TOO_LARGE\",\"ok\":false}\n", stdout);
    } else {
      fputs("{\"error\":\"WEATHER_NOT_IMPLEMENTED\",\"ok\":false}\n", stdout);
    }
    if (fflush(stdout) != 0) return 1;
  }
  return 0;
}
