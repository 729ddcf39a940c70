/* Kill and failure points for the crash and error matrices, linked into build/tests/migration_step alone (never
 * into the program or the test door). kill_point.c defines the durable system calls (fsync, fdatasync, rename,
 * renameat, renameat2, link, linkat, unlink, unlinkat, mkdir, mkdirat), write (counted only into a regular file),
 * open and openat (counted as "open" and "openat" when they may create a file, else as "open_existing" and
 * "openat_existing"), read (of a regular file), readdir (a folder's listing), flock (a request for a lock), fchmod
 * and close (of a regular file): each forwards to the C library's own (dlsym RTLD_NEXT), counting the calls made on
 * the process's start-up thread only, the way strace without -f counts its tracee (other threads, and children
 * between fork and exec, are not counted). Once armed with (CALL, N), the N-th counted CALL raises SIGKILL on
 * entry, before the real call runs; armed with (CALL, N, ERRNO) it returns -1 with that errno instead of making the
 * call (a close is made all the same, as a close that fails still releases its descriptor), once. The executable
 * exports the names, so calls from the shared libraries it loads reach them too; calls a library makes inside
 * itself, or through syscall(), are not seen.
 *
 * The records component, which the step starts as a child (execveat), gets the same definitions as a preloaded
 * library (kill_point.c built with KILL_POINT_CHILD): its main thread's calls are counted as "records:CALL", in
 * counts the step shares with its children (a memory file the child maps), across every run of the component in
 * one start, so a records point (records:read, 12) is named and repeatable like any other. A records call can be
 * failed, not killed.
 *
 * Both see the folders of other users as they were when they first looked at them: a status of such a folder (stat,
 * lstat, fstat, fstatat, statx) shows the change and modification times it showed first, its owner, mode and the
 * rest as they are. A start walks its folders from "/" again where a folder of another user above its paths may have
 * changed since it last looked (a shared temporary folder, where anyone makes and removes entries at any moment):
 * so which calls a start makes, and with them which call a point names, would depend on what other programs do in
 * the folders above its home. */
#ifndef NORVI_TESTS_KILL_POINT_H
#define NORVI_TESTS_KILL_POINT_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Arms the kill at the n-th counted `call` (one of the names above). 0 when armed; -1 for an unknown call, a call
 * of the records component, or n < 1. */
int kill_point_arm(const char* call, long n);

/* Arms a failure instead: the n-th counted `call` (a name above, or "records:" and one) fails with `error` (its
 * name, "EIO"), which must be one of the errors that call can meet (the table in kill_point.c). 0 when armed; -1
 * for an unknown call or error, an error the call cannot meet, or n < 0 (0 only means something with
 * kill_point_on_place: no call made before the place). */
int kill_point_fail(const char* call, long n, const char* error);

/* From now on the armed point's n counts the armed calls but the opens of folders (O_DIRECTORY), and an open of a
 * folder is never the armed call: a start walks its folders from "/" again where it cannot prove a folder above its
 * paths unchanged (one another user owns, which anyone on the machine may change at any moment), so how many folder
 * opens come before a call depends on the machine, and the n-th call but those names the same call however busy it
 * is. */
void kill_point_files_only(void);

/* From now on the armed call is the first of its kind whose place (as kill_point_write_places writes it) is `place`
 * once its side has made n calls of any kind but the opens of folders (n as kill_point_arm or kill_point_fail take
 * it): a point at an open of a folder is met at that folder, where the start is, however many walks came before it.
 * 0 when taken; -1 for an empty place or one too long. */
int kill_point_on_place(const char* place);

/* Writes the counts so far to `path` as one JSON object, {"fsync": 115, ..., "records:fsync": 2, ...} with every
 * name. 0 on success. */
int kill_point_write_counts(const char* path);

/* From now on, writes each counted call to `path` as it is made, one line "CALL N PLACE": the file or folder it
 * concerns (for a call on a descriptor, the path the descriptor has; two paths "FROM -> TO" for a rename or a
 * link; an open of a folder, O_DIRECTORY, with a "/" at its end), a newline and a backslash in it written as \n and
 * \\. The call the armed point met (killed or failed) is written with a "!" before its name ("!fsync 3 PLACE"), so
 * that a start is judged by the call it met itself. The records component's calls are written there too. 0 on
 * success. */
int kill_point_write_places(const char* path);

/* Writes the errors each call can be failed with as one JSON object, {"fsync": ["EIO", ...], ...}. 0 on success. */
int kill_point_write_errors(FILE* out);

#ifdef __cplusplus
}
#endif

#endif
