// What each `orxlocal sid` command does and prints on caches the tool makes: add, remove,
// resolve, dump, JSON output, backup, load, compact, and progress on a terminal.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/ToolTestUtil.h"

namespace ORX {
namespace {

constexpr const char* kSeedLine = "S-1-5-32-544: S-1-2-0\n";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs "orxlocal sid ..." with the agent folder in a temporary folder.
class OrxlocalSidTest : public ::testing::Test {
 protected:
  OrxlocalSidTest()
      : m_file(m_dir.file("cache")), m_env("ORX_AGENT_DIR", m_dir.path() + "/agent/") {}

  // orxlocal sid --file m_file ARGS...
  int sid(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    // --create: the tests make their caches by adding to a file that is not there yet.
    if (args[0] == "add" || args[0] == "remove" || args[0] == "load") args.push_back("--create");
    args.insert(args.begin(), {ORX_TOOL_PATH, "sid", "--file", m_file});
    return run(args, out, err);
  }
  int run(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr) {
    std::string ignored, ignoredErr;
    if (out == nullptr) out = &ignored;
    if (err == nullptr) err = &ignoredErr;
    out->clear();
    err->clear();
    return test::runProgram(args, out, err);
  }

  test::TempDir m_dir;
  std::string m_file;
  test::ScopedEnv m_env;
};

TEST_F(OrxlocalSidTest, AddDumpResolveAndRemove) {
  EXPECT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-9"}), 0);
  EXPECT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-3"}), 0);
  EXPECT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-3"}), 0);  // recorded already
  EXPECT_EQ(sid({"add", "S-1-5-21-3", "S-1-5-21-2"}), 0);
  EXPECT_EQ(sid({"add", "S-1-5-21-10", "S-1-5-21-9"}), 0);
  std::string out;
  EXPECT_EQ(sid({"dump"}, &out), 0);
  EXPECT_EQ(out, std::string("S-1-5-21-10: S-1-5-21-9\n"  // index order: text order
                             "S-1-5-21-2: S-1-5-21-9 S-1-5-21-3\n"
                             "S-1-5-21-3: S-1-5-21-2\n") +
                     kSeedLine);

  // SID order, unlike the index: S-1-2-0 first, -3 before -9 before -32.
  EXPECT_EQ(sid({"resolve", "S-1-5-21-3", "S-1-5-32-544"}, &out), 0);
  EXPECT_EQ(out, "S-1-2-0\nS-1-5-21-2\nS-1-5-21-3\nS-1-5-21-9\nS-1-5-32-544\n");
  EXPECT_EQ(sid({"resolve", "S-1-5-21-77"}, &out), 0);
  EXPECT_EQ(out, "S-1-5-21-77\n");

  EXPECT_EQ(sid({"remove", "S-1-5-21-9"}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(sid({"dump"}, &out), 0);
  EXPECT_EQ(out, std::string("S-1-5-21-2: S-1-5-21-3\nS-1-5-21-3: S-1-5-21-2\n") + kSeedLine);
  EXPECT_EQ(sid({"check"}, &out), 0);
  EXPECT_EQ(out.substr(0, 3), "ok\n");
}

TEST_F(OrxlocalSidTest, ACodeOtherThanZeroIsPrintedAndFails) {
  std::string tooLong = "S-1-5";
  for (int i = 0; i < 15; ++i) tooLong += "-4294967295";
  std::string out;
  EXPECT_EQ(sid({"add", tooLong, "S-1-5-21-1"}, &out), 1);
  EXPECT_EQ(out, "error -3: SID text longer than 127 characters\n");
  EXPECT_EQ(sid({"add", "S-1-5-21-1", tooLong}, &out), 1);
  EXPECT_EQ(out, "error -3: SID text longer than 127 characters\n");
  EXPECT_EQ(sid({"dump"}, &out), 0);
  EXPECT_EQ(out, kSeedLine);
}

TEST_F(OrxlocalSidTest, MalformedSIDsAreRefusedBeforeTheFileIsTouched) {
  const std::vector<std::vector<std::string>> cases = {
      {"add", "S-1-5-21-1", "S-1-5-x"},
      {"add", "S-1-5-21-4294967296", "S-1-5-21-2"},
      {"remove", "S-1"},
      {"resolve", "S-1-5-21-1", "S-1-5-21-2", "not a sid"},
      {"resolve", ""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    std::string out;
    EXPECT_EQ(sid(args, &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(exists(m_file));
  }
}

TEST_F(OrxlocalSidTest, FileDefaultsToTheAgentFolder) {
  const std::string agentFile = m_dir.file("agent/tekagent.sid.cache");
  std::string out;
  EXPECT_EQ(run({ORX_TOOL_PATH, "sid", "add", "S-1-5-21-1", "S-1-5-21-2"}, &out), 0);
  EXPECT_TRUE(exists(agentFile));
  EXPECT_EQ(run({ORX_TOOL_PATH, "sid", "--file", agentFile, "dump"}, &out), 0);
  EXPECT_EQ(out, std::string("S-1-5-21-1: S-1-5-21-2\n") + kSeedLine);
  EXPECT_EQ(run({ORX_TOOL_PATH, "sid", "check"}, &out), 0);
  EXPECT_EQ(out.substr(0, 3), "ok\n");
}

// A JSON expression over a command's --json output, as Python's repr() shows it.
std::string query(const std::string& document, const std::string& expr) {
  return test::jsonQuery(document, expr);
}

TEST_F(OrxlocalSidTest, ReadCommandsPrintOneJsonDocument) {
  ASSERT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-9"}), 0);
  ASSERT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-3"}), 0);
  std::string out;
  ASSERT_EQ(sid({"dump", "--json"}, &out), 0);
  EXPECT_EQ(query(out, "d['file']"), "'" + m_file + "'");
  EXPECT_EQ(query(out, "d['records']"),
            "[{'key': 'S-1-5-21-2', 'sids': ['S-1-5-21-9', 'S-1-5-21-3']}, "
            "{'key': 'S-1-5-32-544', 'sids': ['S-1-2-0']}]");

  ASSERT_EQ(sid({"resolve", "S-1-5-21-2", "S-1-5-32-544", "--json"}, &out), 0);
  EXPECT_EQ(query(out, "(d['principal'], d['sids'])"),
            "('S-1-5-21-2', ['S-1-2-0', 'S-1-5-21-2', 'S-1-5-21-3', 'S-1-5-21-9', "
            "'S-1-5-32-544'])");

  ASSERT_EQ(sid({"check", "--json"}, &out), 0);
  EXPECT_EQ(query(out,
                  "[d[k] for k in ('ok', 'keys', 'totalBytes', 'leakedBytes', "
                  "'olderIndexBlocks', 'dirty', 'problems')]"),
            "[True, 2, 8192, 0, 0, False, []]");
  const std::string used = query(out, "d['usedBytes']");

  ASSERT_EQ(sid({"stats", "--json"}, &out), 0);
  EXPECT_EQ(query(out, "(d['keys'], d['fileSize'], d['maxFileSize'], d['growthHeadroom'])"),
            "(2, 8192, 1073741824, 1073733632)");
  EXPECT_EQ(query(out, "d['usedBytes']"), used);
  EXPECT_EQ(query(out, "d['usedBytes'] + d['freeBytes']"), "8192");
  EXPECT_EQ(query(out, "d['freeBlocks'] >= 1 and 0 < d['largestFreeBlock'] <= d['freeBytes']"),
            "True");
  EXPECT_EQ(query(out, "(d['leakedBytes'], d['olderIndexBlocks'], d['dirty'])"), "(0, 0, False)");

  ASSERT_EQ(sid({"stats"}, &out), 0);
  EXPECT_NE(out.find("keys: 2\nbytes used: " + used + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nfile size: 8192\nroom to grow: 1073733632 (of at most 1073741824)\n"
                     "dirty mark: clear\n"),
            std::string::npos)
      << out;
}

// What only looks at a file never makes one: resolve, dump, check, stats and backup of an absent
// file say so and exit 2, with or without --json.
TEST_F(OrxlocalSidTest, ReadCommandsNeverCreateAMissingFile) {
  const std::string dest = m_dir.file("copy");
  const std::vector<std::vector<std::string>> cases = {
      {"resolve", "S-1-5-21-1"},
      {"resolve", "S-1-5-21-1", "--json"},
      {"dump"},
      {"dump", "--json"},
      {"check"},
      {"check", "--json"},
      {"stats"},
      {"stats", "--json"},
      {"backup", dest},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    std::string out, err;
    EXPECT_EQ(sid(args, &out, &err), 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("orxlocal sid " + args[0] + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(m_file), std::string::npos) << err;
    EXPECT_FALSE(exists(m_file));
    EXPECT_FALSE(exists(dest));
  }
}

// A file at --file that is not a SID cache (a copy of a password file, six bytes of text) is
// never turned into one: every command exits 2 and names the file, the file keeps every byte,
// and nothing else appears beside it. A read command writes nothing either to a sound cache.
TEST_F(OrxlocalSidTest, NoCommandWritesToAFileThatIsNotACache) {
  const std::string dest = m_dir.file("copy");
  const std::vector<std::vector<std::string>> commands = {
      {"resolve", "S-1-5-21-1"},
      {"dump"},
      {"check"},
      {"stats"},
      {"backup", dest},
      {"add", "S-1-5-21-1", "S-1-5-21-2"},
      {"remove", "S-1-5-21-1"},
  };
  const std::vector<std::string> files = {
      "root:x:0:0:root:/root:/bin/bash\n"
      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n",
      "hello\n"};
  for (const std::string& text : files) {
    { std::ofstream(m_file, std::ios::binary | std::ios::trunc) << text; }
    ::chmod(m_file.c_str(), 0600);
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + " on " + std::to_string(text.size()) + " bytes");
      std::string out, err;
      EXPECT_EQ(sid(args, &out, &err), 2);
      EXPECT_NE(err.find(m_file), std::string::npos) << err;
      std::ifstream in(m_file, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
      size_t names = 0;
      for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
        names += entry.path().filename() != "agent";
      EXPECT_EQ(names, 1u) << "a file appeared beside it";
    }
  }
}

TEST_F(OrxlocalSidTest, ReadCommandsLeaveASoundCacheByteForByte) {
  ASSERT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-9"}), 0);
  const auto bytes = [&] {
    std::ifstream in(m_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"resolve", "S-1-5-21-2"},
                                               {"dump"},
                                               {"check"},
                                               {"stats"},
                                               {"backup", m_dir.file("copy")}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(sid(args), 0);
    EXPECT_EQ(bytes(), before);
  }
  std::string out;
  EXPECT_EQ(sid({"resolve", "S-1-5-21-2"}, &out), 0);
  EXPECT_EQ(out, "S-1-5-21-2\nS-1-5-21-9\n");
}

TEST_F(OrxlocalSidTest, BackupIsACheckedCopyRenamedIntoPlace) {
  ASSERT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-9"}), 0);
  const std::string dest = m_dir.file("copy");
  test::writeFile(dest, "an older copy");
  std::string out, err;
  ASSERT_EQ(sid({"backup", dest}, &out, &err), 0) << err;
  EXPECT_EQ(out, dest + ": 2 keys, 8192 bytes\n");
  EXPECT_EQ(test::readFile(dest), test::readFile(m_file));
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string original, copy;
  ASSERT_EQ(sid({"dump"}, &original), 0);
  ASSERT_EQ(run({ORX_TOOL_PATH, "sid", "check", dest}, &out), 0);
  ASSERT_EQ(run({ORX_TOOL_PATH, "sid", "dump", "--file", dest}, &copy), 0);
  EXPECT_EQ(copy, original);

  // No private file is left beside it, and the cache itself is never a destination.
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".copy-"), std::string::npos) << entry.path();
  EXPECT_EQ(sid({"backup", m_file}, &out, &err), 2);
  EXPECT_NE(err.find("is the SID cache file itself"), std::string::npos) << err;
  EXPECT_EQ(test::readFile(m_file), test::readFile(dest));
}

// A backup goes to a new file or over an earlier copy; anything else at the destination is
// refused with exit 2 and left exactly as it was: a device node (made here, in a scratch folder),
// a symbolic link (never followed), a FIFO (never opened, so never waited on), a folder.
TEST_F(OrxlocalSidTest, BackupReplacesNothingButARegularFile) {
  ASSERT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-9"}), 0);
  const std::string target = m_dir.file("target");
  test::writeFile(target, "the link's target");
  struct Case {
    const char* name;
    const char* kind;
  };
  std::vector<Case> cases = {{"link", "a symbolic link"}, {"fifo", "a FIFO"}, {"dir", "a folder"}};
  ASSERT_EQ(::symlink(target.c_str(), m_dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(m_dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(m_dir.file("dir").c_str(), 0700), 0);
  // The node of /dev/null (1, 3), as root only; never the real /dev.
  if (::mknod(m_dir.file("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0)
    cases.push_back({"null", "a character device"});
  else
    std::printf("not root: no device node case\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = m_dir.file(c.name);
    struct stat before, after;
    ASSERT_EQ(::lstat(dest.c_str(), &before), 0);
    std::string out, err;
    EXPECT_EQ(sid({"backup", dest}, &out, &err), 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "orxlocal sid backup: '" + dest + "' is " + c.kind +
                       "; the copy goes to a new file or over an earlier copy\n");
    ASSERT_EQ(::lstat(dest.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
  EXPECT_EQ(test::readFile(target), "the link's target");
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".copy-"), std::string::npos) << entry.path();
}

TEST_F(OrxlocalSidTest, BackupOfAnUnsoundFileIsRefused) {
  ASSERT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-9"}), 0);
  {
    std::fstream f(m_file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(37);  // m_valueTag
    f.put('\0');
  }
  const std::string dest = m_dir.file("copy");
  std::string out, err;
  EXPECT_EQ(sid({"backup", dest}, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("is not a sound SID cache: m_valueTag is"), std::string::npos) << err;
  EXPECT_FALSE(exists(dest));
  EXPECT_EQ(sid({"stats"}, &out, &err), 1);
  EXPECT_EQ(sid({"check", "--json"}, &out, &err), 1);
  EXPECT_EQ(query(out, "(d['ok'], d['problems'][0].startswith('m_valueTag is '))"),
            "(False, True)");
}

// A dump of 100 000 records (20 000 in sanitizer builds), given in reverse index order, loads in
// one step into a new file and dumps back the same; loading it again replaces each record by an
// equal one.
TEST_F(OrxlocalSidTest, ALoadedDumpDumpsBackTheSame) {
  const int count = test::kSanitized ? 20000 : 100000;
  std::map<std::string, std::string> lines{{"S-1-5-32-544", "S-1-5-32-544: S-1-2-0"}};
  for (int i = 0; i < count; ++i) {
    const std::string key = "S-1-5-21-" + std::to_string(i);
    std::string line = key + ":";
    for (int t = 0; t <= i % 3; ++t) line += " S-1-5-21-" + std::to_string((i * 7 + t) % count);
    lines[key] = line;
  }
  std::string expected, input;
  for (const auto& [key, line] : lines) expected += line + "\n";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) input += it->second + "\n";
  const std::string dump = m_dir.file("dump");
  test::writeFile(dump, input);

  std::string out, err;
  ASSERT_EQ(sid({"load", dump}, &out, &err), 0) << err;
  EXPECT_EQ(out, "loaded " + std::to_string(count + 1) + " records\n");
  ASSERT_EQ(sid({"dump"}, &out), 0);
  EXPECT_TRUE(out == expected) << "the dump back differs";
  ASSERT_EQ(sid({"load", dump}, &out, &err), 0) << err;
  ASSERT_EQ(sid({"dump"}, &out), 0);
  EXPECT_TRUE(out == expected) << "a second load changed the records";
  ASSERT_EQ(sid({"check"}, &out), 0);
  EXPECT_EQ(out.rfind("ok\n" + std::to_string(count + 1) + " keys, ", 0), 0u) << out;
}

TEST_F(OrxlocalSidTest, LoadMergesIntoAnExistingFileAndReadsStdin) {
  ASSERT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-9"}), 0);
  ASSERT_EQ(sid({"add", "S-1-5-21-5", "S-1-5-21-6"}), 0);
  const std::string dump = m_dir.file("dump");
  test::writeFile(dump, "S-1-5-21-5: S-1-5-21-7 S-1-5-21-8\nS-1-5-21-1: S-1-5-21-2");
  std::string out, err;
  ASSERT_EQ(run({"/bin/sh", "-c",
                 std::string("exec '") + ORX_TOOL_PATH + "' sid load - --file '" + m_file +
                     "' < '" + dump + "'"},
                &out, &err),
            0)
      << err;
  EXPECT_EQ(out, "loaded 2 records\n");
  ASSERT_EQ(sid({"dump"}, &out), 0);
  EXPECT_EQ(out, std::string("S-1-5-21-1: S-1-5-21-2\nS-1-5-21-2: S-1-5-21-9\n"
                             "S-1-5-21-5: S-1-5-21-7 S-1-5-21-8\n") +
                     kSeedLine);
}

// A malformed dump is refused with the number of its first bad line, and nothing is loaded: a
// new file is not made, an existing one keeps every byte.
TEST_F(OrxlocalSidTest, MalformedDumpsAreRefusedWithTheirLine) {
  std::string tooLong = "S-1-5";
  for (int i = 0; i < 15; ++i) tooLong += "-4294967295";
  std::string longLine = "S-1-5-21-4:";
  while (longLine.size() <= 0x1000000) longLine += " S-1-5-21-1234567";
  const struct {
    const char* what;
    std::string line3;
    std::string message;
  } cases[] = {
      {"bad key", "S-1-5-21-x: S-1-2-0",
       "'S-1-5-21-x' is not a SID in its standard form (S-R-I-S1-S2-...)"},
      {"key not in standard form", "s-1-5-21-4: S-1-2-0", "'s-1-5-21-4' is not a SID"},
      {"bad text", "S-1-5-21-4: S-1-2-0 S-1", "'S-1' is not a SID"},
      {"text too long", "S-1-5-21-4: " + tooLong,
       "'" + tooLong + "': error -3: SID text longer than 127 characters"},
      {"line too long", longLine, "longer than 16777216 bytes"},
      {"duplicate key", "S-1-5-21-1: S-1-2-0", "key 'S-1-5-21-1' is also on line 1"},
      {"missing colon", "S-1-5-21-4 S-1-2-0", "no ':' after the key"},
      {"empty key", ": S-1-2-0", "the key is empty"},
      {"no texts", "S-1-5-21-4:", "key 'S-1-5-21-4' implies no SID"},
      {"text twice", "S-1-5-21-4: S-1-2-0 S-1-2-0", "'S-1-2-0' is listed twice"},
      {"empty line", "", "empty line"},
  };
  const std::string dump = m_dir.file("dump");
  const std::string fresh = m_dir.file("fresh");
  ASSERT_EQ(sid({"add", "S-1-5-21-9", "S-1-5-21-8"}), 0);
  const std::string before = test::readFile(m_file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::writeFile(dump, "S-1-5-21-1: S-1-5-21-2\nS-1-5-21-3: S-1-5-21-1\n" + c.line3 +
                              "\nS-1-5-21-5: S-1-5-21-1\n");
    const std::string expected = "orxlocal sid load: line 3 of '" + dump + "': " + c.message;
    for (const std::string& file : {fresh, m_file}) {
      std::string out, err;
      EXPECT_EQ(run({ORX_TOOL_PATH, "sid", "load", dump, "--file", file}, &out, &err), 1);
      EXPECT_EQ(out, "");
      EXPECT_EQ(err.substr(0, expected.size()), expected);
    }
    EXPECT_FALSE(exists(fresh));
    EXPECT_TRUE(test::readFile(m_file) == before) << "the existing file changed";
  }
}

// The names in `folder` that a writer's private copy would leave: "<name>.compact.XXXXXX",
// "<name>.copy-XXXXXX".
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".compact.") != std::string::npos || name.find(".copy-") != std::string::npos)
      found.push_back(name);
  }
  return found;
}

uint64_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A cache of 3 000 records, 2 000 of them removed again: the file keeps the room they held.
// The compacting copy holds every record left in a file of less than half the size, checks clean,
// and the source keeps every byte.
TEST_F(OrxlocalSidTest, CompactGivesBackTheRoomOfRemovedRecords) {
  std::string input, removed;
  for (int i = 0; i < 3000; ++i) {
    input += "S-1-5-21-7-" + std::to_string(i) + ": S-1-5-21-8-" + std::to_string(i) +
             " S-1-5-21-8-" + std::to_string(i + 1) + "\n";
    if (i % 3 != 0) removed += "S-1-5-21-7-" + std::to_string(i) + "\n";
  }
  test::writeFile(m_dir.file("dump"), input);
  test::writeFile(m_dir.file("removed"), removed);
  std::string out, err;
  ASSERT_EQ(sid({"load", m_dir.file("dump")}, &out, &err), 0) << err;
  ASSERT_EQ(sid({"remove", "--from", m_dir.file("removed")}, &out, &err), 0) << err;
  std::string records;
  ASSERT_EQ(sid({"dump"}, &records), 0);
  const std::string before = test::readFile(m_file);

  const std::string copy = m_dir.file("compact");
  ASSERT_EQ(run({ORX_TOOL_PATH, "sid", "compact", m_file, copy}, &out, &err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(out.rfind(copy + ": 1001 keys, ", 0), 0u) << out;
  EXPECT_LT(sizeOf(copy) * 2, sizeOf(m_file)) << sizeOf(copy) << " against " << sizeOf(m_file);
  std::string copied;
  ASSERT_EQ(run({ORX_TOOL_PATH, "sid", "dump", "--file", copy}, &copied), 0);
  EXPECT_TRUE(copied == records) << "the copy holds other records";
  ASSERT_EQ(run({ORX_TOOL_PATH, "sid", "check", copy}, &out), 0);
  EXPECT_NE(out.find("\n0 bytes in leaked blocks\n"), std::string::npos) << out;
  EXPECT_TRUE(test::readFile(m_file) == before) << "the source changed";
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(leftovers(m_dir.path()), std::vector<std::string>{});
  // The copy is a cache like any other: compacting it again keeps its size.
  ASSERT_EQ(run({ORX_TOOL_PATH, "sid", "--file", copy, "compact", m_dir.file("again")}, &out, &err),
            0)
      << err;
  EXPECT_EQ(sizeOf(m_dir.file("again")), sizeOf(copy));
}

// Compact never replaces a file and never leaves a half copy; the source keeps every byte.
TEST_F(OrxlocalSidTest, CompactOntoAFileOrWithoutRoomIsRefused) {
  std::string input;
  for (int i = 0; i < 200; ++i)
    input += "S-1-5-21-7-" + std::to_string(i) + ": S-1-5-21-8-" + std::to_string(i) + "\n";
  test::writeFile(m_dir.file("dump"), input);
  std::string out, err;
  ASSERT_EQ(sid({"load", m_dir.file("dump")}, &out, &err), 0) << err;
  const std::string before = test::readFile(m_file);
  const std::string other = m_dir.file("other");
  test::writeFile(other, "an older file");
  ASSERT_EQ(::symlink(m_file.c_str(), m_dir.file("link").c_str()), 0);
  const std::string tool = ORX_TOOL_PATH;
  const struct {
    const char* what;
    std::vector<std::string> argv;
    int code;
    std::string message;
  } cases[] = {
      {"an existing file",
       {tool, "sid", "compact", m_file, other},
       2,
       "'" + other + "' exists; the copy goes to a new file"},
      {"the source itself",
       {tool, "sid", "compact", m_file, m_file},
       2,
       "'" + m_file + "' is the SID cache file itself"},
      {"a link to the source",
       {tool, "sid", "compact", m_file, m_dir.file("link")},
       2,
       "is a symbolic link; the copy goes to a new file"},
      {"a folder that is not there",
       {tool, "sid", "compact", m_file, m_dir.file("no/copy")},
       1,
       "cannot make the copy beside '" + m_dir.file("no/copy") + "'"},
      // Files of this process may grow to 32 KiB only: the copy runs out of room as it grows.
      {"no room to grow",
       {"/bin/sh", "-c", "ulimit -f 64; trap '' XFSZ; exec \"$0\" \"$@\"", tool, "sid", "compact",
        m_file, m_dir.file("small")},
       1,
       "File too large"},
      {"a source that is not there",
       {tool, "sid", "compact", m_dir.file("none"), m_dir.file("c")},
       2,
       "there is no SID cache file '" + m_dir.file("none") + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.argv, &out, &err), c.code);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("orxlocal sid compact: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_TRUE(test::readFile(m_file) == before) << "the source changed";
    EXPECT_EQ(test::readFile(other), "an older file");
    EXPECT_FALSE(exists(m_dir.file("small")));
    EXPECT_FALSE(exists(m_dir.file("c")));
    EXPECT_EQ(leftovers(m_dir.path()), std::vector<std::string>{});
  }
}

// Many SIDs removed in one call, named on the command line, in a file and on stdin, against a
// model of the records.
TEST_F(OrxlocalSidTest, RemoveOfManySIDsMatchesTheModel) {
  const int keys = test::kSanitized ? 2000 : 20000;
  std::map<std::string, std::vector<std::string>> model{{"S-1-5-32-544", {"S-1-2-0"}}};
  std::string input;
  for (int i = 0; i < keys; ++i) {
    const std::string key = "S-1-5-21-7-" + std::to_string(i);
    std::vector<std::string>& texts = model[key];
    for (int t : {i + 1, (i * 13) % keys, 1000000 + i % 50}) {
      const std::string text = t < 1000000 ? "S-1-5-21-7-" + std::to_string(t)
                                           : "S-1-5-32-" + std::to_string(t - 1000000);
      if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
    }
    input += key + ":";
    for (const std::string& text : texts) input += " " + text;
    input += "\n";
  }
  test::writeFile(m_dir.file("dump"), input);
  std::string out, err;
  ASSERT_EQ(sid({"load", m_dir.file("dump")}, &out, &err), 0) << err;

  // Every tenth key (records and texts), every S-1-5-32-N text (records left without texts go),
  // a SID nobody holds, one named twice; blank lines and spaces in the file are skipped.
  std::vector<std::string> gone{"S-1-5-32-0", "S-1-5-21-99-1", "S-1-5-32-0"};
  std::string fromFile = "\n  S-1-5-32-1  \n\n";
  std::string fromStdin;
  for (int n = 2; n < 50; ++n) fromStdin += "S-1-5-32-" + std::to_string(n) + "\n";
  for (int i = 0; i < keys; i += 10) {
    gone.push_back("S-1-5-21-7-" + std::to_string(i));
    fromFile += "S-1-5-21-7-" + std::to_string(i + 5) + "\n";
  }
  test::writeFile(m_dir.file("sids"), fromFile);
  test::writeFile(m_dir.file("stdin"), fromStdin);
  std::vector<std::string> all = gone;
  for (const std::string* text : {&fromFile, &fromStdin}) {
    std::istringstream lines(*text);
    for (std::string word; lines >> word;) all.push_back(word);
  }
  for (const std::string& sid : all) {
    model.erase(sid);
    for (auto it = model.begin(); it != model.end();) {
      auto& texts = it->second;
      texts.erase(std::remove(texts.begin(), texts.end(), sid), texts.end());
      it = texts.empty() ? model.erase(it) : std::next(it);
    }
  }
  std::string expected;
  for (const auto& [key, texts] : model) {
    expected += key + ":";
    for (const std::string& text : texts) expected += " " + text;
    expected += "\n";
  }

  // The records rewritten take the room of those removed: the file does not grow.
  const uint64_t size = sizeOf(m_file);
  ASSERT_EQ(sid({"remove", "--from", m_dir.file("sids")}, &out, &err), 0) << err;
  EXPECT_EQ(sizeOf(m_file), size);
  std::vector<std::string> argv{"/bin/sh",
                                "-c",
                                "exec \"$0\" \"$@\" < \"$STDIN\"",
                                ORX_TOOL_PATH,
                                "sid",
                                "--file",
                                m_file,
                                "remove",
                                "--from",
                                "-"};
  argv.insert(argv.end(), gone.begin(), gone.end());
  test::ScopedEnv input2("STDIN", m_dir.file("stdin"));
  ASSERT_EQ(run(argv, &out, &err), 0) << err;
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  ASSERT_EQ(sid({"dump"}, &out), 0);
  EXPECT_TRUE(out == expected) << "the records differ from the model";
  ASSERT_EQ(sid({"check"}, &out), 0);
}

// A malformed SID, in the arguments or on a line of --from, is refused before the file is
// touched; without any SID there is nothing to do, a usage error.
TEST_F(OrxlocalSidTest, RemoveRefusesMalformedSIDsBeforeTheFileIsTouched) {
  ASSERT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-9"}), 0);
  const std::string before = test::readFile(m_file);
  test::writeFile(m_dir.file("sids"), "S-1-5-21-2\n\nS-1-5-21-x\n");
  const struct {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"remove", "S-1-5-21-9", "S-1"}, 1, "orxlocal sid remove: 'S-1' is not a SID"},
      {{"remove", "S-1-5-21-9", "--from", m_dir.file("sids")},
       1,
       "orxlocal sid remove: line 3 of '" + m_dir.file("sids") + "': 'S-1-5-21-x' is not a SID"},
      {{"remove", "--from", m_dir.file("none")},
       1,
       "orxlocal sid remove: cannot open '" + m_dir.file("none") + "'"},
      {{"remove"}, 64, "orxlocal sid remove: SID or --from is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string out, err;
    EXPECT_EQ(sid(c.args, &out, &err), c.code);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    EXPECT_TRUE(test::readFile(m_file) == before) << "the file changed";
  }
}

// "backup -" writes the checked copy to stdout and nothing else there.
TEST_F(OrxlocalSidTest, BackupToStdoutIsTheWholeCopy) {
  ASSERT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-9"}), 0);
  const std::string copy = m_dir.file("piped");
  std::string out, err;
  test::ScopedEnv to("COPY", copy);
  ASSERT_EQ(run({"/bin/sh", "-c", "\"$0\" sid --file \"$1\" backup - | cat > \"$COPY\"",
                 ORX_TOOL_PATH, m_file},
                &out, &err),
            0)
      << err;
  EXPECT_EQ(err, "");
  EXPECT_TRUE(test::readFile(copy) == test::readFile(m_file)) << "the piped copy differs";
  ASSERT_EQ(run({ORX_TOOL_PATH, "sid", "check", copy}, &out), 0);
  EXPECT_FALSE(exists(m_dir.file("-")));
}

// Progress shows on a terminal only: on stderr when it is one, never under --json, never on a
// pipe; the line is erased before the command's own output. A binary copy is never written to
// a terminal.
TEST_F(OrxlocalSidTest, ProgressShowsOnATerminalOnly) {
  std::string input;
  for (int i = 0; i < 100; ++i)
    input += "S-1-5-21-7-" + std::to_string(i) + ": S-1-5-21-8-" + std::to_string(i) + "\n";
  test::writeFile(m_dir.file("dump"), input);
  const std::string f = m_file;
  const struct {
    std::vector<std::string> args;
    std::string shown;  // what the terminal shows of the work
    std::string out;    // the start of stdout
  } cases[] = {
      {{"sid", "--file", f, "load", m_dir.file("dump"), "--create"},
       "orxlocal sid load: reading",
       "loaded 100"},
      {{"sid", "check", f}, "orxlocal sid check: checking", "ok\n"},
      {{"sid", "--file", f, "backup", m_dir.file("b")},
       "orxlocal sid backup: writing",
       m_dir.file("b") + ": 101 keys"},
      {{"sid", "compact", f, m_dir.file("c")},
       "orxlocal sid compact: writing 101 records",
       m_dir.file("c") + ": 101 keys"},
      {{"sid", "check", f, "--json"}, "", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown.empty() ? c.out : c.shown);
    std::string terminal, out;
    ASSERT_EQ(test::runOnTerminal(c.args, &terminal, &out), 0) << terminal;
    EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
    if (c.shown.empty()) {
      EXPECT_EQ(terminal, "");
      continue;
    }
    EXPECT_NE(terminal.find("\r" + c.shown), std::string::npos) << terminal;
    // Erased at the end: blanks over the last line, back at its start.
    EXPECT_EQ(terminal.back(), '\r') << terminal;
    EXPECT_EQ(terminal.find('\n'), std::string::npos) << terminal;
  }
  // Not a terminal: nothing but the command's own output.
  std::string out, err;
  ASSERT_EQ(run({ORX_TOOL_PATH, "sid", "check", f}, &out, &err), 0);
  EXPECT_EQ(err, "");

  std::string terminal;
  EXPECT_EQ(test::runOnTerminal({"sid", "--file", f, "backup", "-"}, &terminal, &out, true), 1);
  EXPECT_NE(terminal.find("orxlocal sid backup: standard output is a terminal"), std::string::npos)
      << terminal;
  EXPECT_EQ(terminal.find("S-1-5-21-7"), std::string::npos) << "the copy went to the terminal";
}

// A list of SIDs has the line limit of a dump: an endless line (/dev/zero) ends with one line
// at the limit, in bounded memory (the tool runs under a 1 GiB address-space limit here; it
// took 5 GB in 5 s without the limit), and the cache is not touched.
TEST_F(OrxlocalSidTest, RemoveFromAnEndlessLineStopsAtTheLineLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  ASSERT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-9"}), 0);
  const std::string before = test::readFile(m_file);
  std::string out, err;
  const std::string command = "ulimit -v 1048576 && exec '" + std::string(ORX_TOOL_PATH) +
                              "' sid --file '" + m_file + "' remove --from /dev/zero";
  EXPECT_EQ(run({"/bin/sh", "-c", command}, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "orxlocal sid remove: line 1 of '/dev/zero': longer than 16777216 bytes\n");
  EXPECT_TRUE(test::readFile(m_file) == before);
}

// Outside text in a message is escaped whole: a NUL shows as \x00 and the rest of the line
// follows, for the lines of remove --from and of load alike.
TEST_F(OrxlocalSidTest, ANulInALineIsShownEscapedAndTheMessageIsWhole) {
  ASSERT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-9"}), 0);
  const std::string sids = m_dir.file("sids");
  const std::string dump = m_dir.file("dump");
  test::writeFile(sids, std::string("S-1-5-21-2\nS-1-\0x-2\n", 20));
  test::writeFile(dump, std::string("S-1-5-21-4: S-1-\0x-2\n", 21));
  std::string out, err;
  EXPECT_EQ(sid({"remove", "--from", sids}, &out, &err), 1);
  EXPECT_EQ(err, "orxlocal sid remove: line 2 of '" + sids +
                     "': 'S-1-\\x00x-2' is not a SID (expected S-R-I-S1-S2-...)\n");
  EXPECT_EQ(sid({"load", dump}, &out, &err), 1);
  EXPECT_EQ(err, "orxlocal sid load: line 1 of '" + dump +
                     "': 'S-1-\\x00x-2' is not a SID in its standard form (S-R-I-S1-S2-...)\n");
}

}  // namespace
}  // namespace ORX
