/*
 * Drives orxlocal's vocabulary commands and compares exit codes, stdout and stderr with what a
 * small set of plug-ins should give. The fixture builds a fresh plug-ins folder and points
 * ORX_PLUGINS_DIR at it before a test body runs, so the tool finds those files through its
 * environment. The last test stands outside the fixture: it plants a folder as a second user,
 * checks that the tool leaves it alone, then lets the tool make its own and checks the modes.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ORXTestSupport.h"
#include "tools/ToolTestUtil.h"

namespace ORX {
namespace {

// Runs "orxlocal ARGS..." against a plug-ins folder with two plug-ins and a broken one.
class OrxlocalVocTest : public ::testing::Test {
 protected:
  OrxlocalVocTest() : m_plugins(m_dir.file("plugins")), m_env("ORX_PLUGINS_DIR", m_plugins) {
    ::mkdir(m_plugins.c_str(), 0700);
    // zeta is made before alpha, so a listing in order of creation would fail the test that
    // expects alpha first.
    addPlugin("zeta", "3.1");
    addPlugin("alpha", "1.0");
    // The empty version is what breaks this one: the file is well-formed, yet the tests expect it
    // to be left out of listings and reported as having no version.
    addPlugin("broken", "");
  }

  void addPlugin(const std::string& name, const std::string& version) {
    ::mkdir((m_plugins + "/" + name).c_str(), 0700);
    // The unnamed stream closes at the end of the statement, so the file is complete before a test
    // runs the tool.
    std::ofstream(m_plugins + "/" + name + "/" + name + ".voc")
        << "<vocabulary version=\"" << version << "\"/>";
  }

  int run(std::vector<std::string> args, std::string* out, std::string* err = nullptr) {
    args.insert(args.begin(), ORX_TOOL_PATH);
    return test::runProgram(args, out, err);
  }

  // Members are built in this order: m_plugins is a path inside m_dir, and m_env takes its value
  // from m_plugins. Moving one up would use a member before it exists.
  test::TempDir m_dir;
  std::string m_plugins;
  test::ScopedEnv m_env;
};

TEST_F(OrxlocalVocTest, ListsTheBuiltinFirstThenThePlugins) {
  std::string out;
  ASSERT_EQ(run({"voc", "list"}, &out), 0);
  // The whole output is compared, so this also proves that the broken plug-in is left out without
  // changing the exit code.
  EXPECT_EQ(out, "environment 1.0\nalpha 1.0\nzeta 3.1\n");
}

TEST_F(OrxlocalVocTest, NameSelectsOneOrFails) {
  const struct {
    const char* name;
    int code;
    const char* out;
  } cases[] = {
      {"zeta", 0, "zeta 3.1\n"},
      {"environment", 0, "environment 1.0\n"},
      {"broken", 1, ""},
      {"missing", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(run({"voc", "list", "--name", c.name}, &out), c.code);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(OrxlocalVocTest, ListAsJson) {
  std::string out;
  ASSERT_EQ(run({"voc", "list", "--json"}, &out), 0);
  // The query result is compared as printed Python, so the order of the entries counts as well as
  // their values.
  EXPECT_EQ(
      test::jsonQuery(out, "[(v['name'], v['version'], v['builtin']) for v in d['vocabularies']]"),
      "[('environment', '1.0', True), ('alpha', '1.0', False), ('zeta', '3.1', False)]");
}

TEST_F(OrxlocalVocTest, CheckTellsWhyTheCacheWouldSkipAFile) {
  const struct {
    const char* file;
    int code;
    const char* out;
  } cases[] = {
      {"zeta/zeta.voc", 0, "ok: version 3.1, 0 entries\n"},
      {"broken/broken.voc", 1, "has no version"},
      {"missing.voc", 1, "No such file"},
      {"zeta", 1, "is not a regular file"},
      {"bad.voc", 1, "Malformed vocabulary"},
  };
  // This file does have a version, so its failure can come only from the element inside it. The
  // stream closes here, before the first check runs.
  std::ofstream(m_plugins + "/bad.voc") << "<vocabulary version='1'><other/></vocabulary>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = m_plugins + "/" + c.file;
    std::string out, err;
    EXPECT_EQ(run({"voc", "check", path}, &out, &err), c.code);
    // The answer on stdout; a file that would be skipped says why on stderr, once.
    const std::string& said = c.code == 0 ? out : err;
    EXPECT_NE(said.find(c.out), std::string::npos) << said;
    // rfind with position 0 can match only at the start, which makes this a test for a prefix.
    EXPECT_EQ(said.rfind(c.code == 0 ? "ok: " : "orxlocal voc check: skipped: ", 0), 0u) << said;
    // The stream that does not carry the answer must stay empty.
    EXPECT_EQ(c.code == 0 ? err : out, "");
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    out.clear();
    EXPECT_EQ(run({"voc", "check", "--json", path}, &out), c.code);
    EXPECT_EQ(test::jsonQuery(out, "(d['file'], d['ok'])"),
              "('" + path + "', " + (c.code == 0 ? "True" : "False") + ")");
  }
}

// An agent folder that another user made first is neither read nor written: the vocabulary
// planted in it is not loaded and no perf folder or file is made in it. One of our own gets
// uploads folders that are ours alone.
TEST(OrxlocalAgentFolderTest, AnotherUsersAgentFolderIsNeitherReadNorWritten) {
  if (!test::canActAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  test::TempDir dir;
  // The second user has to pass through this folder to reach the public one.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("public").c_str(), 0700), 0);
  // The mode is set by chmod because mkdir's mode is cut by the umask. 01777 lets any user create
  // entries here, as in a shared temporary folder.
  ASSERT_EQ(::chmod(dir.file("public").c_str(), 01777), 0);
  const std::string agent = dir.file("public/agent");
  const std::string plugin = agent + "/plugins/planted";
  const std::string plugins = agent + "/plugins", voc = plugin + "/planted.voc";
  // Parents are made before children, and the first non-zero result ends the sequence and fails
  // the assertion.
  ASSERT_EQ(test::asOtherUser([&] {
              if (int rc = test::makeFolder(agent, 0777); rc != 0) return rc;
              if (int rc = test::makeFolder(plugins, 0777); rc != 0) return rc;
              if (int rc = test::makeFolder(plugin, 0777); rc != 0) return rc;
              return test::makeFile(voc, "<vocabulary version=\"6.6\"/>", 0666);
            }),
            0);
  test::ScopedEnv plug("ORX_PLUGINS_DIR", ""), uploads("ORX_UPLOADS_DIR", "");
  test::ScopedEnv env("ORX_AGENT_DIR", agent);
  const std::string eid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  std::string out, err;
  // A refused folder is not an error for a listing: it still exits with 0 and gives the reason on
  // stderr.
  EXPECT_EQ(test::runTool({"voc", "list"}, &out, &err), 0) << err;
  EXPECT_EQ(out.find("planted"), std::string::npos) << out;
  EXPECT_NE(err.find("is owned by user 65534"), std::string::npos) << err;
  EXPECT_EQ(test::runTool({"perf", "create", "--eid", eid, "--record-sizes", "8"}, &out, &err), 1);
  EXPECT_NE(err.find("no uploads folder"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(agent + "/uploads"));

  test::ScopedEnv mine("ORX_AGENT_DIR", dir.file("mine"));
  ASSERT_EQ(test::runTool({"perf", "create", "--eid", eid, "--record-sizes", "8"}, &out, &err), 0)
      << err;
  for (const char* folder : {"mine", "mine/uploads", "mine/uploads/perfdata"}) {
    SCOPED_TRACE(folder);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(folder).c_str(), &st), 0);
    // The mask drops the file type but keeps the special bits, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

}  // namespace
}  // namespace ORX
