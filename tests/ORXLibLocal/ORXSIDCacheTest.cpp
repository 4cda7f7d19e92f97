// The SID cache service as a caller in one process uses it: records cached and uncached, what
// resolveSIDs returns for a principal and its groups, and the texts it refuses or skips.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ORXLibLocal/internal/ORXSIDCacheImpl.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

constexpr const char* kSource = "agent/core/src/ORXLibLocal/ORXSIDCache";
constexpr const char* kAdministrators = "S-1-5-32-544";
constexpr const char* kLocal = "S-1-2-0";

using Records = std::vector<std::pair<std::string, std::vector<std::string>>>;

ORXSID sid(const std::string& text) {
  ORXSID s;
  EXPECT_TRUE(s.fromString(text)) << text;
  return s;
}

// A valid SID whose text has 170 characters: too long for a key or text field.
ORXSID longSID() {
  std::string text = "S-1-5";
  for (int i = 0; i < 15; ++i) text += "-4294967295";
  return sid(text);
}

ORXSIDCacheImpl& impl(const ORXSIDCachePtr& cache) {
  return *static_cast<ORXSIDCacheImpl*>(cache.get());
}

// Every record of the index, in index order.
Records recordsOf(const ORXSIDCachePtr& cache) {
  Records out;
  ORXSIDCacheImpl::Cache::ValuesListPtr list = impl(cache).getCache()->getValuesList();
  EXPECT_TRUE(list);
  if (!list) return out;
  for (auto* e = list->begin(); e != list->end(); ++e) {
    const ORXSIDItem* item = e->value.get();
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < item->m_sidCount; ++i) texts.push_back(item->m_sids[i].c_str());
    out.emplace_back(e->key.c_str(), texts);
  }
  return out;
}

std::vector<std::string> textsOf(const std::set<ORXSID>& sids) {
  std::vector<std::string> out;
  for (const ORXSID& s : sids) out.push_back(s.toString());
  return out;
}

std::set<ORXSID> resolve(const ORXSIDCachePtr& cache, const std::string& principal,
                         const std::vector<std::string>& groups = {}) {
  ORXSIDHolder holder;
  holder.m_sid = sid(principal);
  for (const std::string& g : groups) holder.m_groups.insert(sid(g));
  EXPECT_EQ(cache->resolveSIDs(holder), 0);
  return holder.m_groups;
}

class ORXSIDCacheTest : public ::testing::Test {
 protected:
  ORXSIDCacheTest() : m_path(m_dir.file("tekagent.sid.cache")) {
    m_cache = ORXSIDCachePrototype::createInstance(m_path);
  }
  void SetUp() override { ASSERT_TRUE(m_cache); }

  int cache(const std::string& key, const std::string& implied) {
    return m_cache->cacheSID(sid(key), sid(implied));
  }

  // The records besides the seed.
  Records added() {
    Records all = recordsOf(m_cache);
    std::erase_if(all, [](const auto& r) { return r.first == kAdministrators; });
    return all;
  }

  test::TempDir m_dir;
  std::string m_path;
  ORXSIDCachePtr m_cache;
};

TEST_F(ORXSIDCacheTest, NewFileHoldsOnlyTheSeedAndASecondInstanceAddsNothing) {
  const Records seed{{kAdministrators, {kLocal}}};
  EXPECT_EQ(ORXSID::createWellKnownSID(2).toString(), kLocal);
  EXPECT_EQ(recordsOf(m_cache), seed);
  ORXSIDCachePtr second = ORXSIDCachePrototype::createInstance(m_path);
  ASSERT_TRUE(second);
  EXPECT_EQ(recordsOf(second), seed);
  second.reset();
  m_cache.reset();
  ORXSIDCachePtr reopened = ORXSIDCachePrototype::createInstance(m_path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(recordsOf(reopened), seed);
}

TEST_F(ORXSIDCacheTest, CachingAPairTwiceWritesOnce) {
  test::LogCapture log;
  EXPECT_EQ(cache("S-1-5-21-1", "S-1-5-21-2"), 0);
  EXPECT_EQ(cache("S-1-5-21-1", "S-1-5-21-2"), 0);
  EXPECT_EQ(added(), (Records{{"S-1-5-21-1", {"S-1-5-21-2"}}}));
  EXPECT_TRUE(log.at(kSource, 48).empty()) << "the second call rewrote the record";
}

TEST_F(ORXSIDCacheTest, TextsAreAppendedInOrderAndEachAdditionIsTraced) {
  test::LogCapture log;
  EXPECT_EQ(cache("S-1-5-21-10", "S-1-5-21-30"), 0);
  EXPECT_TRUE(log.at(kSource, 48).empty()) << "a new record is inserted, not added to";
  EXPECT_EQ(cache("S-1-5-21-10", "S-1-5-21-20"), 0);
  EXPECT_EQ(cache("S-1-5-21-10", "S-1-5-21-40"), 0);
  EXPECT_EQ(added(), (Records{{"S-1-5-21-10", {"S-1-5-21-30", "S-1-5-21-20", "S-1-5-21-40"}}}));

  std::vector<LogRecord> traces = log.at(kSource, 48);
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].module, "ORXLibLocal");
  EXPECT_EQ(traces[0].function, "ORX::ORXSIDItem::addSID");
  EXPECT_EQ(traces[0].level, 4);
  EXPECT_EQ(traces[0].text, "Cache sid S-1-5-21-20 to S-1-5-21-10, count 1\n");
  EXPECT_EQ(traces[1].text, "Cache sid S-1-5-21-40 to S-1-5-21-10, count 2\n");
}

TEST_F(ORXSIDCacheTest, UncacheRemovesEmptiedRecordsAndUpdatesTheOthers) {
  ASSERT_EQ(cache("S-1-5-21-1", "S-1-5-21-9"), 0);  // only 9: goes
  ASSERT_EQ(cache("S-1-5-21-2", "S-1-5-21-8"), 0);  // 8, 9, 7: keeps 8 and 7
  ASSERT_EQ(cache("S-1-5-21-2", "S-1-5-21-9"), 0);
  ASSERT_EQ(cache("S-1-5-21-2", "S-1-5-21-7"), 0);
  ASSERT_EQ(cache("S-1-5-21-3", "S-1-5-21-8"), 0);  // never held 9: untouched
  ASSERT_EQ(cache("S-1-5-21-9", "S-1-5-21-3"), 0);  // 9's own record: goes
  test::LogCapture log;
  EXPECT_EQ(m_cache->uncacheSID(sid("S-1-5-21-9")), 0);
  EXPECT_EQ(added(), (Records{{"S-1-5-21-2", {"S-1-5-21-8", "S-1-5-21-7"}},
                              {"S-1-5-21-3", {"S-1-5-21-8"}}}));
  std::vector<LogRecord> traces = log.at(kSource, 61);
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].text, "Uncache sid S-1-5-21-9 from S-1-5-21-1, count 1\n");
  EXPECT_EQ(traces[1].text, "Uncache sid S-1-5-21-9 from S-1-5-21-2, count 3\n");
  EXPECT_EQ(m_cache->uncacheSID(sid("S-1-5-21-404")), 0);  // unknown: nothing changes
  EXPECT_EQ(added().size(), 2u);
}

TEST_F(ORXSIDCacheTest, ResolveAddsThePrincipalAndTheSeedClosure) {
  EXPECT_EQ(textsOf(resolve(m_cache, "S-1-5-21-7", {kAdministrators})),
            (std::vector<std::string>{kLocal, "S-1-5-21-7", kAdministrators}));
  EXPECT_EQ(textsOf(resolve(m_cache, "S-1-5-21-7")), (std::vector<std::string>{"S-1-5-21-7"}));
}

TEST_F(ORXSIDCacheTest, ResolveFollowsRecordsTransitivelyThroughCycles) {
  ASSERT_EQ(cache("S-1-5-21-1", "S-1-5-21-2"), 0);
  ASSERT_EQ(cache("S-1-5-21-2", "S-1-5-21-1"), 0);
  ASSERT_EQ(cache("S-1-5-21-2", "S-1-5-21-3"), 0);
  ASSERT_EQ(cache("S-1-5-21-3", kAdministrators), 0);
  ASSERT_EQ(cache("S-1-5-21-5", "S-1-5-21-6"), 0);  // not reachable
  EXPECT_EQ(textsOf(resolve(m_cache, "S-1-5-21-1")),
            (std::vector<std::string>{kLocal, "S-1-5-21-1", "S-1-5-21-2", "S-1-5-21-3",
                                      kAdministrators}));
  // Groups are expanded like the principal; the result replaces them.
  EXPECT_EQ(textsOf(resolve(m_cache, "S-1-5-21-9", {"S-1-5-21-5"})),
            (std::vector<std::string>{"S-1-5-21-5", "S-1-5-21-6", "S-1-5-21-9"}));
}

// Records written by another writer may hold a SID twice, in another spelling (leading zeros),
// or a text that is no SID at all: the walk reaches each SID once and skips the rest.
TEST_F(ORXSIDCacheTest, ResolveTakesEachSIDOnceWhateverItsSpellingAndSkipsOtherTexts) {
  auto write = [&](const char* key, const std::vector<const char*>& texts) {
    std::vector<char> buffer(ORXSIDItem::sizeFor(static_cast<uint32_t>(texts.size())));
    auto* item = reinterpret_cast<ORXSIDItem*>(buffer.data());
    item->m_keySid = key;
    item->m_sidCount = static_cast<uint32_t>(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) item->m_sids[i] = texts[i];
    ASSERT_EQ(impl(m_cache).getCache()->insert(ORXSIDItem::text_type(key), *item), 0);
  };
  write("S-1-5-21-1", {"S-1-5-21-02", "not a SID", "S-1-5-21-2", "S-1-5-21-02", "S-1-5-21-1"});
  write("S-1-5-21-2", {"S-1-5-021-3", "S-1-5-21-1"});
  write("S-1-5-21-3", {"S-1-5-21-0002", kAdministrators});
  EXPECT_EQ(textsOf(resolve(m_cache, "S-1-5-21-1", {"S-1-5-21-2"})),
            (std::vector<std::string>{kLocal, "S-1-5-21-1", "S-1-5-21-2", "S-1-5-21-3",
                                      kAdministrators}));

  // A damaged field of 128 bytes without a NUL, whose first 127 are a SID in standard form:
  // the SID is that text, and its record is found under it.
  std::string longest = "S-1-55";
  for (int i = 0; i < 11; ++i) longest += "-4294967295";
  ASSERT_EQ(longest.size(), 127u);
  write(longest.c_str(), {"S-1-5-21-777"});
  write("S-1-5-21-9", {"placeholder"});
  {
    auto list = impl(m_cache).getCache()->getValuesList();
    ASSERT_TRUE(list);
    // Records are shared read-only through the list; this test owns the file, so it damages the
    // stored field in place.
    for (auto* e = list->begin(); e != list->end(); ++e) {
      if (std::string(e->key.c_str()) != "S-1-5-21-9") continue;
      char* field = const_cast<char*>(e->value.get()->m_sids[0].data());
      std::memcpy(field, longest.data(), 127);
      field[127] = 'X';
    }
  }
  EXPECT_EQ(resolve(m_cache, "S-1-5-21-9"),
            (std::set<ORXSID>{sid("S-1-5-21-9"), sid(longest), sid("S-1-5-21-777")}));
}

// Where a SID text of 170 characters appears, nothing is stored and nothing is cut short.
TEST_F(ORXSIDCacheTest, TextsTooLongForAFieldAreRefusedWhole) {
  const ORXSID tooLong = longSID();
  ASSERT_EQ(tooLong.toString().size(), 170u);
  const ORXSID other = sid("S-1-5-21-1");
  EXPECT_EQ(m_cache->cacheSID(tooLong, other), -3);
  EXPECT_NE(std::string(getErrorMessage()).find("170 characters"), std::string::npos)
      << getErrorMessage();
  EXPECT_EQ(m_cache->cacheSID(other, tooLong), -3);
  EXPECT_EQ(added(), Records{});

  ASSERT_EQ(cache("S-1-5-21-1", "S-1-5-21-2"), 0);
  ORXSIDHolder holder{tooLong, {other}};
  EXPECT_EQ(m_cache->resolveSIDs(holder), 0);
  EXPECT_EQ(holder.m_groups, (std::set<ORXSID>{tooLong, other, sid("S-1-5-21-2")}));
  EXPECT_EQ(m_cache->uncacheSID(tooLong), 0);
  EXPECT_EQ(added(), (Records{{"S-1-5-21-1", {"S-1-5-21-2"}}}));
}

// A SID that did not parse prints as "": it is refused, so no record has an empty key or text
// (which no dump could restore), and the file is not touched.
TEST_F(ORXSIDCacheTest, UnparsedSIDsAreRefusedAndNothingIsStored) {
  const ORXSID unparsed("not-a-sid");
  ASSERT_FALSE(unparsed.isValid());
  const ORXSID other = sid("S-1-5-21-1");
  ASSERT_EQ(cache("S-1-5-21-1", "S-1-5-21-2"), 0);
  const auto bytes = [this] {
    std::ifstream in(m_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  EXPECT_EQ(m_cache->cacheSID(unparsed, other), -19);
  EXPECT_NE(std::string(getErrorMessage()).find("key"), std::string::npos) << getErrorMessage();
  EXPECT_EQ(m_cache->cacheSID(other, unparsed), -19);
  EXPECT_NE(std::string(getErrorMessage()).find("implied"), std::string::npos);
  EXPECT_EQ(m_cache->cacheSID(ORXSID(), ORXSID()), -19);
  EXPECT_EQ(m_cache->uncacheSID(unparsed), -19);
  EXPECT_TRUE(bytes() == before) << "the file changed";
  EXPECT_EQ(added(), (Records{{"S-1-5-21-1", {"S-1-5-21-2"}}}));
}

// uncacheSID walks the index under the lock, with no values list of its own: with every list
// the cache allows in use it still drops the SID everywhere, and says nothing at level 1.
TEST_F(ORXSIDCacheTest, UncacheWalksTheIndexEvenWhenNoValuesListIsLeft) {
  ASSERT_EQ(cache("S-1-5-21-1", "S-1-5-21-9"), 0);
  ASSERT_EQ(cache("S-1-5-21-2", "S-1-5-21-9"), 0);
  ASSERT_EQ(cache("S-1-5-21-2", "S-1-5-21-8"), 0);
  auto& store = *impl(m_cache).getCache();
  std::vector<ORXSIDCacheImpl::Cache::ValuesListPtr> held;
  while (auto list = store.getValuesList()) held.push_back(list);
  ASSERT_EQ(held.size(), ORXSIDCacheImpl::kMaxValuesLists);

  test::LogCapture log;
  EXPECT_EQ(m_cache->uncacheSID(sid("S-1-5-21-9")), 0);
  std::vector<LogRecord> failures;
  for (const LogRecord& r : log.records())
    if (r.level == 1) failures.push_back(r);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(store.getValuesListCount(), ORXSIDCacheImpl::kMaxValuesLists);

  // The held lists still see the old index; the current one no longer implies the SID.
  EXPECT_EQ(held.front()->end() - held.front()->begin(), 3);
  held.clear();
  EXPECT_EQ(added(), (Records{{"S-1-5-21-2", {"S-1-5-21-8"}}}));
  EXPECT_EQ(textsOf(resolve(m_cache, "S-1-5-21-2")),
            (std::vector<std::string>{"S-1-5-21-2", "S-1-5-21-8"}));
}

// A random group graph of a few thousand SIDs, with cycles, against a breadth-first search.
TEST_F(ORXSIDCacheTest, ResolveOverALargeGraphReturnsExactlyTheReachableSet) {
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", static_cast<int>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kSIDs = 3000;
  auto name = [](int i) { return "S-1-5-21-1000-" + std::to_string(i); };
  std::map<int, std::vector<int>> edges;
  std::uniform_int_distribution<int> node(0, kSIDs - 1), fanOut(0, 3);
  for (int i = 0; i < kSIDs; ++i) {
    // A ring through every tenth node makes long cycles; random edges make short ones.
    if (i % 10 == 0) edges[i].push_back((i + 10) % kSIDs);
    for (int k = fanOut(random); k > 0; --k) edges[i].push_back(node(random));
  }
  for (const auto& [from, tos] : edges)
    for (int to : tos) ASSERT_EQ(cache(name(from), name(to)), 0);

  for (int round = 0; round < 4; ++round) {
    std::vector<int> starts{node(random), node(random), node(random)};
    std::set<int> reached;
    std::deque<int> queue(starts.begin(), starts.end());
    while (!queue.empty()) {
      int x = queue.front();
      queue.pop_front();
      if (!reached.insert(x).second) continue;
      for (int y : edges[x]) queue.push_back(y);
    }
    std::set<ORXSID> expected;
    for (int x : reached) expected.insert(sid(name(x)));
    EXPECT_EQ(resolve(m_cache, name(starts[0]), {name(starts[1]), name(starts[2])}), expected);
  }
}

}  // namespace
}  // namespace ORX
