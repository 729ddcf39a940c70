/* The forecast body of the provider (current, hourly and daily series) as the card's snapshot. See
 * weather_decode.h. */
#include "brackenfold/weather-service/weather_decode.h"

#include <math.h>
#include <string.h>

/* Conditions by the provider's weather code (WMO code table 4677 as the provider reports it). */
typedef struct {
  /* Both ends are included, so a row for a single code repeats it: 3, 3 matches only code 3. */
  int low, high;
  /* Kinds may repeat where labels differ: codes 1 and 2 are both "partly_cloudy", but read "Mainly
     clear" and "Partly cloudy". */
  const char* kind;
  const char* label;
} Condition;

/* The ranges don't overlap, so the order of rows has no effect on a lookup. Codes in the gaps,
   such as 4 to 44 or 87 to 94, match no row and come out as "unknown". */
static const Condition kConditions[] = {
    {0, 0, "clear", "Clear sky"},
    {1, 1, "partly_cloudy", "Mainly clear"},
    {2, 2, "partly_cloudy", "Partly cloudy"},
    {3, 3, "cloudy", "Overcast"},
    {45, 48, "fog", "Fog"},
    {51, 55, "drizzle", "Drizzle"},
    {56, 57, "freezing_rain", "Freezing drizzle"},
    {61, 65, "rain", "Rain"},
    {66, 67, "freezing_rain", "Freezing rain"},
    {71, 77, "snow", "Snow"},
    {80, 82, "showers", "Rain showers"},
    {85, 86, "snow_showers", "Snow showers"},
    {95, 99, "thunderstorm", "Thunderstorm"},
};

/* Builds a new object that the caller must attach to a tree or delete. A code without a row still
   gives a complete object, so a gap in the table doesn't fail the forecast. */
static cJSON* condition(int code, int night) {
  const char* kind = "unknown";
  const char* label = "Unknown conditions";
  for (size_t i = 0; i < sizeof kConditions / sizeof kConditions[0]; ++i) {
    if (code >= kConditions[i].low && code <= kConditions[i].high) {
      kind = kConditions[i].kind;
      label = kConditions[i].label;
      break;
    }
  }
  cJSON* c = cJSON_CreateObject();
  cJSON_AddStringToObject(c, "kind", kind);
  cJSON_AddBoolToObject(c, "night", night);
  cJSON_AddStringToObject(c, "label", label);
  return c;
}

/* Leaves `out` untouched on failure. Both limits are accepted themselves, and the result is
   rounded to one decimal: 12.34 becomes 123.4, rounds to 123 and is stored as 12.3; -0.25 becomes
   -0.3, since round() takes halves away from zero. */
static int temperature(const cJSON* item, double* out) {
  if (!cJSON_IsNumber(item) || !isfinite(item->valuedouble) || item->valuedouble < -150 || item->valuedouble > 200) {
    return 0;
  }
  *out = round(item->valuedouble * 10) / 10;
  return 1;
}

static int weather_code(const cJSON* item, int* out) {
  /* Comparing with floor() turns away fractions such as 3.5, and the range test comes before the
     cast, so the conversion to int can't overflow. A whole number without a table row, such as 42,
     passes here and is labelled by condition(). */
  if (!cJSON_IsNumber(item) || item->valuedouble != floor(item->valuedouble) || item->valuedouble < 0 ||
      item->valuedouble > 99) {
    return 0;
  }
  *out = (int)item->valuedouble;
  return 1;
}

/* "is_day": 1 by day, 0 by night. */
static int day_flag(const cJSON* item, int* night) {
  /* Only the numbers 0 and 1 pass; a JSON true or false is not a number to cJSON and is refused. */
  if (!cJSON_IsNumber(item) || (item->valuedouble != 0 && item->valuedouble != 1)) return 0;
  *night = item->valuedouble == 0;
  return 1;
}

/* Reads exactly n characters without looking for a terminator, so the caller must have checked the
   length first. */
static int digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
  }
  return 1;
}

/* "YYYY-MM-DD", or with `with_time` "YYYY-MM-DDTHH:MM". */
static int iso_text(const cJSON* item, int with_time) {
  const char* s = cJSON_GetStringValue(item);
  if (s == NULL) return 0;
  size_t n = strlen(s);
  /* The length test has to stay first: it is what makes the fixed offsets after it readable. It
     also refuses longer forms, such as a time with seconds or a zone suffix. */
  if (n != (with_time ? 16u : 10u) || !digits(s, 4) || s[4] != '-' || !digits(s + 5, 2) || s[7] != '-' ||
      !digits(s + 8, 2)) {
    return 0;
  }
  return !with_time || (s[10] == 'T' && digits(s + 11, 2) && s[13] == ':' && digits(s + 14, 2));
}

/* The arrays of a series, all of one length of at least 1; that length, or 0. */
static int series(const cJSON* block, const char* const* names, const cJSON** out, int count) {
  /* -1 means that no array has been measured yet, which keeps a first array of length 0 distinct
     from the start. Arrays that are all empty then agree with each other and still return 0. */
  int length = -1;
  for (int i = 0; i < count; ++i) {
    out[i] = cJSON_GetObjectItemCaseSensitive(block, names[i]);
    if (!cJSON_IsArray(out[i])) return 0;
    int n = cJSON_GetArraySize(out[i]);
    if (length >= 0 && n != length) return 0;
    length = n;
  }
  return length > 0 ? length : 0;
}

/* Gives the error paths one exit: the tree is released, the word set and NULL returned. `partial`
   may be NULL, which cJSON_Delete ignores, and the words are string literals, so nobody frees
   them. */
static cJSON* fail(cJSON* partial, const char** error, const char* word) {
  cJSON_Delete(partial);
  *error = word;
  return NULL;
}

cJSON* decode_forecast(const char* body, size_t length, double latitude, double longitude, long long fetched_at,
                       const char** error) {
  const char* end = NULL;
  /* The length bounds the parse, and the final 0 accepts further bytes after the JSON value. */
  cJSON* root = cJSON_ParseWithLengthOpts(body, length, &end, 0);
  if (root == NULL || !cJSON_IsObject(root)) return fail(root, error, "response");
  /* The three trees stay separate until the end of the function, so each early exit has to delete
     all of them and the parsed root. */
  cJSON* snapshot = cJSON_CreateObject();
  cJSON* hours = cJSON_CreateArray();
  cJSON* days = cJSON_CreateArray();

  const cJSON* lat = cJSON_GetObjectItemCaseSensitive(root, "latitude");
  const cJSON* lon = cJSON_GetObjectItemCaseSensitive(root, "longitude");
  if (!cJSON_IsNumber(lat) || !cJSON_IsNumber(lon)) goto invalid;
  /* The answer may differ from the request by up to one degree on each axis: 52.5 for a requested
     52.52 passes, 54 does not. */
  if (fabs(lat->valuedouble - latitude) > 1 || fabs(lon->valuedouble - longitude) > 1) {
    cJSON_Delete(hours);
    cJSON_Delete(days);
    cJSON_Delete(root);
    return fail(snapshot, error, "place");
  }

  /* Now. */
  const cJSON* current = cJSON_GetObjectItemCaseSensitive(root, "current");
  double temp;
  int code, night;
  /* The chain stops at the first bad field, so temp, code and night are all set once it has been
     passed. */
  if (!cJSON_IsObject(current) || !iso_text(cJSON_GetObjectItemCaseSensitive(current, "time"), 1) ||
      !temperature(cJSON_GetObjectItemCaseSensitive(current, "temperature_2m"), &temp) ||
      !weather_code(cJSON_GetObjectItemCaseSensitive(current, "weather_code"), &code) ||
      !day_flag(cJSON_GetObjectItemCaseSensitive(current, "is_day"), &night)) {
    goto invalid;
  }
  cJSON_AddNumberToObject(snapshot, "temp", temp);
  cJSON_AddItemToObject(snapshot, "cond", condition(code, night));

  /* The coming hours. */
  static const char* const kHourly[] = {"time", "temperature_2m", "weather_code", "is_day"};
  const cJSON* h[4];
  int hour_count = series(cJSON_GetObjectItemCaseSensitive(root, "hourly"), kHourly, h, 4);
  if (hour_count == 0) goto invalid;
  /* Each pass appends one hour or abandons the whole forecast, so the array's size equals i. With
     48 entries only the first 24 are checked and copied; a bad value after those goes unnoticed. */
  for (int i = 0; i < hour_count && cJSON_GetArraySize(hours) < kSnapshotHours; ++i) {
    const cJSON* time = cJSON_GetArrayItem(h[0], i);
    double t;
    int c, n;
    if (!iso_text(time, 1) || !temperature(cJSON_GetArrayItem(h[1], i), &t) ||
        !weather_code(cJSON_GetArrayItem(h[2], i), &c) || !day_flag(cJSON_GetArrayItem(h[3], i), &n)) {
      goto invalid;
    }
    cJSON* hour = cJSON_CreateObject();
    /* cJSON copies the string, so the snapshot doesn't depend on the parsed root, which is deleted
       before returning. */
    cJSON_AddStringToObject(hour, "time", time->valuestring);
    cJSON_AddItemToObject(hour, "cond", condition(c, n));
    cJSON_AddNumberToObject(hour, "temp", t);
    cJSON_AddItemToArray(hours, hour);
  }

  /* The coming days; the first is today, whose high and low stand beside the current temperature. */
  static const char* const kDaily[] = {"time", "weather_code", "temperature_2m_max", "temperature_2m_min"};
  const cJSON* d[4];
  int day_count = series(cJSON_GetObjectItemCaseSensitive(root, "daily"), kDaily, d, 4);
  if (day_count == 0) goto invalid;
  for (int i = 0; i < day_count && cJSON_GetArraySize(days) < kSnapshotDays; ++i) {
    const cJSON* date = cJSON_GetArrayItem(d[0], i);
    double high, low;
    int c;
    if (!iso_text(date, 0) || !weather_code(cJSON_GetArrayItem(d[1], i), &c) ||
        !temperature(cJSON_GetArrayItem(d[2], i), &high) || !temperature(cJSON_GetArrayItem(d[3], i), &low)) {
      goto invalid;
    }
    /* Today's values go in twice, at the top level of the snapshot and in the first entry of
       "days". */
    if (i == 0) {
      cJSON_AddNumberToObject(snapshot, "high", high);
      cJSON_AddNumberToObject(snapshot, "low", low);
    }
    cJSON* day = cJSON_CreateObject();
    cJSON_AddStringToObject(day, "date", date->valuestring);
    /* A day as a whole has no day flag in the series, so it is given the daytime form. */
    cJSON_AddItemToObject(day, "cond", condition(c, 0));
    cJSON_AddNumberToObject(day, "high", high);
    cJSON_AddNumberToObject(day, "low", low);
    cJSON_AddItemToArray(days, day);
  }
  /* From here the snapshot owns both arrays, and deleting it deletes them. No jump to `invalid`
     may follow, or they would be freed twice. */
  cJSON_AddItemToObject(snapshot, "hours", hours);
  cJSON_AddItemToObject(snapshot, "days", days);
  cJSON_AddNumberToObject(snapshot, "fetched_at", (double)fetched_at);
  cJSON_Delete(root);
  return snapshot;

/* Reached only while hours and days are still unattached; fail() then deletes the snapshot with
   whatever it has gathered so far. */
invalid:
  cJSON_Delete(hours);
  cJSON_Delete(days);
  cJSON_Delete(root);
  return fail(snapshot, error, "response");
}
