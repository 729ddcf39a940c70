// The hub transport without a network: the configuration path and the guarded read, the record's rules and
// binding, the device record tests and the pairing lease on an injected clock, stopping a child, and the watcher's
// back-off and lines on an injected clock and sleeper. The forward itself is tested in the two-namespace rig.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/tarve_state.hpp"
#include "hub/mac_tarve_transport.hpp"
#include "platform/crypto.hpp"
#include "platform/proc_identity.hpp"
#include "setup/core_setup.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace mtt = mac_tarve_transport;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Thirty-two bytes encode to 44 base64 characters ending in one '=', which is why the record rules
// can spoil this key by cutting its last character.
const std::string kZeroKey = norvi::crypto::base64_encode(std::string(32, '\0'));

// Builds the record by pasting text, so a row can produce JSON that a serializer would not. The
// port goes in without quotes, which lets "22.0" or "\"22\"" change its JSON type, and extra lands
// just before the closing brace, so it must start with its own comma.
std::string config_text(const std::string& extra = "", const std::string& port = "22",
                        const std::string& host = "10.0.0.5", const std::string& user = "norvi",
                        const std::string& id = "hub-1", const std::string& key = kZeroKey) {
  return "{\"schema\":\"NORVI_MAC_TARVE_TRANSPORT_V1\",\"tarve_id\":\"" + id + "\",\"tarve_pubkey_b64\":\"" + key +
         "\",\"ssh_host\":\"" + host + "\",\"ssh_user\":\"" + user + "\",\"ssh_port\":" + port + extra + "}";
}

// Must stay equal, field by field, to what config_text() yields with its defaults; the read,
// binding and unchanged tests compare the two.
mtt::Config good_config() {
  return mtt::Config{"NORVI_MAC_TARVE_TRANSPORT_V1", "hub-1", kZeroKey, "10.0.0.5", "norvi", 22};
}

// A configuration home with the folder (0700) and, when given, the file (0600).
struct ConfigHome {
  // Declared first because the initializers of folder and file use its path, and members are built
  // in order of declaration.
  TempDir tmp;
  std::string folder = tmp.path() + "/cfg/velko-norvi/native-tarve/lite";
  std::string file = folder + "/mac-tarve-transport-v1.json";
  // Passing std::nullopt leaves the folder in place without a file, the case that must read as
  // absent rather than as an error.
  explicit ConfigHome(const std::optional<std::string>& text = config_text()) {
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    EXPECT_FALSE(made) << made.message();
    // The mode is set explicitly because create_directories makes folders under the process umask,
    // and the reader compares the mode exactly.
    EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
    if (text) write_file(file, *text, 0600);
  }
  // Folds the three results of a read into one string: the error code, "CONFIG" for a record, or
  // "ABSENT" when the read succeeds with nothing in it.
  std::string outcome() {
    auto read = mtt::read_config(folder);
    if (!read.ok()) return read.status().code();
    return read->has_value() ? "CONFIG" : "ABSENT";
  }
};

// An empty first value counts as unset and falls back to the home folder, while a relative one is
// refused outright. A trailing slash on the home folder does not double: "/h/" gives
// "/h/.config/...". A ".." component is refused in either value, and so is the channel "pro".
TEST(MacTarveConfigPath, HomeFallbackAndRefusals) {
  struct Row {
    std::optional<std::string> xdg, home;
    std::string channel, expected;
  } rows[] = {
      {"", "/h", "lite", "/h/.config/velko-norvi/native-tarve/lite"},
      {std::nullopt, "/h/", "free", "/h/.config/velko-norvi/native-tarve/free"},
      {"/x/conf", "/h", "lite", "/x/conf/velko-norvi/native-tarve/lite"},
      {"rel", "/h", "lite", "MAC_TARVE_CONFIG_PATH_REFUSED"},  // relative: no fall-back to HOME
      {std::nullopt, std::nullopt, "lite", "MAC_TARVE_CONFIG_PATH_REFUSED"},
      {std::nullopt, "", "lite", "MAC_TARVE_CONFIG_PATH_REFUSED"},
      {"/x/../y", "/h", "lite", "MAC_TARVE_CONFIG_PATH_REFUSED"},
      {std::nullopt, "/h/..", "lite", "MAC_TARVE_CONFIG_PATH_REFUSED"},
      {"/x", "/h", "pro", "MAC_TARVE_CONFIG_PATH_REFUSED"},
  };
  for (const Row& r : rows) {
    auto path = mtt::config_path_from(r.xdg, r.home, r.channel);
    // Success and refusal share one column, since a path starts with a slash and can't be mistaken
    // for a code.
    EXPECT_EQ(path.ok() ? *path : path.status().code(), r.expected) << r.xdg.value_or("-") << " " << r.home.value_or("-");
  }
}

TEST(MacTarveConfigRead, AbsentValidAndUnsafe) {
  {
    ConfigHome home;
    EXPECT_EQ(home.outcome(), "CONFIG");
    EXPECT_EQ(**mtt::read_config(home.folder), good_config());
    // A folder that does not exist is the same as no configuration, so the result is ok and empty.
    EXPECT_EQ(mtt::read_config(home.tmp.path() + "/nowhere/velko-norvi/native-tarve/lite")->has_value(), false);
    EXPECT_EQ(mtt::read_config("relative/path").status().code(), "MAC_TARVE_CONFIG_UNSAFE");
    // This spelling resolves to the folder that was just read with success, so the refusal comes
    // from the ".." in the path and not from what is on disk.
    EXPECT_EQ(mtt::read_config(home.tmp.path() + "/cfg/../cfg/velko-norvi/native-tarve/lite").status().code(),
              "MAC_TARVE_CONFIG_UNSAFE");
  }
  EXPECT_EQ(ConfigHome(std::nullopt).outcome(), "ABSENT");
  // Modes: all twelve bits compared.
  for (mode_t m : {0750, 0701, 01700}) {
    ConfigHome home;
    // 01700 is 0700 with the sticky bit; a comparison of the low nine bits alone would let it
    // through.
    ASSERT_EQ(::chmod(home.folder.c_str(), m), 0);
    EXPECT_EQ(home.outcome(), "MAC_TARVE_CONFIG_UNSAFE") << std::oct << m;
  }
  for (mode_t m : {0644, 0400, 04600}) {
    ConfigHome home;
    // 0400 grants less than 0600 and is still refused, so the rule is equality and not an upper
    // limit. 04600 differs from the right mode by the set-user-ID bit alone.
    ASSERT_EQ(::chmod(home.file.c_str(), m), 0);
    EXPECT_EQ(home.outcome(), "MAC_TARVE_CONFIG_UNSAFE") << std::oct << m;
  }
  {
    ConfigHome home;
    // A second hard link leaves the content and mode as they were and raises the link count to 2,
    // which is enough for a refusal.
    ASSERT_EQ(::link(home.file.c_str(), (home.tmp.path() + "/second").c_str()), 0);
    EXPECT_EQ(home.outcome(), "MAC_TARVE_CONFIG_UNSAFE");
  }
  {
    // 4,096 bytes is the most; white space pads a valid record to the size.
    std::string text = config_text();
    // Spaces after the object are allowed by the parser, so the two files differ in length alone:
    // 4096 bytes passes and 4097 fails before its text matters.
    ConfigHome at_limit(text + std::string(4096 - text.size(), ' '));
    EXPECT_EQ(at_limit.outcome(), "CONFIG");
    ConfigHome over(text + std::string(4097 - text.size(), ' '));
    EXPECT_EQ(over.outcome(), "MAC_TARVE_CONFIG_UNSAFE");
  }
  {
    // A link at the file, at the folder, and at an ancestor.
    ConfigHome home;
    // The file is moved rather than rewritten, so the link leads to the same valid 0600 record and
    // the link itself is the one thing left to refuse.
    ASSERT_EQ(::rename(home.file.c_str(), (home.tmp.path() + "/real.json").c_str()), 0);
    ASSERT_EQ(::symlink((home.tmp.path() + "/real.json").c_str(), home.file.c_str()), 0);
    EXPECT_EQ(home.outcome(), "MAC_TARVE_CONFIG_UNSAFE");
  }
  {
    ConfigHome home;
    const std::string real = home.tmp.path() + "/realdir";
    ASSERT_EQ(::rename(home.folder.c_str(), real.c_str()), 0);
    // The folder behind the link keeps its mode 0700 and its valid file, so a check that followed
    // the link would find nothing wrong.
    ASSERT_EQ(::symlink(real.c_str(), home.folder.c_str()), 0);
    EXPECT_EQ(home.outcome(), "MAC_TARVE_CONFIG_UNSAFE");
  }
  {
    ConfigHome home;
    const std::string ancestor = home.tmp.path() + "/cfg";
    ASSERT_EQ(::rename(ancestor.c_str(), (home.tmp.path() + "/moved").c_str()), 0);
    // Here both the last folder and the file are real and only a component higher up is a link, so
    // the reader has to look at the whole chain and not just at its end.
    ASSERT_EQ(::symlink((home.tmp.path() + "/moved").c_str(), ancestor.c_str()), 0);
    EXPECT_EQ(home.outcome(), "MAC_TARVE_CONFIG_UNSAFE");
  }
  {
    // Not a regular file.
    ConfigHome home(std::nullopt);
    // The FIFO has the right mode but no writer. A plain blocking open for reading would wait here
    // for ever, so this case also guards against a hang.
    ASSERT_EQ(::mkfifo(home.file.c_str(), 0600), 0);
    EXPECT_EQ(home.outcome(), "MAC_TARVE_CONFIG_UNSAFE");
  }
}

TEST(MacTarveConfigRead, RecordRules) {
  struct Row {
    std::string text;
    bool valid;
  } rows[] = {
      {config_text(), true},
      {config_text(",\"extra\":1"), false},                                     // a seventh key
      {config_text(",\"ssh_port\":22"), false},                                 // a key twice
      {"{\"schema\":\"NORVI_MAC_TARVE_TRANSPORT_V1\"}", false},                  // keys missing
      {config_text() + " x", false},                                            // text after the object
      {config_text("", "22.0"), false},                                         // another JSON type
      {config_text("", "\"22\""), false},
      {config_text("", "0"), false},
      {config_text("", "65536"), false},
      {config_text("", "-1"), false},
      {config_text("", "65535"), true},
      {config_text("", "22", "192.168.1.20"), true},
      {config_text("", "22", "172.31.255.255"), true},
      {config_text("", "22", "172.16.0.1"), true},
      {config_text("", "22", "172.32.0.1"), false},
      {config_text("", "22", "192.169.1.20"), false},
      {config_text("", "22", "8.8.8.8"), false},
      {config_text("", "22", "127.0.0.1"), false},
      {config_text("", "22", "hub.local"), false},
      {config_text("", "22", "::1"), false},
      {config_text("", "22", "fd00::5"), false},
      {config_text("", "22", "010.0.0.5"), false},
      {config_text("", "22", "10.0.5"), false},
      {config_text("", "22", "10.0.0.5", "-x"), false},
      {config_text("", "22", "10.0.0.5", "a:b"), false},
      {config_text("", "22", "10.0.0.5", ""), false},
      {config_text("", "22", "10.0.0.5", std::string(64, 'u')), true},
      {config_text("", "22", "10.0.0.5", std::string(65, 'u')), false},
      {config_text("", "22", "10.0.0.5", "norvi", "hub:1"), true},
      {config_text("", "22", "10.0.0.5", "norvi", ""), false},
      {config_text("", "22", "10.0.0.5", "norvi", std::string(128, 'h')), true},
      {config_text("", "22", "10.0.0.5", "norvi", std::string(129, 'h')), false},
      {config_text("", "22", "10.0.0.5", "norvi", "hub 1"), false},
      {config_text("", "22", "10.0.0.5", "norvi", "hub-1", norvi::crypto::base64_encode(std::string(33, 'k'))), false},
      {config_text("", "22", "10.0.0.5", "norvi", "hub-1", kZeroKey.substr(0, kZeroKey.size() - 1)), false},
      {"{\"schema\":\"NORVI_MAC_TARVE_TRANSPORT_V2\"" + config_text().substr(40), false},
      {config_text("", "22", "10.0.0.5", "norvi", "h\xff"), false},  // not UTF-8
  };
  // In the V2 row, substr(40) drops exactly the opening brace, the schema key and its 30 quoted
  // characters (1 + 8 + 1 + 30), so every other field stays valid. A change to the schema's length
  // would need that number changed too.
  for (const Row& r : rows) {
    ConfigHome home(r.text);
    EXPECT_EQ(home.outcome(), r.valid ? "CONFIG" : "MAC_TARVE_CONFIG_INVALID") << r.text;
  }
}

TEST(MacTarveConfigRead, BindingIgnoresKeyOrderAndSpacing) {
  // A pinned value: changing how the binding is formed fails here even when both calls below still
  // agree with each other.
  const std::string expected = "5add515fd6dfc6cbc1ab1cd47cc1f6367162d0a811675ff95ebc8672ffd674be";
  EXPECT_EQ(mtt::config_binding(good_config()), expected);
  ConfigHome shuffled("{ \"ssh_port\" : 22,\n \"ssh_user\": \"norvi\", \"ssh_host\":\"10.0.0.5\",\n\t\"tarve_pubkey_b64\": \"" +
                      kZeroKey + "\", \"tarve_id\":\"hub-1\", \"schema\":\"NORVI_MAC_TARVE_TRANSPORT_V1\"}\n");
  auto read = mtt::read_config(shuffled.folder);
  ASSERT_TRUE(read.ok() && read->has_value());
  // The binding is taken from the parsed fields, so the shuffled keys, the tabs and the line
  // breaks leave no trace in it.
  EXPECT_EQ(mtt::config_binding(**read), expected);
  // Unchanged compares the fields only: a touch keeps it, an edit does not, a removal does not.
  EXPECT_TRUE(mtt::config_unchanged(shuffled.folder, good_config()));
  // The modification time moves to the past while the bytes stay, so a comparison by timestamp
  // would wrongly report a change.
  ASSERT_EQ(std::system(("touch -d '2001-01-01' '" + shuffled.file + "'").c_str()), 0);
  EXPECT_TRUE(mtt::config_unchanged(shuffled.folder, good_config()));
  write_file(shuffled.file, config_text("", "2222"));
  EXPECT_FALSE(mtt::config_unchanged(shuffled.folder, good_config()));
  ::unlink(shuffled.file.c_str());
  EXPECT_FALSE(mtt::config_unchanged(shuffled.folder, good_config()));
}

// The list starts at "-F", so the program's name is not counted among the 31. The forward joins
// port 7433 on this machine's loopback to port 7433 on the hub's own loopback. The remote command
// is /bin/cat, which stays until its input ends; that is what lets stop_child end a forward by
// closing a pipe.
TEST(MacTarveForward, ThirtyOneArguments) {
  const auto args = mtt::ssh_arguments(good_config());
  ASSERT_EQ(args.size(), 31u);
  EXPECT_EQ(args[0], "-F");
  EXPECT_EQ(args[25], "-L");
  EXPECT_EQ(args[26], "127.0.0.1:7433:127.0.0.1:7433");
  EXPECT_EQ(args[28], "22");
  EXPECT_EQ(args[29], "norvi@10.0.0.5");
  EXPECT_EQ(args[30], "/bin/cat");
}

// A child of this test with a stdin pipe, pinned like a forward: `cat` leaves on end of input, `sleep` does not.
mtt::SshChild pinned_child(std::vector<std::string> argv) {
  norvi::process::SpawnSpec launch;
  launch.program = norvi::process::Program::at(argv[0]);
  // Must come after the program has been taken from argv[0], since the move empties the vector.
  launch.argv = std::move(argv);
  // Without a pipe there would be no input for stop_child to close, and the gentle half of the
  // stop could not be tested.
  launch.std_in = norvi::process::Stdio::kPipe;
  auto child = norvi::process::spawn(launch);
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions can't be used in a function that
  // returns a value.
  EXPECT_TRUE(child.ok());
  mtt::SshChild out{std::nullopt, std::move(*child)};
  auto id = norvi::read_proc_identity(out.process.pid());
  EXPECT_TRUE(id.ok());
  // The start time is kept beside the pid because the kernel may give a pid to a new process once
  // the old one is reaped.
  out.identity = mtt::ChildIdentity{id->pid, id->uid_effective, id->ppid, id->start_us};
  return out;
}

// Uses the steady clock, so a change of the wall clock during the stop can't bend the measured
// time.
double stop_seconds(mtt::SshChild& child) {
  const auto start = std::chrono::steady_clock::now();
  mtt::stop_child(child);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(MacTarveForward, StopClosesInputThenKillsOnlyItsOwnChild) {
  // A child that leaves on end of input says so on its way out; a killed one could not.
  TempDir tmp;
  const std::string said = tmp.path() + "/left";
  // The shell writes the file only after cat has ended with success, so the file proves that end
  // of input was seen and no signal cut the shell short.
  auto cat = pinned_child({"/bin/sh", "-c", "/bin/cat >/dev/null && echo left >'" + said + "'"});
  EXPECT_TRUE(mtt::child_identity(cat));
  stop_seconds(cat);
  // There is no waiting loop here: the file must already exist when stop_child returns, which
  // means that it waited for the child to leave.
  EXPECT_TRUE(std::filesystem::exists(said)) << "left on end of input";
  EXPECT_FALSE(mtt::child_identity(cat));

  // One that stays is given its 700 ms (how soon after it is killed is measured by bench/lock_wait_bench).
  auto sleeper = pinned_child({"/bin/sleep", "60"});
  const pid_t pid = sleeper.process.pid();
  // The bound sits 10 ms under the 700 ms of grace, to allow for measurement, and there is no
  // upper bound because a busy machine could break it.
  EXPECT_GE(stop_seconds(sleeper), 0.69);
  EXPECT_FALSE(norvi::read_proc_identity(pid).ok());  // killed and reaped

  // A record whose start time no longer matches the kernel's gets no signal.
  auto other = pinned_child({"/bin/sleep", "60"});
  // The pid, user and parent still match; the start time alone is wrong, as it would be for a
  // stranger that had been given the same pid.
  other.identity->start_us += 10000;
  EXPECT_FALSE(mtt::child_identity(other));
  (void)stop_seconds(other);
  // An empty result means still running. Since sleep ignores its closed input, an exit at this
  // point could only have come from a signal.
  auto still = other.process.try_wait();
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value());
  // stop_child left this process alone, so the test ends it itself; otherwise the wait below would
  // last the full 60 seconds.
  ASSERT_TRUE(other.process.kill(SIGKILL).ok());
  (void)other.process.wait();
}

// A clock that moves only when the watcher sleeps.
struct FakeTime {
  // Atomic because start_watcher runs the hooks on a thread other than the one that built the rig.
  std::atomic<std::int64_t> ms{0};
  mtt::SteadyTime now() const { return mtt::SteadyTime(std::chrono::milliseconds(ms.load())); }
};

// Runs the watcher against a real folder and a real device store, with time, sleep and output
// replaced by hooks. The hooks capture this, so the rig must stay where it is and outlive whatever
// runs the transport.
struct WatcherRig {
  TempDir data;
  ConfigHome config;
  FakeTime time;
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::pair<double, std::string>> rounds;
  // Shared with watch(), which takes it as its signal to end; in these tests the sleep hook raises
  // it.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<velko_norvi::Tarve> tarve;
  velko_norvi::CoreSetup core{data.path() + "/core"};
  std::shared_ptr<velko_norvi::MacTarveTransport> transport;

  explicit WatcherRig(const std::optional<std::string>& text, double run_seconds) : config(text) {
    // A device opened on a new folder has no pairing, which is the state that the silent-rounds
    // test relies on.
    auto desktop = tarve_client::Desktop::open(data.path() + "/device");
    EXPECT_TRUE(desktop.ok());
    tarve = std::make_shared<velko_norvi::Tarve>(std::move(*desktop));
    mtt::TransportOptions options;
    options.now = [this] { return time.now(); };
    // Sleeping just moves the clock on by the time asked for, so a run of 100 seconds takes no
    // real time. The comparison is strict: a sleep that lands exactly on run_seconds still allows
    // one more round.
    options.sleep = [this, run_seconds](std::chrono::milliseconds d) {
      time.ms += d.count();
      if (time.ms.load() > run_seconds * 1000) stop->store(true);
    };
    options.lines = [this](const std::string& line) {
      std::lock_guard<std::mutex> held(mu);
      lines.push_back(line);
    };
    options.on_round = [this](const std::string& outcome) {
      std::lock_guard<std::mutex> held(mu);
      // Milliseconds divided by 1000.0 are exact for whole seconds, so the tests can compare these
      // times with ==.
      rounds.emplace_back(time.ms.load() / 1000.0, outcome);
    };
    transport = std::make_shared<velko_norvi::MacTarveTransport>(config.folder, std::move(options));
  }
  // Runs on the calling thread and returns once the sleep hook has raised stop, so the vectors can
  // then be read without the lock.
  void run() { mtt::watch(stop, transport, tarve, core); }
};

TEST(MacTarveWatcher, InvalidConfigurationBacksOffAndSpeaksOnce) {
  WatcherRig rig(config_text("", "0"), 100);
  rig.run();
  std::vector<std::pair<double, std::string>> expected;
  // The gaps are 1, 2, 4, 8, 16, 30 and 30 seconds: doubling, then held at 30. The next round
  // would fall at 121, past the 100 seconds of the rig.
  for (double t : {0, 1, 3, 7, 15, 31, 61, 91}) expected.emplace_back(t, "MAC_TARVE_CONFIG_INVALID");
  EXPECT_EQ(rig.rounds, expected);
  // Eight rounds with the same outcome give one line; a repeated failure does not repeat the
  // message.
  EXPECT_EQ(rig.lines, std::vector<std::string>{"MAC_TARVE_NOT_READY MAC_TARVE_CONFIG_INVALID"});
}

TEST(MacTarveWatcher, UnsafeConfigurationSpeaksOnceToo) {
  WatcherRig rig(config_text(), 5);
  // The constructor wrote the file as 0600, and nothing reads it before run(), so the first round
  // already sees the wrong mode.
  ASSERT_EQ(::chmod(rig.config.file.c_str(), 0644), 0);
  rig.run();
  ASSERT_FALSE(rig.rounds.empty());
  EXPECT_EQ(rig.lines, std::vector<std::string>{"MAC_TARVE_NOT_READY MAC_TARVE_CONFIG_UNSAFE"});
}

TEST(MacTarveWatcher, UnpairedDeviceRoundsEverySecondInSilence) {
  // After the round at 4 the clock moves to 5, which is past 4.9, and the loop ends with five
  // rounds. A limit of 5 would let in a sixth.
  WatcherRig rig(config_text(), 4.9);
  rig.run();
  std::vector<std::pair<double, std::string>> expected;
  for (double t : {0, 1, 2, 3, 4}) expected.emplace_back(t, "-");
  EXPECT_EQ(rig.rounds, expected);
  EXPECT_TRUE(rig.lines.empty());
}

TEST(MacTarveWatcher, NoConfigurationStartsNoThread) {
  WatcherRig rig(std::nullopt, 1);
  auto watcher = mtt::start_watcher(rig.transport, rig.tarve, rig.core);
  ASSERT_TRUE(watcher.ok());
  // Having nothing to watch is no error: the caller gets a handle, and it reports that it is not
  // running.
  EXPECT_FALSE((*watcher)->running());
  // With one, the thread runs until the handle is released.
  WatcherRig configured(config_text(), 1e9);
  auto running = mtt::start_watcher(configured.transport, configured.tarve, configured.core);
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE((*running)->running());
  // The arrow reaches the handle held in the result, so this releases the handle, which ends the
  // thread.
  running->reset();
  EXPECT_TRUE(rig.lines.empty());
}

// A device in the middle of pairing: it has a pairing id and a six-digit code but no credential.
// Its address is the local end of the forward, the one named in the ssh arguments.
mtt::DeviceView pending_device(const mtt::Config& c) {
  mtt::DeviceView d;
  d.device_id = "dev-0123456789abcdef";
  d.tarve_url = "http://127.0.0.1:7433";
  d.tarve_id = c.tarve_id;
  d.tarve_pubkey_b64 = c.tarve_pubkey_b64;
  d.pairing_id = "pair-0001";
  d.approval_code = "428913";
  return d;
}

TEST(MacTarveLease, HoldsForThreeHundredSecondsWhileThePairingIsPending) {
  ConfigHome home;
  FakeTime time;
  mtt::TransportOptions options;
  options.now = [&time] { return time.now(); };
  mtt::MacTarveState state(home.folder, options);
  const mtt::Config c = good_config();
  const mtt::DeviceView device = pending_device(c);
  state.child = pinned_child({"/bin/cat"});
  state.binding = mtt::config_binding(c);
  // The lease ties together the device, the binding of the configuration and an end time on the
  // injected clock; a live child and a matching state.binding are set up beside it.
  state.pairing = mtt::PairingLease{device.device_id, *state.binding, time.now() + mtt::kLeaseLength};
  EXPECT_TRUE(mtt::pairing_lease_holds(state, device, true, c));
  EXPECT_FALSE(mtt::pairing_lease_holds(state, device, false, c));  // the gate

  struct Case {
    const char* name;
    std::function<void(mtt::DeviceView&)> change;
  } cases[] = {
      {"paired meanwhile", [](mtt::DeviceView& d) { d.pairing_id.reset(); }},
      {"another device", [](mtt::DeviceView& d) { d.device_id = "dev-ffffffffffffffff"; }},
      {"revoked", [](mtt::DeviceView& d) { d.revoked = true; }},
      {"five digits", [](mtt::DeviceView& d) { d.approval_code = "42891"; }},
      {"another hub", [](mtt::DeviceView& d) { d.tarve_id = "hub-2"; }},
      {"another address", [](mtt::DeviceView& d) { d.tarve_url = "http://127.0.0.1:7433/"; }},
  };
  for (const Case& k : cases) {
    // Each change is made to a new copy, so a row fails for its own reason and not for one left by
    // the row before.
    mtt::DeviceView changed = device;
    k.change(changed);
    EXPECT_FALSE(mtt::pairing_lease_holds(state, changed, true, c)) << k.name;
  }
  // The end is exclusive: at 299,999 ms the lease holds, and one millisecond later, at 300,000, it
  // is over.
  time.ms += 299999;
  EXPECT_TRUE(mtt::pairing_lease_holds(state, device, true, c));
  time.ms += 1;
  EXPECT_FALSE(mtt::pairing_lease_holds(state, device, true, c));
  // Winding the clock back makes the lease current again, so the next refusal comes from the
  // edited file and not from the time.
  time.ms = 0;
  // The caller still passes the old record c; the lease fails because the file in the folder no
  // longer says the same.
  write_file(home.file, config_text("", "2222"));
  EXPECT_FALSE(mtt::pairing_lease_holds(state, device, true, c));
  // Ends the cat child and empties all three fields, so no lease or binding outlasts the forward
  // it was made for.
  mtt::teardown(state);
  EXPECT_FALSE(state.child || state.binding || state.pairing);
}

TEST(MacTarveRecordTests, AuthorizedAndFitting) {
  const mtt::Config c = good_config();
  mtt::DeviceView paired;
  paired.device_id = "dev-0123456789abcdef";
  paired.tarve_url = "http://127.0.0.1:7433";
  paired.tarve_id = c.tarve_id;
  paired.tarve_pubkey_b64 = c.tarve_pubkey_b64;
  // The body is a placeholder; for this check it is enough that a credential is present.
  paired.credential = norvi::Json{{"body", 1}};
  EXPECT_TRUE(mtt::store_authorized(paired, true, c));
  EXPECT_FALSE(mtt::store_authorized(paired, false, c));
  mtt::DeviceView pending = paired;
  // The credential is still there, yet an open pairing is enough to take the authorization away.
  pending.pairing_id = "p";
  EXPECT_FALSE(mtt::store_authorized(pending, true, c));
  mtt::DeviceView unpaired;
  unpaired.device_id = "dev-0123456789abcdef";
  EXPECT_FALSE(mtt::store_authorized(unpaired, true, c));
  // A device that names no hub yet fits the configuration. The last argument is a fingerprint to
  // hold the configured key to, and std::nullopt asks for no such match.
  EXPECT_TRUE(mtt::store_fits_config(unpaired, true, c, std::nullopt));
  EXPECT_TRUE(mtt::store_fits_config(unpaired, true, c, tarve_client::fingerprint(c.tarve_pubkey_b64)));
  EXPECT_FALSE(mtt::store_fits_config(unpaired, true, c, "0000-0000-0000-0000"));
  mtt::DeviceView elsewhere = unpaired;
  // Naming a different hub is a misfit even though no fingerprint is demanded.
  elsewhere.tarve_id = "hub-2";
  EXPECT_FALSE(mtt::store_fits_config(elsewhere, true, c, std::nullopt));
  // The binding leaves the key seed and the approval code out.
  tarve_client::Store store;
  store.device_id = "dev-0123456789abcdef";
  store.device_secret_b64 = "secret";
  const std::string before = mtt::device_binding(mtt::DeviceView::of(store));
  // The seed and the code change together before the comparison, so one equality covers both;
  // revoking afterwards shows that the binding does follow the fields it includes.
  store.device_secret_b64 = "other";
  store.approval_code = "123456";
  EXPECT_EQ(mtt::device_binding(mtt::DeviceView::of(store)), before);
  store.revoked = true;
  EXPECT_NE(mtt::device_binding(mtt::DeviceView::of(store)), before);
}

}  // namespace
