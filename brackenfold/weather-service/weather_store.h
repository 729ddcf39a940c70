/* The weather service's files: the folder "norvi" in the service's data home ($XDG_DATA_HOME), private to the
 * service's user (0700), and its JSON files in it (0600). A file is replaced whole (temporary file, sync, rename,
 * folder sync), so a service killed at any moment leaves the old content or the new one. An existing folder or
 * file of another mode or owner, or a link, is refused and never repaired. */
#ifndef NORVI_WEATHER_STORE_H
#define NORVI_WEATHER_STORE_H

#include <cjson/cJSON.h>
#include <stddef.h>

typedef struct {
  int dir_fd; /* the open folder, or -1 when it could not be opened */
} WeatherStore;

enum { kStoreOk = 0, kStoreAbsent = 1, kStoreFailed = -1 };

/* Opens (creating it with mode 0700 when missing) "$XDG_DATA_HOME/norvi". */
WeatherStore store_open(void);

/* Reads a file of at most `limit` bytes into a NUL-terminated buffer the caller frees. kStoreOk, kStoreAbsent, or
 * kStoreFailed (a link, not a regular file, another owner, a mode other than 0600, too large, a read error). */
int store_read_bytes(const WeatherStore* store, const char* name, size_t limit, char** bytes, size_t* length);

/* The file's JSON value (the caller deletes it), with the codes of `store_read_bytes`; a file that is not JSON
 * is kStoreFailed. */
int store_read_json(const WeatherStore* store, const char* name, cJSON** value);

/* Replaces the file with the value's compact JSON text. kStoreOk or kStoreFailed. */
int store_write_json(const WeatherStore* store, const char* name, const cJSON* value);

/* Removes the temporary file that a service killed while writing `name` left behind. */
void store_discard_temporary(const WeatherStore* store, const char* name);

/* Removes the file when it exists and syncs the folder. kStoreOk or kStoreFailed. */
int store_remove(const WeatherStore* store, const char* name);

#endif
