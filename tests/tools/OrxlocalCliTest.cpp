// The command-line conventions of orxlocal: usage errors, help pages, options in any order, and
// the man page and bash completion the build makes from the command definitions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/ToolTestUtil.h"

namespace ORX {
namespace {

const char* const kCommands[] = {
    "perf create", "perf write",  "perf read",   "perf stat",   "perf watch",
    "task run",    "task cancel", "task status", "task list",   "voc list",
    "voc check",   "sid add",     "sid remove",  "sid resolve", "sid dump",
    "sid check",   "sid stats",   "sid backup",  "sid load",    "sid compact",
};

std::vector<std::string> words(const std::string& command) {
  std::vector<std::string> out;
  size_t space = command.find(' ');
  out.push_back(command.substr(0, space));
  if (space != std::string::npos) out.push_back(command.substr(space + 1));
  return out;
}

using test::readFile;

class OrxlocalCliTest : public ::testing::Test {
 protected:
  OrxlocalCliTest()
      : m_uploads("ORX_UPLOADS_DIR", m_dir.file("uploads")),
        m_events("ORX_EVENT_DIR", m_dir.file("events")),
        m_agent("ORX_AGENT_DIR", m_dir.path()) {}
  test::TempDir m_dir;
  test::ScopedEnv m_uploads;
  test::ScopedEnv m_events;
  test::ScopedEnv m_agent;
};

TEST_F(OrxlocalCliTest, EveryHelpPageShowsAnExampleAndTheExitCodes) {
  std::vector<std::string> pages = {"", "perf", "task", "voc", "sid"};
  pages.insert(pages.end(), std::begin(kCommands), std::end(kCommands));
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    std::vector<std::string> args = page.empty() ? std::vector<std::string>{} : words(page);
    args.push_back("--help");
    std::string out;
    EXPECT_EQ(test::runTool(args, &out), 0);
    EXPECT_NE(out.find("Example:\n  orxlocal "), std::string::npos) << out;
    EXPECT_NE(out.find("Exit codes:\n  0   success\n  1   "), std::string::npos) << out;
    EXPECT_NE(out.find("\n  64  usage error"), std::string::npos) << out;
  }
}

// As packagers and help2man expect: the program, its package, its version.
TEST_F(OrxlocalCliTest, VersionNamesTheProgramAndItsPackage) {
  std::string out, err;
  EXPECT_EQ(test::runTool({"--version"}, &out, &err), 0);
  EXPECT_EQ(out, "orxlocal (ORXLibLocal) " ORX_TEST_PROJECT_VERSION "\n");
  EXPECT_EQ(err, "");
}

TEST_F(OrxlocalCliTest, MalformedCommandLinesExitWithTheUsageCode) {
  const std::string eid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "orxlocal: a command is needed\nCommands of 'orxlocal': perf, voc, task, sid\n"},
      {{"bogus"},
       "orxlocal: unknown command 'bogus'\nCommands of 'orxlocal': perf, voc, task, sid"},
      {{"perf"},
       "orxlocal perf: a command is needed\nCommands of 'orxlocal perf': create, write, "
       "read, stat, watch\n"},
      {{"perf", "bogus"}, "orxlocal perf: unknown command 'bogus'"},
      {{"task", "lst"}, "Commands of 'orxlocal task': run, cancel, status, list\n"},
      {{"perf", "read", "--eid", eid}, "orxlocal perf read: --class is required"},
      {{"perf", "read", "--eid", eid, "--class", "-5"}, "--class: Value -5 not in range"},
      {{"perf", "read", "--eid", eid, "--class", "x"}, "--class"},
      {{"perf", "read", "--eid", eid, "--class", "0", "extra"}, "not expected: extra"},
      {{"perf", "read", "--class", "0", "--bogus", "--eid", eid}, "--bogus"},
      {{"perf", "write", "--eid", eid, "--lock-value", "0"}, "held by no writer"},
      {{"perf", "watch", "--eid", eid, "--class", "0", "--interval-ms", "0"}, "--interval-ms"},
      {{"perf", "create", "--eid", eid}, "--record-sizes is required"},
      {{"task", "run"}, "task_id is required"},
      {{"task", "cancel", "a", "b"}, "not expected"},
      {{"task", "list", "x"}, "not expected"},
      {{"voc", "check"}, "FILE is required"},
      {{"voc", "list", "--name"}, "--name"},
      {{"sid", "dump", "--file"}, "--file"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::string out, err;
    EXPECT_EQ(test::runTool(c.args, &out, &err), 64);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("--help' for more.\n"), std::string::npos) << err;
  }
}

TEST_F(OrxlocalCliTest, OptionsMayComeInAnyOrderAndAfterALaterCommandWord) {
  const std::string eid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  std::string out, err;
  ASSERT_EQ(
      test::runTool({"perf", "create", "--record-sizes", "4", "--name", "n", "--eid", eid}, &out),
      0);
  ASSERT_EQ(test::runTool({"perf", "write", "--count", "2", "--eid", eid, "--name", "n"}, &out), 0);
  out.clear();
  EXPECT_EQ(test::runTool({"perf", "read", "--class", "0", "--name", "n", "--eid", eid}, &out), 0);
  EXPECT_EQ(out, "2 02000000\n1 01000000\n");

  // The sid group's --file, given after the command word that follows it.
  const std::string cache = m_dir.file("sid.cache");
  ASSERT_EQ(test::runTool({"sid", "add", "S-1-22-1-7", "S-1-5-32-544", "--file", cache, "--create"},
                          &out),
            0);
  out.clear();
  EXPECT_EQ(test::runTool({"sid", "dump", "--file", cache}, &out, &err), 0) << err;
  EXPECT_NE(out.find("S-1-22-1-7: S-1-5-32-544"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(test::runTool({"sid", "check", "--file", cache}, &out, &err), 0) << err;
  EXPECT_EQ(out.substr(0, 3), "ok\n");
}

TEST_F(OrxlocalCliTest, ManPageAndCompletionAreBuiltAndNameEveryCommand) {
  const std::string man = readFile(ORX_TOOL_DIR "/orxlocal.1");
  const std::string completion = readFile(ORX_TOOL_DIR "/orxlocal.bash-completion");
  ASSERT_NE(man.find(".TH ORXLOCAL 1"), std::string::npos);
  ASSERT_NE(completion.find("complete -o filenames -F _orxlocal orxlocal"), std::string::npos);
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    // Each command has an entry ".B orxlocal GROUP [group options] COMMAND ...".
    const std::vector<std::string> parts = words(command);
    bool found = false;
    for (size_t at = man.find(".B orxlocal " + parts[0]); at != std::string::npos && !found;
         at = man.find(".B orxlocal " + parts[0], at + 1)) {
      const std::string line = man.substr(at, man.find('\n', at) - at) + " ";
      found = line.find(" " + parts[1] + " ") != std::string::npos;
    }
    EXPECT_TRUE(found);
    EXPECT_NE(completion.find(std::string("\" ") + command + "\")"), std::string::npos);
  }
  for (const char* code : {".B 0\n", ".B 1\n", ".B 2\n", ".B 3\n", ".B 64\n"})
    EXPECT_NE(man.find(code), std::string::npos) << code;
  // What the build installed is what the tool makes now.
  std::string now;
  ASSERT_EQ(test::runTool({"--generate-man"}, &now), 0);
  EXPECT_EQ(now, man);
}

TEST_F(OrxlocalCliTest, ManPageShowsFlagsWithoutValuesAndTheEnvironment) {
  const std::string man = readFile(ORX_TOOL_DIR "/orxlocal.1");
  EXPECT_NE(man.find(".TH ORXLOCAL 1 \"2"), std::string::npos) << "no date";
  EXPECT_NE(man.find(".SH NAME\norxlocal \\- runs and inspects"), std::string::npos);
  EXPECT_EQ(man.find("JSON JSON"), std::string::npos);
  EXPECT_NE(man.find(".B orxlocal sid [\\-\\-file PATH] [\\-\\-wait SECONDS] dump [\\-\\-json]\n"),
            std::string::npos);
  EXPECT_NE(
      man.find(".B orxlocal sid [\\-\\-file PATH] [\\-\\-wait SECONDS] resolve PRINCIPAL [GROUP...] "
               "[\\-\\-json]\n"),
      std::string::npos);
  EXPECT_NE(man.find(".B orxlocal task run TASK_ID \\-\\- PROGRAM [ARG...]\n"), std::string::npos);
  const size_t environment = man.find(".SH ENVIRONMENT\n");
  ASSERT_NE(environment, std::string::npos);
  for (const char* name :
       {"ORX_AGENT_DIR", "ORX_PLUGINS_DIR", "ORX_UPLOADS_DIR", "ORX_EVENT_DIR", "ORX_LOG_TARGET",
        "ORX_LOG_FILE", "ORX_LOG_LEVEL", "ORX_PERF_READER_WAIT_MS", "ORX_SID_LOCK_WAIT",
        "ORX_SID_LOOKUP_WAIT_MS"}) {
    EXPECT_NE(man.find(std::string(".B ") + name + "\n", environment), std::string::npos) << name;
  }
}

// An operator finds the verbose flag, the files, the cache's codes and where to read on.
TEST_F(OrxlocalCliTest, ManPageHasTheOperatorsSections) {
  const std::string man = readFile(ORX_TOOL_DIR "/orxlocal.1");
  size_t at = 0;
  for (const char* section : {".SH SYNOPSIS\n", ".SH OPTIONS\n", ".SH COMMANDS\n",
                              ".SH EXIT STATUS\n", ".SH ENVIRONMENT\n", ".SH FILES\n",
                              ".SH SEE ALSO\n"}) {
    SCOPED_TRACE(section);
    at = man.find(section, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order";
  }
  EXPECT_NE(man.find(".B \\-v, \\-\\-verbose\n"), std::string::npos);
  const size_t status = man.find(".SH EXIT STATUS\n");
  const size_t environment = man.find(".SH ENVIRONMENT\n");
  for (const char* code : {".B \\-2\n", ".B \\-10\n", ".B \\-17\n", ".B \\-18\n"}) {
    const size_t found = man.find(code, status);
    EXPECT_LT(found, environment) << code;
  }
  EXPECT_NE(man.find("/var/lib/tekagent/tekagent.sid.cache", man.find(".SH FILES\n")),
            std::string::npos);
  EXPECT_NE(man.find("/usr/share/doc/liborxliblocal\\-dev/", man.find(".SH SEE ALSO\n")),
            std::string::npos);
}

// A command has one synopsis: the Usage line of its --help is the man page's entry, and the
// README names the command by it.
TEST_F(OrxlocalCliTest, EachCommandHasOneSynopsis) {
  const std::string man = readFile(ORX_TOOL_DIR "/orxlocal.1");
  const std::string readme = readFile(ORX_TEST_SOURCE_DIR "/README.md");
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = words(command);
    args.push_back("--help");
    std::string out;
    ASSERT_EQ(test::runTool(args, &out), 0);
    const size_t usage = out.find("Usage: ");
    ASSERT_NE(usage, std::string::npos) << out;
    const std::string synopsis = out.substr(usage + 7, out.find('\n', usage) - usage - 7);
    std::string roff;
    for (char c : synopsis) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man.find(".B " + roff + "\n"), std::string::npos) << synopsis;
    // In the README's tables, where a pipe is written "\|".
    std::string markdown;
    for (char c : synopsis) markdown += c == '|' ? std::string("\\|") : std::string(1, c);
    EXPECT_NE(readme.find("`" + markdown + "`"), std::string::npos) << synopsis;
  }
}

// man formats the page at a terminal's width with every warning on, as lintian does, and has
// nothing to say.
TEST_F(OrxlocalCliTest, ManFormatsThePageWithoutWarnings) {
  std::string out, err;
  ASSERT_EQ(test::runProgram({"/usr/bin/env", "LC_ALL=C.UTF-8", "MANWIDTH=80", "man", "--warnings",
                              "-E", "UTF-8", "-l", "-Tutf8", "-Z", ORX_TOOL_DIR "/orxlocal.1"},
                             &out, &err),
            0)
      << err;
  EXPECT_EQ(err, "");
  EXPECT_FALSE(out.empty());
}

// The completion script, sourced by bash and called as bash calls it, in a folder that holds a
// file, a folder and (on PATH) a program of its own.
TEST_F(OrxlocalCliTest, CompletionOffersTheWordsOfTheCommandReached) {
  const std::string script = ORX_TOOL_DIR "/orxlocal.bash-completion";
  test::TempDir here;
  ASSERT_EQ(::mkdir(here.file("bin").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(here.file("saved").c_str(), 0700), 0);
  test::writeFile(here.file("cache.sid"), "");
  test::writeFile(here.file("bin/zz-orx-program"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(here.file("bin/zz-orx-program").c_str(), 0700), 0);
  const struct {
    const char* line;  // the words typed, the last one being completed ("" for a new word)
    const char* expected;
  } cases[] = {
      {"orxlocal p", "perf"},
      {"orxlocal perf w", "watch write"},
      {"orxlocal perf read --cl", "--class"},
      {"orxlocal task list --", "--help --json"},
      {"orxlocal sid dump --f", "--file"},
      // Values: a file for --file and for the arguments that name files, none for other text.
      {"orxlocal sid --file ''", "bin cache.sid saved"},
      {"orxlocal sid dump --file ca", "cache.sid"},
      {"orxlocal sid check ca", "cache.sid"},
      {"orxlocal voc check s", "saved"},
      {"orxlocal perf read --eid ''", ""},
      // A value is not a command word, even when it reads like one.
      {"orxlocal sid --file dump d", "dump"},
      // After "task run ID --" a program, then the program's own arguments.
      {"orxlocal task run backup-42 -- zz-orx", "zz-orx-program"},
      {"orxlocal task run backup-42 -- zz-orx-program ca", "cache.sid"},
      {"orxlocal task cancel backup-42 -- ''", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string bash = "cd '" + here.path() + "' && PATH=\"$PWD/bin:$PATH\" && source '" +
                             script + "' && COMP_WORDS=(" + c.line +
                             ") && COMP_CWORD=$((${#COMP_WORDS[@]}-1)) && _orxlocal && "
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | sort -u | xargs";
    std::string out;
    ASSERT_EQ(test::runProgram({"/bin/bash", "-c", bash}, &out), 0);
    EXPECT_EQ(out, std::string(c.expected) + "\n");
  }
}

// Text from outside (a data name, SID text, path, task id, a plug-in's folder name) with a line
// end in it never starts a line of its own in what the tool prints, where it would pass for a
// log record: it is escaped as log records escape it.
TEST_F(OrxlocalCliTest, OutsideTextInMessagesStaysOnItsLine) {
  const std::string forged = "\n2026-12-25T00:00:00.000Z 1 1 error FORGED";
  const std::string plugins = m_dir.file("plugins"), bad = plugins + "/bad\nname";
  ASSERT_TRUE(std::filesystem::create_directories(bad));
  std::ofstream(bad + "/bad\nname.voc") << "<vocabulary version=\"1.0\"/>";
  test::ScopedEnv pluginsEnv("ORX_PLUGINS_DIR", plugins);
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* shown;  // the escaped text, on the line it belongs to
  } cases[] = {
      {{"perf", "read", "--eid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "--name", "x" + forged,
        "--class", "0"},
       1,
       ".x\\n2026-12-25T00:00:00.000Z 1 1 error FORGED'"},
      {{"sid", "--file", m_dir.file("c"), "add", "S-1-5" + forged, "S-1-5-2"},
       1,
       "'S-1-5\\n2026-12-25T00:00:00.000Z 1 1 error FORGED' is not a SID"},
      {{"voc", "check", "/nonexistent/x" + forged + ".voc"},
       1,
       "skipped: Cannot read vocabulary file: open '/nonexistent/x\\n2026"},
      {{"task", "run", "id" + forged, "--", "/nonexistent-program"},
       1,
       "orxlocal: task id\\n2026-12-25T00:00:00.000Z 1 1 error FORGED failed: start program"},
      {{"voc", "list"}, 0, "bad\\nname 1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::string out, err;
    EXPECT_EQ(test::runTool(c.args, &out, &err), c.code) << err;
    const std::string all = out + err;
    EXPECT_NE(all.find(c.shown), std::string::npos) << all;
    EXPECT_EQ(all.find(forged), std::string::npos) << all;
    EXPECT_EQ(all.find("\nname"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace ORX
