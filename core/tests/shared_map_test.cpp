/*
 * Checks SharedMap against std::map used as a model: random edits with copies taken along the way,
 * erase_if, and equality. Copies must keep their contents while the original changes. erase_if
 * must leave the elements it keeps shared between the old copy and the edited map.
 */
#include "korvale/shared_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace korvale {
namespace {

using Map = SharedMap<int, std::string>;

// Checks that `map` holds exactly what `model` holds, in the same order.
void expect_same(const Map& map, const std::map<int, std::string>& model) {
  // Iteration order and lookup are checked separately, so a map that iterates correctly but looks
  // up wrongly still fails.
  ASSERT_EQ(map.size(), model.size());
  auto m = model.begin();
  for (const auto& [key, value] : map) {
    EXPECT_EQ(key, m->first);
    EXPECT_EQ(value, m->second);
    ++m;
  }
  for (const auto& [key, value] : model) {
    ASSERT_TRUE(map.contains(key));
    EXPECT_EQ(map.at(key), value);
  }
}

// Random inserts, assignments, edits and erasures on a map and on copies taken
// along the way: each copy keeps what it held when taken, across run splits.
TEST(SharedMap, CopiesNeverSeeEachOthersChanges) {
  // Keys below 700 over 5000 steps repeat often, so assignments, edits and erasures hit existing
  // entries.
  std::mt19937 random(7);
  Map map;
  std::map<int, std::string> model;
  std::vector<std::pair<Map, std::map<int, std::string>>> snapshots;
  for (int step = 0; step < 5000; ++step) {
    const int key = static_cast<int>(random() % 700);
    const std::string value = std::to_string(step);
    switch (random() % 5) {
      case 0: map.insert_or_assign(key, value); model.insert_or_assign(key, value); break;
      // For a missing key, operator[] first inserts an empty string, as std::map does.
      case 1: map[key] += value; model[key] += value; break;
      case 2: EXPECT_EQ(map.erase(key), model.erase(key)); break;
      case 3: EXPECT_EQ(map.emplace(key, value).second, model.emplace(key, value).second); break;
      default:
        if (auto it = map.find(key); it != map.end()) {
          it->second = value;
          model.at(key) = value;
        }
    }
    // Every 500 steps the map and the model are copied together; later changes must not reach
    // these copies.
    if (step % 500 == 0) snapshots.emplace_back(map, model);
  }
  expect_same(map, model);
  for (const auto& [copy, held] : snapshots) expect_same(copy, held);
}

TEST(SharedMap, EraseIfKeepsUntouchedRunsAndOrder) {
  Map map;
  for (int i = 0; i < 300; ++i) map.emplace(i, std::to_string(i));
  const Map before = map;
  // Every third key from 0 to 297 is removed: 100 entries.
  EXPECT_EQ(erase_if(map, [](const auto& entry) { return entry.first % 3 == 0; }), 100u);
  std::map<int, std::string> model;
  for (int i = 0; i < 300; ++i) {
    if (i % 3 != 0) model.emplace(i, std::to_string(i));
  }
  expect_same(map, model);
  EXPECT_EQ(before.size(), 300u);
  // The same address shows that erase_if did not copy an element it kept; std::as_const selects
  // the const at.
  EXPECT_EQ(&before.at(1), &std::as_const(map).at(1));  // the element is still shared
  EXPECT_EQ(std::prev(map.end())->first, 299);
  EXPECT_EQ(map.rbegin()->first, 299);
}

TEST(SharedMap, EqualityComparesValuesNotSharing) {
  Map a, b;
  for (int i = 0; i < 100; ++i) {
    a.emplace(i, "x");
    // b is filled in reverse order so that equality cannot depend on insertion history.
    b.emplace(99 - i, "x");
  }
  EXPECT_TRUE(a == b);
  Map c = a;
  // Writing through the copy c must leave a unchanged.
  c[50] = "y";
  EXPECT_FALSE(a == c);
  EXPECT_EQ(a.at(50), "x");
  // A missing key on const at throws std::out_of_range.
  EXPECT_THROW(std::as_const(a).at(100), std::out_of_range);
}

}  // namespace
}  // namespace korvale
