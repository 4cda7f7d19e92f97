/*
 * Checks how vocabulary documents are read, how the shared vocabulary is swapped, and how a
 * message's vocabularies are chosen through a map. The reading tests feed text or temporary files
 * to an ORXVocLocalPrototype and look at its version, entries and error message. The map tests
 * share a fixture that inserts three vocabularies into a message, then view them through ORXVocMap
 * by id, by restriction and after the message is gone.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "ORXCommon/ORXError.h"
#include "ORXMessage/ORXMessage.h"
#include "ORXMessage/ORXVocMap.h"
#include "ORXMessage/ORXVocabulary.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using VocPtr = boost::intrusive_ptr<ORXVocLocalPrototype>;

// The temporary stream is flushed and closed at the end of the statement, so a read that follows
// sees the whole text. Binary mode keeps the bytes as given.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ORXVocabularyTest, ReadsVersionAndEntries) {
  test::TempDir dir;
  writeFile(dir.file("a.voc"),
            "<?xml version=\"1.0\"?>\n<!-- plug-in words -->\n"
            "<vocabulary version=\"2.5\">\n"
            "  <entry name=\"vm.start\">Start it</entry>\n"
            "  <entry name=\"vm.stop\"><![CDATA[Stop <it>]]></entry>\n"
            "  <entry name=\"blank\"/>\n"
            "</vocabulary>\n");
  VocPtr voc(new ORXVocLocalPrototype);
  ASSERT_EQ(voc->readFromFile(dir.file("a.voc")), 0) << getErrorMessage();
  EXPECT_EQ(voc->readVersion(), "2.5");
  EXPECT_EQ(voc->size(), 3u);
  ASSERT_NE(voc->find("vm.start"), nullptr);
  EXPECT_EQ(*voc->find("vm.start"), "Start it");
  EXPECT_EQ(*voc->find("vm.stop"), "Stop <it>");
  // An entry without content is still an entry: find returns a pointer to an empty string, while
  // an unknown name gives a null pointer.
  EXPECT_EQ(*voc->find("blank"), "");
  EXPECT_EQ(voc->find("vm.pause"), nullptr);
}

TEST(ORXVocabularyTest, MissingVersionReadsAsEmpty) {
  VocPtr voc(new ORXVocLocalPrototype);
  ASSERT_EQ(voc->readFromText("<vocabulary><entry name=\"x\">y</entry></vocabulary>", "t"), 0);
  EXPECT_EQ(voc->readVersion(), "");
  EXPECT_EQ(voc->size(), 1u);
}

// Each document is refused with a reason, and a refused read leaves earlier contents alone.
TEST(ORXVocabularyTest, MalformedDocumentsAreRefused) {
  // Each reason is a fragment searched for in the error message, so the rest of the wording may
  // change without breaking the test.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "empty"},
      {"   \n", "No document element"},
      {"<vocabulary version=\"1\">", "Malformed vocabulary"},
      {"<vocabulary version=\"1\"><entry name=\"a\"></vocabulary>", "Malformed vocabulary"},
      {"not xml at all", "No document element"},
      {"<words version=\"1\"/>", "root element"},
      {"<vocabulary version=\"1\"/><vocabulary version=\"2\"/>", "more than one root"},
      {"<vocabulary version=\"1\"><word name=\"a\"/></vocabulary>", "unknown element <word>"},
      {"<vocabulary version=\"1\"><entry>x</entry></vocabulary>", "no name"},
      {"<vocabulary version=\"1\"><entry name=\"\">x</entry></vocabulary>", "no name"},
      {"<vocabulary version=\"1\"><entry name=\"a\"/><entry name=\"a\"/></vocabulary>",
       "second entry named a"},
      {"<vocabulary version=\"1&#10;x\"/>", "control characters"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(dir.file("bad.voc"), c.text);
    VocPtr voc(new ORXVocLocalPrototype);
    // The good document gives the object version 7 and one entry. If a refused read stored even
    // part of its document, the version or size checked below would differ.
    ASSERT_EQ(voc->readFromText("<vocabulary version=\"7\"><entry name=\"k\"/></vocabulary>", "ok"),
              0);
    // Clearing first means the reason found below was set by this read and not left over from the
    // case before.
    clearErrorMessage();
    EXPECT_NE(voc->readFromFile(dir.file("bad.voc")), 0);
    EXPECT_NE(std::string(getErrorMessage()).find(c.reason), std::string::npos)
        << getErrorMessage();
    EXPECT_EQ(voc->readVersion(), "7");
    EXPECT_EQ(voc->size(), 1u);
  }
}

TEST(ORXVocabularyTest, EntitiesAreNeverExpanded) {
  VocPtr voc(new ORXVocLocalPrototype);
  ASSERT_EQ(
      voc->readFromText("<!DOCTYPE v [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                        "<vocabulary version=\"1\"><entry name=\"a\">&e;</entry></vocabulary>",
                        "t"),
      0);
  // The read succeeds and the reference stays as its three literal characters. An expanding parser
  // would have put the named file's contents here.
  EXPECT_EQ(*voc->find("a"), "&e;");
}

TEST(ORXVocabularyTest, FilesThatCannotBeReadAreRefused) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("folder.voc").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo.voc").c_str(), 0600), 0);  // would block a plain open
  {
    // The padding alone is kMaxVocFileSize bytes, so the 24 bytes of the opening tag and 13 of the
    // closing one put the file 37 bytes over. Spaces are legal there, which leaves size as the one
    // reason for refusal.
    std::string big = "<vocabulary version=\"1\">";
    big.append(kMaxVocFileSize, ' ');
    writeFile(dir.file("huge.voc"), big + "</vocabulary>");
  }
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"missing.voc", "open"},
      {"folder.voc", "not a regular file"},
      {"fifo.voc", "not a regular file"},
      {"huge.voc", "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VocPtr voc(new ORXVocLocalPrototype);
    EXPECT_NE(voc->readFromFile(dir.file(c.name)), 0);
    // The message has to carry three things: the fixed prefix, the cause for this case and the
    // full path of the file.
    std::string message = getErrorMessage();
    EXPECT_NE(message.find("Cannot read vocabulary file"), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_NE(message.find(dir.file(c.name)), std::string::npos) << message;
  }
}

TEST(ORXVocabularyTest, BuiltinVocabularyCanBeReplacedAndRemoved) {
  boost::intrusive_ptr<ORXVocPrototype> builtin = ORXVocPrototype::getVoc();
  ASSERT_TRUE(builtin);
  EXPECT_FALSE(builtin->readVersion().empty());
  EXPECT_GT(builtin->size(), 0u);

  VocPtr mine(new ORXVocLocalPrototype);
  // setVoc returns the vocabulary it replaces, so each call here also checks what the previous one
  // installed.
  EXPECT_EQ(ORXVocPrototype::setVoc(mine), builtin);
  EXPECT_EQ(ORXVocPrototype::getVoc(), mine);
  EXPECT_EQ(ORXVocPrototype::setVoc(nullptr), mine);
  EXPECT_FALSE(ORXVocPrototype::getVoc());
  // Puts the shared vocabulary back for later tests in this process. The checks since the first
  // swap are EXPECT, not ASSERT, so a failure among them still reaches this line.
  ORXVocPrototype::setVoc(builtin);
  EXPECT_EQ(ORXVocPrototype::getVoc(), builtin);
}

// Gives each test a message holding env, b and a, inserted in that order. The order is not
// alphabetical, so a map that sorted its names would be caught.
class ORXVocMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_message->setUp(0), 0);
    for (const char* name : {"env", "b", "a"}) {
      VocPtr voc(new ORXVocLocalPrototype);
      ASSERT_EQ(voc->readFromText(std::string("<vocabulary version=\"v-") + name + "\"/>", name),
                0);
      // The id takes its version from the document just read, so b is stored under version v-b.
      ASSERT_EQ(ORXVocMap::insert(m_message.get(), ORXVocID(name, voc->readVersion()), voc), 0);
    }
  }

  static std::vector<std::string> names(const ORXVocMap& map) {
    std::vector<std::string> out;
    for (const ORXVocID& id : map.ids()) out.push_back(id.name());
    return out;
  }

  std::unique_ptr<ORXMessage, ORXMessage::Releaser> m_message{ORXMsgFactory::createNew()};
};

TEST_F(ORXVocMapTest, InsertKeepsOrderAndTheFirstOfAName) {
  VocPtr other(new ORXVocLocalPrototype);
  // The name alone decides what counts as a duplicate: version "other" differs from v-b, yet the
  // result is 1 and the first b stays. Unusable arguments give -1 instead.
  EXPECT_EQ(ORXVocMap::insert(m_message.get(), ORXVocID("b", "other"), other), 1);
  EXPECT_EQ(ORXVocMap::insert(m_message.get(), ORXVocID("c", "1"), nullptr), -1);
  EXPECT_EQ(ORXVocMap::insert(nullptr, ORXVocID("c", "1"), other), -1);
  std::unique_ptr<ORXMessage, ORXMessage::Releaser> fresh(ORXMsgFactory::createNew());
  EXPECT_EQ(ORXVocMap::insert(fresh.get(), ORXVocID("c", "1"), other), -1);  // not set up
  EXPECT_NE(fresh->setUp(3), 0);

  // An empty id set selects all the vocabularies of the message, in insertion order.
  ORXVocMap map(m_message->getMessage(0), {});
  EXPECT_EQ(names(map), (std::vector<std::string>{"env", "b", "a"}));
  EXPECT_EQ(map.ids()[1].version(), "v-b");
  EXPECT_EQ(m_message->getMessage(1), nullptr);
}

TEST_F(ORXVocMapTest, IdsSelectByNameAndVersion) {
  // An empty version in an id matches whichever version is stored. The result follows the
  // message's order, env before a, not the order of the ids asked for.
  ORXVocMap byName(m_message.get(), {ORXVocID("a", ""), ORXVocID("env", "")});
  EXPECT_EQ(names(byName), (std::vector<std::string>{"env", "a"}));
  // A version that is given must match exactly: b is stored as v-b, so asking for "old" leaves it
  // out without an error.
  ORXVocMap byVersion(m_message.get(), {ORXVocID("a", "v-a"), ORXVocID("b", "old")});
  EXPECT_EQ(names(byVersion), std::vector<std::string>{"a"});
  EXPECT_EQ(ORXVocMap(nullptr, {}).size(), 0u);
}

TEST_F(ORXVocMapTest, RestrictionToUnknownNamesIsRefused) {
  ORXVocMap map(m_message.get(), {});
  EXPECT_EQ(map.setRestrictVocSet({"a"}), 0);
  EXPECT_EQ(names(map), std::vector<std::string>{"a"});
  EXPECT_TRUE(map.find("a"));
  EXPECT_FALSE(map.find("b"));
  // One unknown name refuses the whole set: b exists but is not applied, and the earlier
  // restriction to a stays in force.
  EXPECT_EQ(map.setRestrictVocSet({"b", "nope"}), 1);
  EXPECT_EQ(names(map), std::vector<std::string>{"a"});
  // A new restriction replaces the old one instead of narrowing it, so env and b can be chosen
  // although just a was visible before.
  EXPECT_EQ(map.setRestrictVocSet({"b", "env"}), 0);
  EXPECT_EQ(names(map), (std::vector<std::string>{"env", "b"}));
  // An empty set lifts the restriction; it does not hide everything.
  EXPECT_EQ(map.setRestrictVocSet({}), 0);
  EXPECT_EQ(map.size(), 3u);
}

TEST_F(ORXVocMapTest, MapOutlivesItsMessage) {
  auto map = std::make_shared<ORXVocMap>(m_message.get(), ORXVocMap::VocIDSet{});
  // The map must keep its vocabularies alive by itself, since the message is released before the
  // lookups.
  m_message.reset();
  ASSERT_TRUE(map->find("b"));
  EXPECT_EQ(map->find("b")->readVersion(), "v-b");
}

}  // namespace
}  // namespace ORX
