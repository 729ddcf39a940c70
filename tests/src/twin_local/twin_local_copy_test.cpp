// The carry-over's file tools: copying, comparing, quarantining, reading one source file, tree questions.
#include "twin_local/twin_local_copy.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "tests/src/twin_local/twin_local_fixtures.hpp"
#include "tests/support/rig.hpp"
#include "twin_local/twin_local_journal.hpp"

namespace {

using test_support::TempDir;
using test_support::exists;
using test_support::mode_of;
using test_support::names_in;
using test_support::slurp;
using test_support::write_file;
using twin_test::code_of;

// A socket file at `path`, bound by its name within its folder, reached through the folder's descriptor: the folder's
// path may be of any length (a socket's address holds at most 107 bytes).
void make_socket(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  ASSERT_NE(slash, std::string::npos) << path;
  const int folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0) << path;
  const std::string address = "/proc/self/fd/" + std::to_string(folder) + path.substr(slash);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(address.size(), sizeof addr.sun_path) << address;
  std::memcpy(addr.sun_path, address.c_str(), address.size() + 1);
  const int bound = fd >= 0 ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) : -1;
  if (fd >= 0) ::close(fd);
  ::close(folder);
  ASSERT_EQ(bound, 0) << path << ": " << std::strerror(errno);
}

// A sparse file of `size` bytes (no disk blocks until copied).
void make_sparse(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}


struct CopyDirs {
  TempDir t;
  std::string src = t / "src";
  std::string dst = t / "dst";
  std::vector<std::string> quarantine;
  CopyDirs() { ::mkdir(src.c_str(), 0700); }
  norvi::Result<std::uint64_t> copy(const twin_local::NameList& excluded = {}) {
    return twin_local::copy_directory_files(src, dst, excluded, quarantine);
  }
};

}  // namespace

TEST(MigrationCopy, CopiesPlainFilesAndPassesOverLinksPipesAndSockets) {
  CopyDirs d;
  write_file(d.src + "/a.json", "alpha", 0640);
  write_file(d.src + "/skip.me", "excluded");
  ASSERT_EQ(::symlink("a.json", (d.src + "/link").c_str()), 0);
  twin_test::make_fifo(d.src + "/pipe");
  make_socket(d.src + "/sock");
  auto copied = d.copy({"skip.me"});
  ASSERT_TRUE(copied.ok()) << code_of(copied);
  EXPECT_EQ(*copied, 1u);
  EXPECT_EQ(names_in(d.dst), std::vector<std::string>{"a.json"});
  EXPECT_EQ(slurp(d.dst + "/a.json"), "alpha");
  EXPECT_EQ(mode_of(d.dst + "/a.json"), 0600u);
  EXPECT_EQ(mode_of(d.dst), 0700u);

  ASSERT_EQ(::link((d.src + "/a.json").c_str(), (d.src + "/hard").c_str()), 0);
  EXPECT_EQ(code_of(d.copy({"skip.me"})), "TWIN_MIGRATION_UNSAFE");

  CopyDirs missing;
  ::rmdir(missing.src.c_str());
  EXPECT_EQ(code_of(missing.copy()), "TWIN_MIGRATION_READ_FAILED");
  auto tree = twin_local::tree_has_content(missing.src, {}, "", false);
  ASSERT_TRUE(tree.ok());
  EXPECT_FALSE(*tree);
  auto entries = twin_local::directory_has_entries(missing.src);
  ASSERT_TRUE(entries.ok());
  EXPECT_FALSE(*entries);
}

TEST(MigrationCopy, FileOfAnotherUserIsUnsafe) {
  CopyDirs d;
  write_file(d.src + "/a.json", "alpha");
  NORVI_NEEDS_ROOT("needs root to hand a file away");
  ASSERT_TRUE(twin_test::give_to_other_user(d.src + "/a.json"));
  EXPECT_EQ(code_of(d.copy()), "TWIN_MIGRATION_UNSAFE");
  EXPECT_FALSE(exists(d.dst));
}

TEST(MigrationCopy, SizeLimitIsTwoHundredFiftySixMegabytes) {
  CopyDirs d;
  make_sparse(d.src + "/big", 268435456);
  auto copied = d.copy();
  ASSERT_TRUE(copied.ok()) << code_of(copied);
  EXPECT_EQ(*copied, 1u);
  struct stat st;
  ASSERT_EQ(::stat((d.dst + "/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 268435456);
  ::unlink((d.dst + "/big").c_str());
  make_sparse(d.src + "/big", 268435457);
  EXPECT_EQ(code_of(d.copy()), "TWIN_MIGRATION_UNSAFE");
}

TEST(MigrationCopy, IdenticalDestinationIsLeftAloneAndADifferingOneMovedAside) {
  CopyDirs d;
  ASSERT_EQ(::mkdir(d.dst.c_str(), 0700), 0);
  write_file(d.src + "/same.json", "same");
  write_file(d.src + "/new.json", "new bytes");
  write_file(d.dst + "/same.json", "same");
  write_file(d.dst + "/new.json", "owner's bytes");
  struct stat before;
  ASSERT_EQ(::stat((d.dst + "/same.json").c_str(), &before), 0);
  auto copied = d.copy();
  ASSERT_TRUE(copied.ok()) << code_of(copied);
  EXPECT_EQ(*copied, 1u);
  struct stat after;
  ASSERT_EQ(::stat((d.dst + "/same.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(slurp(d.dst + "/new.json"), "new bytes");
  EXPECT_EQ(d.quarantine, std::vector<std::string>{"new.json"});
  std::string moved;
  for (const std::string& n : names_in(d.dst)) {
    if (n.rfind("new.json.premig-", 0) == 0) moved = n;
  }
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(slurp(d.dst + "/" + moved), "owner's bytes");
  EXPECT_EQ(names_in(d.dst).size(), 3u);  // no temporary left behind
}

// A file that appears under a name the destination keeps for itself after the scans looked is still never
// written: the copy stops at it and names it.
TEST(MigrationCopy, ANameTheDestinationKeepsForItselfIsNeverWritten) {
  CopyDirs d;
  write_file(d.src + "/recovered-mail-v1", "a stray");
  twin_local::CopyRefusal refused;
  auto copied = twin_local::copy_directory_files(d.src, d.dst, {}, d.quarantine, nullptr, &refused,
                                                 [](std::string_view name) { return name == "recovered-mail-v1"; });
  EXPECT_EQ(code_of(copied), "TWIN_MIGRATION_TYPED_STORE_IMPORT_REQUIRED");
  EXPECT_EQ(refused.name, "recovered-mail-v1");
  EXPECT_EQ(refused.kind, "unknown");
  EXPECT_FALSE(exists(d.dst + "/recovered-mail-v1"));
}

TEST(MigrationCopy, WithAKeptListTheOwnersDifferingFilesStayAndOnlyTheRestIsCopied) {
  CopyDirs d;
  ASSERT_EQ(::mkdir(d.dst.c_str(), 0700), 0);
  write_file(d.src + "/same.json", "same");
  write_file(d.src + "/mine.json", "free bytes");
  write_file(d.src + "/fresh.json", "fresh");
  write_file(d.dst + "/same.json", "same");
  write_file(d.dst + "/mine.json", "owner's bytes");
  struct stat before;
  ASSERT_EQ(::stat((d.dst + "/mine.json").c_str(), &before), 0);
  std::vector<std::string> kept;
  auto copied = twin_local::copy_directory_files(d.src, d.dst, {}, d.quarantine, &kept);
  ASSERT_TRUE(copied.ok()) << code_of(copied);
  EXPECT_EQ(*copied, 1u);
  EXPECT_EQ(kept, std::vector<std::string>{"mine.json"});
  EXPECT_TRUE(d.quarantine.empty());
  struct stat after;
  ASSERT_EQ(::stat((d.dst + "/mine.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(d.dst + "/mine.json"), "owner's bytes");
  EXPECT_EQ(slurp(d.dst + "/fresh.json"), "fresh");
  auto names = names_in(d.dst);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.json", "mine.json", "same.json"}));
}

// Whatever its name (the free edition's own "route-receipts" and "experiments" among them), a folder holding nothing
// but empty folders holds no data and is passed over; one file at any depth is data the copy cannot carry, named
// with its kind.
TEST(MigrationCopy, AFolderIsPassedOverWhileItHoldsNothingButEmptyFolders) {
  for (const std::string name : {"route-receipts", "experiments", "photos"}) {
    SCOPED_TRACE(name);
    CopyDirs d;
    write_file(d.src + "/a", "a");
    const std::string folder = d.src + "/" + name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    auto copied = d.copy();
    ASSERT_TRUE(copied.ok()) << code_of(copied);
    EXPECT_EQ(*copied, 1u);
    ASSERT_EQ(::mkdir((folder + "/2019").c_str(), 0700), 0);
    copied = d.copy({"a"});
    ASSERT_TRUE(copied.ok()) << code_of(copied);
    EXPECT_EQ(*copied, 0u);
    EXPECT_FALSE(exists(d.dst + "/" + name));
    write_file(folder + "/2019/r1", "receipt");
    twin_local::CopyRefusal refused;
    EXPECT_EQ(code_of(twin_local::copy_directory_files(d.src, d.dst, {"a"}, d.quarantine, nullptr, &refused)),
              "TWIN_MIGRATION_TYPED_STORE_IMPORT_REQUIRED");
    EXPECT_EQ((std::pair{refused.name, refused.kind}), (std::pair<std::string, std::string>{name, "folder"}));
  }
}

// What was examined is what is copied: a file, a FIFO or a link swapped in between is refused, and never waited on.
TEST(MigrationCopy, SourceReplacedAfterItsStatusIsRefused) {
  const std::vector<std::pair<const char*, std::pair<std::function<void(const std::string&)>, std::string>>> cases = {
      {"another file",
       {[](const std::string& p) {
          write_file(p + ".new", "other");
          ::rename((p + ".new").c_str(), p.c_str());
        },
        "TWIN_MIGRATION_SOURCE_CHANGED"}},
      {"a fifo",
       {[](const std::string& p) {
          ::unlink(p.c_str());
          twin_test::make_fifo(p);
        },
        "TWIN_MIGRATION_SOURCE_CHANGED"}},
      {"a link",
       {[](const std::string& p) {
          write_file(p + ".real", "other");
          ::unlink(p.c_str());
          ::symlink((p + ".real").c_str(), p.c_str());
        },
        "TWIN_MIGRATION_UNSAFE"}},
  };
  for (const auto& [label, step] : cases) {
    CopyDirs d;
    write_file(d.src + "/a.json", "alpha");
    int dir = ::open(d.src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    auto examined = norvi::fs::identity_at(dir, "a.json");
    ASSERT_TRUE(examined.ok() && examined->has_value());
    step.first(d.src + "/a.json");
    const auto start = std::chrono::steady_clock::now();
    auto copied = twin_local::copy_examined_file(dir, "a.json", **examined, d.dst, d.quarantine);
    // An open that waited on the FIFO among the cases would wait for a writer that never comes: the bound only
    // catches that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << label;
    EXPECT_EQ(code_of(copied), step.second) << label;
    EXPECT_FALSE(exists(d.dst + "/a.json")) << label;
    ::close(dir);
  }
}

// A destination that cannot be examined is never replaced: here its path is longer than the system takes by
// path, while the folder itself can still be reached one component at a time.
TEST(MigrationCopy, DestinationThatCannotBeExaminedIsNotOverwritten) {
  CopyDirs d;
  write_file(d.src + "/a.json", "free bytes");
  ASSERT_EQ(::mkdir(d.dst.c_str(), 0700), 0);
  int dir = ::open(d.dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string deep = d.dst;
  const std::string piece(200, 'd');
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(::mkdirat(dir, piece.c_str(), 0700), 0);
    int next = ::openat(dir, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    deep += "/" + piece;
  }
  int owner = ::openat(dir, "a.json", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::write(owner, "owner's bytes", 13), 13);
  ::close(owner);
  auto copied = twin_local::copy_directory_files(d.src, deep, {}, d.quarantine);
  EXPECT_EQ(code_of(copied), "TWIN_MIGRATION_READ_FAILED");
  char buffer[32] = {};
  owner = ::openat(dir, "a.json", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(owner, 0);
  EXPECT_EQ(std::string(buffer, ::read(owner, buffer, sizeof buffer)), "owner's bytes");
  ::close(owner);
  ::close(dir);
  EXPECT_TRUE(d.quarantine.empty());
}

TEST(MigrationCopyPerms, DestinationThatMayNotBeExaminedIsNotOverwritten) {
  NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits; run as an unprivileged user");
  CopyDirs d;
  write_file(d.src + "/a.json", "free bytes");
  ASSERT_EQ(::mkdir(d.dst.c_str(), 0700), 0);
  write_file(d.dst + "/a.json", "owner's bytes");
  ASSERT_EQ(::chmod(d.dst.c_str(), 0600), 0);  // no search permission: entries cannot be examined
  EXPECT_EQ(code_of(d.copy()), "TWIN_MIGRATION_READ_FAILED");
  ::chmod(d.dst.c_str(), 0700);
  EXPECT_EQ(slurp(d.dst + "/a.json"), "owner's bytes");
  EXPECT_EQ(names_in(d.dst), std::vector<std::string>{"a.json"});
}

TEST(MigrationCopy, QuarantineNamesAndLabels) {
  TempDir t;
  write_file(t / "family.json", "old");
  std::vector<std::string> list;
  const std::uint64_t next = twin_local::next_migration_counter() + 1;
  ASSERT_TRUE(twin_local::quarantine_destination({t / "family.json", "family.json"}, list, t.path()).ok());
  EXPECT_EQ(list, std::vector<std::string>{"family.json"});
  const auto names = names_in(t.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("family.json.premig-", 0), 0u);
  EXPECT_EQ(names[0].substr(names[0].rfind('-') + 1), std::to_string(next));
  // Names and labels that are not UTF-8 are shown with U+FFFD.
  write_file(t / "bad\xFF", "x");
  ASSERT_TRUE(twin_local::quarantine_existing(t.path(), t / "bad\xFF", "bad\xFF", list, "dir/bad\xFF").ok());
  EXPECT_EQ(list.back(), "dir/bad\xEF\xBF\xBD");
  EXPECT_EQ(twin_local::quarantine_existing(t.path(), t / "missing", "missing", list, "missing").code(),
            "TWIN_MIGRATION_UNSAFE");
  EXPECT_EQ(list.size(), 2u);
}

// Names a file system allows whose temporary or aside name would pass NAME_MAX if it held them whole: 255 bytes,
// bytes outside UTF-8 (each widened to three once written as UTF-8), 255 bytes of both, 254 bytes of two-byte
// characters.
const std::vector<std::string> kLongNames = {std::string(251, 'L') + ".txt", std::string(100, '\xFF'),
                                             std::string(20, '\xE9') + std::string(231, 'L') + ".txt",
                                             [] {
                                               std::string s;
                                               for (int i = 0; i < 127; ++i) s += "\xC3\xA9";
                                               return s;
                                             }()};

TEST(MigrationCopy, EveryNameIsCarriedAndEveryNameMadeForItStaysWithinNameMax) {
  for (const std::string& name : kLongNames) {
    SCOPED_TRACE(name.size());
    const std::string temp = twin_local::migration_temp_name(name);
    EXPECT_LE(temp.size(), twin_local::kNameMax);
    EXPECT_EQ(temp.rfind(".mig-", 0), 0u);
    // The file and those listed around it are carried, byte for byte.
    TempDir t;
    ASSERT_EQ(::mkdir((t / "src").c_str(), 0700), 0);
    for (const std::string& each : {std::string("a-before.txt"), name, std::string("zz-after.txt")}) {
      write_file(t / "src" + "/" + each, "bytes of " + each);
    }
    std::vector<std::string> quarantine;
    auto copied = twin_local::copy_directory_files(t / "src", t / "dst", {}, quarantine);
    ASSERT_TRUE(copied.ok()) << copied.status().code();
    EXPECT_EQ(*copied, 3u);
    for (const std::string& each : {std::string("a-before.txt"), name, std::string("zz-after.txt")}) {
      EXPECT_EQ(slurp(t / "dst" + "/" + each), "bytes of " + each);
    }
    // A destination of that name moved aside keeps as much of the name as fits, cut at a character.
    write_file(t / "dst" + "/" + name, "other bytes");
    ASSERT_TRUE(twin_local::quarantine_existing(t / "dst", t / "dst" + "/" + name, name, quarantine, name).ok());
    for (const std::string& made : names_in(t / "dst")) {
      EXPECT_LE(made.size(), twin_local::kNameMax) << made;
      if (made.find(".premig-") != std::string::npos) {
        EXPECT_TRUE(norvi::text::valid_utf8(made)) << made;
        EXPECT_EQ(norvi::text::utf8_lossy(name).rfind(made.substr(0, made.find(".premig-")), 0), 0u) << made;
      }
    }
  }
}

// An aside name cuts the file's own name where the whole would pass NAME_MAX, and where it cuts depends on the
// length of its tail, the process-wide counter's digits among them. The counter is driven to each length of one to
// eight digits (as far as it is not past already), and at each length names of two-, three- and four-byte
// characters, shifted by one ASCII byte at a time, put the cut at every place inside a character: every aside name
// made is UTF-8, within NAME_MAX, and begins with as much of the name as fits.
TEST(MigrationCopy, AnAsideNameIsCutAtACharacterWhateverTheCountersLength) {
  const std::vector<std::string> characters = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  auto digits = [](std::uint64_t v) { return std::to_string(v).size(); };
  std::uint64_t next = twin_local::next_migration_counter() + 1;
  std::size_t lengths_met = 0;
  for (std::size_t length = 1; length <= 8; ++length) {
    std::uint64_t first = 1;
    for (std::size_t i = 1; i < length; ++i) first *= 10;
    if (digits(next) > length) continue;  // already past this length in this process
    while (next < first) next = twin_local::next_migration_counter() + 1;
    ++lengths_met;
    std::set<std::size_t> cut_inside;  // the character widths whose cut fell inside a character
    for (const std::string& character : characters) {
      for (std::size_t shift = 0; shift < character.size(); ++shift) {
        std::string name(shift, 'a');
        while (name.size() + character.size() <= 251) name += character;
        const std::size_t tail = std::string(".premig-").size() + digits(twin_local::unix_seconds_now()) + 1 +
                                 digits(next);
        ASSERT_GT(name.size() + tail, twin_local::kNameMax);
        const std::size_t keep = twin_local::kNameMax - tail;
        if ((static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) cut_inside.insert(character.size());
        SCOPED_TRACE(std::to_string(length) + " digits, " + std::to_string(character.size()) + "-byte characters, " +
                     std::to_string(shift) + " shifted");
        TempDir t;
        write_file(t / name, "aside");
        std::vector<std::string> quarantine;
        ASSERT_TRUE(twin_local::quarantine_existing(t.path(), t / name, name, quarantine, name).ok());
        ++next;
        const auto made = names_in(t.path());
        ASSERT_EQ(made.size(), 1u);
        EXPECT_LE(made[0].size(), twin_local::kNameMax);
        EXPECT_TRUE(norvi::text::valid_utf8(made[0])) << made[0];
        const std::size_t stem = made[0].find(".premig-");
        ASSERT_NE(stem, std::string::npos);
        EXPECT_EQ(name.rfind(made[0].substr(0, stem), 0), 0u);
        EXPECT_GT(stem + 4, keep);  // no more of the name dropped than the cut needs
        EXPECT_EQ(made[0].substr(made[0].rfind('-') + 1), std::to_string(next - 1));
      }
    }
    // At every length, for every width of character, some name puts the cut inside a character.
    EXPECT_EQ(cut_inside, (std::set<std::size_t>{2, 3, 4})) << length << " digits";
  }
  EXPECT_GT(lengths_met, 0u);
}

// Plain names of every length near NAME_MAX, where the temporary name's own prefix and tail decide whether the
// name stands in it whole or by its digest: every one is carried, byte for byte, in one copy.
TEST(MigrationCopy, PlainNamesOfEveryLengthNearNameMaxAreCarried) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "src").c_str(), 0700), 0);
  std::vector<std::string> names;
  for (std::size_t length = 236; length <= twin_local::kNameMax; ++length) {
    names.push_back(std::to_string(length) + std::string(length - 3, 'n'));
    write_file(t / "src" + "/" + names.back(), "bytes of a name of " + std::to_string(length));
  }
  std::vector<std::string> quarantine;
  auto copied = twin_local::copy_directory_files(t / "src", t / "dst", {}, quarantine);
  ASSERT_TRUE(copied.ok()) << copied.status().code();
  EXPECT_EQ(*copied, names.size());
  for (const std::string& name : names) {
    EXPECT_EQ(slurp(t / "dst" + "/" + name), "bytes of a name of " + std::to_string(name.size())) << name.size();
  }
  EXPECT_EQ(names_in(t / "dst").size(), names.size());  // no temporary left beside them
}

TEST(MigrationCopy, AWriteThatFailsOnTheDestinationNamesTheEntryBeingCopied) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "src").c_str(), 0700), 0);
  write_file(t / "src/notes.txt", "notes");
  write_file(t / "dst", "a file where the destination folder belongs");
  std::vector<std::string> quarantine;
  twin_local::CopyRefusal refused;
  auto copied = twin_local::copy_directory_files(t / "src", t / "dst", {}, quarantine, nullptr, &refused);
  ASSERT_FALSE(copied.ok());
  // Nothing is wrong with the entry: it is named without a kind.
  EXPECT_EQ(refused.name, "notes.txt");
  EXPECT_EQ(refused.kind, "");
}

TEST(MigrationCopy, ReadSourceFileAndSameContent) {
  TempDir t;
  auto missing = twin_local::read_source_file(t / "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  write_file(t / "ok", "bytes", 0644);
  auto ok = twin_local::read_source_file(t / "ok");
  ASSERT_TRUE(ok.ok() && ok->has_value());
  EXPECT_EQ(**ok, "bytes");
  make_sparse(t / "big", 4194304);
  EXPECT_EQ(code_of(twin_local::read_source_file(t / "big")), "ok");
  make_sparse(t / "big", 4194305);
  EXPECT_EQ(code_of(twin_local::read_source_file(t / "big")), "TWIN_MIGRATION_UNSAFE");
  ASSERT_EQ(::link((t / "ok").c_str(), (t / "ok2").c_str()), 0);
  EXPECT_EQ(code_of(twin_local::read_source_file(t / "ok")), "TWIN_MIGRATION_UNSAFE");
  twin_test::make_fifo(t / "pipe");
  EXPECT_EQ(code_of(twin_local::read_source_file(t / "pipe")), "TWIN_MIGRATION_UNSAFE");
  ASSERT_EQ(::symlink("ok", (t / "link").c_str()), 0);
  EXPECT_EQ(code_of(twin_local::read_source_file(t / "link")), "TWIN_MIGRATION_UNSAFE");
  write_file(t / "theirs", "x");
  if (twin_test::give_to_other_user(t / "theirs")) {
    EXPECT_EQ(code_of(twin_local::read_source_file(t / "theirs")), "TWIN_MIGRATION_UNSAFE");
  }

  EXPECT_TRUE(twin_local::same_file_content(t / "ok", "bytes"));
  EXPECT_FALSE(twin_local::same_file_content(t / "ok", "bytez"));
  EXPECT_FALSE(twin_local::same_file_content(t / "ok", "byte"));
  EXPECT_FALSE(twin_local::same_file_content(t / "link", "bytes"));
  EXPECT_FALSE(twin_local::same_file_content(t / "pipe", ""));
  EXPECT_FALSE(twin_local::same_file_content(t / "missing", ""));
}

TEST(MigrationTree, ContentAndEntries) {
  TempDir t;
  const std::string root = t / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  auto has = [&](const twin_local::NameList& excluded, const std::string& subtree, bool locks) {
    auto r = twin_local::tree_has_content(root, excluded, subtree, locks);
    return r.ok() ? (*r ? "yes" : "no") : r.status().code();
  };
  ASSERT_EQ(twin_test::run("mkdir -p '" + root + "/a/b/c' '" + root + "/d'"), 0);
  EXPECT_EQ(has({}, "", false), "no");  // only empty folders
  write_file(root + "/.drafts.lock", "");
  EXPECT_EQ(has({}, "", true), "no");
  EXPECT_EQ(has({}, "", false), "yes");
  write_file(root + "/.drafts.lock", "x");
  EXPECT_EQ(has({}, "", true), "yes");
  ::unlink((root + "/.drafts.lock").c_str());
  write_file(root + "/a/.drafts.lock", "");  // one level down it is content
  EXPECT_EQ(has({}, "", true), "yes");
  EXPECT_EQ(has({".drafts.lock"}, "", true), "no");  // excluded names at every level
  EXPECT_EQ(has({}, root + "//a/", true), "no");     // the excluded subtree, component by component
  ::unlink((root + "/a/.drafts.lock").c_str());
  ASSERT_EQ(::symlink("a", (root + "/d/link").c_str()), 0);
  EXPECT_EQ(has({}, "", false), "yes");
  write_file(t / "file", "x");
  EXPECT_TRUE(*twin_local::tree_has_content(t / "file", {}, "", false));

  EXPECT_EQ(code_of(twin_local::directory_has_entries(t / "file")), "TWIN_MIGRATION_UNSAFE");
  ASSERT_EQ(::mkdir((t / "empty").c_str(), 0700), 0);
  EXPECT_FALSE(*twin_local::directory_has_entries(t / "empty"));
  EXPECT_TRUE(*twin_local::directory_has_entries(root));
}

TEST(MigrationTreePerms, FolderThatMayNotBeListedIsAReadFailure) {
  NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits; run as an unprivileged user");
  TempDir t;
  ASSERT_EQ(::mkdir((t / "closed").c_str(), 0300), 0);
  EXPECT_EQ(code_of(twin_local::tree_has_content(t.path(), {}, "", false)), "TWIN_MIGRATION_READ_FAILED");
  EXPECT_EQ(code_of(twin_local::directory_has_entries(t / "closed")), "TWIN_MIGRATION_READ_FAILED");
}
