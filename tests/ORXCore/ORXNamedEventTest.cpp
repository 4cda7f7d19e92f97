#include "ORXCore/ORXNamedEvent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXNamedEventFormat.h"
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

ORX_TEST_CHILD(hold_event) {
  auto event = ORXNamedEvent::create(args.at(0));
  if (!event) return 2;
  event->set();
  std::printf("ready\n");
  std::fflush(stdout);
  // Held until the parent kills this process; bounded all the same.
  for (int i = 0; i < 30000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 3;
}

TEST_F(ORXNamedEventTest, FileOfKilledHolderReadsAsAbsentAndIsRemoved) {
  std::string out = m_root.file("child.out");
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
  EXPECT_EQ(ORXNamedEvent::open("held"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fileExists("held"));
  auto fresh = ORXNamedEvent::create("held");
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->isSet());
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
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ORXNamedEventHeader header{kNamedEventMagic, kNamedEventVersion, 1, 5};
  ASSERT_EQ(::write(fd, &header, sizeof header), static_cast<ssize_t>(sizeof header));
  ASSERT_EQ(::write(fd, "other", 5), 5);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);

  errno = 0;
  EXPECT_EQ(ORXNamedEvent::open("mine"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ORXNamedEvent::create("mine"), nullptr);
  EXPECT_EQ(errno, EEXIST);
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

TEST_F(ORXNamedEventTest, ConcurrentCreateAndCloseKeepOneEvent) {
  // Threads race create, set and close on one name; whoever holds a handle sees one event.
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
  for (auto& th : threads) th.join();
  EXPECT_TRUE(anchor->isSet());
  anchor.reset();
  EXPECT_TRUE(entries(m_events).empty());
}

}  // namespace
}  // namespace ORX
