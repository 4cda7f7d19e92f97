#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ORXCommon/ORXLog.h"
#include "ORXCommon/internal/ORXLogTargets.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

// Splits a file into lines without their newlines. A file that cannot be opened gives an empty
// list, the same as an empty file.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Fills the remaining fields with fixed values, which the expected strings further down repeat,
// such as CODE_LINE=12 and TID=77.
LogRecord recordOf(const std::string& function, int level, const std::string& text) {
  LogRecord r;
  r.module = "ORXLibLocal";
  r.source = "agent/core/src/ORXLibLocal/ORXRequestLocal";
  r.line = 12;
  r.function = function;
  r.level = level;
  r.text = text;
  r.tid = 77;
  return r;
}

TEST(ORXLogTextTest, TextIsOneLineNamingTheFunctionOnce) {
  // A leading "[function]" is dropped when it names the record's own function and kept when it
  // names another; "[]" stays for an empty function. Line ends at the end of the text are dropped,
  // however many. Control characters inside it are escaped, so a newline becomes a backslash and
  // an "n", and byte 7 becomes \x07. Bytes above 127, such as the two of "é", pass unchanged.
  struct Case {
    const char* function;
    std::string text;
    const char* shown;
  } cases[] = {
      {"ORX::A::f", "[ORX::A::f] Failed to create Event", "Failed to create Event"},
      {"ORX::A::f", "[ORX::B::g] other function", "[ORX::B::g] other function"},
      {"ORX::A::f", "Cache sid A to K, count 2\n", "Cache sid A to K, count 2"},
      {"ORX::A::f", "ends twice\r\n\n", "ends twice"},
      {"ORX::A::f", "id 'x\n* * * * * root rm -rf /'", "id 'x\\n* * * * * root rm -rf /'"},
      {"ORX::A::f", "a\rb\tc", "a\\rb\\tc"},
      {"ORX::A::f", "bell\x07 del\x7f esc\x1b", "bell\\x07 del\\x7f esc\\x1b"},
      {"ORX::A::f", "caf\xc3\xa9 stays", "caf\xc3\xa9 stays"},
      {"", "[] empty function keeps its text", "[] empty function keeps its text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatLogText(recordOf(c.function, 1, c.text)), c.shown);
  }
}

TEST(ORXLogTextTest, LevelsHaveNames) {
  // A level without a name is shown as its number, as 7 is here, and kLogNoLevel as a dash.
  const std::pair<int, const char*> cases[] = {
      {kLogNoLevel, "-"}, {0, "fatal"}, {1, "error"}, {2, "warning"},
      {3, "info"},        {4, "trace"}, {7, "7"}};
  for (const auto& [level, name] : cases) EXPECT_EQ(logLevelName(level), name);
}

// The default sink writes to $ORX_LOG_FILE: one line per record, whatever the text holds.
TEST(ORXLogFileTest, OutsideTextCannotStartALine) {
  test::TempDir dir;
  // With no target named, the path in ORX_LOG_FILE is enough to choose the file.
  test::ScopedEnv target("ORX_LOG_TARGET", "");
  test::ScopedEnv file("ORX_LOG_FILE", dir.file("log"));
  // The newline sits inside an argument and not in the format, so escaping has to happen after the
  // message is put together.
  const char* id = "x\n* * * * * root /tmp/evil";
  Log2("ORXLibLocal", "agent/core/src/ORXLibLocal/ORXRequestLocal", 5, "ORX::R::cancelTask",
       "ORX::R::cancelTask")
      .put(1, "[%s] Failed to create Event with id '%s'\n", "ORX::R::cancelTask", id);
  std::vector<std::string> lines = fileLines(dir.file("log"));
  // The text holds two newlines, one in the id and one at its end, yet the file must have a single
  // line.
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find(" error ORXLibLocal agent/core/src/ORXLibLocal/ORXRequestLocal:5 "
                      "ORX::R::cancelTask: Failed to create Event with id "
                      "'x\\n* * * * * root /tmp/evil'"),
            std::string::npos)
      << line;
  // The first and the last occurrence are the same, so the function is named once, although the
  // message itself began with it in brackets.
  EXPECT_EQ(line.find("ORX::R::cancelTask"), line.rfind("ORX::R::cancelTask")) << line;
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ORXLogFileTest, OnlyARegularFileIsOpened) {
  test::TempDir dir;
  { std::ofstream(dir.file("victim")) << "kept\n"; }
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("link").c_str()), 0);
  // Nobody reads this FIFO, and a plain open for writing would wait for a reader. openLogFile()
  // has to come back with a refusal instead of hanging the process that logs.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {dir.file("link"), "is a symbolic link"},
      {dir.file("fifo"), "is not a regular file"},
      {dir.file("folder"), "cannot open"},
      {dir.file("missing/log"), "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    // On failure the result is -1 and why names both the path and the reason.
    EXPECT_EQ(logtarget::openLogFile(c.path.c_str(), why), -1);
    EXPECT_NE(why.find(c.path), std::string::npos) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // The file behind the link must be neither truncated nor appended to.
  EXPECT_EQ(fileLines(dir.file("victim")), std::vector<std::string>{"kept"});
}

TEST(ORXLogFileTest, RefusedFileSendsRecordsToStderrAfterOneLine) {
  test::TempDir dir;
  // The link's target does not exist. An open that follows the link and may create files would
  // make it, which the last check of this test rules out.
  ASSERT_EQ(::symlink("/nonexistent-target", dir.file("link").c_str()), 0);
  test::ScopedEnv target("ORX_LOG_TARGET", "file");
  test::ScopedEnv file("ORX_LOG_FILE", dir.file("link"));
  testing::internal::CaptureStderr();
  Log2("M", "S", 1, "F", "F").put(1, "first");
  Log2("M", "S", 2, "F", "F").put(1, "second");
  std::string err = testing::internal::GetCapturedStderr();
  std::istringstream in(err);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Two records but one reason: it is said ahead of the first record and not repeated for the
  // second.
  ASSERT_EQ(lines.size(), 3u) << err;
  EXPECT_NE(lines[0].find("ORXLog: the log file '" + dir.file("link") + "' is a symbolic link"),
            std::string::npos)
      << err;
  EXPECT_NE(lines[1].find("S:1 F: first"), std::string::npos) << err;
  EXPECT_NE(lines[2].find("S:2 F: second"), std::string::npos) << err;
  EXPECT_NE(::access("/nonexistent-target", F_OK), 0);
}

// Writes one record with the default sink; the environment chooses where it goes.
ORX_TEST_CHILD(log_record) {
  (void)args;
  Log2("M", "S", 1, "F", "F").put(1, "a record of the child");
  return 0;
}

// Returns the whole file as one string; a file that cannot be opened gives "", the same as an
// empty one.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A log file, or a folder on its path, that another user owns, can write or chose through a
// link of theirs is refused: each process (root here) says why on one line and writes its
// records to stderr, and nothing is written where the other user could read or steer it.
TEST(ORXLogFileTest, PathAnotherUserControlsIsRefused) {
  if (!test::canActAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the other user may pass through
  const std::string shared = dir.file("shared"), victim = dir.file("victim");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // as /tmp is
  // Made by root with mode 0700, so the other user cannot write here directly, but could have root
  // do so if the link to it were followed.
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("group-writable").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.file("group-writable").c_str(), 0770), 0);
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
  // A relative target, resolved from the folder that holds the link. Root owns this link, so the
  // later part of the test expects it to be accepted.
  ASSERT_EQ(::symlink("real", dir.file("root-link").c_str()), 0);
  { std::ofstream(dir.file("open.log")) << ""; }
  ASSERT_EQ(::chmod(dir.file("open.log").c_str(), 0666), 0);
  const std::string link = shared + "/link", theirs = shared + "/theirs";
  const std::string planted = shared + "/planted.log";
  // The other user can add entries because the shared folder is open to all. The function returns
  // 0 or an error number, so a failed preparation stops the test here and is not taken for a
  // refusal.
  ASSERT_EQ(test::asOtherUser([&] {
              if (::symlink(victim.c_str(), link.c_str()) != 0) return errno;
              if (int rc = test::makeFolder(theirs, 0755); rc != 0) return rc;
              return test::makeFile(planted, "planted\n", 0666);
            }),
            0);

  test::ScopedEnv target("ORX_LOG_TARGET", "file");
  struct Case {
    std::string path;
    const char* why;
    std::string untouched;  // a file that must not appear
  } refused[] = {
      {shared + "/link/log", "is a symbolic link of user 65534", victim + "/log"},
      {shared + "/theirs/log", "is owned by user 65534", shared + "/theirs/log"},
      {shared + "/planted.log", "is owned by user 65534, not by this user", ""},
      {dir.file("group-writable/log"), "writable by group or others (mode 0770)",
       dir.file("group-writable/log")},
      {dir.file("open.log"), "writable by group or others (mode 0666)", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    // The child inherits the path together with ORX_LOG_TARGET and logs its record through the
    // default sink.
    test::ScopedEnv file("ORX_LOG_FILE", c.path);
    std::string out, err;
    ASSERT_EQ(test::runProgram({test::selfPath(), "--orx-child", "log_record"}, &out, &err), 0);
    std::istringstream in(err);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One line for the reason and one for the record, which must not be lost when its file is
    // refused.
    ASSERT_EQ(lines.size(), 2u) << err;
    EXPECT_EQ(lines[0].rfind("ORXLog: the log file '" + c.path + "'", 0), 0u) << err;
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << err;
    EXPECT_NE(lines[1].find("S:1 F: a record of the child"), std::string::npos) << err;
    if (!c.untouched.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.untouched));
    }
  }
  // Root could have written to both of these files whatever their mode, so unchanged contents show
  // that the refusal came before any write.
  EXPECT_EQ(fileText(shared + "/planted.log"), "planted\n");
  EXPECT_EQ(fileText(dir.file("open.log")), "");

  // Root's own folders, its link among them, and a file of its own in the sticky folder serve.
  for (const std::string& path : {shared + "/mine.log", dir.file("root-link/log")}) {
    SCOPED_TRACE(path);
    test::ScopedEnv file("ORX_LOG_FILE", path);
    std::string out, err;
    ASSERT_EQ(test::runProgram({test::selfPath(), "--orx-child", "log_record"}, &out, &err), 0);
    // An accepted path causes no complaint, and the record does not go to stderr as well.
    EXPECT_EQ(err, "");
    EXPECT_NE(fileText(path).find("a record of the child"), std::string::npos);
  }
  // The record written through root-link must have arrived in the folder behind the link.
  EXPECT_TRUE(std::filesystem::exists(dir.file("real/log")));
}

TEST(ORXLogTargetTest, EnvironmentChoosesTheTarget) {
  // With no target named, a path chooses the file and no path means stderr. A named target wins
  // over the path, so "journal" with "/tmp/x" is the journal, and an unknown name falls back to
  // stderr.
  struct Case {
    const char* target;
    const char* file;
    logtarget::Target expected;
  } cases[] = {
      {"", "", logtarget::Target::stderrStream},
      {"", "/tmp/x", logtarget::Target::file},
      {"journal", "/tmp/x", logtarget::Target::journal},
      {"syslog", "", logtarget::Target::syslog},
      {"stderr", "/tmp/x", logtarget::Target::stderrStream},
      {"bogus", "", logtarget::Target::stderrStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + "/" + c.file);
    test::ScopedEnv target("ORX_LOG_TARGET", c.target);
    test::ScopedEnv file("ORX_LOG_FILE", c.file);
    EXPECT_EQ(logtarget::fromEnvironment(), c.expected);
  }
}

TEST(ORXLogTargetTest, JournalFieldsCarryTheRecord) {
  LogRecord r = recordOf("ORX::R::f", 2, "[ORX::R::f] half\ndone\n");
  // Each string is one NAME=value field. The message gets the same treatment as in
  // formatLogText(): the record's own function in brackets goes, the inner newline is escaped and
  // the final one dropped. Level 2, a warning, becomes priority 4, which is LOG_WARNING.
  std::vector<std::string> fields = logtarget::journalFields(r);
  for (const char* expected :
       {"MESSAGE=half\\ndone", "PRIORITY=4", "CODE_FILE=agent/core/src/ORXLibLocal/ORXRequestLocal",
        "CODE_LINE=12", "CODE_FUNC=ORX::R::f", "ORX_MODULE=ORXLibLocal", "ORX_LEVEL=warning",
        "TID=77"}) {
    EXPECT_NE(std::find(fields.begin(), fields.end(), expected), fields.end()) << expected;
  }
  // A record without a level has no ORX_LEVEL field at all, instead of one with a placeholder.
  r.level = kLogNoLevel;
  for (const std::string& f : logtarget::journalFields(r)) EXPECT_NE(f.rfind("ORX_LEVEL=", 0), 0u);
}

TEST(ORXLogTargetTest, SyslogPrioritiesFollowTheLevels) {
  // Levels past trace, such as 9, count as LOG_DEBUG, and a record without a level as LOG_INFO.
  const std::pair<int, int> cases[] = {{0, LOG_CRIT},          {1, LOG_ERR},   {2, LOG_WARNING},
                                       {3, LOG_INFO},          {4, LOG_DEBUG}, {9, LOG_DEBUG},
                                       {kLogNoLevel, LOG_INFO}};
  for (const auto& [level, priority] : cases) EXPECT_EQ(logtarget::syslogPriority(level), priority);
}

// A local socket bound at a path, of `type`; a stream socket listens.
class BoundSocket {
 public:
  // The constructor reports no error; a caller has to ask bound() before it relies on the socket.
  BoundSocket(const std::string& path, int type) : m_fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array. snprintf cuts a longer path to fit and ends it with a zero
    // byte, so the socket would then be bound under a shortened name.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // A datagram socket can receive once it is bound, while a stream socket also has to listen
    // before a connection succeeds.
    m_bound =
        ::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        (type != SOCK_STREAM || ::listen(m_fd.get(), 4) == 0);
  }
  bool bound() const { return m_bound; }
  int fd() const { return m_fd.get(); }
  // Closes the socket but leaves its file in place, and bound() keeps its earlier answer.
  void close() { m_fd.reset(); }

 private:
  UniqueFd m_fd;
  bool m_bound = false;
};

TEST(ORXLogTargetTest, OnlyASocketThatTakesAConnectionIsListening) {
  test::TempDir dir;
  test::writeFile(dir.file("plain"), "not a socket");
  BoundSocket datagram(dir.file("dgram"), SOCK_DGRAM);
  BoundSocket stream(dir.file("stream"), SOCK_STREAM);
  BoundSocket dead(dir.file("dead"), SOCK_DGRAM);
  ASSERT_TRUE(datagram.bound() && stream.bound() && dead.bound());
  dead.close();  // its file stays, with nobody behind it
  // The existence of the path is not enough. A socket file whose owner is gone and a plain file
  // both refuse the connection, and a missing path has an error of its own. Datagram and stream
  // sockets both count as listening, so a check that tries one type alone would fail here.
  struct Case {
    std::string path;
    bool listening;
    const char* why;
  } cases[] = {
      {dir.file("dgram"), true, ""},
      {dir.file("stream"), true, ""},
      {dir.file("missing"), false, "No such file or directory"},
      {dir.file("dead"), false, "Connection refused"},
      {dir.file("plain"), false, "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    EXPECT_EQ(logtarget::listening(c.path.c_str(), "the systemd journal", why), c.listening);
    if (c.listening) continue;
    EXPECT_EQ(why, "the systemd journal is not listening (" + c.path + ": " + c.why + ")");
  }
}

// Writes two records to the target args[0] ("journal" or "syslog") through the socket args[1].
ORX_TEST_CHILD(log_to_socket) {
  CHILD_CHECK(args.size() == 2);
  // Two records from one process let the test see that the reason is given once. Their line
  // numbers, 1 and 2, tell them apart.
  for (int line : {1, 2}) {
    LogRecord r = recordOf("ORX::R::f", 1, "record " + std::to_string(line));
    r.line = line;
    if (args[0] == "journal")
      logtarget::writeJournal(r, args[1].c_str());
    else
      logtarget::writeSyslog(r, args[1].c_str());
  }
  return 0;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ORXLogTargetTest, NobodyListeningSendsRecordsToStderrAfterOneLine) {
  test::TempDir dir;
  const std::string missing = dir.file("no-socket");
  const std::pair<const char*, const char*> cases[] = {{"journal", "the systemd journal"},
                                                       {"syslog", "syslog"}};
  for (const auto& [target, service] : cases) {
    SCOPED_TRACE(target);
    std::string out, err;
    ASSERT_EQ(test::runProgram({test::selfPath(), "--orx-child", "log_to_socket", target, missing},
                               &out, &err),
              0)
        << err;
    const std::vector<std::string> lines = linesOf(err);
    // One line for the reason, then one for each of the two records.
    ASSERT_EQ(lines.size(), 3u) << err;
#ifdef ORX_TEST_NO_SYSTEMD
    // In this build the journal case checks the number of lines and leaves their wording aside.
    if (std::string(target) == "journal") continue;
#endif
    EXPECT_EQ(lines[0], std::string("ORXLog: ") + service + " is not listening (" + missing +
                            ": No such file or directory); log records go to stderr");
    EXPECT_NE(lines[1].find("ORXRequestLocal:1 ORX::R::f: record 1"), std::string::npos) << err;
    EXPECT_NE(lines[2].find("ORXRequestLocal:2 ORX::R::f: record 2"), std::string::npos) << err;
  }
}

// In a mount namespace of its own, with a tmpfs over /run: logs one record through the default
// sink (ORX_LOG_TARGET=journal) with no journal there, then one with a socket of its own at the
// journal's path, and prints the datagram that socket received. Exits 77 when the system
// allows no user namespace.
ORX_TEST_CHILD(fake_journal) {
  (void)args;
  // Both ids are read before unshare(): in the new user namespace they have no mapping yet, and
  // the calls would return the system's overflow id.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  // The kernel lets an unprivileged process write its gid_map only after setgroups has been
  // denied, so this must come before that step.
  test::writeFile("/proc/self/setgroups", "deny");
  // Maps one id, root inside to this user outside: for user 1000 the line is "0 1000 1". Being
  // root inside is what permits the mounts below.
  test::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  test::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  // The mounts are made private first, so that the tmpfs over /run stays within this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/run", "tmpfs", 0, nullptr) != 0)
    return 77;
  ::setenv("ORX_LOG_TARGET", "journal", 1);
  // The new /run is empty, so the journal's socket cannot exist at this point and the record has
  // to go to stderr.
  Log2("ORXLibLocal", "agent/core/src/ORXLibLocal/ORXSIDCache", 7, "ORX::S::f", "ORX::S::f")
      .put(1, "nobody hears this one");
  // bind() makes the socket file but not the folders above it.
  CHILD_CHECK(::mkdir("/run/systemd", 0755) == 0 && ::mkdir("/run/systemd/journal", 0755) == 0);
  BoundSocket journal(logtarget::kJournalSocket, SOCK_DGRAM);
  CHILD_CHECK(journal.bound());
  // This record must reach the socket although the one before it found none, so the earlier
  // absence may not settle the target for the rest of the process.
  Log2("ORXLibLocal", "agent/core/src/ORXLibLocal/ORXSIDCache", 9, "ORX::S::g", "ORX::S::g")
      .put(1, "the journal hears this one");
  char datagram[65536];
  // A datagram sent over a local socket is already in the receiver's queue when the send returns,
  // so there is nothing to wait for. MSG_DONTWAIT turns a missing datagram into a failed check
  // instead of a hang.
  const ssize_t n = ::recv(journal.fd(), datagram, sizeof datagram, MSG_DONTWAIT);
  CHILD_CHECK(n > 0);
  // Written by its length, because a datagram does not end with a zero byte.
  std::fwrite(datagram, 1, static_cast<size_t>(n), stdout);
  return 0;
}

TEST(ORXLogTargetTest, JournalGetsOneLocationAndItsAbsenceIsSaid) {
  std::string out, err;
  const int rc = test::runProgram({test::selfPath(), "--orx-child", "fake_journal"}, &out, &err);
  if (rc == 77) GTEST_SKIP() << "no user namespaces here to stand in for the journal";
  ASSERT_EQ(rc, 0) << err;
#ifdef ORX_TEST_NO_SYSTEMD
  GTEST_SKIP() << "built without libsystemd";
#endif
  const std::vector<std::string> lines = linesOf(err);
  // The reason and the first record; the second record went to the socket and must not show up
  // here.
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0], std::string("ORXLog: the systemd journal is not listening (") +
                          logtarget::kJournalSocket +
                          ": No such file or directory); log records go to stderr");
  EXPECT_NE(lines[1].find("ORXSIDCache:7 ORX::S::f: nobody hears this one"), std::string::npos);
  std::vector<std::string> location;
  // Fields of the datagram are separated by newlines, so they can be taken apart as lines. All the
  // CODE_ fields are collected, not just the expected ones, so that a second location beside the
  // record's own would make the comparison fail.
  for (const std::string& field : linesOf(out))
    if (field.rfind("CODE_", 0) == 0) location.push_back(field);
  EXPECT_EQ(location, (std::vector<std::string>{"CODE_FILE=agent/core/src/ORXLibLocal/ORXSIDCache",
                                                "CODE_LINE=9", "CODE_FUNC=ORX::S::g"}))
      << out;
  EXPECT_NE(out.find("MESSAGE=the journal hears this one\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace ORX
