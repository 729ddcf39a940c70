/* The provider's forecast body turned into the snapshot the weather card shows: the current temperature and
 * conditions, today's high and low, the coming hours and days, and when it was fetched. Every value is checked
 * (types, finite numbers in a sane range, times in ISO 8601 form) before it reaches a reply. */
#ifndef NORVI_WEATHER_DECODE_H
#define NORVI_WEATHER_DECODE_H

#include <cjson/cJSON.h>
#include <stddef.h>

enum { kSnapshotHours = 24, kSnapshotDays = 7 };

/* The snapshot (the caller deletes it), or NULL with *error "response" (not a forecast of the expected form) or
 * "place" (a forecast for somewhere else than the place asked for). */
cJSON* decode_forecast(const char* body, size_t length, double latitude, double longitude, long long fetched_at,
                       const char** error);

#endif
