// A local profile source at the walk's limits, for the revocation race and the refresh benchmark: a folder of 16
// sub-folders holding 3,823 small unsupported files and 256 Markdown files of 64 KiB (16 MiB in all), 4,096
// entries with the folder itself. Each Markdown file carries a few labeled lines among plain prose, so the refresh
// reads every byte, finds about 1,800 facts and stops at no limit.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace test_support {

inline bool put_file(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// One Markdown file of exactly `size` bytes: seven labeled lines, then prose lines.
inline std::string profile_note(int folder, int file, std::size_t size) {
  const std::string n = std::to_string(folder) + "-" + std::to_string(file);
  std::string text = "# Notes " + n + "\n";
  text += "interest: Chess club " + n + "\n";
  text += "project: Garden shed " + n + " | order timber | ACTIVE\n";
  text += "event: Choir concert " + n + " | 2025-0" + std::to_string(1 + file % 9) + "-1" + std::to_string(file % 10) + "\n";
  text += "payment: Water bill " + n + " | 2025-03-1" + std::to_string(file % 10) + " | 42.50 | EUR\n";
  text += "family: Ana " + n + " | sister\n";
  text += "timezone: Europe/Berlin | DE | Office " + n + "\n";
  text += "project: Bookshelf " + n + "\n";
  const std::string prose =
      "The evening light fell across the garden while the kettle warmed and the radio played quietly.\n";
  while (text.size() + prose.size() <= size) text += prose;
  text.append(size - text.size(), '.');
  return text;
}

// Makes the tree in `root` (an existing empty folder). Gives false when a file cannot be written.
inline bool make_profile_tree(const std::string& root) {
  constexpr int kFolders = 16;
  constexpr int kNotes = 16;                 // per folder: 256 in all
  constexpr int kFillers = 4096 - 1 - kFolders - kFolders * kNotes;  // 3,823 unsupported files
  constexpr std::size_t kNoteSize = 65536;   // 16 MiB in all
  int filler = 0;
  for (int d = 0; d < kFolders; ++d) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "d%02d", d);
    const std::string dir = root + "/" + folder;
    if (::mkdir(dir.c_str(), 0700) != 0) return false;
    // Fillers first in byte order ("a-…"), notes last ("n-…"), so the last note read is the last entry.
    const int here = kFillers / kFolders + (d < kFillers % kFolders ? 1 : 0);
    for (int i = 0; i < here; ++i, ++filler) {
      char name[32];
      std::snprintf(name, sizeof name, "a-%05d.bin", filler);
      if (!put_file(dir + "/" + name, "x")) return false;
    }
    for (int f = 0; f < kNotes; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "n-%02d.md", f);
      if (!put_file(dir + "/" + name, profile_note(d, f, kNoteSize))) return false;
    }
  }
  return true;
}

}  // namespace test_support
