/*
 * Checks how the agent folder is chosen, made or refused, and how folder walks and temporary names
 * behave on a real file system. The tests work in temporary folders and steer the code through
 * environment variables. Where ownership matters, a child process calls getTEKAgentDir() and
 * prints the folder or the reason for the refusal, so that a case starts afresh and a change of
 * user stays out of the test's own process. Those tests need root and are skipped without it.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXFolders.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

TEST(ORXFoldersTest, AgentFolderFromEnvironmentIsMadeAndEndsWithSlash) {
  test::TempDir dir;
  // Neither "a" nor "a/b" exists yet, so the whole path has to be made. The value has no final
  // slash, while the folder returned has one.
  test::ScopedEnv env("ORX_AGENT_DIR", dir.file("a/b"));
  EXPECT_EQ(getTEKAgentDir(), dir.file("a/b/"));
  struct stat st;
  ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::string(ORXInstanceFolders().plugins()), dir.file("a/b/plugins"));
  EXPECT_EQ(ORXInstanceFolders().uploads().leaf("perfdata").str(),
            dir.file("a/b/uploads/perfdata"));
  // This override replaces the uploads folder as a whole: the value is returned as it stands and
  // not placed under the agent folder.
  test::ScopedEnv uploads("ORX_UPLOADS_DIR", "/elsewhere/up");
  EXPECT_EQ(ORXInstanceFolders().uploads().str(), "/elsewhere/up");
}

// Prints the agent folder this process gets (after becoming the other user with "other"), or
// "refused: <reason>".
ORX_TEST_CHILD(print_agent_dir) {
  if (!args.empty() && args[0] == "other" && !test::becomeUser(test::kOtherUid)) return 2;
  const std::string dir = getTEKAgentDir();
  std::printf("%s\n",
              dir.empty() ? (std::string("refused: ") + getErrorMessage()).c_str() : dir.c_str());
  return 0;
}

// Runs print_agent_dir in a new process and returns its output without the final newline; err, if
// given, receives its stderr. A refusal also exits with 0, so another code means that the child
// itself failed, for example because it could not become the other user.
std::string agentDirOfChild(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::string out;
  std::vector<std::string> argv{test::selfPath(), "--orx-child", "print_agent_dir"};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(test::runProgram(argv, &out, err), 0);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A folder that another user made, ours that others can write, and a link are refused as the
// agent folder (each process logs its first refusal); a folder we make is ours, 0700.
TEST(ORXFoldersTest, AgentFolderIsUsedOnlyWhenItIsOursAlone) {
  if (!test::canActAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("public").c_str(), 0700), 0);
  // mkdir() applies the umask to its mode, so the exact permission bits are set by a separate
  // chmod().
  ASSERT_EQ(::chmod(dir.file("public").c_str(), 01777), 0);  // as /tmp is
  const std::string theirs = dir.file("public/theirs");
  ASSERT_EQ(test::asOtherUser([&] { return test::makeFolder(theirs, 0777); }), 0);
  ASSERT_EQ(::mkdir(dir.file("shared").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.file("shared").c_str(), 0770), 0);
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  struct Case {
    std::string folder;
    const char* why;
  } refused[] = {
      {theirs, "is owned by user 65534"},
      {dir.file("shared"), "is writable by other users (mode 0770)"},
      {dir.file("link"), "is a symbolic link"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.folder);
    // The child inherits this variable, which is how the case reaches getTEKAgentDir().
    test::ScopedEnv env("ORX_AGENT_DIR", c.folder);
    std::string err;
    const std::string got = agentDirOfChild({}, &err);
    // rfind with position 0 matches at the start or not at all, so this asks whether the line
    // begins with the refusal.
    EXPECT_EQ(got.rfind("refused: ", 0), 0u) << got;
    EXPECT_NE(got.find(c.why), std::string::npos) << got;
    EXPECT_NE(err.find("error ORXCommon"), std::string::npos) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
  test::ScopedEnv env("ORX_AGENT_DIR", dir.file("mine/agent"));
  EXPECT_EQ(agentDirOfChild({}), dir.file("mine/agent/"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("mine/agent").c_str(), &st), 0);
  // The wider mask takes in the set-id and sticky bits, so these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// With $HOME empty a user's agent folder is under the home folder the password database names,
// never under /tmp, where another user could make it first.
TEST(ORXFoldersTest, EmptyHomeTakesTheHomeFolderFromThePasswordDatabase) {
  if (!test::canActAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  // All three variables are emptied so that none of them can supply the folder.
  test::ScopedEnv agent("ORX_AGENT_DIR", "");
  test::ScopedEnv home("HOME", "");
  test::ScopedEnv state("XDG_STATE_HOME", "");
  // Null when this system has no entry for the user; the child must then report that there is no
  // home folder.
  const struct passwd* entry = ::getpwuid(test::kOtherUid);
  const std::string got = agentDirOfChild({"other"});
  EXPECT_EQ(got.find("/tmp/"), std::string::npos) << got;
  if (entry == nullptr) {
    EXPECT_NE(got.find("no home folder"), std::string::npos) << got;
  } else {
    const std::string expected = std::string(entry->pw_dir) + "/.local/state/tekagent";
    EXPECT_NE(got.find(expected), std::string::npos) << got;  // made there, or refused there
  }
}

TEST(ORXFilesTest, OpenDirListsEntriesAndTellsFoldersApart) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  ::close(::open(dir.file("file").c_str(), O_CREAT | O_WRONLY, 0600));
  // The link leads to a folder, yet it is expected among the others: isDir() judges the entry
  // itself and does not follow it.
  ASSERT_EQ(::symlink("sub", dir.file("link").c_str()), 0);
  OpenDir walk(dir.path(), true);
  ASSERT_TRUE(walk);
  std::set<std::string> dirs, others;
  int dots = 0;
  while (walk.read()) {
    // read() also returns "." and "..", so a caller that walks deeper must skip them or it would
    // go round in circles.
    if (walk.isDots()) {
      ++dots;
      continue;
    }
    (walk.isDir() ? dirs : others).insert(walk.name());
  }
  EXPECT_EQ(dots, 2);
  EXPECT_EQ(dirs, std::set<std::string>{"sub"});
  EXPECT_EQ(others, (std::set<std::string>{"file", "link"}));
  EXPECT_FALSE(OpenDir(dir.file("missing"), true));
}

TEST(ORXFilesTest, TemporaryNamesAreReservedAndDistinct) {
  test::TempDir dir;
  std::string a, b;
  // This creates the file as well as the name, which reserves it: the stat() below finds it with
  // mode 0600, and a second call for the same base gives another name.
  ASSERT_EQ(TemporaryFile::generateTmpName(a, dir.file("tekagent.sid.cache")), 0);
  ASSERT_EQ(TemporaryFile::generateTmpName(b, dir.file("tekagent.sid.cache")), 0);
  EXPECT_NE(a, b);
  // The name is the base, a dot and a suffix, so the temporary file lies in the same folder as the
  // file it is named after.
  EXPECT_EQ(a.rfind(dir.file("tekagent.sid.cache."), 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(removeFile(a), 0);
  EXPECT_NE(removeFile(a), 0);
  std::string c;
  EXPECT_NE(TemporaryFile::generateTmpName(c, dir.file("no/such/folder/x")), 0);
  // A failure leaves the name empty, so it cannot be mistaken for a reserved one.
  EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace ORX
