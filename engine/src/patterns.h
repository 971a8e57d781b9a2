// Patterns: clusters that contribute the same likelihood term, found once so that the
// term is evaluated once and weighted by its count.
//
// Two clusters form one pattern when they have the same size, the same responses and
// bitwise equal covariate rows in the same order, the same weight (bitwise), and what the
// structure reads of the positions: for AR(1) the differences of the positions from the
// cluster's first position (so clusters with the same gaps match), for unstructured the
// position indices; independence and exchangeable ignore positions. Comparing bits,
// never tolerances, means two clusters share a pattern only when any likelihood computed
// from the representative is exactly theirs; 0.0 and -0.0 count as different, which only
// costs a pattern. Patterns are numbered in order of first appearance; each lists its
// clusters in ascending order (for per-cluster scores), the first being its
// representative. Found by hashing each cluster's key and comparing it with the
// representatives of equal hashes: O(rows) expected time.
#pragma once

#include <cstddef>
#include <vector>

#include "data.h"
#include "status.h"

namespace velmor::engine {

struct Pattern {
  std::vector<std::size_t> clusters;  // ascending; clusters[0] is the representative
  double weight = 1.0;                // the weight of each of its clusters

  std::size_t representative() const { return clusters.front(); }
  std::size_t count() const { return clusters.size(); }
};

struct PatternSet {
  std::vector<Pattern> patterns;              // in order of first appearance
  std::vector<std::size_t> pattern_of_cluster;  // one per cluster of the data set
};

// Fills *out with the patterns of the data under the structure; on a fault (only
// kOutOfMemory) *out is left empty.
Status find_patterns(const Dataset& data, Structure structure, PatternSet* out);

}  // namespace velmor::engine
