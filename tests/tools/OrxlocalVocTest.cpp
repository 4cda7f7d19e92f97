#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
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
    addPlugin("zeta", "3.1");
    addPlugin("alpha", "1.0");
    addPlugin("broken", "");
  }

  void addPlugin(const std::string& name, const std::string& version) {
    ::mkdir((m_plugins + "/" + name).c_str(), 0700);
    std::ofstream(m_plugins + "/" + name + "/" + name + ".voc")
        << "<vocabulary version=\"" << version << "\"/>";
  }

  int run(std::vector<std::string> args, std::string* out, std::string* err = nullptr) {
    args.insert(args.begin(), ORX_TOOL_PATH);
    return test::runProgram(args, out, err);
  }

  test::TempDir m_dir;
  std::string m_plugins;
  test::ScopedEnv m_env;
};

TEST_F(OrxlocalVocTest, ListsTheBuiltinFirstThenThePlugins) {
  std::string out;
  ASSERT_EQ(run({"voc", "list"}, &out), 0);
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
  std::ofstream(m_plugins + "/bad.voc") << "<vocabulary version='1'><other/></vocabulary>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = m_plugins + "/" + c.file;
    std::string out, err;
    EXPECT_EQ(run({"voc", "check", path}, &out, &err), c.code);
    // The answer on stdout; a file that would be skipped says why on stderr, once.
    const std::string& said = c.code == 0 ? out : err;
    EXPECT_NE(said.find(c.out), std::string::npos) << said;
    EXPECT_EQ(said.rfind(c.code == 0 ? "ok: " : "orxlocal voc check: skipped: ", 0), 0u) << said;
    EXPECT_EQ(c.code == 0 ? err : out, "");
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    out.clear();
    EXPECT_EQ(run({"voc", "check", "--json", path}, &out), c.code);
    EXPECT_EQ(test::jsonQuery(out, "(d['file'], d['ok'])"),
              "('" + path + "', " + (c.code == 0 ? "True" : "False") + ")");
  }
}

}  // namespace
}  // namespace ORX
