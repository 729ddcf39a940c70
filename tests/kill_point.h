/* Kill and failure points for the crash and error matrices, linked into build/tests/migration_step alone (never
 * into the program or the test door). kill_point.c defines the durable system calls (fsync, fdatasync, rename,
 * renameat, renameat2, link, linkat, unlink, unlinkat, mkdir, mkdirat), write (counted only into a regular file)
 * and open and openat (counted only when they may create a file): each forwards to the C library's own (dlsym
 * RTLD_NEXT), counting the calls made on the process's start-up thread only, the way strace without -f counts its
 * tracee (other threads, and children between fork and exec, are not counted). Once armed with (CALL, N), the N-th
 * counted CALL raises SIGKILL on entry, before the real call runs; armed with (CALL, N, ERRNO) it returns -1 with
 * that errno instead of making the call, once. The executable exports the names, so calls from the shared libraries
 * it loads reach them too; calls a library makes inside itself, or through syscall(), are not seen. */
#ifndef NORVI_TESTS_KILL_POINT_H
#define NORVI_TESTS_KILL_POINT_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Arms the kill at the n-th counted `call` (one of the names above). 0 when armed; -1 for an unknown call or
 * n < 1. */
int kill_point_arm(const char* call, long n);

/* Arms a failure instead: the n-th counted `call` fails with `error` (its name, "EIO"), which must be one of the
 * errors that call can meet (the table in kill_point.c). 0 when armed; -1 for an unknown call or error, an error
 * the call cannot meet, or n < 1. */
int kill_point_fail(const char* call, long n, const char* error);

/* Writes the counts so far to `path` as one JSON object, {"fsync": 115, ...} with every name. 0 on success. */
int kill_point_write_counts(const char* path);

/* Writes the errors each call can be failed with as one JSON object, {"fsync": ["EIO", ...], ...}. 0 on success. */
int kill_point_write_errors(FILE* out);

#ifdef __cplusplus
}
#endif

#endif
