/*
 * Tests the structure routines: validation of parent forests with its messages and pass order,
 * inversion counting, Kendall tau distance between orders, grouping nodes by parent, and the
 * structure delta score. The helpers build a StructureMap from compact specs of number, parent
 * number and position. nid turns a number into an identifier whose text sorts in numeric order, so
 * "lowest identifier" in the expected messages means lowest number. Messages and scores are
 * compared exactly, so any change in wording or arithmetic in the routines must be matched here.
 */
#include "korvale/structure.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "test_util.h"

namespace korvale {
namespace {

using testing::id;

// Node identifiers ordered by their number.
StructureNodeId nid(unsigned number) {
  char text[37];
  // The number fills the last 12 hex digits with zero padding, so text order follows numeric
  // order.
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", number);
  return id<StructureNodeId>(text);
}

struct Spec {
  unsigned number;
  std::optional<unsigned> parent;
  std::uint32_t position;
  // Titles default to "t", so only specs that set a title differ in title.
  const char* title = "t";
};

// Every node gets type "section"; a spec repeating a number overwrites the earlier node.
StructureMap structure_of(std::initializer_list<Spec> specs) {
  StructureMap map;
  for (const Spec& s : specs) {
    StructureNode n;
    n.id = nid(s.number);
    n.title = s.title;
    n.node_type = "section";
    if (s.parent) n.parent = nid(*s.parent);
    n.position = s.position;
    map[n.id] = n;
  }
  return map;
}

std::string failure(const StructureMap& map) {
  auto result = structure::validate_structure(map);
  // Returns "ok" or the error's display text, so each test compares a single string.
  return result ? "ok" : result.error().display();
}

TEST(ValidateStructure, AcceptsForests) {
  EXPECT_EQ(failure({}), "ok");
  // Two roots at positions 0 and 1, two children of node 1, and one grandchild under node 3.
  EXPECT_EQ(failure(structure_of({{1, {}, 0}, {2, {}, 1}, {3, 1, 0}, {4, 1, 1}, {5, 3, 0}})), "ok");
  // Equal positions under different parents are no clash.
  EXPECT_EQ(failure(structure_of({{1, {}, 0}, {2, 1, 0}, {3, 2, 0}})), "ok");
}

TEST(ValidateStructure, Messages) {
  const std::string n1 = nid(1).to_string(), n2 = nid(2).to_string(), n9 = nid(9).to_string();
  struct Case {
    StructureMap map;
    std::string message;
  };
  // Missing parents are checked first, then cycles, then duplicate sibling positions; the first
  // failing pass decides the message. A root's parent prints as None and any other parent as
  // Some(StructureNodeId(...)).
  const Case cases[] = {
      {structure_of({{1, {}, 0}, {2, 9, 0}}),
       "invalid structure: node " + n2 + " references nonexistent parent " + n9},
      {structure_of({{1, {}, 0}, {2, 2, 0}}),
       "invalid structure: cycle detected in parent chain involving node " + n2},
      // Node 1 hangs below the cycle of 5 and 6: the lowest identifier is named.
      {structure_of({{1, 5, 0}, {5, 6, 0}, {6, 5, 0}}),
       "invalid structure: cycle detected in parent chain involving node " + n1},
      {structure_of({{1, {}, 0}, {2, {}, 0}}),
       "invalid structure: duplicate position 0 among siblings with parent None"},
      {structure_of({{1, {}, 0}, {2, 1, 3}, {3, 1, 3}}),
       "invalid structure: duplicate position 3 among siblings with parent "
       "Some(StructureNodeId(" +
           n1 + "))"},
      // The first pass wins over the third.
      {structure_of({{1, {}, 0}, {2, {}, 0}, {3, 9, 0}}),
       "invalid structure: node " + nid(3).to_string() + " references nonexistent parent " + n9},
      // The second pass wins over the third.
      {structure_of({{1, {}, 0}, {2, {}, 0}, {3, 3, 0}}),
       "invalid structure: cycle detected in parent chain involving node " + nid(3).to_string()},
      // Node 3 repeats node 2 before node 5 repeats node 1.
      {structure_of({{1, {}, 0}, {2, 9, 7}, {3, 9, 7}, {5, {}, 0}, {9, {}, 1}}),
       "invalid structure: duplicate position 7 among siblings with parent "
       "Some(StructureNodeId(" +
           n9 + "))"},
  };
  for (const Case& c : cases) {
    auto result = structure::validate_structure(c.map);
    // ASSERT stops the loop before error() is read on a success.
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidStructure);
    EXPECT_EQ(result.error().display(), c.message);
  }
}

// A chain this deep would take billions of steps if every node walked its whole
// chain; it also checks that a node far below the cycle is the one named.
TEST(ValidateStructure, DeepChainIntoCycle) {
  // Nodes 1 to 50,000 each point to the next, and node 50,001 ends the chain as a root.
  constexpr unsigned kDepth = 50000;
  StructureMap map;
  for (unsigned i = 1; i <= kDepth; ++i) {
    StructureNode n;
    n.id = nid(i);
    n.parent = nid(i + 1);
    map[n.id] = n;
  }
  map[nid(kDepth + 1)] = StructureNode{nid(kDepth + 1), "", "", std::nullopt, 0, {}, {}};
  // The chain is valid first; pointing the root back at node 50,000 then closes a cycle that node
  // 1 hangs below.
  EXPECT_EQ(failure(map), "ok");
  map[nid(kDepth + 1)].parent = nid(kDepth);
  EXPECT_EQ(failure(map), "invalid structure: cycle detected in parent chain involving node " +
                              nid(1).to_string());
}

TEST(CountInversions, Table) {
  struct Case {
    std::vector<std::uint64_t> values;
    std::uint64_t inversions;
  };
  // An inversion is a pair i < j with values[i] > values[j], and ties do not count. For {2,1,2,1}
  // the index pairs (0,1), (0,3) and (2,3) give 3.
  const Case cases[] = {
      {{}, 0},     {{5}, 0},       {{1, 2, 3}, 0},    {{3, 2, 1}, 3},        {{1, 2, 0}, 2},
      {{1, 1}, 0}, {{2, 2, 1}, 2}, {{2, 1, 2, 1}, 3}, {{4, 3, 2, 1, 0}, 10},
  };
  for (const Case& c : cases) EXPECT_EQ(structure::count_inversions(c.values), c.inversions);
}

TEST(CountInversions, MatchesPairCount) {
  std::mt19937_64 rng(7);
  // Values below 20 force many ties; the brute-force pair count below is the reference.
  for (std::size_t n : {2u, 3u, 17u, 100u, 333u}) {
    std::vector<std::uint64_t> values(n);
    for (auto& v : values) v = rng() % 20;
    std::uint64_t pairs = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) pairs += values[i] > values[j];
    }
    EXPECT_EQ(structure::count_inversions(values), pairs) << n;
  }
}

TEST(KendallTauDistance, Table) {
  const auto a = nid(1), b = nid(2), c = nid(3), d = nid(4);
  using Order = std::vector<StructureNodeId>;
  struct Case {
    Order first, second;
    double distance;
  };
  // Distance is the share of common pairs ordered differently. {a,b,c} against {b,c,a} reverses
  // (a,b) and (a,c) but keeps (b,c): 2/3.
  const Case cases[] = {
      {{}, {}, 0.0},
      {{a}, {a}, 0.0},
      {{a, b, c}, {a, b, c}, 0.0},
      {{a, b, c}, {c, b, a}, 1.0},
      {{a, b, c}, {b, c, a}, 2.0 / 3.0},
      // Members missing from the first order are skipped; one common member is 0.
      {{a, b}, {d, b, c}, 0.0},
      {{a, b, c}, {d, c, a}, 1.0},
      // A repeated member ranks by its later index: ranks 2, 1.
      {{a, b, a}, {a, b}, 1.0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(structure::kendall_tau_distance(k.first, k.second), k.distance);
  }
}

TEST(GroupByParent, SiblingOrderByPositionThenIdentifier) {
  // Siblings sort by position and then by identifier. Among the roots, 3 (position 0) comes before
  // 1 and 6 (both at 5). Under node 1, node 4 (position 2) comes before 2 and 5 (both at 9).
  auto groups = structure::group_by_parent(
      structure_of({{1, {}, 5}, {2, 1, 9}, {3, {}, 0}, {4, 1, 2}, {5, 1, 9}, {6, {}, 5}}));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[std::nullopt], (std::vector{nid(3), nid(1), nid(6)}));
  EXPECT_EQ(groups[nid(1)], (std::vector{nid(4), nid(2), nid(5)}));
  EXPECT_TRUE(structure::group_by_parent({}).empty());
}

TEST(StructureDelta, Scores) {
  const StructureMap three_children =
      structure_of({{1, {}, 0}, {2, 1, 0, "a"}, {3, 1, 1, "b"}, {4, 1, 2, "c"}});
  struct Case {
    const char* what;
    StructureMap older, newer;
    double delta;
  };
  // Scores are compared as exact doubles, so they depend on the order of arithmetic in
  // structure_delta; rotated children give 0.19999999999999998, not 0.2.
  const Case cases[] = {
      {"both empty", {}, {}, 0.0},
      {"all added", {}, structure_of({{1, {}, 0}, {2, 1, 0}, {3, {}, 1}}), 0.15},
      {"all removed", structure_of({{1, {}, 0}, {2, 1, 0}}), {}, 0.2},
      {"two top-level nodes replaced by three", structure_of({{1, {}, 0}, {2, {}, 1}}),
       structure_of({{3, {}, 0}, {4, {}, 1}, {5, {}, 2}}), 0.17},
      {"children rotated", three_children,
       structure_of({{1, {}, 0}, {2, 1, 2, "a"}, {3, 1, 0, "b"}, {4, 1, 1, "c"}}),
       0.19999999999999998},
      {"children reversed", three_children,
       structure_of({{1, {}, 0}, {2, 1, 2, "a"}, {3, 1, 1, "b"}, {4, 1, 0, "c"}}), 0.3},
      {"top level relabeled and reversed",
       structure_of({{1, {}, 0, "x"}, {2, {}, 1, "y"}, {3, {}, 2, "z"}}),
       structure_of({{1, {}, 2, "X"}, {2, {}, 1, "Y"}, {3, {}, 0, "Z"}}), 0.4},
      {"one of four relabeled", three_children,
       structure_of({{1, {}, 0}, {2, 1, 0, "A"}, {3, 1, 1, "b"}, {4, 1, 2, "c"}}), 0.025},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(structure::structure_delta(c.older, c.newer), c.delta) << c.what;
  }
}

TEST(StructureDelta, IgnoresTypeHashAndReferences) {
  StructureMap older = structure_of({{1, {}, 0}, {2, 1, 0}});
  StructureMap newer = older;
  // Node type, content hash and concept references are all changed, and none of them moves the
  // delta.
  StructureNode& n = newer[nid(2)];
  n.node_type = "chapter";
  n.content_hash.bytes[0] = 1;
  n.concept_refs.push_back(id<ConceptId>("00000000-0000-4000-8000-00000000000a"));
  EXPECT_EQ(structure::structure_delta(older, newer), 0.0);
}

TEST(StructureDelta, StaysAtMostPointSix) {
  // Every common node relabeled and every group reversed, beside removals and
  // additions under a parent that exists only in one map.
  StructureMap older = structure_of(
      {{1, {}, 0, "a"}, {2, {}, 1, "b"}, {3, 1, 0, "c"}, {4, 1, 1, "d"}, {7, 4, 0}, {8, 4, 1}});
  StructureMap newer = structure_of(
      {{1, {}, 1, "A"}, {2, {}, 0, "B"}, {3, 1, 1, "C"}, {4, 1, 0, "D"}, {9, 3, 0}, {10, 3, 1}});
  double delta = structure::structure_delta(older, newer);
  // The case is built to come close to the 0.6 ceiling named by the test.
  EXPECT_GT(delta, 0.45);
  EXPECT_LE(delta, 0.6);
  // Two disjoint single-node maps must also stay within the ceiling.
  EXPECT_LE(structure::structure_delta(structure_of({{1, {}, 0}}), structure_of({{2, {}, 0}})),
            0.6);
}

}  // namespace
}  // namespace korvale
