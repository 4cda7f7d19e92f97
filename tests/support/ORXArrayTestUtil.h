// The fatal index checks of an ORXFlatSortedArray instance, for the tests of the template and
// of each module's instance (whose records carry the instance's own name).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ORX::test {

// The text of the fatal record of the array check at `line` in `function`.
inline std::string arrayFatalText(int line, const std::string& function) {
  return "ORXLibLocal: fatal abort at agent/core/src/ORXCore/ORXFlatSortedArray:" +
         std::to_string(line) + " in " + function;
}

// Drives each index check of `a` into its fatal record, named `name` + "::<operation>".
// REQUIRES: `a` is empty with two slots; `newItem()` gives a fresh item in the same region.
template <typename Array, typename NewItem>
void expectIndexChecksAreFatal(Array& a, NewItem newItem, const std::string& name) {
  a.insert("a", newItem());
  EXPECT_NE(a.at(1), nullptr) << "at(m_count) is one past the last entry";
  EXPECT_DEATH(a.at(2), arrayFatalText(91, name + "::at"));
  EXPECT_DEATH(a.remove(1), arrayFatalText(205, name + "::remove"));
  EXPECT_DEATH(a.update(1, newItem()), arrayFatalText(239, name + "::update"));
  a.insert("b", newItem());
  EXPECT_DEATH(a.insert("c", newItem()), arrayFatalText(173, name + "::insert"));
}

}  // namespace ORX::test
