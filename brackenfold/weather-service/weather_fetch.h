/* The weather service's one outside exchange: an HTTP GET to the weather provider, within one time budget.
 *
 * The service is single-threaded (it runs without room for a further thread or process), so nothing here may
 * start one: the provider's name is resolved with getaddrinfo, with the resolver's waits bounded, and the socket
 * is connected to the address found; TLS is OpenSSL over that socket, verifying the certificate chain against the
 * system's trust store and the certificate's name against the provider host. Every wait is a poll bounded by the
 * budget's end.
 *
 * Release builds speak https to the provider host. Only test builds (NORVI_TEST_SEAMS) read another origin, and
 * a shorter budget, from "test-provider-origin" in the service's folder. */
#ifndef NORVI_WEATHER_FETCH_H
#define NORVI_WEATHER_FETCH_H

#include <stddef.h>

#include "brackenfold/weather-service/weather_store.h"

typedef struct {
  int tls;        /* 1: https */
  char host[256]; /* name or address literal */
  char port[8];
  long budget_ms; /* the whole attempt: resolving, connecting, TLS, request and reply */
} ProviderOrigin;

typedef struct {
  const char* error; /* NULL, or "request" (no answer), "host" (the peer is not the provider), "response" */
  int status;        /* the HTTP status when there is no error */
  char* body;        /* the decoded body (NUL-terminated), when there is no error */
  size_t body_length;
} ProviderReply;

/* The provider's origin for this build. */
void provider_origin(const WeatherStore* store, ProviderOrigin* origin);

/* GET of `target` (a path with its query) at the origin. */
ProviderReply provider_get(const ProviderOrigin* origin, const char* target);
void provider_reply_free(ProviderReply* reply);

#endif
