#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

TEST_F(OrxlocalSidTest, DumpOfAnAbsentFileFailsAndCreatesNothing) {
  std::string out;
  EXPECT_EQ(sid({"dump"}, &out), 2);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(exists(m_file));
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

  // A destination that cannot be replaced (a folder) fails, leaving nothing behind.
  ASSERT_EQ(::mkdir(m_dir.file("folder").c_str(), 0700), 0);
  EXPECT_EQ(sid({"backup", m_dir.file("folder")}, &out, &err), 1);
  EXPECT_NE(err.find("rename"), std::string::npos) << err;

  // No private file is left beside it, and the cache itself is never a destination.
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".copy-"), std::string::npos) << entry.path();
  EXPECT_EQ(sid({"backup", m_file}, &out, &err), 1);
  EXPECT_NE(err.find("is the SID cache file itself"), std::string::npos) << err;
  EXPECT_EQ(test::readFile(m_file), test::readFile(dest));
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

}  // namespace
}  // namespace ORX
