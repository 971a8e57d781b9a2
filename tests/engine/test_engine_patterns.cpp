// Patterns: the Ohio wheeze data (537 children, 4 visits, a constant smoking covariate)
// form 32 patterns, 2 smoking groups times 16 response sequences, each counted as a
// plain tally of the file's rows gives; that holds with the rows shuffled and sorted
// back by position. Hand-made clusters show what splits a pattern (weights, the sign of
// zero, one bit of a covariate, sizes, gaps for AR(1), position indices for
// unstructured) and what does not (ids out of order, positions out of order). Random
// clusters are checked against a brute-force comparison of every pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data.h"
#include "engine_fixture.h"
#include "patterns.h"

namespace {

using namespace velmor::engine;
using velmor::engine::testing::RawData;

// Both the Ohio test and the random test run through this list, while the hand-made rows name
// their own structure. A structure added here must also give 32 patterns on the Ohio data, and
// needs its own branch in brute_key if its patterns depend on positions.
const Structure kStructures[] = {Structure::independence, Structure::exchangeable, Structure::ar1,
                                 Structure::unstructured};

// Each pattern lists its clusters in ascending order, every cluster exactly once, and
// pattern_of_cluster agrees; patterns appear in the order of their first cluster.
void expect_consistent(const PatternSet& set, std::size_t clusters, const std::string& name) {
  // The size is asserted before the loops because pattern_of_cluster[k] is indexed without a
  // further check. An ASSERT in a helper returns from the helper only, so the calling test carries
  // on after a failure here.
  ASSERT_EQ(set.pattern_of_cluster.size(), clusters) << name;
  std::vector<int> seen(clusters, 0);
  for (std::size_t p = 0; p < set.patterns.size(); ++p) {
    const Pattern& pattern = set.patterns[p];
    ASSERT_FALSE(pattern.clusters.empty()) << name << ": pattern " << p;
    if (p > 0) {
      EXPECT_LT(set.patterns[p - 1].representative(), pattern.representative()) << name << ": pattern " << p;
    }
    for (std::size_t i = 0; i < pattern.count(); ++i) {
      std::size_t k = pattern.clusters[i];
      if (i > 0) {
        EXPECT_LT(pattern.clusters[i - 1], k) << name << ": pattern " << p;
      }
      // The strict order above rules out a repeat within one pattern; this tally catches a cluster
      // that sits in two patterns or in none, since the last loop wants exactly 1 for each.
      ++seen[k];
      EXPECT_EQ(set.pattern_of_cluster[k], p) << name << ": cluster " << k;
    }
  }
  for (std::size_t k = 0; k < clusters; ++k) EXPECT_EQ(seen[k], 1) << name << ": cluster " << k;
}

using velmor::engine::testing::OhioRow;

std::vector<OhioRow> read_ohio() { return velmor::engine::testing::read_ohio(VELMOR_EXAMPLE_DATA_DIR); }

// Covariates are laid out row by row, age then smoke, to match columns = 2. Weights are left
// unset, which is why the Ohio test expects a weight of 1.0 for each pattern. Without positions,
// the order of a child's rows is the order of its visits.
RawData ohio_raw(const std::vector<OhioRow>& rows, bool with_position) {
  RawData raw;
  raw.columns = 2;
  raw.names = {"age", "smoke"};
  for (const OhioRow& row : rows) {
    raw.response.push_back(row.resp);
    raw.covariates.push_back(row.age);
    raw.covariates.push_back(row.smoke);
    raw.cluster.push_back(row.id);
    if (with_position) raw.position.push_back(row.age);
  }
  return raw;
}

TEST(Patterns, OhioHas537ClustersIn32Patterns) {
  std::vector<OhioRow> rows = read_ohio();
  // 537 children times 4 visits is 2148 rows.
  ASSERT_EQ(rows.size(), 2148u) << "ohio.csv not found or short";

  // The reference tally: a child's smoking value and its responses in age order.
  std::map<std::int64_t, std::map<double, double>> response_at_age;
  std::map<std::int64_t, double> smoke_of;
  for (const OhioRow& row : rows) {
    // The inner map sorts by age, so a child's responses come out in visit order wherever its rows
    // stand in the file.
    response_at_age[row.id][row.age] = row.resp;
    smoke_of[row.id] = row.smoke;
  }
  std::map<std::string, std::size_t> tally;
  for (const auto& child : response_at_age) {
    // The key is text: smoking value 1 with responses 0, 1, 0, 1 gives "1.000000:0101". The lookup
    // key built from the dataset further down must be spelled the same way, hence to_string of the
    // same double there and the cast to int here, which leaves one digit per visit.
    std::string key = std::to_string(smoke_of[child.first]) + ":";
    for (const auto& visit : child.second) key += std::to_string(static_cast<int>(visit.second));
    ++tally[key];
  }
  ASSERT_EQ(tally.size(), 32u);

  // The file as it is, and shuffled with the visits' ages as positions.
  std::vector<OhioRow> shuffled = rows;
  // The seed is fixed, but the standard leaves the exact permutation made by std::shuffle to the
  // library. No expected value depends on which permutation comes out.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(20261222));
  const std::pair<const char*, RawData> inputs[] = {{"file order", ohio_raw(rows, false)},
                                                    {"shuffled, age as position", ohio_raw(shuffled, true)}};
  for (const auto& input : inputs) {
    Dataset data;
    Status status = build_dataset(input.second.input(), &data);
    ASSERT_TRUE(status.ok()) << input.first << ": " << status.message;
    ASSERT_EQ(data.cluster_count(), 537u) << input.first;
    // The count stays 32 for ar1 and unstructured too, because the children share one visit
    // schedule and positions therefore split nothing.
    for (Structure structure : kStructures) {
      std::string name = std::string(input.first) + ", " + structure_name(structure);
      PatternSet set;
      ASSERT_TRUE(find_patterns(data, structure, &set).ok()) << name;
      EXPECT_EQ(set.patterns.size(), 32u) << name;
      expect_consistent(set, data.cluster_count(), name);
      for (const Pattern& pattern : set.patterns) {
        std::size_t k = pattern.representative();
        // Clusters are numbered 0 to 536 in the dataset, so cluster_id is needed to get back to
        // the file's id, by which smoke_of is keyed.
        std::string key = std::to_string(smoke_of[data.cluster_id[k]]) + ":";
        for (std::size_t r = data.cluster_start[k]; r < data.cluster_start[k + 1]; ++r) {
          key += std::to_string(data.response[r]);
        }
        // A key that the file never produced is inserted by operator[] with a tally of 0, so it
        // shows up as a count mismatch.
        EXPECT_EQ(pattern.count(), tally[key]) << name << ": pattern " << key;
        EXPECT_EQ(pattern.weight, 1.0) << name;
      }
    }
  }
}

struct FixtureRow {
  const char* name;
  std::vector<std::int64_t> cluster;
  std::vector<double> response;
  std::vector<double> covariate;  // one column
  std::vector<double> position;   // empty: none
  std::vector<double> weight;     // empty: none
  Structure structure;
  // Worked case, "ids out of order": the ids 2, 1, 2, 1, 3, 3, 4, 4 make id 2 cluster 0 and id 1
  // cluster 1. Their responses are 0,1 and 1,0; ids 3 and 4 repeat these in turn, giving {0, 1, 0,
  // 1}.
  std::vector<std::size_t> pattern_of_cluster;  // clusters in order of first appearance
};

TEST(Patterns, WhatSplitsAPatternAndWhatDoesNot) {
  // The nearest double above 1.0, so a comparison with any tolerance would wrongly join the two
  // clusters.
  const double one_bit_above_1 = std::nextafter(1.0, 2.0);
  // In the ar1 row, positions 1,2,4 and 5,6,8 both lie 0,1,3 from their start and join, while
  // 1,3,4 gives 0,2,3 and splits. The same positions split three ways under unstructured and not
  // at all under exchangeable. The zero row needs a bitwise comparison, since 0.0 == -0.0 is true.
  // In the rows with positions out of order, sorting cluster 1 by position turns responses 1,0 and
  // covariates 7,3 into 0,1 and 3,7, which is cluster 2.
  const FixtureRow rows[] = {
      {"ids out of order", {2, 1, 2, 1, 3, 3, 4, 4}, {0, 1, 1, 0, 0, 1, 1, 0}, {5, 5, 5, 5, 5, 5, 5, 5}, {}, {},
       Structure::exchangeable, {0, 1, 0, 1}},
      {"a weight splits", {2, 1, 2, 1, 3, 3, 4, 4}, {0, 1, 1, 0, 0, 1, 1, 0}, {5, 5, 5, 5, 5, 5, 5, 5}, {},
       {1, 1, 1, 1, 2, 2, 1, 1}, Structure::exchangeable, {0, 1, 2, 1}},
      {"equal weights other than 1 join", {1, 1, 2, 2}, {0, 1, 0, 1}, {0, 0, 0, 0}, {}, {0.5, 0.5, 0.5, 0.5},
       Structure::exchangeable, {0, 0}},
      {"0 and -0 split", {1, 2, 3}, {1, 0, 1}, {0.0, 0.0, -0.0}, {}, {}, Structure::independence, {0, 1, 2}},
      {"one bit of a covariate splits", {1, 1, 2, 2, 3, 3}, {1, 0, 1, 0, 1, 0}, {1, 3, one_bit_above_1, 3, 1, 3}, {},
       {}, Structure::exchangeable, {0, 1, 0}},
      {"sizes split", {1, 1, 2, 2, 2, 3, 3}, {0, 1, 0, 1, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 0}, {}, {},
       Structure::exchangeable, {0, 1, 0}},
      {"response order counts", {1, 1, 2, 2}, {0, 1, 1, 0}, {0, 0, 0, 0}, {}, {}, Structure::exchangeable, {0, 1}},
      {"ar1: equal gaps join", {1, 1, 1, 2, 2, 2, 3, 3, 3}, {0, 1, 0, 0, 1, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0},
       {1, 2, 4, 5, 6, 8, 1, 3, 4}, {}, Structure::ar1, {0, 0, 1}},
      {"unstructured: position indices split", {1, 1, 1, 2, 2, 2, 3, 3, 3}, {0, 1, 0, 0, 1, 0, 0, 1, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 4, 5, 6, 8, 1, 3, 4}, {}, Structure::unstructured, {0, 1, 2}},
      {"unstructured: same positions join", {1, 1, 2, 2, 3, 3}, {0, 1, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0},
       {1, 2, 2, 3, 1, 2}, {}, Structure::unstructured, {0, 1, 0}},
      {"exchangeable ignores positions", {1, 1, 1, 2, 2, 2, 3, 3, 3}, {0, 1, 0, 0, 1, 0, 0, 1, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 4, 5, 6, 8, 1, 3, 4}, {}, Structure::exchangeable, {0, 0, 0}},
      {"positions out of order", {1, 1, 2, 2}, {1, 0, 0, 1}, {7, 3, 3, 7}, {2, 1, 1, 2}, {}, Structure::ar1, {0, 0}},
      {"positions out of order, unstructured", {1, 1, 2, 2}, {1, 0, 0, 1}, {7, 3, 3, 7}, {2, 1, 1, 2}, {},
       Structure::unstructured, {0, 0}},
      {"no covariates: responses alone", {1, 1, 2, 2, 3, 3}, {0, 1, 0, 1, 1, 0}, {}, {}, {}, Structure::exchangeable,
       {0, 0, 1}},
  };
  for (const FixtureRow& row : rows) {
    RawData raw;
    // With no covariates the column count must be 0, so that it agrees with the empty covariate
    // vector.
    raw.columns = row.covariate.empty() ? 0 : 1;
    raw.cluster = row.cluster;
    raw.response = row.response;
    raw.covariates = row.covariate;
    raw.position = row.position;
    raw.weight = row.weight;
    Dataset data;
    Status status = build_dataset(raw.input(), &data);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    PatternSet set;
    ASSERT_TRUE(find_patterns(data, row.structure, &set).ok()) << row.name;
    EXPECT_EQ(set.pattern_of_cluster, row.pattern_of_cluster) << row.name;
    expect_consistent(set, data.cluster_count(), row.name);
    // Weight is part of what defines a pattern, so the pattern's single weight must hold for each
    // member and not just the first.
    for (const Pattern& pattern : set.patterns) {
      for (std::size_t k : pattern.clusters) EXPECT_EQ(pattern.weight, data.cluster_weight[k]) << row.name;
    }
  }
}

// A cluster's key spelled out, compared with == (the generated data hold no -0 or NaN,
// so == is bitwise equality here).
std::vector<double> brute_key(const Dataset& data, Structure structure, std::size_t k) {
  std::size_t first = data.cluster_start[k];
  std::vector<double> key = {static_cast<double>(data.cluster_size(k)), data.cluster_weight[k]};
  for (std::size_t r = first; r < data.cluster_start[k + 1]; ++r) {
    key.push_back(data.response[r]);
    for (std::size_t column = 0; column < data.columns; ++column) key.push_back(data.row_covariates(r)[column]);
    // Offsets from the first row are equal exactly when the successive gaps are, so a shift of the
    // whole cluster in time leaves the key unchanged.
    if (structure == Structure::ar1) key.push_back(data.position[r] - data.position[first]);
    if (structure == Structure::unstructured) key.push_back(data.position_index[r]);
  }
  return key;
}

TEST(Patterns, RandomClustersMatchAPairwiseComparison) {
  // The standard fixes the output of mt19937 for a given seed, and plain remainders are used in
  // place of library distributions, so the same clusters are generated on every platform.
  std::mt19937 random(12);
  RawData raw;
  raw.columns = 2;
  for (std::int64_t cluster = 0; cluster < 3000; ++cluster) {
    int size = 1 + static_cast<int>(random() % 3);
    double weight = (random() % 5 == 0) ? 2.0 : 1.0;
    double start = static_cast<double>(random() % 4);
    for (int i = 0; i < size; ++i) {
      // 3001 is prime and does not divide 7919, so the 3000 ids are distinct; they begin 0, 1917,
      // 833. The cluster count asserted below would drop if two ids met.
      raw.cluster.push_back(cluster * 7919 % 3001);  // distinct ids, not in order
      raw.response.push_back(static_cast<double>(random() % 2));
      raw.covariates.push_back(static_cast<double>(random() % 2));
      raw.covariates.push_back(0.5);
      // Successive positions in a cluster differ by 0, 1 or 2, so they never descend and the rows
      // are already in position order.
      raw.position.push_back(start + i + static_cast<double>(random() % 2));  // some gaps
      raw.weight.push_back(weight);
    }
  }
  Dataset data;
  ASSERT_TRUE(build_dataset(raw.input(), &data).ok());
  ASSERT_EQ(data.cluster_count(), 3000u);
  for (Structure structure : kStructures) {
    std::vector<std::vector<double>> keys;
    std::vector<std::size_t> expected(data.cluster_count());
    // Holds the first cluster of each pattern found so far. Comparing with that one is enough,
    // because equality of keys carries over to the other members.
    std::vector<std::size_t> first_of_pattern;
    for (std::size_t k = 0; k < data.cluster_count(); ++k) {
      keys.push_back(brute_key(data, structure, k));
      std::size_t p = 0;
      while (p < first_of_pattern.size() && keys[first_of_pattern[p]] != keys[k]) ++p;
      // Running off the end means no earlier key matched, so cluster k opens pattern p. This
      // numbers patterns by first appearance, the order find_patterns must follow, which lets the
      // two vectors be compared directly without matching up labels.
      if (p == first_of_pattern.size()) first_of_pattern.push_back(k);
      expected[k] = p;
    }
    PatternSet set;
    ASSERT_TRUE(find_patterns(data, structure, &set).ok());
    EXPECT_EQ(set.patterns.size(), first_of_pattern.size()) << structure_name(structure);
    EXPECT_EQ(set.pattern_of_cluster, expected) << structure_name(structure);
    expect_consistent(set, data.cluster_count(), structure_name(structure));
  }
}

}  // namespace
