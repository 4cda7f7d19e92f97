/*
 * Writes small vocabulary files into a temporary plug-ins folder, builds local vocabulary caches
 * over it and compares the name-to-version map that comes back. A cache scans the folder while it
 * is constructed, so the files, the environment variable and the built-in vocabulary must be in
 * place before that. Most tests make a cache of their own. The process-wide one behind
 * vocCacheLocal() is exercised in child processes, which report through exit codes to the last
 * test.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXEnv.h"
#include "ORXLibLocal/ORXVocCacheLocal.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

const std::string kBuiltinName = ORXEnv::type.c_str();

// Replaces any earlier text. The temporary stream is closed at the end of the statement, so the
// file is complete when this returns.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Gives a document with the single entry "w". The version goes in unescaped, so it must hold no
// quote or markup; an empty one makes a well-formed file that the cache skips.
std::string vocText(const std::string& version) {
  return "<vocabulary version=\"" + version + "\"><entry name=\"w\">word</entry></vocabulary>";
}

// Name -> version of the vocabularies a map shows.
std::map<std::string, std::string> contents(const ORXVocMap& map) {
  // The map sorts by name and folds equal names into one, so a test that cares about the order has
  // to look at ids() itself.
  std::map<std::string, std::string> out;
  for (const ORXVocID& id : map.ids()) out[id.name()] = id.version();
  return out;
}

// A built-in vocabulary that counts how often its version is read, and can be told to fail.
class CountingVoc : public ORXVocLocalPrototype {
 public:
  // The first `throwCount` calls of readVersion throw, and later ones return `version`.
  CountingVoc(std::string version, int throwCount)
      : m_version(std::move(version)), m_throwsLeft(throwCount) {}
  std::string readVersion() const override {
    // Counted before the throw, so failed reads show up in reads() as well.
    ++m_reads;
    // fetch_sub gives the value before the subtraction. With a throwCount of 1 the first read sees
    // 1 and throws, the second sees 0 and returns the version.
    if (m_throwsLeft.fetch_sub(1) > 0) throw std::runtime_error("version unavailable");
    return m_version;
  }
  int reads() const { return m_reads.load(); }

 private:
  std::string m_version;
  // Mutable because readVersion is const, and atomic because threads racing for the first cache
  // may call it at once.
  mutable std::atomic<int> m_reads{0};
  mutable std::atomic<int> m_throwsLeft;
};

// Installs a built-in vocabulary for a scope.
class ScopedBuiltin {
 public:
  // setVoc hands back the vocabulary it replaces, and the reference held here keeps that one alive
  // until the destructor reinstalls it.
  explicit ScopedBuiltin(boost::intrusive_ptr<ORXVocPrototype> voc)
      : m_previous(ORXVocPrototype::setVoc(std::move(voc))) {}
  ~ScopedBuiltin() { ORXVocPrototype::setVoc(m_previous); }

 private:
  boost::intrusive_ptr<ORXVocPrototype> m_previous;
};

// A plug-ins folder of its own, named by ORX_PLUGINS_DIR for the test and its children.
class ORXVocCacheLocalTest : public ::testing::Test {
 protected:
  ORXVocCacheLocalTest() : m_plugins(m_dir.file("plugins")), m_env("ORX_PLUGINS_DIR", m_plugins) {
    ::mkdir(m_plugins.c_str(), 0700);
  }

  // Writes plugins/<folder>/<file> with `text`.
  void addPlugin(const std::string& folder, const std::string& file, const std::string& text) {
    ::mkdir((m_plugins + "/" + folder).c_str(), 0700);
    // The result of mkdir is ignored, so a folder that already exists is fine and its file is
    // simply written again.
    writeFile(m_plugins + "/" + folder + "/" + file, text);
  }

  // The order of these members matters: the path is made from m_dir and the variable from the
  // path. Destruction runs backwards, so the variable is restored before the folder's object goes.
  test::TempDir m_dir;
  std::string m_plugins;
  test::ScopedEnv m_env;
};

TEST_F(ORXVocCacheLocalTest, LoadsTheBuiltinAndEachFolderOwnFile) {
  addPlugin("A", "A.voc", vocText("1.0"));
  writeFile(m_plugins + "/B.voc", vocText("1.0"));              // not in a folder of its own
  addPlugin("C", "other.voc", vocText("1.0"));                  // named after another folder
  addPlugin("D", "D.voc", vocText(""));                         // no version
  addPlugin("E", "E.voc", "<vocabulary version=\"1\"><entry");  // malformed
  addPlugin("F", "F.voc", "");                                  // empty
  ::mkdir((m_plugins + "/G").c_str(), 0700);
  ::mkdir((m_plugins + "/G/G.voc").c_str(), 0700);  // a folder where the file should be
  addPlugin("H", "H.voc", vocText("h-3"));
  ASSERT_EQ(::symlink("A", (m_plugins + "/L").c_str()), 0);  // links are not plug-in folders

  // Several of the files above fail to load inside the constructor. A message set beforehand shows
  // that those failures do not replace the caller's own.
  setErrorMessage("caller's own message");
  ORXVocCacheLocal cache;
  EXPECT_STREQ(getErrorMessage(), "caller's own message");

  std::shared_ptr<ORXVocMap> all = cache.getVocabulary();
  ASSERT_TRUE(all);
  std::vector<ORXVocID> ids = all->ids();
  ASSERT_FALSE(ids.empty());
  // The built-in vocabulary comes first in ids(), which the sorted map compared below could not
  // show.
  EXPECT_EQ(ids[0].name(), kBuiltinName);
  EXPECT_EQ(ids[0].version(), ORXVocPrototype::getVoc()->readVersion());
  EXPECT_EQ(
      contents(*all),
      (std::map<std::string, std::string>{
          {kBuiltinName, ORXVocPrototype::getVoc()->readVersion()}, {"A", "1.0"}, {"H", "h-3"}}));
  ASSERT_TRUE(all->find("A"));
  EXPECT_EQ(*all->find("A")->find("w"), "word");
}

TEST_F(ORXVocCacheLocalTest, EachSkippedFileIsLoggedWithItsReason) {
  addPlugin("A", "A.voc", vocText("1.0"));
  addPlugin("C", "other.voc", vocText("1.0"));  // no C.voc: a plug-in without a vocabulary
  addPlugin("D", "D.voc", vocText(""));
  addPlugin("E", "E.voc", "<vocabulary version=\"1\"><entry");
  addPlugin("F", "F.voc", "");
  ::mkdir((m_plugins + "/G").c_str(), 0700);
  ::mkdir((m_plugins + "/G/G.voc").c_str(), 0700);
  // The capture must exist before the cache, since the files are read, and skipped, in the
  // constructor.
  test::LogCapture log;
  ORXVocCacheLocal cache;

  std::map<std::string, std::string> skipped;  // text of each level 1 record, by its vocabulary
  for (const LogRecord& r : log.records()) {
    // Records from other sources may be captured too and are not counted here.
    if (r.source != "agent/core/src/ORXLibLocal/ORXVocCacheLocal") continue;
    EXPECT_EQ(r.level, 1) << r.text;
    EXPECT_EQ(r.function, "ORX::ORXVocCacheLocal::loadVocabularyFromFile");
    // The key is the text before the first colon, such as "Skipping vocabulary 'D'"; the whole
    // text is kept to search for the reason.
    skipped[r.text.substr(0, r.text.find(':'))] = r.text;
  }
  const std::map<std::string, std::string> reasons = {
      {"Skipping vocabulary 'D'", "has no version"},
      {"Skipping vocabulary 'E'", "Malformed vocabulary"},
      {"Skipping vocabulary 'F'", "the document is empty"},
      {"Skipping vocabulary 'G'", "is not a regular file"},
  };
  // Equal sizes also prove that nothing was logged for A, which loads, or for C, which has no file
  // of its own name.
  ASSERT_EQ(skipped.size(), reasons.size());
  for (const auto& [prefix, reason] : reasons) {
    SCOPED_TRACE(prefix);
    // Checked first because the [] below would add an empty text for a missing key.
    ASSERT_EQ(skipped.count(prefix), 1u);
    EXPECT_NE(skipped[prefix].find(reason), std::string::npos) << skipped[prefix];
  }
}

TEST_F(ORXVocCacheLocalTest, EmptyOrMissingPluginsFolderGivesTheBuiltinAlone) {
  const std::map<std::string, std::string> builtinOnly{
      {kBuiltinName, ORXVocPrototype::getVoc()->readVersion()}};
  EXPECT_EQ(contents(*ORXVocCacheLocal().getVocabulary()), builtinOnly);
  // Overrides the fixture's variable until the end of the test. The cache on the next line is a
  // new one, so it scans by the new value.
  test::ScopedEnv missing("ORX_PLUGINS_DIR", m_dir.file("no-such-folder"));
  EXPECT_EQ(contents(*ORXVocCacheLocal().getVocabulary()), builtinOnly);
}

TEST_F(ORXVocCacheLocalTest, BuiltinWithoutPointerOrVersionIsSkipped) {
  addPlugin("A", "A.voc", vocText("1.0"));
  for (boost::intrusive_ptr<ORXVocPrototype> builtin :
       {boost::intrusive_ptr<ORXVocPrototype>(),
        boost::intrusive_ptr<ORXVocPrototype>(new CountingVoc("", 0))}) {
    // Restored at the end of each pass, so the second pass again saves the real built-in and not
    // the null pointer of the first.
    ScopedBuiltin scoped(builtin);
    EXPECT_EQ(contents(*ORXVocCacheLocal().getVocabulary()),
              (std::map<std::string, std::string>{{"A", "1.0"}}));
  }
}

TEST_F(ORXVocCacheLocalTest, PluginNamedLikeTheBuiltinDoesNotReplaceIt) {
  // The file is valid and has its own version, "plug-in", so that text would appear in the map if
  // the file won over the built-in.
  addPlugin(kBuiltinName, kBuiltinName + ".voc", vocText("plug-in"));
  ORXVocCacheLocal cache;
  EXPECT_EQ(contents(*cache.getVocabulary()),
            (std::map<std::string, std::string>{
                {kBuiltinName, ORXVocPrototype::getVoc()->readVersion()}}));
}

TEST_F(ORXVocCacheLocalTest, NamedMapIsRestrictedOrEmpty) {
  addPlugin("A", "A.voc", vocText("1.0"));
  addPlugin("B", "B.voc", vocText("2.0"));
  ORXVocCacheLocal cache;
  std::shared_ptr<ORXVocMap> a = cache.getVocabulary("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(contents(*a), (std::map<std::string, std::string>{{"A", "1.0"}}));
  EXPECT_FALSE(a->find("B"));
  ASSERT_TRUE(cache.getVocabulary(kBuiltinName));
  EXPECT_EQ(cache.getVocabulary(kBuiltinName)->size(), 1u);
  // A name that is not loaded, or an empty one, gives a null pointer and not a map without
  // entries, so callers must test the result.
  EXPECT_FALSE(cache.getVocabulary("Z"));
  EXPECT_FALSE(cache.getVocabulary(""));
  // Maps are the callers' own: restricting one leaves the next whole.
  EXPECT_EQ(cache.getVocabulary()->size(), 3u);
}

TEST_F(ORXVocCacheLocalTest, LaterLoadsAddToTheMessage) {
  ORXVocCacheLocal cache;
  // These files lie beside the plug-ins folder, not in it, and come after the cache is built, so
  // only the explicit calls below can load them.
  writeFile(m_dir.file("extra.voc"), vocText("9"));
  writeFile(m_dir.file("blank.voc"), vocText(""));
  setErrorMessage("kept");
  cache.loadVocabularyFromFile(m_dir.file("extra.voc"), "extra");
  cache.loadVocabularyFromFile(m_dir.file("blank.voc"), "blank");
  cache.loadVocabularyFromFile(m_dir.file("missing.voc"), "missing");
  EXPECT_STREQ(getErrorMessage(), "kept");

  ORXMessage* message = cache.getMessage();
  ASSERT_NE(message, nullptr);
  // Stops the test on null, since the next line dereferences the result.
  ASSERT_NE(message->findVocabulary("extra"), nullptr);
  EXPECT_EQ(message->findVocabulary("extra")->id.version(), "9");
  EXPECT_EQ(message->findVocabulary("blank"), nullptr);
  EXPECT_EQ(message->findVocabulary("missing"), nullptr);
  // A map asked for now includes a vocabulary loaded after construction.
  EXPECT_EQ(contents(*cache.getVocabulary("extra")),
            (std::map<std::string, std::string>{{"extra", "9"}}));
}

// The process-wide cache is made once per process, so each case runs in a child of its own.
// A child's exit code names the first check that failed.

// args: the plug-ins folder. The files are read by the first call only.
ORX_TEST_CHILD(vocReadOnce) {
  const std::string file = args.at(0) + "/A/A.voc";
  std::shared_ptr<ORXVocCacheLocal> first = vocCacheLocal();
  if (!first) return 10;
  // Changes the version on disk after the first call; a second scan would show 2.0, or the new
  // folder N.
  writeFile(file, vocText("2.0"));
  ::mkdir((args.at(0) + "/N").c_str(), 0700);
  writeFile(args.at(0) + "/N/N.voc", vocText("1.0"));
  if (vocCacheLocal() != first) return 11;
  std::shared_ptr<ORXVocMap> map = vocCacheLocal()->getVocabulary();
  if (contents(*map).at("A") != "1.0") return 12;
  if (map->find("N")) return 13;
  return 0;
}

// Two threads make the first call at once: one cache, one scan.
ORX_TEST_CHILD(vocRace) {
  (void)args;
  // Installed before the threads start, so whichever of them builds the cache reads its version
  // from this counter.
  boost::intrusive_ptr<CountingVoc> builtin(new CountingVoc("b-1", 0));
  ORXVocPrototype::setVoc(builtin);
  std::atomic<int> ready{0};
  std::shared_ptr<ORXVocCacheLocal> seen[2];
  auto run = [&](int i) {
    // Each thread announces itself and then spins until both have, which brings the two calls
    // close together.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    // Each thread writes its own slot, and the slots are read only after both joins, so no lock is
    // needed.
    seen[i] = vocCacheLocal();
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  if (!seen[0] || seen[0] != seen[1]) return 20;
  // Building a cache reads the built-in version once, so a second construction would make this 2
  // even if its result were thrown away.
  if (builtin->reads() != 1) return 21;
  if (contents(*seen[0]->getVocabulary()).count("A") != 1) return 22;
  return 0;
}

// A first construction that throws is tried again by the next call.
ORX_TEST_CHILD(vocRetry) {
  (void)args;
  boost::intrusive_ptr<CountingVoc> builtin(new CountingVoc("b-2", 1));
  ORXVocPrototype::setVoc(builtin);
  try {
    vocCacheLocal();
    // Reached only if the first call did not throw.
    return 30;
  } catch (const std::runtime_error&) {
  }
  std::shared_ptr<ORXVocCacheLocal> cache = vocCacheLocal();
  if (!cache) return 31;
  // One read that threw and one that succeeded.
  if (builtin->reads() != 2) return 32;
  std::map<std::string, std::string> loaded = contents(*cache->getVocabulary());
  // A missing name gives an empty string through [], which differs from both versions and so fails
  // here too.
  if (loaded[kBuiltinName] != "b-2" || loaded["A"] != "1.0") return 33;
  // After the success the cache is kept: another call returns the same one and leaves the read
  // count at 2.
  if (vocCacheLocal() != cache || builtin->reads() != 2) return 34;
  return 0;
}

TEST_F(ORXVocCacheLocalTest, ProcessCacheIsMadeOnceAndRetriedAfterAThrow) {
  for (const char* role : {"vocReadOnce", "vocRace", "vocRetry"}) {
    SCOPED_TRACE(role);
    // Written anew for each role, because vocReadOnce leaves version 2.0 behind and vocRetry
    // expects 1.0.
    addPlugin("A", "A.voc", vocText("1.0"));
    // Each child is waited for before the next starts, as they all use the same plug-ins folder.
    EXPECT_EQ(test::waitChild(test::spawnChild(role, {m_plugins})), 0);
  }
}

}  // namespace
}  // namespace ORX
