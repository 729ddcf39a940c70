// Readiness of the local approval app: its first output line must be exactly "READY" and a newline.
#pragma once

namespace ulvan_handoff {

// Reads the first line of the app's output pipe (taking the descriptor over and closing it) and answers whether
// it is exactly "READY\n". Reads at most the bytes that line can have, never more.
bool await_ready(int pipe_fd);

}  // namespace ulvan_handoff
