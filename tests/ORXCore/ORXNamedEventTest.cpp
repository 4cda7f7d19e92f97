#include "ORXCore/ORXNamedEvent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "ORXCommon/ORXError.h"
#include "ORXCore/internal/ORXEventsFolder.h"
#include "ORXCore/internal/ORXNamedEventFormat.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

namespace fs = std::filesystem;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Takes the read record lock that every live handle holds on its event file.
bool holdAsHandle(int fd) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Writes an event file for `storedId` under the file name of `name`; its descriptor, or -1.
int plantEventFile(const std::string& folder, const std::string& name, const std::string& storedId,
                   uint32_t state) {
  std::string path = folder + "/" + ORXNamedEvent::fileName(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  ORXNamedEventHeader header{kNamedEventMagic, kNamedEventVersion, state,
                             static_cast<uint32_t>(storedId.size())};
  if (::write(fd, &header, sizeof header) != static_cast<ssize_t>(sizeof header) ||
      ::write(fd, storedId.data(), storedId.size()) != static_cast<ssize_t>(storedId.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An events folder of its own under a fresh temporary folder.
class ORXNamedEventTest : public ::testing::Test {
 protected:
  ORXNamedEventTest() : m_events(m_root.file("events")), m_env("ORX_EVENT_DIR", m_events) {}

  bool fileExists(const std::string& name) const {
    return fs::exists(m_events + "/" + ORXNamedEvent::fileName(name));
  }

  test::TempDir m_root;
  std::string m_events;
  test::ScopedEnv m_env;
};

TEST_F(ORXNamedEventTest, CreateOpenSetPollClose) {
  bool existed = true;
  auto first = ORXNamedEvent::create("task-1", &existed);
  ASSERT_NE(first, nullptr) << getErrorMessage();
  EXPECT_FALSE(existed);
  EXPECT_FALSE(first->isSet());
  EXPECT_EQ(first->poll(), ORXWaitResult::timeout);

  auto second = ORXNamedEvent::open("task-1");
  ASSERT_NE(second, nullptr) << getErrorMessage();
  second->set();
  EXPECT_TRUE(first->isSet());
  EXPECT_EQ(first->poll(), ORXWaitResult::signalled);

  // Creating an existing event opens it and keeps its state.
  auto third = ORXNamedEvent::create("task-1", &existed);
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_TRUE(third->isSet());

  // The folder was made private.
  struct stat st {};
  ASSERT_EQ(::stat(m_events.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ORXNamedEventTest, OpenOfMissingEventFailsWithENOENT) {
  errno = 0;
  EXPECT_EQ(ORXNamedEvent::open("nobody"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STRNE(getErrorMessage(), "");
  EXPECT_EQ(ORXNamedEvent::open(""), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ORXNamedEvent::create(""), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(ORXNamedEventTest, EventVanishesWithItsLastHandle) {
  auto a = ORXNamedEvent::create("t");
  auto b = ORXNamedEvent::open("t");
  ASSERT_TRUE(a && b);
  a->set();
  a.reset();
  EXPECT_TRUE(fileExists("t"));
  EXPECT_TRUE(b->isSet());
  b.reset();
  EXPECT_FALSE(fileExists("t"));
  EXPECT_EQ(ORXNamedEvent::open("t"), nullptr);
  // A new event of the same name starts afresh.
  auto c = ORXNamedEvent::create("t");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->isSet());
}

// Holds the event args[0], signalled unless args[1] is "unset", until killed.
ORX_TEST_CHILD(hold_event) {
  auto event = ORXNamedEvent::create(args.at(0));
  if (!event) return 2;
  if (args.size() < 2 || args[1] != "unset") event->set();
  std::printf("ready\n");
  std::fflush(stdout);
  // Held until the parent kills this process; bounded all the same.
  for (int i = 0; i < 30000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 3;
}

// Probes the event args[1] the light way (args[0] "poll" or "signal"); exit code 10 + the state.
ORX_TEST_CHILD(probe_event) {
  ORXNamedEvent::State state = args.at(0) == "signal" ? ORXNamedEvent::signalExisting(args.at(1))
                                                      : ORXNamedEvent::pollExisting(args.at(1));
  return 10 + static_cast<int>(state);
}

int childProbe(const char* how, const std::string& name) {
  return test::waitChild(test::spawnChild("probe_event", {how, name}));
}
constexpr int kChildAbsent = 10 + static_cast<int>(ORXNamedEvent::State::absent);
constexpr int kChildNotSet = 10 + static_cast<int>(ORXNamedEvent::State::notSet);
constexpr int kChildSet = 10 + static_cast<int>(ORXNamedEvent::State::set);

TEST_F(ORXNamedEventTest, LightProbesSeeALiveEventAndNothingElse) {
  errno = 0;
  EXPECT_EQ(ORXNamedEvent::pollExisting("t"), ORXNamedEvent::State::absent);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ORXNamedEvent::signalExisting("t"), ORXNamedEvent::State::absent);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ORXNamedEvent::pollExisting(""), ORXNamedEvent::State::absent);
  EXPECT_EQ(errno, EINVAL);

  auto event = ORXNamedEvent::create("t");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(ORXNamedEvent::pollExisting("t"), ORXNamedEvent::State::notSet);
  EXPECT_FALSE(event->isSet());
  EXPECT_EQ(ORXNamedEvent::signalExisting("t"), ORXNamedEvent::State::set);
  EXPECT_TRUE(event->isSet());
  EXPECT_EQ(ORXNamedEvent::pollExisting("t"), ORXNamedEvent::State::set);
  EXPECT_EQ(ORXNamedEvent::signalExisting("t"), ORXNamedEvent::State::set);
  // The probes took no handle: the event still goes with its last one.
  event.reset();
  EXPECT_FALSE(fileExists("t"));
  EXPECT_EQ(ORXNamedEvent::pollExisting("t"), ORXNamedEvent::State::absent);
}

TEST_F(ORXNamedEventTest, LightProbesAcrossProcesses) {
  // Another process probes and signals our event.
  auto mine = ORXNamedEvent::create("ours");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(childProbe("poll", "ours"), kChildNotSet);
  EXPECT_EQ(childProbe("signal", "ours"), kChildSet);
  EXPECT_TRUE(mine->isSet());
  EXPECT_EQ(childProbe("poll", "ours"), kChildSet);
  EXPECT_EQ(childProbe("poll", "nobody"), kChildAbsent);

  // We probe and signal the event of another process.
  std::string out = m_root.file("child.out");
  pid_t child = test::spawnChild("hold_event", {"theirs", "unset"}, out);
  ASSERT_TRUE(test::waitForFileText(out, "ready"));
  EXPECT_EQ(ORXNamedEvent::pollExisting("theirs"), ORXNamedEvent::State::notSet);
  EXPECT_EQ(ORXNamedEvent::signalExisting("theirs"), ORXNamedEvent::State::set);
  EXPECT_EQ(ORXNamedEvent::pollExisting("theirs"), ORXNamedEvent::State::set);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(test::waitChild(child), 128 + SIGKILL);
}

TEST_F(ORXNamedEventTest, FileOfKilledHolderReadsAsAbsentAndIsRemoved) {
  // Every way of meeting the file: the open, and the light probes whose fallback decides.
  struct Case {
    const char* how;
    std::function<bool()> findsEvent;
  };
  const std::vector<Case> cases = {
      {"open", [] { return ORXNamedEvent::open("held") != nullptr; }},
      {"pollExisting",
       [] { return ORXNamedEvent::pollExisting("held") != ORXNamedEvent::State::absent; }},
      {"signalExisting",
       [] { return ORXNamedEvent::signalExisting("held") != ORXNamedEvent::State::absent; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::string out = m_root.file(std::string("child.") + c.how);
    pid_t child = test::spawnChild("hold_event", {"held"}, out);
    ASSERT_TRUE(test::waitForFileText(out, "ready"));
    {
      auto seen = ORXNamedEvent::open("held");
      ASSERT_NE(seen, nullptr);
      EXPECT_TRUE(seen->isSet());
    }
    // Our close left the file to the child, which still holds it.
    EXPECT_TRUE(fileExists("held"));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_EQ(test::waitChild(child), 128 + SIGKILL);
    EXPECT_TRUE(fileExists("held"));

    errno = 0;
    EXPECT_FALSE(c.findsEvent());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fileExists("held"));
    auto fresh = ORXNamedEvent::create("held");
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->isSet());
  }
}

TEST_F(ORXNamedEventTest, UnheldFilesAreStaleWhateverTheyHold) {
  ASSERT_NE(ORXNamedEvent::create("warm-up"), nullptr);
  // Files that no handle holds: a whole signalled one, one of another id, and the empty file of
  // a creator killed before it wrote anything.
  struct Case {
    const char* what;
    std::string storedId;
    bool empty;
  };
  const std::vector<Case> cases = {
      {"signalled", "t", false}, {"another id", "other", false}, {"empty", "", true}};
  for (const Case& c : cases) {
    for (bool signal : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (signal ? ", signal" : ", poll"));
      int fd = plantEventFile(m_events, "t", c.storedId, 1);
      ASSERT_GE(fd, 0);
      if (c.empty) {
        ASSERT_EQ(::ftruncate(fd, 0), 0);
      }
      ::close(fd);
      errno = 0;
      EXPECT_EQ(signal ? ORXNamedEvent::signalExisting("t") : ORXNamedEvent::pollExisting("t"),
                ORXNamedEvent::State::absent);
      EXPECT_EQ(errno, ENOENT);
      EXPECT_FALSE(fileExists("t"));
    }
  }
}

std::string everyByte() {
  std::string s;
  for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
  return s;
}

TEST_F(ORXNamedEventTest, HostileIdsNeverNameAPathOutsideTheFolder) {
  const std::vector<std::string> ids = {"/",
                                        "..",
                                        ".",
                                        "../escape",
                                        "../../etc/passwd",
                                        "a/b",
                                        " ",
                                        "with spaces",
                                        "%2f",
                                        "e..",
                                        std::string(10000, 'x'),
                                        std::string(10000, '/'),
                                        everyByte(),
                                        std::string("nul\0byte", 8),
                                        "\n\r\t"};
  ASSERT_NE(ORXNamedEvent::create("warm-up"), nullptr);  // makes the folder
  const std::set<std::string> rootBefore = entries(m_root.path());
  for (const std::string& id : ids) {
    SCOPED_TRACE(testing::Message() << "id of " << id.size() << " bytes");
    std::string name = ORXNamedEvent::fileName(id);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_LE(name.size(), 255u);

    auto event = ORXNamedEvent::create(id);
    ASSERT_NE(event, nullptr) << getErrorMessage();
    EXPECT_EQ(entries(m_events), (std::set<std::string>{name}));
    EXPECT_EQ(entries(m_root.path()), rootBefore);
    auto again = ORXNamedEvent::open(id);
    ASSERT_NE(again, nullptr);
    event->set();
    EXPECT_TRUE(again->isSet());
    event.reset();
    again.reset();
    EXPECT_TRUE(entries(m_events).empty());
  }
}

TEST_F(ORXNamedEventTest, DifferentIdsNeverShareAnEvent) {
  std::string longA(10000, 'a');
  std::string longB = longA;
  longB.back() = 'b';
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a/b", "a%2fb"},
      {"x", "X"},
      {longA, longB},
      {longA, ORXNamedEvent::fileName(longA)},
      {std::string("a\0b", 3), "a"},
      {std::string(ORXNamedEvent::kMaxEscapedName, 'q'),
       std::string(ORXNamedEvent::kMaxEscapedName + 1, 'q')},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(testing::Message() << first.size() << " vs " << second.size() << " bytes");
    EXPECT_NE(ORXNamedEvent::fileName(first), ORXNamedEvent::fileName(second));
    auto a = ORXNamedEvent::create(first);
    auto b = ORXNamedEvent::create(second);
    ASSERT_TRUE(a && b) << getErrorMessage();
    a->set();
    EXPECT_FALSE(b->isSet());
  }
}

TEST_F(ORXNamedEventTest, LiveFileOfAnotherIdIsNotTakenForTheEvent) {
  ASSERT_NE(ORXNamedEvent::create("warm-up"), nullptr);
  // A file under the name of "mine" that stores another id, held by a live handle.
  std::string path = m_events + "/" + ORXNamedEvent::fileName("mine");
  int fd = plantEventFile(m_events, "mine", "other", 1);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(holdAsHandle(fd));

  errno = 0;
  EXPECT_EQ(ORXNamedEvent::open("mine"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ORXNamedEvent::create("mine"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  // The light probes find no event either, and leave the file (and its state) alone.
  errno = 0;
  EXPECT_EQ(ORXNamedEvent::pollExisting("mine"), ORXNamedEvent::State::absent);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ORXNamedEvent::signalExisting("mine"), ORXNamedEvent::State::absent);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(fs::exists(path));
  ::close(fd);
}

TEST_F(ORXNamedEventTest, BadEventsFolderIsRefused) {
  std::string real = m_root.file("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  std::string link = m_root.file("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  std::string open777 = m_root.file("open777");
  ASSERT_EQ(::mkdir(open777.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open777.c_str(), 0777), 0);
  std::string group = m_root.file("group");
  ASSERT_EQ(::mkdir(group.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(group.c_str(), 0770), 0);
  std::string plain = m_root.file("plain");
  std::ofstream(plain) << "x";
  std::string noParent = m_root.file("missing/events");

  struct Case {
    std::string folder;
    int error;
  };
  std::vector<Case> cases = {
      {link, ELOOP}, {open777, EPERM}, {group, EPERM}, {plain, ENOTDIR}, {noParent, ENOENT}};
  if (::geteuid() == 0) {
    std::string foreign = m_root.file("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({foreign, EPERM});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    test::ScopedEnv env("ORX_EVENT_DIR", c.folder);
    errno = 0;
    EXPECT_EQ(ORXNamedEvent::create("t"), nullptr);
    EXPECT_EQ(errno, c.error) << getErrorMessage();
    EXPECT_NE(std::string(getErrorMessage()).find(c.folder), std::string::npos)
        << getErrorMessage();
    EXPECT_EQ(ORXNamedEvent::open("t"), nullptr);
  }
  EXPECT_TRUE(entries(real).empty());
}

// Prints the events folder a process of effective user args[0] uses with XDG_RUNTIME_DIR set to
// args[1] ("-" for unset); with args[2] "create", then makes an event there (exit code 3 when
// that fails). Switching users needs root.
ORX_TEST_CHILD(print_events_folder) {
  const uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
  if (args.at(1) == "-") {
    ::unsetenv("XDG_RUNTIME_DIR");
  } else {
    ::setenv("XDG_RUNTIME_DIR", args[1].c_str(), 1);
  }
  if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) return 2;
  std::printf("%s\n", ORXNamedEvent::folder().c_str());
  std::fflush(stdout);
  if (args.size() < 3 || args[2] != "create") return 0;
  return ORXNamedEvent::create("t") != nullptr ? 0 : 3;
}

TEST_F(ORXNamedEventTest, DefaultFolderIsOneNoOtherUserCanTakeFirst) {
  test::ScopedEnv unset("ORX_EVENT_DIR", "");
  // A user of its own (no password entry needed): its runtime folder and agent folder are made
  // here, the runtime folder only where the system keeps them.
  const uid_t user = ::geteuid() == 0 ? 54321 : ::geteuid();
  const std::string agent = m_root.file("agent");
  const std::string xdg = m_root.file("xdg");
  for (const std::string& folder : {agent, xdg}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
  }
  ASSERT_EQ(::chmod(m_root.path().c_str(), 0755), 0);  // the user reaches its agent folder
  test::ScopedEnv agentDir("ORX_AGENT_DIR", agent);
  const std::string inAgent = agent + "/events";
  const std::string userRuntime = "/run/user/" + std::to_string(user);
  struct Case {
    uid_t uid;
    std::string runtimeDir;
    std::string folder;
    // The state of /run/user/<uid> the case needs: "any", "missing", "own", "root's".
    const char* runtimeFolder;
    bool create;  // also makes an event there (never in the system's own folders)
  };
  const std::vector<Case> cases = {
      {0, "-", "/run/tekagent-events", "any", false},
      {0, "/run/user/0", "/run/tekagent-events", "any", false},
      {user, xdg, xdg + "/tekagent-events", "any", true},
      {user, "-", inAgent, "missing", true},
      {user, "", inAgent, "missing", true},
      {user, "relative/dir", inAgent, "missing", true},
      {user, "-", userRuntime + "/tekagent-events", "own", true},
      {user, "-", inAgent, "root's", true},
  };
  struct stat st {};
  const bool runtimeExists = ::lstat(userRuntime.c_str(), &st) == 0;
  const bool canMakeRuntime =
      ::geteuid() == 0 && !runtimeExists && ::lstat("/run/user", &st) == 0 && S_ISDIR(st.st_mode);
  for (const Case& c : cases) {
    if (::geteuid() != 0 && c.uid != ::geteuid()) continue;  // switching users needs root
    const std::string runtime = c.runtimeFolder;
    if (runtime == "missing" && runtimeExists) continue;
    if ((runtime == "own" || runtime == "root's") && !canMakeRuntime) continue;
    SCOPED_TRACE(testing::Message()
                 << c.uid << " " << c.runtimeDir << ", runtime folder " << c.runtimeFolder);
    if (runtime == "own" || runtime == "root's") {
      ASSERT_EQ(::mkdir(userRuntime.c_str(), 0700), 0);
      if (runtime == "own") {
        ASSERT_EQ(::chown(userRuntime.c_str(), c.uid, c.uid), 0);
      }
    }
    const std::string out = m_root.file("folder.out");
    EXPECT_EQ(test::waitChild(test::spawnChild(
                  "print_events_folder",
                  {std::to_string(c.uid), c.runtimeDir, c.create ? "create" : "print"}, out)),
              0);
    std::ifstream in(out);
    std::string printed;
    std::getline(in, printed);
    EXPECT_EQ(printed, c.folder);
    if (runtime == "own" || runtime == "root's") fs::remove_all(userRuntime);
  }
  // The agent folder of another user is no place for ours: refused, and nothing made in it.
  if (::geteuid() == 0) {
    fs::remove_all(inAgent);
    ASSERT_EQ(::chown(agent.c_str(), 0, 0), 0);
    if (!runtimeExists) {
      const std::string out = m_root.file("refused.out");
      EXPECT_EQ(test::waitChild(test::spawnChild("print_events_folder",
                                                 {std::to_string(user), "-", "create"}, out)),
                3);
      EXPECT_FALSE(fs::exists(inAgent));
    }
  }
}

// Uses the refused events folder of $ORX_EVENT_DIR in every way, then prints the level 1 records
// made about it, one a line.
ORX_TEST_CHILD(use_refused_folder) {
  (void)args;
  test::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    if (ORXNamedEvent::create("t") != nullptr || ORXNamedEvent::open("t") != nullptr ||
        ORXNamedEvent::pollExisting("t") != ORXNamedEvent::State::absent ||
        ORXNamedEvent::signalExisting("t") != ORXNamedEvent::State::absent)
      return 2;
  }
  for (const LogRecord& r : log.records())
    if (r.level == 1) std::printf("%s\n", r.text.c_str());
  return 0;
}

TEST_F(ORXNamedEventTest, RefusedFolderIsLoggedOncePerProcessWithItsOwnerAndMode) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"writable by others", ::geteuid(), 0777,
       "(owner uid " + std::to_string(::geteuid()) + ", mode 0777) refused"}};
  if (::geteuid() == 0)
    cases.push_back({"another user's", 65534, 0700, "(owner uid 65534, mode 0700) refused"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = m_root.file(std::string("refused ") + c.what);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    test::ScopedEnv env("ORX_EVENT_DIR", folder);
    const std::string out = m_root.file("refused.out");
    ASSERT_EQ(test::waitChild(test::spawnChild("use_refused_folder", {}, out)), 0);
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("'" + folder + "'"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
  }
}

TEST_F(ORXNamedEventTest, FolderReplacedAfterUseIsCheckedAnew) {
  // The folder is open and remembered once this event exists.
  auto early = ORXNamedEvent::create("early");
  ASSERT_NE(early, nullptr);
  std::string moved = m_root.file("events.moved");
  ASSERT_EQ(::rename(m_events.c_str(), moved.c_str()), 0);

  // A symbolic link now stands at the path: refused, as on a first use.
  std::string elsewhere = m_root.file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), m_events.c_str()), 0);
  errno = 0;
  EXPECT_EQ(ORXNamedEvent::create("late"), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(ORXNamedEvent::open("early"), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(ORXNamedEvent::pollExisting("early"), ORXNamedEvent::State::absent);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(ORXNamedEvent::signalExisting("early"), ORXNamedEvent::State::absent);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(entries(elsewhere).empty());

  // A folder made anew at the path is used; the old handle still closes where its file lives.
  ASSERT_EQ(::unlink(m_events.c_str()), 0);
  auto late = ORXNamedEvent::create("late");
  ASSERT_NE(late, nullptr) << getErrorMessage();
  EXPECT_TRUE(fileExists("late"));
  EXPECT_EQ(ORXNamedEvent::pollExisting("early"), ORXNamedEvent::State::absent);
  EXPECT_EQ(entries(moved).size(), 1u);
  early.reset();
  EXPECT_TRUE(entries(moved).empty());
  EXPECT_EQ(ORXNamedEvent::pollExisting("late"), ORXNamedEvent::State::notSet);
}

// Holds the exclusive lock of the events folder args[0] until the parent kills this process,
// like a stopped or hostile process would.
ORX_TEST_CHILD(hold_folder_lock) {
  int fd = ::open(args.at(0).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  for (int i = 0; i < 30000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 3;
}

TEST_F(ORXNamedEventTest, FolderHeldByAnotherProcessNeverHoldsUpProbesAndBoundsTheOthers) {
  test::LogCapture log;
  auto early = ORXNamedEvent::create("early");  // closed while the folder is held
  ASSERT_NE(early, nullptr) << getErrorMessage();
  int fd = plantEventFile(m_events, "stale", "stale", 1);  // no handle holds it
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string out = m_root.file("holder.out");
  pid_t holder = test::spawnChild("hold_folder_lock", {m_events}, out);
  ASSERT_TRUE(test::waitForFileText(out, "ready"));

  // A probe that waited for the folder would wait as long as the holder lives; the holder is
  // killed if the probes are not back in time, so a failure here never hangs the test.
  auto probes = std::async(std::launch::async, [] {
    std::vector<std::pair<ORXNamedEvent::State, int>> seen;
    for (bool signal : {false, true}) {
      errno = 0;
      ORXNamedEvent::State state =
          signal ? ORXNamedEvent::signalExisting("stale") : ORXNamedEvent::pollExisting("stale");
      seen.emplace_back(state, errno);
    }
    return seen;
  });
  if (probes.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    ADD_FAILURE() << "a probe waited for the events folder's lock";
    ::kill(holder, SIGKILL);
  }
  for (const auto& [state, error] : probes.get()) {
    EXPECT_EQ(state, ORXNamedEvent::State::absent);
    EXPECT_EQ(error, ENOENT);
  }
  EXPECT_TRUE(fileExists("stale")) << "left for whoever meets it with the folder free";

  // Creating and closing wait for the folder, but not for ever: each gives up with a record.
  errno = 0;
  EXPECT_EQ(ORXNamedEvent::create("late"), nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_NE(std::string(getErrorMessage()).find("gave up"), std::string::npos) << getErrorMessage();
  early.reset();
  EXPECT_TRUE(fileExists("early"));
  std::vector<LogRecord> gaveUp;
  for (const LogRecord& r : log.records())
    if (r.level == 1 && r.text.find("'" + m_events + "'") != std::string::npos &&
        r.text.find("gave up") != std::string::npos)
      gaveUp.push_back(r);
  EXPECT_EQ(gaveUp.size(), 2u);

  ::kill(holder, SIGKILL);
  test::waitChild(holder);
  // With the folder free again, the files left behind are stale and go when met.
  EXPECT_EQ(ORXNamedEvent::pollExisting("early"), ORXNamedEvent::State::absent);
  EXPECT_EQ(ORXNamedEvent::pollExisting("stale"), ORXNamedEvent::State::absent);
  EXPECT_TRUE(entries(m_events).empty());
}

TEST_F(ORXNamedEventTest, ForkedChildLocksTheFolderOnItsOwn) {
  // flock() locks belong to the open file description: a child using the parent's remembered
  // descriptor would not be excluded by the parent's folder lock.
  detail::EventsFolderPtr folder;
  ASSERT_EQ(detail::acquireEventsFolder(m_events, ::geteuid(), folder, false), 0)
      << getErrorMessage();
  // Locked on the remembered descriptor itself (an EventsFolderLock would hold fork() back).
  ASSERT_EQ(::flock(folder->fd(), LOCK_EX), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    detail::EventsFolderPtr mine;
    if (detail::acquireEventsFolder(m_events, ::geteuid(), mine, false) != 0) ::_exit(2);
    bool excluded = ::flock(mine->fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::_exit(excluded ? 0 : 1);
  }
  EXPECT_EQ(test::waitChild(child), 0);
  ::flock(folder->fd(), LOCK_UN);
}

TEST_F(ORXNamedEventTest, ForkedChildClosingAnInheritedHandleLeavesTheEvent) {
  // The child's copy shares the parent's open file description and with it the record lock, so
  // its close cannot tell whether the parent still holds the event.
  auto event = ORXNamedEvent::create("inherited");
  ASSERT_NE(event, nullptr) << getErrorMessage();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    event.reset();
    ::_exit(0);
  }
  EXPECT_EQ(test::waitChild(child), 0);
  EXPECT_TRUE(fileExists("inherited"));
  EXPECT_EQ(ORXNamedEvent::pollExisting("inherited"), ORXNamedEvent::State::notSet);
  event.reset();
  EXPECT_TRUE(entries(m_events).empty());
}

TEST_F(ORXNamedEventTest, ConcurrentCreateCloseAndProbesKeepOneEvent) {
  // Threads race create, set and close on one name while others probe it without a handle;
  // whoever holds a handle sees one event, and while the anchor holds it no probe misses it.
  auto anchor = ORXNamedEvent::create("shared");
  ASSERT_NE(anchor, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        auto e = ORXNamedEvent::create("shared");
        ASSERT_NE(e, nullptr);
        if (t == 0 && i == 25) e->set();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        ORXNamedEvent::State state = t == 0 ? ORXNamedEvent::pollExisting("shared")
                                            : ORXNamedEvent::signalExisting("shared");
        ASSERT_NE(state, ORXNamedEvent::State::absent) << getErrorMessage();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(anchor->isSet());
  anchor.reset();
  EXPECT_TRUE(entries(m_events).empty());
}

TEST_F(ORXNamedEventTest, StrayEntryUnderAnEventFileNameIsRemovedWhenOursElseRefused) {
  ASSERT_NE(ORXNamedEvent::create("warm-up"), nullptr);  // makes the folder
  const std::string path = m_events + "/" + ORXNamedEvent::fileName("t");
  const std::string outside = m_root.file("outside");
  std::ofstream(outside) << "keep";
  struct Case {
    const char* what;
    std::function<bool()> plant;
    bool removed;  // else refused, and left as it is
    const char* reason;
  };
  std::vector<Case> cases = {
      {"FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }, true, ""},
      {"empty folder", [&] { return ::mkdir(path.c_str(), 0700) == 0; }, true, ""},
      {"link to a file", [&] { return ::symlink(outside.c_str(), path.c_str()) == 0; }, true, ""},
      {"dangling link", [&] { return ::symlink("/nonexistent", path.c_str()) == 0; }, true, ""},
      {"folder with a file",
       [&] {
         return ::mkdir(path.c_str(), 0700) == 0 && (std::ofstream(path + "/f") << "x").good();
       },
       false, "folder that is not empty"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's FIFO",
                     [&] {
                       return ::mkfifo(path.c_str(), 0600) == 0 &&
                              ::chown(path.c_str(), 65534, 65534) == 0;
                     },
                     false, "of user 65534"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.plant());
    // The light probes see no event, and wait for nothing.
    EXPECT_EQ(ORXNamedEvent::pollExisting("t"), ORXNamedEvent::State::absent);
    EXPECT_EQ(ORXNamedEvent::signalExisting("t"), ORXNamedEvent::State::absent);
    errno = 0;
    auto event = ORXNamedEvent::create("t");
    if (c.removed) {
      ASSERT_NE(event, nullptr) << getErrorMessage();
      EXPECT_EQ(ORXNamedEvent::signalExisting("t"), ORXNamedEvent::State::set);
      EXPECT_TRUE(event->isSet());
      event.reset();
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    } else {
      EXPECT_EQ(event, nullptr);
      EXPECT_EQ(errno, EEXIST);
      EXPECT_NE(std::string(getErrorMessage()).find(path), std::string::npos) << getErrorMessage();
      EXPECT_NE(std::string(getErrorMessage()).find(c.reason), std::string::npos)
          << getErrorMessage();
      EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
      fs::remove_all(path);
    }
  }
  std::ifstream in(outside);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep");
}

TEST_F(ORXNamedEventTest, NamesBeyondTheLengthLimitAreRefused) {
  const std::string longest(ORXNamedEvent::kMaxNameLength, 'x');
  auto event = ORXNamedEvent::create(longest);
  ASSERT_NE(event, nullptr) << getErrorMessage();
  EXPECT_NE(ORXNamedEvent::open(longest), nullptr);
  EXPECT_EQ(ORXNamedEvent::signalExisting(longest), ORXNamedEvent::State::set);
  std::vector<ORXNamedEvent::Listed> listed;
  ASSERT_EQ(ORXNamedEvent::listLive(listed), 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, longest);

  const std::string tooLong(ORXNamedEvent::kMaxNameLength + 1, 'x');
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"create", [&] { return ORXNamedEvent::create(tooLong) == nullptr; }},
      {"open", [&] { return ORXNamedEvent::open(tooLong) == nullptr; }},
      {"pollExisting",
       [&] { return ORXNamedEvent::pollExisting(tooLong) == ORXNamedEvent::State::absent; }},
      {"signalExisting",
       [&] { return ORXNamedEvent::signalExisting(tooLong) == ORXNamedEvent::State::absent; }},
  };
  for (const auto& [what, refused] : calls) {
    SCOPED_TRACE(what);
    errno = 0;
    EXPECT_TRUE(refused());
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_NE(std::string(getErrorMessage()).find("65537 bytes"), std::string::npos)
        << getErrorMessage();
  }
  EXPECT_EQ(entries(m_events), (std::set<std::string>{ORXNamedEvent::fileName(longest)}));
}

// Makes the event args[0] and ends, closing it.
ORX_TEST_CHILD(create_event) {
  return ORXNamedEvent::create(args.at(0)) != nullptr ? 0 : 2;
}

TEST_F(ORXNamedEventTest, FilesOfKilledHoldersAreSweptAsTheFolderIsUsed) {
  // Killed holders of ids nobody meets again, a live holder, and files of other names.
  std::vector<pid_t> dead;
  for (int i = 0; i < 5; ++i) {
    const std::string out = m_root.file("dead" + std::to_string(i) + ".out");
    dead.push_back(test::spawnChild("hold_event", {"dead-" + std::to_string(i)}, out));
    ASSERT_TRUE(test::waitForFileText(out, "ready"));
  }
  const std::string out = m_root.file("alive.out");
  pid_t alive = test::spawnChild("hold_event", {"alive"}, out);
  ASSERT_TRUE(test::waitForFileText(out, "ready"));
  for (pid_t pid : dead) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(test::waitChild(pid), 128 + SIGKILL);
  }
  std::ofstream(m_events + "/notes") << "not an event";
  std::ofstream(m_events + "/cache-1") << "not an event";
  ASSERT_EQ(entries(m_events).size(), 8u);

  // The next process that makes an event sweeps the folder.
  EXPECT_EQ(test::waitChild(test::spawnChild("create_event", {"fresh"})), 0);
  EXPECT_EQ(entries(m_events),
            (std::set<std::string>{ORXNamedEvent::fileName("alive"), "notes", "cache-1"}));
  EXPECT_EQ(ORXNamedEvent::pollExisting("alive"), ORXNamedEvent::State::set);
  ASSERT_EQ(::kill(alive, SIGKILL), 0);
  EXPECT_EQ(test::waitChild(alive), 128 + SIGKILL);
}

TEST_F(ORXNamedEventTest, ForkOnAnotherThreadGoesOnWhileAFolderWaitLasts) {
  // fork() takes the mutex of the folder-locked sections; a thread waiting for a folder that a
  // stopped process holds must not hold it meanwhile.
  ASSERT_NE(ORXNamedEvent::create("warm-up"), nullptr);  // makes the folder
  test::StoppedFolderLockHolder holder(m_events);
  ASSERT_TRUE(holder.holding());
  std::atomic<bool> started{false};
  auto waiter = std::async(std::launch::async, [&started] {
    started = true;
    return ORXNamedEvent::create("late") != nullptr;
  });
  while (!started) std::this_thread::yield();
  // Gives the waiter time to get into its wait, so a fault shows; nothing here is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // The folder comes free only once fork() is back: a fork() held back until the waiter gave up
  // would find it failed.
  holder.release();
  EXPECT_EQ(test::waitChild(child), 0);
  EXPECT_TRUE(waiter.get()) << "the wait for the folder ran out before fork() returned";
}

}  // namespace
}  // namespace ORX
