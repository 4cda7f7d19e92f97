// What the tests of the SID cache service with real processes share: an agent folder of the
// test's own, files of known records, the records of a file, and children that use the service.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "ORXLibLocal/internal/ORXSIDCacheImpl.h"
#include "support/ORXTestSupport.h"

namespace ORX::test {

using Contents = std::map<std::string, std::vector<std::string>>;

inline constexpr const char* kSeedKey = "S-1-5-32-544";
inline constexpr const char* kPrivatePrefix = "tekagent.sid.cache.private.";
inline constexpr int kWait = 60000;  // bound of every wait for a child, in ms

inline Logic& logicOf(const ORXSIDCachePtr& cache) {
  return *static_cast<ORXSIDCacheImpl*>(cache.get())->getCache();
}

inline std::string pathOf(const ORXSIDCachePtr& cache) {
  return logicOf(cache).getPath();
}

// The records at `path`, read without recovery (a file that cannot be opened so reads as none).
inline Contents contentsAt(const std::string& path) {
  LogicPtr cache = createStore<Logic>(path, true, kMaxItem, kMaxLists, kMaxFile);
  return cache ? contentsOf(*cache) : Contents();
}

inline ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void touch(const std::string& path) {
  std::ofstream(path) << "1";
}

inline std::string keyOf(const std::string& prefix, int i) {
  return prefix + "-" + std::to_string(i);
}

inline std::set<ORXSID> resolved(const ORXSIDCachePtr& cache, const std::string& principal) {
  ORXSIDHolder holder{ORXSID(principal), {}};
  cache->resolveSIDs(holder);
  return holder.m_groups;
}

// Names in `folder` of the private cache files ("tekagent.sid.cache.private.XXXXXX").
inline std::vector<std::string> privateFiles(const std::string& folder) {
  std::vector<std::string> out;
  OpenDir dir(folder, false);
  while (dir.read())
    if (dir.name().rfind(kPrivatePrefix, 0) == 0) out.push_back(dir.name());
  return out;
}

// A file with `keys` records "S-1-5-21-40-<k>" -> "S-1-5-21-1" (and "S-1-5-21-2" for odd k),
// besides the seed record; its records.
inline Contents makeCacheFile(const std::string& path, int keys) {
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
  EXPECT_TRUE(cache);
  if (!cache) return {};
  for (int k = 0; k < keys; ++k) {
    const ORXSID key("S-1-5-21-40-" + std::to_string(k));
    EXPECT_EQ(cache->cacheSID(key, ORXSID("S-1-5-21-1")), 0);
    if (k % 2) {
      EXPECT_EQ(cache->cacheSID(key, ORXSID("S-1-5-21-2")), 0);
    }
  }
  return contentsOf(logicOf(cache));
}

// A test whose folder is the agent folder (ORX_AGENT_DIR) of the test and of its children.
class SIDCacheFolderTest : public ::testing::Test {
 protected:
  SIDCacheFolderTest() : m_agentDir(m_dir.path() + "/"), m_env("ORX_AGENT_DIR", m_agentDir) {}

  TempDir m_dir;
  std::string m_agentDir;
  ScopedEnv m_env;
};

// Tests over a table of cases, each a struct whose `name` names the case.
template <typename Case>
class SIDCacheCaseTest : public SIDCacheFolderTest, public ::testing::WithParamInterface<Case> {};

struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};
inline constexpr CaseName caseName;

// Names a case of such a table in gtest's messages; a file of tables brings it into the
// namespace of its cases with `using test::PrintTo;`.
template <typename Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The children. Each test program that includes this header can run them.

// PATH GATE OP...: runs the operations on the cache file PATH through the service:
// "add:KEY:IMPLIED" (cacheSID) or "del:SID" (uncacheSID), all of which must give 0. GATE is a
// start gate ("-" for none), whose ready file is GATE + ".ready".
inline int sidOpsChild(const std::vector<std::string>& args) {
  ::alarm(60);  // a hang ends the child, never the suite
  if (args.at(1) != "-") CHILD_CHECK(waitAtGate(args[1], args[1] + ".ready"));
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(args.at(0));
  if (!cache) std::fprintf(stderr, "cannot open %s: %s\n", args.at(0).c_str(), getErrorMessage());
  CHILD_CHECK(cache);
  int failures = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& op = args[i];
    const size_t colon = op.find(':', 4);
    const int code =
        op.compare(0, 4, "add:") == 0
            ? cache->cacheSID(ORXSID(op.substr(4, colon - 4)), ORXSID(op.substr(colon + 1)))
            : cache->uncacheSID(ORXSID(op.substr(4)));
    if (code != 0) {
      std::fprintf(stderr, "%s gave %d: %s\n", op.c_str(), code, getErrorMessage());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
inline const bool kSidOpsChild = registerChild("sid_ops", &sidOpsChild);

// Runs one sid_ops child per element of `ops`, all released from one start gate at once after
// every one stands at it; their exit codes.
inline std::vector<int> runTogether(const std::string& path, const std::string& folder,
                                    const std::vector<std::vector<std::string>>& ops) {
  std::vector<pid_t> pids;
  std::vector<std::unique_ptr<StartGate>> gates;
  for (size_t i = 0; i < ops.size(); ++i) {
    gates.push_back(std::make_unique<StartGate>(folder + "/gate" + std::to_string(i)));
    std::vector<std::string> args{path, gates.back()->path()};
    args.insert(args.end(), ops[i].begin(), ops[i].end());
    pids.push_back(spawnChild("sid_ops", args));
  }
  for (const auto& gate : gates) EXPECT_TRUE(waitForFileText(gate->path() + ".ready", "ready"));
  for (const auto& gate : gates) gate->release();
  std::vector<int> codes;
  for (pid_t pid : pids) codes.push_back(waitChildFor(pid, kWait));
  for (const auto& gate : gates) ::unlink((gate->path() + ".ready").c_str());
  return codes;
}

// In a child: opens the service over `path` and one values list, then writes "ready" to
// `ready`; false when either cannot be had.
inline bool openHoldingAList(const std::string& path, const std::string& ready,
                             ORXSIDCachePtr& cache, Logic::ValuesListPtr& list) {
  cache = ORXSIDCachePrototype::createInstance(path);
  list = cache ? logicOf(cache).getValuesList() : nullptr;
  if (!list) return false;
  writeFile(ready, "ready");
  return true;
}

// PATH KEY COUNT: through initSIDCache, caches the chain KEY-0 -> KEY-1 -> ... -> KEY-COUNT
// (enough records to grow the file past its first mapping).
inline int sidCacheChainChild(const std::vector<std::string>& args) {
  initSIDCache(args.at(0), false);
  ORXSIDCachePtr cache = sidCache();
  CHILD_CHECK(cache);
  const int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    CHILD_CHECK(cache->cacheSID(ORXSID(keyOf(args.at(1), i)), ORXSID(keyOf(args.at(1), i + 1))) ==
                0);
  }
  return 0;
}
inline const bool kSidCacheChainChild = registerChild("sid_cache_chain", &sidCacheChainChild);

// PATH READY GO PRINCIPAL: opens the file through initSIDCache first, says so by making READY,
// waits for GO, then prints the resolved set of PRINCIPAL, one SID a line.
inline int sidResolveLaterChild(const std::vector<std::string>& args) {
  initSIDCache(args.at(0), false);
  ORXSIDCachePtr cache = sidCache();
  CHILD_CHECK(cache);
  touch(args.at(1));
  CHILD_CHECK(waitForFile(args.at(2)));
  for (const ORXSID& s : resolved(sidCache(), args.at(3)))
    std::printf("%s\n", s.toString().c_str());
  return 0;
}
inline const bool kSidResolveLaterChild = registerChild("sid_resolve_later", &sidResolveLaterChild);

}  // namespace ORX::test
