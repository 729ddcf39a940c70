/* The provider exchange of the weather service. See weather_fetch.h. */
#define _GNU_SOURCE
#include "brackenfold/weather-service/weather_fetch.h"

#include <arpa/nameser.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <resolv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "brackenfold/src/weather_provider.h"

enum {
  kReleaseBudgetMs = 8000,       /* well under the registry's 12 s for a network request */
  kResolverTimeoutSeconds = 2,   /* per name server, one round */
  /* In bytes. The read buffer starts at 16384 and doubles, so six doublings land exactly on this
     limit. */
  kResponseLimit = 1048576,
};

/* The monotonic clock doesn't jump when the system time is set, so a deadline computed from it
   stays valid. The values are only good for comparing with each other. */
static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* A passed deadline gives 0, never a negative number, which poll() would take as a wait without
   end. The upper clamp keeps the cast to int in range. */
static int left_ms(long deadline) {
  long left = deadline - now_ms();
  return left <= 0 ? 0 : (left > 1000000 ? 1000000 : (int)left);
}

/* Waits for the socket within the deadline: 1 ready, 0 not ready in time or failed. */
static int wait_socket(int fd, short events, long deadline) {
  /* An interrupted poll goes round again with the time left computed afresh, so repeated signals
     can't stretch the wait beyond the deadline. */
  for (;;) {
    int left = left_ms(deadline);
    if (left == 0) return 0;
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, left);
    /* A hang-up or socket error counts as ready, so that the caller's next call on the socket
       reports the actual outcome. */
    if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (n == 0) return 0;
    if (errno != EINTR) return 0;
  }
}

/* Parses "scheme://host[:port]" into the origin; 0 on success. */
static int parse_origin(const char* text, ProviderOrigin* origin) {
  const char* rest;
  if (strncmp(text, "https://", 8) == 0) {
    origin->tls = 1;
    rest = text + 8;
    /* The scheme's default port, overwritten below when the text names one. */
    snprintf(origin->port, sizeof origin->port, "443");
  } else if (strncmp(text, "http://", 7) == 0) {
    origin->tls = 0;
    rest = text + 7;
    snprintf(origin->port, sizeof origin->port, "80");
  } else {
    return -1;
  }
  size_t host_length = strcspn(rest, ":/");
  if (host_length == 0 || host_length >= sizeof origin->host) return -1;
  memcpy(origin->host, rest, host_length);
  origin->host[host_length] = '\0';
  rest += host_length;
  if (*rest == ':') {
    ++rest;
    size_t digits = strspn(rest, "0123456789");
    /* The port must fit with its terminator, and only the end or a slash may follow the digits.
       "8080x" fails here; its numeric range is not tested. */
    if (digits == 0 || digits >= sizeof origin->port || (rest[digits] != '\0' && rest[digits] != '/')) return -1;
    memcpy(origin->port, rest, digits);
    origin->port[digits] = '\0';
    rest += digits;
  }
  /* One closing slash is allowed, but no path: the path comes with each request as its target. */
  return *rest == '\0' || strcmp(rest, "/") == 0 ? 0 : -1;
}

void provider_origin(const WeatherStore* store, ProviderOrigin* origin) {
  parse_origin("https://" NORVI_WEATHER_PROVIDER_HOST, origin);
  origin->budget_ms = kReleaseBudgetMs;
#ifdef NORVI_TEST_SEAMS
  /* Test builds only: "origin\n[budget in ms\n]". */
  char* bytes = NULL;
  size_t length = 0;
  if (store_read_bytes(store, "test-provider-origin", 4096, &bytes, &length) == kStoreOk) {
    char* budget = strchr(bytes, '\n');
    if (budget != NULL) *budget++ = '\0';
    /* Parsing into a copy keeps the release origin whole when the test text is malformed. */
    ProviderOrigin test_origin = *origin;
    if (parse_origin(bytes, &test_origin) == 0) *origin = test_origin;
    if (budget != NULL && *budget != '\0') {
      long ms = strtol(budget, NULL, 10);
      /* The test budget can only shorten the release one. Text that isn't a number gives 0 from
         strtol and is ignored, as is anything over 8000. */
      if (ms > 0 && ms <= kReleaseBudgetMs) origin->budget_ms = ms;
    }
    free(bytes);
  }
#else
  (void)store;
#endif
}

/* Bounds the resolver's waits: one round over the configured name servers, a few seconds each. The resolver runs
 * on this thread (getaddrinfo never starts one), and a change to its state is kept for the process. */
static void bound_resolver(void) {
  static int done = 0;
  if (done) return;
  /* Set before the attempt, so a failed res_init() is not repeated on later requests. */
  done = 1;
  if (res_init() != 0) return;
  /* Must follow res_init(), which fills in this state and would overwrite the two values. */
  _res.retrans = kResolverTimeoutSeconds;
  _res.retry = 1;
}

/* A socket connected to one of the host's addresses, tried in the resolver's order; -1 when none answers. */
static int connect_origin(const ProviderOrigin* origin, long deadline) {
  bound_resolver();
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* found = NULL;
  if (getaddrinfo(origin->host, origin->port, &hints, &found) != 0) return -1;
  int connected = -1;
  /* All addresses share one deadline; once it has passed, no further address is tried. */
  for (struct addrinfo* a = found; a != NULL && connected < 0 && left_ms(deadline) > 0; a = a->ai_next) {
    /* Non-blocking, so that connecting and all later I/O wait in wait_socket(), where the deadline
       holds. */
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      int err = 0;
      socklen_t size = sizeof err;
      /* EINPROGRESS is the normal answer for a non-blocking connect. Becoming writable only says
         that the attempt is over; SO_ERROR tells whether it succeeded. */
      if (errno != EINPROGRESS || !wait_socket(fd, POLLOUT, deadline) ||
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0 || err != 0) {
        close(fd);
        continue;
      }
    }
    connected = fd;
  }
  freeaddrinfo(found);
  return connected;
}

/* ---- One connection, plain or TLS ---- */

typedef struct {
  int fd;
  SSL_CTX* ctx;
  SSL* ssl;
  long deadline;
} Connection;

/* Waits as the last TLS call asked; 1 to try again. */
static int tls_wait(Connection* c, int result) {
  switch (SSL_get_error(c->ssl, result)) {
    case SSL_ERROR_WANT_READ: return wait_socket(c->fd, POLLIN, c->deadline);
    case SSL_ERROR_WANT_WRITE: return wait_socket(c->fd, POLLOUT, c->deadline);
    default: return 0;
  }
}

/* The TLS session over the connected socket: NULL on success, else the error word. */
static const char* start_tls(Connection* c, const char* host) {
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (c->ctx == NULL) return "request";
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, NULL);
  /* Makes a peer that closes without a TLS close notice look like an ordinary end of stream.
     Whether the body is long enough is then judged from the HTTP headers. */
  SSL_CTX_set_options(c->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(c->ctx) != 1) return "request";
  c->ssl = SSL_new(c->ctx);
  /* The host name is used twice: sent to the server so it can choose its certificate, and set as
     the name that certificate must carry. Without the second, a valid chain for another name would
     pass. */
  if (c->ssl == NULL || SSL_set_fd(c->ssl, c->fd) != 1 || SSL_set_tlsext_host_name(c->ssl, host) != 1 ||
      SSL_set1_host(c->ssl, host) != 1) {
    return "request";
  }
  for (;;) {
    int r = SSL_connect(c->ssl);
    if (r == 1) return NULL;
    /* Looked at before the wait, so a refused certificate is reported as "host". The result stays
       X509_V_OK until a check fails, so ordinary handshake waits and network errors go on to
       tls_wait(). */
    if (SSL_get_verify_result(c->ssl) != X509_V_OK) return "host";
    if (!tls_wait(c, r)) return "request";
  }
}

static int send_all(Connection* c, const char* bytes, size_t length) {
  while (length > 0) {
    if (c->ssl != NULL) {
      size_t written = 0;
      int r = SSL_write_ex(c->ssl, bytes, length, &written);
      if (r != 1) {
        if (!tls_wait(c, r)) return -1;
        /* The retry passes the same pointer and length, as OpenSSL requires after an unfinished
           write. */
        continue;
      }
      bytes += written;
      length -= written;
    } else {
      if (!wait_socket(c->fd, POLLOUT, c->deadline)) return -1;
      /* MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
         would by default end the process. */
      ssize_t n = send(c->fd, bytes, length, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return -1;
      bytes += n;
      length -= (size_t)n;
    }
  }
  return 0;
}

/* Reads some bytes: the count, 0 at the end of the stream, -1 on failure or when the deadline passed. */
static long receive_some(Connection* c, char* buffer, size_t size) {
  for (;;) {
    if (c->ssl != NULL) {
      size_t got = 0;
      int r = SSL_read_ex(c->ssl, buffer, size, &got);
      if (r == 1) return (long)got;
      int reason = SSL_get_error(c->ssl, r);
      if (reason == SSL_ERROR_ZERO_RETURN) return 0;
      /* The same missing close notice can also arrive as a protocol error, and is treated as the
         end too. Peeking leaves the error queue as it was. */
      if (reason == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return 0;
      }
      if (!tls_wait(c, r)) return -1;
    } else {
      if (!wait_socket(c->fd, POLLIN, c->deadline)) return -1;
      ssize_t n = recv(c->fd, buffer, size, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return n < 0 ? -1 : (long)n;
    }
  }
}

/* Takes a connection at any stage, since unset members are NULL or -1. The descriptor is closed
   separately because SSL_set_fd() doesn't hand it over to the session. */
static void close_connection(Connection* c) {
  if (c->ssl != NULL) SSL_free(c->ssl);
  if (c->ctx != NULL) SSL_CTX_free(c->ctx);
  if (c->fd >= 0) close(c->fd);
  /* Errors left in the thread's queue could make SSL_get_error() misjudge a call on the next
     connection. */
  ERR_clear_error();
}

/* ---- The HTTP message ---- */

/* The value of a header in the header block (case-insensitive name), copied into `out`; 1 when present. */
static int header_value(const char* headers, const char* name, char* out, size_t size) {
  size_t name_length = strlen(name);
  for (const char* line = strstr(headers, "\r\n"); line != NULL; line = strstr(line, "\r\n")) {
    line += 2;
    /* The colon test keeps a longer header name that merely begins with `name` from matching. */
    if (strncasecmp(line, name, name_length) == 0 && line[name_length] == ':') {
      const char* v = line + name_length + 1;
      while (*v == ' ' || *v == '\t') ++v;
      size_t n = strcspn(v, "\r");
      while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t')) --n;
      if (n >= size) n = size - 1;
      memcpy(out, v, n);
      out[n] = '\0';
      return 1;
    }
  }
  return 0;
}

/* Decodes a chunked body in place; its length, or -1 when it is malformed or incomplete. */
static long dechunk(char* body, size_t length) {
  size_t in = 0, out = 0;
  for (;;) {
    char* end = NULL;
    if (in >= length) return -1;
    unsigned long size = strtoul(body + in, &end, 16);
    if (end == body + in) return -1;
    /* Searching from the end of the digits passes over any chunk extension. */
    char* line_end = memmem(end, length - (size_t)(end - body), "\r\n", 2);
    if (line_end == NULL) return -1;
    in = (size_t)(line_end - body) + 2;
    if (size == 0) return (long)out;
    /* The order matters: size is compared with the bytes left before being subtracted, so a huge
       announced size can't wrap the unsigned arithmetic. */
    if (size > length - in || length - in - size < 2 || memcmp(body + in + size, "\r\n", 2) != 0) return -1;
    /* Source and target can overlap, which memcpy doesn't allow. The target is always behind the
       source, since each chunk has a size line before it. */
    memmove(body + out, body + in, size);
    out += size;
    in += size + 2;
  }
}

/* Whether the bytes read so far hold the whole message (headers and the body they announce). */
static int message_complete(const char* bytes, size_t length) {
  const char* end = memmem(bytes, length, "\r\n\r\n", 4);
  if (end == NULL) return 0;
  size_t header_length = (size_t)(end - bytes) + 4;
  /* A terminated copy, because header_value() works on strings and the receive buffer has no
     terminator while reading goes on. */
  char* headers = strndup(bytes, header_length);
  if (headers == NULL) return 0;
  char value[64];
  int complete = 0;
  if (header_value(headers, "Content-Length", value, sizeof value)) {
    complete = length - header_length >= strtoull(value, NULL, 10);
  } else if (header_value(headers, "Transfer-Encoding", value, sizeof value) && strcasecmp(value, "chunked") == 0) {
    /* The extra 5 makes sure the compared bytes all lie in the body. With neither header the
       result stays 0, and the message ends when the peer closes. */
    complete = length >= header_length + 5 && memcmp(bytes + length - 5, "0\r\n\r\n", 5) == 0;
  }
  free(headers);
  return complete;
}

/* The status and decoded body of a whole message. */
static ProviderReply parse_message(char* bytes, size_t length) {
  /* Starts as a failure, so each early return below reports "response"; the error is cleared only
     once the body has been copied. */
  ProviderReply reply = {"response", 0, NULL, 0};
  char* end = memmem(bytes, length, "\r\n\r\n", 4);
  /* The status line has fixed places: a space at index 8 and the three digits at 9 to 11, as in
     "HTTP/1.1 200". The length test makes those reads possible. */
  if (end == NULL || length < 12 || strncmp(bytes, "HTTP/1.", 7) != 0 || bytes[8] != ' ') return reply;
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return reply;
    status = status * 10 + (bytes[i] - '0');
  }
  *end = '\0';
  char* body = end + 4;
  size_t body_length = length - (size_t)(body - bytes);
  char value[64];
  /* The request asks for an unencoded body, and nothing here can decompress one. */
  if (header_value(bytes, "Content-Encoding", value, sizeof value) && strcasecmp(value, "identity") != 0) {
    return reply;
  }
  if (header_value(bytes, "Transfer-Encoding", value, sizeof value)) {
    if (strcasecmp(value, "chunked") != 0) return reply;
    long decoded = dechunk(body, body_length);
    if (decoded < 0) return reply;
    body_length = (size_t)decoded;
  } else if (header_value(bytes, "Content-Length", value, sizeof value)) {
    char* digits_end = NULL;
    unsigned long long announced = strtoull(value, &digits_end, 10);
    /* A short body is refused; bytes beyond the announced length are dropped. */
    if (digits_end == value || *digits_end != '\0' || announced > body_length) return reply;
    body_length = (size_t)announced;
  }
  /* A separate copy, since the caller frees the receive buffer. The extra byte holds the
     terminator, and an empty body still gets an allocation. */
  reply.body = malloc(body_length + 1);
  if (reply.body == NULL) return reply;
  memcpy(reply.body, body, body_length);
  reply.body[body_length] = '\0';
  reply.body_length = body_length;
  reply.status = status;
  reply.error = NULL;
  return reply;
}

ProviderReply provider_get(const ProviderOrigin* origin, const char* target) {
  ProviderReply reply = {"request", 0, NULL, 0};
  /* The deadline is fixed once, here, so time spent connecting is taken from what is left for TLS,
     sending and reading. */
  Connection c = {-1, NULL, NULL, now_ms() + origin->budget_ms};
  c.fd = connect_origin(origin, c.deadline);
  if (c.fd < 0) return reply;
  if (origin->tls) {
    const char* failed = start_tls(&c, origin->host);
    if (failed != NULL) {
      reply.error = failed;
      close_connection(&c);
      return reply;
    }
  }
  char request[4096];
  int n = snprintf(request, sizeof request,
                   "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: norvi-weather/1\r\nAccept: application/json\r\n"
                   "Accept-Encoding: identity\r\nConnection: close\r\n\r\n",
                   target, origin->host);
  /* snprintf() returns the length it needed, so a target too long for the buffer is caught here
     and no shortened request is sent. */
  if (n <= 0 || (size_t)n >= sizeof request || send_all(&c, request, (size_t)n) != 0) {
    close_connection(&c);
    return reply;
  }
  size_t size = 16384, length = 0;
  /* The extra byte, kept at every growth, leaves room for the terminator even when the buffer is
     full. */
  char* bytes = malloc(size + 1);
  if (bytes == NULL) {
    close_connection(&c);
    return reply;
  }
  int ended = 0;
  for (;;) {
    if (length == size) {
      if (size >= kResponseLimit) break;
      size *= 2;
      char* grown = realloc(bytes, size + 1);
      /* A failed realloc() leaves the old block valid, and it is freed after the loop. */
      if (grown == NULL) break;
      bytes = grown;
    }
    long got = receive_some(&c, bytes + length, size - length);
    if (got < 0) break;
    if (got == 0) {
      ended = 1;
      break;
    }
    length += (size_t)got;
    /* Stopping at a complete message saves waiting for a peer that is slow to close its side. */
    if (message_complete(bytes, length)) {
      ended = 1;
      break;
    }
  }
  close_connection(&c);
  if (ended && length > 0) {
    bytes[length] = '\0';
    /* Replaces the whole reply, including the "request" error it began with. That error stays for
       a timeout, a read failure or a stream that ended without a byte. */
    reply = parse_message(bytes, length);
  } else if (length >= kResponseLimit) {
    reply.error = "response";
  }
  free(bytes);
  return reply;
}

/* Can be called on a failed reply or twice on the same one, because the body is then NULL. The
   error word is a literal and isn't freed. */
void provider_reply_free(ProviderReply* reply) {
  free(reply->body);
  reply->body = NULL;
}
