// What the read commands of `orxlocal sid` read: sid show of one key, a file a writer killed
// inside a change left dirty (read at once from a mended copy, the file untouched), the memory a
// read command needs on a large file, and writers that get in while a read command's output
// waits on its reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ORXCommon/ORXFiles.h"
#include "ORXCore/internal/ORXFlatSortedArray.h"
#include "ORXLibLocal/SIDCacheFixtures.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "tools/ToolTestUtil.h"

namespace ORX {
namespace {

using namespace ORX::test;

constexpr const char* kLeftDirty =
    "left by a writer that died inside a change; the next write mends it";

class OrxlocalSidReadTest : public SIDCacheFolderTest {
 protected:
  // orxlocal sid --file m_path ARGS...; the exit code, stdout in *out, stderr in *err.
  int sid(std::vector<std::string> args, std::string* out, std::string* err = nullptr) {
    args.insert(args.begin(), {ORX_TOOL_PATH, "sid", "--file", m_path});
    std::string ignored;
    out->clear();
    return runProgram(args, out, err != nullptr ? err : &ignored, kWait);
  }

  // Fills the cache at m_path past the size from which the read commands copy it into a private
  // file rather than into memory, and past what a pipe holds.
  void fillPastFourMiB() {
    LogicPtr cache = openCache(m_path);
    ASSERT_TRUE(cache);
    for (int k = 0; k < 4000; ++k)
      ASSERT_EQ(insertTexts(*cache, "S-1-5-21-3-" + std::to_string(k),
                            {"S-1-5-21-1", "S-1-5-21-2", "S-1-5-21-4", "S-1-5-21-5"}),
                0);
  }

  std::string m_path = m_dir.file("tekagent.sid.cache");
};

// Waits (for at most ~10 s) until the pipe read at `reader` is full: its writer is blocked.
bool waitPipeFull(int reader) {
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  for (int i = 0; i < 10000; ++i) {
    int queued = 0;
    if (capacity > 0 && ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= capacity) return true;
    ::usleep(1000);
  }
  return false;
}

// Everything left to read at `reader` until its writers close it, each wait bounded by kWait.
std::string drain(int reader) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    pollfd fd{reader, POLLIN, 0};
    if (::poll(&fd, 1, kWait) <= 0) {
      ADD_FAILURE() << "the pipe's writer neither wrote nor closed it";
      return bytes;
    }
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

TEST_F(OrxlocalSidReadTest, ShowPrintsOneKeysRecord) {
  makeCacheFile(m_path, 3);  // S-1-5-21-40-1 -> S-1-5-21-1 S-1-5-21-2, and the seed
  const Bytes before = readBytes(m_path);
  std::string out, err;
  EXPECT_EQ(sid({"show", "S-1-5-21-40-1"}, &out), 0);
  EXPECT_EQ(out, "S-1-5-21-40-1: S-1-5-21-1 S-1-5-21-2\n");
  EXPECT_EQ(sid({"show", "S-1-5-32-544"}, &out), 0);
  EXPECT_EQ(out, "S-1-5-32-544: S-1-2-0\n");
  // Another spelling of the same SID names the same record, printed in standard form.
  EXPECT_EQ(sid({"show", "S-1-5-21-40-0001"}, &out), 0);
  EXPECT_EQ(out, "S-1-5-21-40-1: S-1-5-21-1 S-1-5-21-2\n");
  EXPECT_EQ(sid({"show", "S-1-5-21-40-0", "--json"}, &out), 0);
  EXPECT_EQ(jsonQuery(out, "(d['key'], d['sids'])"), "('S-1-5-21-40-0', ['S-1-5-21-1'])");

  struct Refused {
    std::vector<std::string> args;
    int code;
    const char* says;
  } refused[] = {
      {{"show", "S-1-5-21-40-9"}, 1, "has no record of S-1-5-21-40-9"},
      // A SID too long for a key can have no record.
      {{"show", "S-1-5-21-" + std::string(40, '1') + "-" + std::string(40, '2') + "-" +
                    std::string(40, '3')},
       1,
       "has no record of"},
      {{"show", "not-a-sid"}, 1, "'not-a-sid' is not a SID"},
      {{"show", "S-1-5-21-40-1", "S-1-5-21-40-2"}, 64, ""},
      {{"show"}, 64, ""},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(sid(c.args, &out, &err), c.code) << err;
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  EXPECT_EQ(readBytes(m_path), before) << "show changes nothing";
  m_path = m_dir.file("absent");
  EXPECT_EQ(sid({"show", "S-1-5-21-40-1"}, &out, &err), 2);
  EXPECT_FALSE(exists(m_path));
}

// show and resolve follow the index through bounds-checked reads: an entry whose link leads out
// of the file is refused (exit 1) with the reason, never followed.
TEST_F(OrxlocalSidReadTest, ShowAndResolveRefuseALinkOutOfTheFile) {
  makeCacheFile(m_path, 3);
  Bytes b = readBytes(m_path);
  const uint32_t root = rootOffset(b);
  for (uint32_t i = 0; i < u32(b, root + kCountAt); ++i)
    putU32(b, linkOffset(root, i), 0x7ffffff0u);
  writeBytes(m_path, b);
  std::string out, err;
  EXPECT_EQ(sid({"show", "S-1-5-21-40-1"}, &out, &err), 1);
  EXPECT_NE(err.find("names no intact record"), std::string::npos) << err;
  EXPECT_EQ(sid({"resolve", "S-1-5-21-40-1"}, &out, &err), 1);
  EXPECT_NE(err.find("names no intact record"), std::string::npos) << err;
  EXPECT_EQ(sid({"dump"}, &out, &err), 1);
  EXPECT_EQ(out, "") << "a damaged file prints nothing";
}

// A writer of many keys that ends itself (as a kill would) in the middle of an index shift,
// with the lock held and the dirty mark set.
constexpr int kCutShort = 42;
uint32_t g_stopAfter = 0;
void stopMidShift(uint32_t moved) {
  if (moved >= g_stopAfter) ::_exit(kCutShort);
}

// PATH KEY STOP: inserts KEY, ending itself after STOP moved entries. Exits 0 when it got
// through.
ORX_TEST_CHILD(sid_read_shift_cut) {
  ::alarm(60);
  LogicPtr cache = openCache(args.at(0));
  if (!cache) return 3;
  g_stopAfter = static_cast<uint32_t>(std::stoul(args.at(2)));
  detail::g_orxShiftHook = stopMidShift;
  return insertTexts(*cache, args.at(1), {"S-1-1-0"}) == 0 ? 0 : 4;
}

// Every read command answers at once from a mended copy of a file a writer left inside a change,
// and leaves the file as it is: check tells it as its own finding and exits 0.
TEST_F(OrxlocalSidReadTest, AFileLeftDirtyByAKilledWriterIsReadFromAMendedCopy) {
  std::string expectedDump;
  {
    LogicPtr cache = openCache(m_path);
    ASSERT_TRUE(cache);
    for (int k = 10; k < 60; ++k) {
      const std::string key = "S-1-5-21-7-" + std::to_string(k);
      ASSERT_EQ(insertTexts(*cache, key, {"S-1-5-21-1"}), 0);
      expectedDump += key + ": S-1-5-21-1\n";
    }
  }
  // "S-1-5-21-7-1" sorts before every key: its insert shifts all 50 entries.
  ASSERT_EQ(waitChildFor(spawnChild("sid_read_shift_cut", {m_path, "S-1-5-21-7-1", "7"}), kWait),
            kCutShort);
  const Bytes left = readBytes(m_path);
  ASSERT_NE(left[24], 0) << "the writer left the dirty mark";

  std::string out, err;
  EXPECT_EQ(sid({"check"}, &out, &err), 0) << out << err;
  EXPECT_NE(out.find(std::string("\n") + kLeftDirty + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(0, 3), "ok\n") << out;
  EXPECT_EQ(sid({"check", "--json"}, &out), 0);
  EXPECT_EQ(jsonQuery(out, "(d['ok'], d['leftByDeadWriter'], d['findings'][0], d['problems'])"),
            std::string("(True, True, '") + kLeftDirty + "', [])");
  EXPECT_EQ(sid({"stats", "--json"}, &out), 0) << out;
  EXPECT_EQ(jsonQuery(out, "(d['keys'], d['leakedBytes'], d['dirty'])"), "(50, 0, True)");
  // The cut insert is undone in the copy: every other record is there, once.
  EXPECT_EQ(sid({"dump"}, &out), 0);
  EXPECT_EQ(out, expectedDump);
  EXPECT_EQ(sid({"show", "S-1-5-21-7-33"}, &out), 0);
  EXPECT_EQ(out, "S-1-5-21-7-33: S-1-5-21-1\n");
  EXPECT_EQ(sid({"resolve", "S-1-5-21-7-59"}, &out), 0);
  EXPECT_EQ(out, "S-1-5-21-1\nS-1-5-21-7-59\n");
  const std::string backup = m_dir.file("backup");
  EXPECT_EQ(sid({"backup", backup}, &out, &err), 0) << err;
  EXPECT_EQ(readBytes(m_path), left) << "read commands write nothing";

  // The backup is the mended file: sound, at rest, with the same records.
  const ORXCacheCheckReport report = checkFile(backup, true, {}, false);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  EXPECT_FALSE(report.dirty);
  EXPECT_EQ(contentsAt(backup).size(), 50u);
  // The next writer mends the file itself as the copy was mended.
  ASSERT_TRUE(openCache(m_path));
  EXPECT_EQ(sid({"dump"}, &out), 0);
  EXPECT_EQ(out, expectedDump);
  EXPECT_EQ(sid({"check"}, &out), 0);
  EXPECT_EQ(out.find(kLeftDirty), std::string::npos) << out;
}

// A dirty file whose damage the mend cannot explain (its tiling broken) is told as damage: check
// exits 1 naming the mend's reason, and the commands that answer from it refuse it.
TEST_F(OrxlocalSidReadTest, ADirtyFileTheMendCannotExplainIsDamaged) {
  makeCacheFile(m_path, 3);
  Bytes b = readBytes(m_path);
  b[24] = 1;
  putU32(b, 56 + 4, 0);  // the first block has no units
  writeBytes(m_path, b);
  std::string out, err;
  EXPECT_EQ(sid({"check"}, &out, &err), 1);
  EXPECT_NE(out.find(std::string(kLeftDirty) + ", but the mend cannot put it right: heap: the "
                                               "block at 56 has 0 units"),
            std::string::npos)
      << out;
  for (const char* command : {"dump", "stats"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(sid({command}, &out, &err), 1);
    EXPECT_NE(err.find("the mend cannot put it right"), std::string::npos) << err;
  }
  EXPECT_EQ(readBytes(m_path), b);
}

// ARGS...: runs the tool with ARGS and its stdout on /dev/null, and prints its exit code and its
// peak resident set in KiB. A peak is kept across exec and starts from the forked copy, so the
// tool is started from this small, freshly started process, not from the test's own.
ORX_TEST_CHILD(sid_read_measure) {
  std::vector<std::string> argv{ORX_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawnProgram(argv, "/dev/null");
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return 3;
  std::printf("%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
              usage.ru_maxrss);
  return 0;
}

// Runs the tool with `args`; its exit code, and its peak resident set in KiB in *maxRssKiB.
int runMeasured(const std::string& folder, const std::vector<std::string>& args, long* maxRssKiB) {
  const std::string report = folder + "/measured";
  if (waitChildFor(spawnChild("sid_read_measure", args, report), kWait) != 0) return -1;
  int code = -1;
  if (std::sscanf(readFile(report).c_str(), "%d %ld", &code, maxRssKiB) != 2) return -1;
  return code;
}

// The read commands do not copy the file: on a file of some 40 MB each one's peak resident set
// stays well below the file's size (the bound is generous; the figures are in bench/).
TEST_F(OrxlocalSidReadTest, ReadCommandsDoNotHoldTheWholeFile) {
  // A sanitizer's shadow memory and quarantine are most of what such a build holds.
  if (kSanitized) GTEST_SKIP() << "memory is measured in builds without a sanitizer";
  constexpr int kKeys = 24000, kTexts = 12;
  const std::string dumpPath = m_dir.file("big.dump");
  {
    std::FILE* f = std::fopen(dumpPath.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int k = 0; k < kKeys; ++k) {
      std::fprintf(f, "S-1-5-21-9-%d:", 100000 + k);
      for (int t = 0; t < kTexts; ++t) std::fprintf(f, " S-1-5-21-8-%d", t);
      std::fputc('\n', f);
    }
    std::fclose(f);
  }
  std::string out, err;
  ASSERT_EQ(sid({"load", dumpPath, "--create"}, &out, &err), 0) << err;
  const long fileKiB = static_cast<long>(readBytes(m_path).size() / 1024);
  ASSERT_GT(fileKiB, 36 * 1024);
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"dump"},
           {"stats"},
           {"check"},
           {"backup", "-"},
           {"backup", m_dir.file("copy")},
           {"resolve", "S-1-5-21-9-100777"},
           {"show", "S-1-5-21-9-123456"}}) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> args{"sid", "--file", m_path};
    args.insert(args.end(), command.begin(), command.end());
    long rss = 0;
    EXPECT_EQ(runMeasured(m_dir.path(), args, &rss), 0);
    EXPECT_LT(rss, fileKiB / 2) << "KiB at peak, for a file of " << fileKiB << " KiB";
    std::cout << command.front() << ": " << rss << " KiB at peak, file " << fileKiB << " KiB\n";
  }
}

// A read command interrupted (SIGINT) while it holds the shared lock, its output stalled, leaves
// nothing for a writer to mend: the file is as it was and at rest, and a writer gets in at once.
TEST_F(OrxlocalSidReadTest, AnInterruptedReadCommandLeavesNothingToMend) {
  {
    LogicPtr cache = openCache(m_path);
    ASSERT_TRUE(cache);
    // More than a pipe holds, and more than the size a dump copies before it prints.
    for (int k = 0; k < 4000; ++k)
      ASSERT_EQ(insertTexts(*cache, "S-1-5-21-3-" + std::to_string(k),
                            {"S-1-5-21-1", "S-1-5-21-2", "S-1-5-21-4", "S-1-5-21-5"}),
                0);
  }
  const Bytes before = readBytes(m_path);
  ASSERT_GT(before.size(), 4u << 20);
  const std::string fifo = m_dir.file("out");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading first, so that the tool's open for writing does not wait; never read.
  const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  const pid_t pid = spawnProgram({ORX_TOOL_PATH, "sid", "--file", m_path, "dump"}, fifo);
  // The dump fills the pipe and waits for its reader, the lock held.
  for (int i = 0; i < 2000 && ::fcntl(reader.get(), F_GETPIPE_SZ) > 0; ++i) {
    int queued = 0;
    if (::ioctl(reader.get(), FIONREAD, &queued) == 0 &&
        queued >= ::fcntl(reader.get(), F_GETPIPE_SZ))
      break;
    ::usleep(1000);
  }
  ::kill(pid, SIGINT);
  const int code = waitChildFor(pid, kWait);
  EXPECT_TRUE(code == 130 || code == 128 + SIGINT) << code;
  EXPECT_EQ(readBytes(m_path), before) << "a read command writes nothing";
  std::string out;
  EXPECT_EQ(sid({"check"}, &out), 0);
  EXPECT_EQ(out.find(kLeftDirty), std::string::npos) << out;
  LogicPtr cache = openCache(m_path);
  ASSERT_TRUE(cache);
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-3-99999", {"S-1-5-21-1"}), 0);
}

// A read command whose output nobody reads does not keep writers out: while a dump (plain or
// JSON) or a backup to stdout of a large file waits on a full pipe, a writer of another process
// changes the file at once; once the pipe is drained the output is whole, and it is the file as
// it was when the command read it.
TEST_F(OrxlocalSidReadTest, AStalledOutputDoesNotKeepWritersOut) {
  fillPastFourMiB();
  ASSERT_GT(readBytes(m_path).size(), 4u << 20);
  const std::vector<std::vector<std::string>> commands{
      {"dump"}, {"dump", "--json"}, {"backup", "-"}};
  int added = 0;
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.front() + (command.size() > 1 ? " " + command[1] : ""));
    // What the command writes when its output is read as it comes.
    std::string expected, err;
    ASSERT_EQ(sid(command, &expected, &err), 0) << err;
    if (command.front() == "backup") {
      const Bytes file = readBytes(m_path);
      ASSERT_TRUE(expected == std::string(file.begin(), file.end()));
    }
    const std::string fifo = m_dir.file("out" + std::to_string(added));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading first, so that the tool's open for writing does not wait.
    const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    std::vector<std::string> argv{ORX_TOOL_PATH, "sid", "--file", m_path};
    argv.insert(argv.end(), command.begin(), command.end());
    const pid_t pid = spawnProgram(argv, fifo);
    // It fills the pipe and waits for its reader.
    ASSERT_TRUE(waitPipeFull(reader.get())) << "the command never filled the pipe";

    ++added;
    const auto start = std::chrono::steady_clock::now();
    std::string out;
    // The bound of the run is wider than the bound asserted, so that a writer kept out is told
    // as slow rather than as killed.
    const int code = runProgram({ORX_TOOL_PATH, "sid", "--file", m_path, "add",
                                 "S-1-5-21-7-" + std::to_string(added), "S-1-5-21-1"},
                                &out, &err, 10000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 0) << err;
    EXPECT_LT(took, std::chrono::seconds(3)) << "the writer waited for the stalled reader";
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the command was to be still waiting";

    const std::string output = drain(reader.get());
    EXPECT_EQ(waitChildFor(pid, kWait), 0);
    EXPECT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected) << "the output is not the file as the command read it";
    std::string shown;
    EXPECT_EQ(sid({"show", "S-1-5-21-7-" + std::to_string(added)}, &shown, &err), 0) << err;
  }
}

}  // namespace
}  // namespace ORX
