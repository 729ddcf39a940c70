/* The weather module's service program. One request line in (the weather card's request as canonical JSON), one
 * JSON line out, flushed, for as long as standard input stays open.
 *
 *   "state"   the owner's weather as the files hold it;
 *   "set"     keeps the place (label, latitude, longitude, units) and turns weather on;
 *   "off"     turns weather off and keeps the place;
 *   "forget"  removes the place and the last observation;
 *   "refresh" asks the provider, at most once an hour for one place, and keeps what it answered.
 *
 * Only "refresh" reaches the network, and it sends only the latitude and longitude rounded to two decimals, the
 * temperature units and an automatic time zone choice. It ends within its time budget, well inside the
 * registry's deadline; an attempt that fails is kept with its reason ("request", "status:" and the provider's
 * status, "response", "place", "host", "storage") and the last good observation stays shown.
 *
 * Files, in "$XDG_DATA_HOME/norvi": "weather-profile.json" (the place and whether weather is on) and
 * "weather-last.json" (the last attempt for a place and the last observation), each replaced whole, because the
 * registry kills a service after any failed exchange.
 *
 * Single-threaded: a service runs with no room for a further thread or process. */
#define _GNU_SOURCE
#include <cjson/cJSON.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "brackenfold/weather-service/weather_decode.h"
#include "brackenfold/weather-service/weather_fetch.h"
#include "brackenfold/weather-service/weather_store.h"

enum { kLineLimit = 65536, kRefreshSeconds = 3600, kLabelBytes = 200 };

static const char kProfile[] = "weather-profile.json";
static const char kLast[] = "weather-last.json";
static const char kProfileSchema[] = "NORVI_WEATHER_PROFILE_V1";
static const char kLastSchema[] = "NORVI_WEATHER_LAST_V1";

static const char kNotUnderstood[] = "Weather request not understood.";
static const char kInvalidPlace[] = "Weather needs a valid place and explicit owner consent.";
static const char kNotSaved[] = "Weather could not save your choice.";

/* ---- Places ---- */

typedef struct {
  int has_label;
  char label[kLabelBytes + 1];
  double latitude, longitude;
  char units[16];
} Place;

/* UTF-8 without control characters (C0, DEL, C1) and without "<" or ">", as the module host admits labels. */
static int plain_text(const char* s) {
  const unsigned char* p = (const unsigned char*)s;
  while (*p != 0) {
    unsigned c = *p;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0) return 0;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return 0;
    }
    if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || (c == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F)) return 0;
    p += n;
  }
  return 1;
}

/* A place from its JSON members (a "set" request or the stored profile); 1 when every rule holds. */
static int read_place(const cJSON* object, Place* place) {
  const cJSON* label = cJSON_GetObjectItemCaseSensitive(object, "label");
  const cJSON* lat = cJSON_GetObjectItemCaseSensitive(object, "latitude");
  const cJSON* lon = cJSON_GetObjectItemCaseSensitive(object, "longitude");
  const cJSON* units = cJSON_GetObjectItemCaseSensitive(object, "units");
  memset(place, 0, sizeof *place);
  if (!cJSON_IsNumber(lat) || !cJSON_IsNumber(lon) || !isfinite(lat->valuedouble) || !isfinite(lon->valuedouble) ||
      fabs(lat->valuedouble) > 90 || fabs(lon->valuedouble) > 180) {
    return 0;
  }
  const char* u = cJSON_GetStringValue(units);
  if (u == NULL || (strcmp(u, "celsius") != 0 && strcmp(u, "fahrenheit") != 0)) return 0;
  if (label != NULL && !cJSON_IsNull(label)) {
    const char* text = cJSON_GetStringValue(label);
    if (text == NULL || strlen(text) > kLabelBytes || !plain_text(text)) return 0;
    place->has_label = 1;
    snprintf(place->label, sizeof place->label, "%s", text);
  }
  place->latitude = lat->valuedouble;
  place->longitude = lon->valuedouble;
  snprintf(place->units, sizeof place->units, "%s", u);
  return 1;
}

static cJSON* place_value(const Place* place) {
  cJSON* v = cJSON_CreateObject();
  if (place->has_label) {
    cJSON_AddStringToObject(v, "label", place->label);
  } else {
    cJSON_AddNullToObject(v, "label");
  }
  cJSON_AddNumberToObject(v, "latitude", place->latitude);
  cJSON_AddNumberToObject(v, "longitude", place->longitude);
  cJSON_AddStringToObject(v, "units", place->units);
  return v;
}

/* One coordinate as the provider receives it: two decimals, never "-0.00". */
static void two_decimals(double value, char* out, size_t size) {
  snprintf(out, size, "%.2f", value);
  if (strcmp(out, "-0.00") == 0) snprintf(out, size, "0.00");
}

/* What identifies the place toward the provider: exactly what is sent of it. */
static void place_query(const Place* place, char* out, size_t size) {
  char lat[32], lon[32];
  two_decimals(place->latitude, lat, sizeof lat);
  two_decimals(place->longitude, lon, sizeof lon);
  snprintf(out, size, "latitude=%s&longitude=%s&temperature_unit=%s&timezone=auto", lat, lon, place->units);
}

/* ---- The stored profile and last attempt ---- */

typedef struct {
  int status; /* kStoreOk, kStoreAbsent, kStoreFailed */
  int enabled;
  Place place;
} Profile;

static Profile load_profile(const WeatherStore* store) {
  Profile p;
  memset(&p, 0, sizeof p);
  cJSON* v = NULL;
  p.status = store_read_json(store, kProfile, &v);
  if (p.status != kStoreOk) return p;
  const cJSON* enabled = cJSON_GetObjectItemCaseSensitive(v, "enabled");
  const char* schema = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(v, "schema"));
  if (!cJSON_IsObject(v) || schema == NULL || strcmp(schema, kProfileSchema) != 0 || !cJSON_IsBool(enabled) || !read_place(cJSON_GetObjectItemCaseSensitive(v, "place"), &p.place)) {
    p.status = kStoreFailed;
  } else {
    p.enabled = cJSON_IsTrue(enabled);
  }
  cJSON_Delete(v);
  return p;
}

static int save_profile(const WeatherStore* store, int enabled, const Place* place) {
  cJSON* v = cJSON_CreateObject();
  cJSON_AddStringToObject(v, "schema", kProfileSchema);
  cJSON_AddBoolToObject(v, "enabled", enabled);
  cJSON_AddItemToObject(v, "place", place_value(place));
  int status = store_write_json(store, kProfile, v);
  cJSON_Delete(v);
  return status;
}

/* The last attempt, when it was for this place: its time, its error word (or none) and the last observation. */
typedef struct {
  int present;
  long long attempted_at;
  char error[32];
  cJSON* snapshot; /* owned; NULL when none */
} Last;

static Last load_last(const WeatherStore* store, const char* query, int* storage_failed) {
  Last last;
  memset(&last, 0, sizeof last);
  cJSON* v = NULL;
  int status = store_read_json(store, kLast, &v);
  if (status == kStoreFailed) *storage_failed = 1;
  if (status != kStoreOk) return last;
  const cJSON* q = cJSON_GetObjectItemCaseSensitive(v, "query");
  const cJSON* at = cJSON_GetObjectItemCaseSensitive(v, "attempted_at");
  const cJSON* error = cJSON_GetObjectItemCaseSensitive(v, "last_error");
  const cJSON* snapshot = cJSON_GetObjectItemCaseSensitive(v, "snapshot");
  const char* schema = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(v, "schema"));
  if (schema == NULL || strcmp(schema, kLastSchema) != 0 || !cJSON_IsString(q) || !cJSON_IsNumber(at) ||
      !(cJSON_IsNull(error) || (cJSON_IsString(error) && strlen(error->valuestring) < sizeof last.error)) ||
      !(cJSON_IsNull(snapshot) || cJSON_IsObject(snapshot))) {
    *storage_failed = 1;
  } else if (strcmp(q->valuestring, query) == 0) {
    last.present = 1;
    last.attempted_at = (long long)at->valuedouble;
    if (cJSON_IsString(error)) snprintf(last.error, sizeof last.error, "%s", error->valuestring);
    if (cJSON_IsObject(snapshot)) last.snapshot = cJSON_Duplicate(snapshot, 1);
  }
  cJSON_Delete(v);
  return last;
}

static int save_last(const WeatherStore* store, const char* query, const Last* last) {
  cJSON* v = cJSON_CreateObject();
  cJSON_AddStringToObject(v, "schema", kLastSchema);
  cJSON_AddStringToObject(v, "query", query);
  cJSON_AddNumberToObject(v, "attempted_at", (double)last->attempted_at);
  if (last->error[0] != '\0') {
    cJSON_AddStringToObject(v, "last_error", last->error);
  } else {
    cJSON_AddNullToObject(v, "last_error");
  }
  cJSON_AddItemToObject(v, "snapshot", last->snapshot ? cJSON_Duplicate(last->snapshot, 1) : cJSON_CreateNull());
  int status = store_write_json(store, kLast, v);
  cJSON_Delete(v);
  return status;
}

/* ---- Replies ---- */

static long long now_seconds(void) { return (long long)time(NULL); }

static cJSON* error_reply(const char* text) {
  cJSON* r = cJSON_CreateObject();
  cJSON_AddStringToObject(r, "error", text);
  return r;
}

/* The owner's weather as a reply. `attempted` marks the reply of a refresh that asked the provider just now. */
static cJSON* weather_view(const Profile* profile, const Last* last, int storage_failed, int attempted) {
  cJSON* r = cJSON_CreateObject();
  if (profile->status == kStoreFailed) storage_failed = 1;
  if (profile->status != kStoreOk || !profile->enabled) {
    cJSON_AddBoolToObject(r, "enabled", 0);
    cJSON_AddStringToObject(r, "status", "off");
    if (profile->status == kStoreOk) cJSON_AddItemToObject(r, "place", place_value(&profile->place));
    if (storage_failed) cJSON_AddStringToObject(r, "last_error", "storage");
    return r;
  }
  cJSON_AddBoolToObject(r, "enabled", 1);
  cJSON_AddItemToObject(r, "place", place_value(&profile->place));
  const char* status = "loading";
  if (last->present && last->error[0] == '\0' && last->snapshot != NULL) {
    status = "current";
  } else if (last->present && last->error[0] != '\0') {
    status = last->snapshot != NULL ? "last_known" : attempted ? "unavailable" : "waiting";
    cJSON_AddStringToObject(r, "last_error", last->error);
    cJSON_AddNumberToObject(r, "next_attempt_at", (double)(last->attempted_at + kRefreshSeconds));
  }
  if (storage_failed && cJSON_GetObjectItemCaseSensitive(r, "last_error") == NULL) {
    cJSON_AddStringToObject(r, "last_error", "storage");
  }
  cJSON_AddStringToObject(r, "status", status);
  if (last->present && last->snapshot != NULL) cJSON_AddItemToObject(r, "snapshot", cJSON_Duplicate(last->snapshot, 1));
  return r;
}

/* The profile and, for its place, the last attempt, as the view shows them. */
static cJSON* current_view(const WeatherStore* store, int attempted) {
  Profile profile = load_profile(store);
  Last last;
  memset(&last, 0, sizeof last);
  int storage_failed = 0;
  if (profile.status == kStoreOk) {
    char query[256];
    place_query(&profile.place, query, sizeof query);
    last = load_last(store, query, &storage_failed);
  }
  cJSON* r = weather_view(&profile, &last, storage_failed, attempted);
  cJSON_Delete(last.snapshot);
  return r;
}

/* ---- Actions ---- */

static cJSON* do_set(const WeatherStore* store, const cJSON* request) {
  Place place;
  static const char* const kMembers[] = {"action", "label", "latitude", "longitude", "units", "consent"};
  for (const cJSON* m = request->child; m != NULL; m = m->next) {
    int known = 0;
    for (size_t i = 0; i < sizeof kMembers / sizeof kMembers[0]; ++i) known |= strcmp(m->string, kMembers[i]) == 0;
    if (!known) return error_reply(kNotUnderstood);
  }
  if (!cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(request, "consent")) || !read_place(request, &place)) {
    return error_reply(kInvalidPlace);
  }
  if (save_profile(store, 1, &place) != kStoreOk) return error_reply(kNotSaved);
  return current_view(store, 0);
}

static cJSON* do_off(const WeatherStore* store) {
  Profile profile = load_profile(store);
  if (profile.status == kStoreOk && profile.enabled && save_profile(store, 0, &profile.place) != kStoreOk) {
    return error_reply(kNotSaved);
  }
  return current_view(store, 0);
}

static cJSON* do_forget(const WeatherStore* store) {
  if (store_remove(store, kProfile) != kStoreOk || store_remove(store, kLast) != kStoreOk) {
    return error_reply(kNotSaved);
  }
  cJSON* r = current_view(store, 0);
  cJSON_AddBoolToObject(r, "forgotten", 1);
  return r;
}

/* One attempt at the provider for the place: a snapshot, or an error word in `error`. */
static cJSON* ask_provider(const WeatherStore* store, const Place* place, char* error, size_t error_size) {
  char lat[32], lon[32], target[512];
  two_decimals(place->latitude, lat, sizeof lat);
  two_decimals(place->longitude, lon, sizeof lon);
  snprintf(target, sizeof target,
           "/v1/forecast?latitude=%s&longitude=%s&current=temperature_2m,weather_code,is_day"
           "&hourly=temperature_2m,weather_code,is_day&daily=weather_code,temperature_2m_max,temperature_2m_min"
           "&temperature_unit=%s&timezone=auto&forecast_days=%d&forecast_hours=%d",
           lat, lon, place->units, kSnapshotDays, kSnapshotHours);
  ProviderOrigin origin;
  provider_origin(store, &origin);
  ProviderReply reply = provider_get(&origin, target);
  cJSON* snapshot = NULL;
  if (reply.error != NULL) {
    snprintf(error, error_size, "%s", reply.error);
  } else if (reply.status != 200) {
    snprintf(error, error_size, "status:%d", reply.status);
  } else {
    const char* word = NULL;
    snapshot = decode_forecast(reply.body, reply.body_length, place->latitude, place->longitude, now_seconds(), &word);
    if (snapshot == NULL) snprintf(error, error_size, "%s", word);
  }
  provider_reply_free(&reply);
  return snapshot;
}

static cJSON* do_refresh(const WeatherStore* store) {
  Profile profile = load_profile(store);
  if (profile.status != kStoreOk || !profile.enabled) return current_view(store, 0);
  char query[256];
  place_query(&profile.place, query, sizeof query);
  int storage_failed = 0;
  Last last = load_last(store, query, &storage_failed);
  const long long now = now_seconds();
  /* At most once an hour for one place (a clock set back counts as recent). */
  if (last.present && now - last.attempted_at < kRefreshSeconds) {
    cJSON* r = weather_view(&profile, &last, storage_failed, 0);
    cJSON_Delete(last.snapshot);
    return r;
  }
  char error[32] = "";
  cJSON* snapshot = ask_provider(store, &profile.place, error, sizeof error);
  last.present = 1;
  last.attempted_at = now;
  snprintf(last.error, sizeof last.error, "%s", error);
  if (snapshot != NULL) {
    cJSON_Delete(last.snapshot);
    last.snapshot = snapshot;
  }
  if (save_last(store, query, &last) != kStoreOk) storage_failed = 1;
  cJSON* r = weather_view(&profile, &last, storage_failed, 1);
  cJSON_Delete(last.snapshot);
  return r;
}

static cJSON* answer(const WeatherStore* store, const char* line, size_t length) {
  const char* end = NULL;
  cJSON* request = cJSON_ParseWithLengthOpts(line, length, &end, 0);
  const char* action = cJSON_IsObject(request)
                           ? cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(request, "action"))
                           : NULL;
  cJSON* reply;
  if (action == NULL) {
    reply = error_reply(kNotUnderstood);
  } else if (strcmp(action, "state") == 0) {
    reply = current_view(store, 0);
  } else if (strcmp(action, "set") == 0) {
    reply = do_set(store, request);
  } else if (strcmp(action, "off") == 0) {
    reply = do_off(store);
  } else if (strcmp(action, "forget") == 0) {
    reply = do_forget(store);
  } else if (strcmp(action, "refresh") == 0) {
    reply = do_refresh(store);
  } else {
    reply = error_reply(kNotUnderstood);
  }
  cJSON_Delete(request);
  return reply;
}

int main(void) {
  static char line[kLineLimit + 2];
  const WeatherStore store = store_open();
  store_discard_temporary(&store, kProfile);
  store_discard_temporary(&store, kLast);
  while (fgets(line, sizeof line, stdin) != NULL) {
    size_t n = strlen(line);
    cJSON* reply;
    if (n > 0 && line[n - 1] != '\n' && !feof(stdin)) {
      /* An over-long request: drop the rest of the line before answering. */
      int c;
      while ((c = getchar()) != EOF && c != '\n') {
      }
      reply = error_reply(kNotUnderstood);
    } else {
      reply = answer(&store, line, n);
    }
    char* text = reply != NULL ? cJSON_PrintUnformatted(reply) : NULL;
    cJSON_Delete(reply);
    if (text == NULL) return 1;
    int failed = fputs(text, stdout) == EOF || fputc('\n', stdout) == EOF || fflush(stdout) != 0;
    free(text);
    if (failed) return 1;
  }
  return 0;
}
