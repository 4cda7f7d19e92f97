// What orxlocal does with input an operator or a script gets wrong: output that cannot be
// written, empty and missing paths, paths of the wrong kind or another user's, an agent folder
// it must refuse, and two names for the file of one command. Each ends with one line on stderr
// and a documented exit code, and leaves every file it does not own as it was.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tools/ToolTestUtil.h"

namespace ORX {
namespace {

const std::string kTool = ORX_TOOL_PATH;

// `text` quoted for sh.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// test::runTool and test::runProgram, with the output of an earlier run cleared first.
int runTool(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr) {
  std::string ignored;
  if (out == nullptr) out = &ignored;
  out->clear();
  if (err != nullptr) err->clear();
  return test::runTool(args, out, err);
}
int runProgram(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  out->clear();
  err->clear();
  return test::runProgram(argv, out, err);
}

size_t lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// What lstat says of a path, and the bytes of a regular file: equal before and after means the
// command left it alone.
struct Seen {
  bool present = false;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  dev_t rdev = 0;
  std::string bytes;
  bool operator==(const Seen&) const = default;
};
Seen look(const std::string& path) {
  Seen seen;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return seen;
  seen = Seen{true, st.st_ino, st.st_mode, st.st_uid, st.st_rdev, {}};
  if (S_ISREG(st.st_mode)) seen.bytes = test::readFile(path);
  return seen;
}

class OrxlocalBadInputTest : public ::testing::Test {
 protected:
  OrxlocalBadInputTest()
      : m_agent("ORX_AGENT_DIR", m_dir.path() + "/agent/"),
        m_uploads("ORX_UPLOADS_DIR", m_dir.file("uploads")),
        m_plugins("ORX_PLUGINS_DIR", m_dir.file("plugins")),
        m_events("ORX_EVENT_DIR", m_dir.file("events")) {}

  // A sound cache at m_cache with `keys` records besides the seed.
  void makeCache(int keys) {
    std::string dump;
    for (int i = 0; i < keys; ++i)
      dump += "S-1-5-21-7-" + std::to_string(i) + ": S-1-5-21-8-" + std::to_string(i) + "\n";
    test::writeFile(m_dir.file("dump"), dump);
    std::string out, err;
    ASSERT_EQ(
        runTool({"sid", "--file", m_cache, "load", m_dir.file("dump"), "--create"}, &out, &err), 0)
        << err;
  }

  test::TempDir m_dir;
  test::ScopedEnv m_agent, m_uploads, m_plugins, m_events;
  const std::string m_cache = m_dir.file("cache");
};

// Output that cannot be written is a failure, told in one line as coreutils tell it, whatever
// the command and however much it had to print (a dump of 3000 keys fills many buffers; a
// --version only the last flush).
TEST_F(OrxlocalBadInputTest, EveryTextCommandIntoDevFullFails) {
  makeCache(3000);
  const std::string eid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  std::string out, err;
  ASSERT_EQ(runTool({"perf", "create", "--eid", eid, "--record-sizes", "4"}, &out, &err), 0) << err;
  ASSERT_EQ(runTool({"perf", "write", "--eid", eid, "--count", "5"}, &out, &err), 0) << err;
  const std::vector<std::vector<std::string>> commands = {
      {"--version"},
      {"--help"},
      {"sid", "--help"},
      {"sid", "--file", m_cache, "dump"},
      {"sid", "--file", m_cache, "dump", "--json"},
      {"sid", "--file", m_cache, "stats"},
      {"sid", "--file", m_cache, "stats", "--json"},
      {"sid", "check", m_cache},
      {"sid", "check", m_cache, "--json"},
      {"sid", "--file", m_cache, "resolve", "S-1-5-21-7-1"},
      {"sid", "--file", m_cache, "resolve", "S-1-5-21-7-1", "--json"},
      {"sid", "--file", m_cache, "backup", "-"},
      {"perf", "read", "--eid", eid, "--class", "0"},
      {"perf", "read", "--eid", eid, "--class", "0", "--json"},
      {"perf", "stat", "--eid", eid},
      {"perf", "stat", "--eid", eid, "--json"},
      {"voc", "list"},
      {"voc", "list", "--json"},
      {"task", "list", "--json"},
      {"task", "status", "some-id"},
      {"task", "run", "full-id", "--", "echo", "a line"},
      // Commands that change files print a line at the end: its loss is a failure too.
      {"sid", "--file", m_cache, "backup", m_dir.file("copy")},
      {"sid", "--file", m_cache, "load", m_dir.file("dump")},
      {"sid", "compact", m_cache, m_dir.file("compacted")},
  };
  for (const auto& args : commands) {
    std::string command = "exec " + quoted(kTool);
    for (const std::string& arg : args) command += " " + quoted(arg);
    SCOPED_TRACE(command);
    // task status answers in its exit code (4: nobody runs the id), which the lost line leaves.
    const int expected = args.size() > 1 && args[0] == "task" && args[1] == "status" ? 4 : 1;
    EXPECT_EQ(runProgram({"/bin/sh", "-c", command + " > /dev/full"}, &out, &err), expected);
    EXPECT_EQ(err, "orxlocal: write error: No space left on device\n");
    ::unlink(m_dir.file("compacted").c_str());
  }
}

// An empty --file (an unset variable) is a usage error, never the default shared file; a
// --file that names nothing is a typo for the commands that write unless --create says to make
// it. Nothing is created either way, and the default file is never touched.
TEST_F(OrxlocalBadInputTest, WriteCommandsRefuseAnEmptyOrAMissingFile) {
  test::writeFile(m_dir.file("dump"), "S-1-5-21-1: S-1-5-21-2\n");
  test::writeFile(m_dir.file("sids"), "S-1-5-21-1\n");
  const std::string missing = m_dir.file("typo.cache");
  const std::vector<std::vector<std::string>> writes = {
      {"add", "S-1-5-21-1", "S-1-5-21-2"},
      {"remove", "S-1-5-21-1"},
      {"remove", "--from", m_dir.file("sids")},
      {"load", m_dir.file("dump")},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write[0] + " " + write[1]);
    std::vector<std::string> args = {"sid", "--file", ""};
    args.insert(args.end(), write.begin(), write.end());
    std::string out, err;
    EXPECT_EQ(runTool(args, &out, &err), 64);
    EXPECT_EQ(err.rfind("orxlocal sid " + write[0] + ": --file: an empty path names no file\n", 0),
              0u)
        << err;
    args[2] = missing;
    EXPECT_EQ(runTool(args, &out, &err), 2);
    EXPECT_EQ(err, "orxlocal sid " + write[0] + ": there is no SID cache file '" + missing +
                       "' (--create makes one)\n");
    EXPECT_FALSE(look(missing).present);
    args.push_back("--create");
    EXPECT_EQ(runTool(args, &out, &err), 0) << err;
    EXPECT_TRUE(look(missing).present);
    ASSERT_EQ(::unlink(missing.c_str()), 0);
  }
  EXPECT_FALSE(look(m_dir.path() + "/agent/tekagent.sid.cache").present);
}

// Every path a command takes, given an empty path (a usage error), a missing file, a folder, a
// FIFO, a device node, a symbolic link or another user's file: one line on stderr (none on success)
// and the exit code of the table, and the path left exactly as it was (a link's target too). Device
// nodes and other users' files are made as root only, in the scratch folder, never in /dev.
TEST_F(OrxlocalBadInputTest, BadPathsGetOneLineAndAreLeftAsTheyWere) {
  makeCache(3);
  const std::string good = m_cache;
  const std::string target = m_dir.file("target");
  test::writeFile(target, "the link's target\n");
  test::writeFile(m_dir.file("dump"), "S-1-5-21-1: S-1-5-21-2\n");
  const bool root = ::geteuid() == 0;
  std::map<std::string, std::string> paths = {{"empty", ""},
                                              {"missing", m_dir.file("missing")},
                                              {"folder", m_dir.file("folder")},
                                              {"link", m_dir.file("link")}};
  ASSERT_EQ(::mkdir(paths["folder"].c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), paths["link"].c_str()), 0);
  if (root) {
    paths["device"] = m_dir.file("device");
    ASSERT_EQ(::mknod(paths["device"].c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);  // null
    paths["other"] = m_dir.file("other");
    test::writeFile(paths["other"], test::readFile(good));
    ASSERT_EQ(::chown(paths["other"].c_str(), 65534, 65534), 0);
  }
  const std::string fresh = m_dir.file("fresh");  // a new file a command may make
  // Each command with "@" for the path under test, and its exit code for each kind of path.
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, int> codes;  // missing, folder, link, device, other
  };
  const std::map<std::string, int> cacheCodes = {
      {"missing", 2}, {"folder", 2}, {"link", 2}, {"device", 2}, {"other", 2}};
  const std::map<std::string, int> destCodes = {
      {"missing", 0}, {"folder", 2}, {"link", 2}, {"device", 2}, {"other", 2}};
  // Inputs are read as streams, through a link too (its target is text, no dump, 1), a device
  // node of /dev/null as empty (0); the copy of a cache is no dump either.
  const std::map<std::string, int> inputCodes = {
      {"missing", 1}, {"folder", 1}, {"link", 1}, {"device", 0}, {"other", 1}};
  const std::vector<Row> rows = {
      {{"sid", "--file", "@", "add", "S-1-5-21-1", "S-1-5-21-2"}, cacheCodes},
      {{"sid", "--file", "@", "remove", "S-1-5-21-1"}, cacheCodes},
      {{"sid", "--file", "@", "load", m_dir.file("dump")}, cacheCodes},
      {{"sid", "--file", "@", "resolve", "S-1-5-21-1"}, cacheCodes},
      {{"sid", "--file", "@", "dump"}, cacheCodes},
      {{"sid", "--file", "@", "stats"}, cacheCodes},
      {{"sid", "check", "@"}, cacheCodes},
      {{"sid", "--file", "@", "backup", fresh}, cacheCodes},
      {{"sid", "compact", "@", fresh}, cacheCodes},
      {{"sid", "--file", good, "backup", "@"}, destCodes},
      {{"sid", "compact", good, "@"}, destCodes},
      {{"sid", "--file", good, "load", "@"}, inputCodes},
      {{"sid", "--file", good, "remove", "--from", "@"}, inputCodes},
      {{"voc", "check", "@"},
       {{"missing", 1}, {"folder", 1}, {"link", 1}, {"device", 1}, {"other", 1}}},
  };
  for (const Row& row : rows) {
    for (const auto& [kind, path] : paths) {
      std::vector<std::string> args = row.args;
      std::replace(args.begin(), args.end(), std::string("@"), path);
      std::string trace = kind + ":";
      for (const std::string& a : row.args) trace += " " + a;
      SCOPED_TRACE(trace);
      const Seen before = look(path), targetBefore = look(target);
      std::string out, err;
      const int code = runTool(args, &out, &err);
      if (kind == "empty") {
        // A usage error: its line, and the line that points to --help.
        EXPECT_EQ(code, 64);
        EXPECT_NE(err.find(": an empty path names no file\n"), std::string::npos) << err;
        continue;
      }
      EXPECT_EQ(code, row.codes.at(kind)) << err;
      EXPECT_EQ(lines(err), code == 0 ? 0u : 1u) << err;
      if (code != 0) EXPECT_EQ(err.rfind("orxlocal ", 0), 0u) << err;
      if (kind != "missing" || code != 0) EXPECT_TRUE(look(path) == before) << "the path changed";
      EXPECT_TRUE(look(target) == targetBefore) << "the link's target changed";
      ::unlink(paths["missing"].c_str());
      ::unlink(fresh.c_str());
    }
  }
}

// A FIFO never blocks a command: as a cache file it is refused without being opened; as an
// input it is read once a writer sends something, and refused after a bounded wait when none
// does (here the wait runs out once: 10 s).
TEST_F(OrxlocalBadInputTest, AFifoIsNeverWaitedOnForever) {
  makeCache(1);
  const std::string fifo = m_dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string out, err;
  for (const char* command : {"dump", "stats"}) {
    EXPECT_EQ(runTool({"sid", "--file", fifo, command}, &out, &err), 2);
    EXPECT_EQ(err, "orxlocal sid " + std::string(command) + ": '" + fifo +
                       "' is a FIFO, not a SID cache file; left as it is\n");
  }
  EXPECT_EQ(runTool({"sid", "--file", fifo, "backup", m_dir.file("b")}, &out, &err), 2);
  EXPECT_EQ(runTool({"sid", "--file", m_cache, "backup", fifo}, &out, &err), 2);
  EXPECT_EQ(runTool({"sid", "--file", m_cache, "remove", "--from", fifo}, &out, &err), 1);
  EXPECT_EQ(err,
            "orxlocal sid remove: '" + fifo + "' is a FIFO that nobody wrote to within 10 s\n");
  // With a writer, a FIFO is a pipe like any other (as `load <(zcat dump.gz)` needs).
  const std::string command = "(echo 'S-1-5-21-9: S-1-5-21-8' > " + quoted(fifo) + " &) ; exec " +
                              quoted(kTool) + " sid --file " + quoted(m_cache) + " load " +
                              quoted(fifo);
  EXPECT_EQ(runProgram({"/bin/sh", "-c", command}, &out, &err), 0) << err;
  EXPECT_EQ(out, "loaded 1 records\n");
}

// The default file's folder refused (writable by all): the one line names it and says why.
TEST_F(OrxlocalBadInputTest, ARefusedAgentFolderIsNamedWithItsReason) {
  const std::string folder = m_dir.file("open");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  test::ScopedEnv agent("ORX_AGENT_DIR", folder + "/");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sid", "add", "S-1-5-21-1", "S-1-5-21-2"},
        std::vector<std::string>{"sid", "dump"}, std::vector<std::string>{"sid", "check"}}) {
    SCOPED_TRACE(args[1]);
    std::string out, err;
    EXPECT_EQ(runTool(args, &out, &err), 2);
    EXPECT_EQ(lines(err), 1u) << err;
    EXPECT_NE(err.find("'" + folder + "'"), std::string::npos) << err;
    EXPECT_NE(err.find("writable by other users (mode 0777)"), std::string::npos) << err;
  }
  EXPECT_FALSE(look(folder + "/tekagent.sid.cache").present);
}

// --file and a FILE argument that name different files leave the command unable to tell which
// is meant: a usage error, before either is read. Two spellings of one file are one file.
TEST_F(OrxlocalBadInputTest, FileOptionAndFileArgumentMustAgree) {
  makeCache(1);
  const std::string other = m_dir.file("other.cache");
  ASSERT_EQ(
      runTool({"sid", "--file", other, "add", "S-1-5-21-1", "S-1-5-21-2", "--create"}, nullptr), 0);
  std::string out, err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sid", "--file", m_cache, "check", other},
        std::vector<std::string>{"sid", "--file", m_cache, "compact", other, m_dir.file("c")}}) {
    SCOPED_TRACE(args[3]);
    EXPECT_EQ(runTool(args, &out, &err), 64);
    EXPECT_NE(err.find("name different files"), std::string::npos) << err;
    EXPECT_FALSE(look(m_dir.file("c")).present);
  }
  const std::string sameFile = m_dir.path() + "/./cache";
  EXPECT_EQ(runTool({"sid", "--file", m_cache, "check", sameFile}, &out, &err), 0) << err;
}

}  // namespace
}  // namespace ORX
