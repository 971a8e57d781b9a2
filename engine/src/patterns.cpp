// Patterns: grouping identical clusters by a hash of their key and a bitwise comparison
// with each candidate pattern's representative (see patterns.h).
#include "patterns.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>

namespace velmor::engine {

namespace {

// Comparing bits keeps equality in step with the hash: 0.0 and -0.0 count as different, while a
// NaN equals a NaN of the same bits.
std::uint64_t bits_of(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// What the structure reads of the position of row r of a cluster starting at row first.
std::uint64_t position_key(const Dataset& data, Structure structure, std::size_t first, std::size_t r) {
  // For ar1 only the distance from the cluster's first row counts, so positions 2, 3, 5 and 7, 8,
  // 10 both give 0, 1, 3 and can share a pattern. For unstructured the index itself counts, so the
  // same shift keeps them apart. The other two structures ignore positions.
  switch (structure) {
    case Structure::ar1: return bits_of(data.position[r] - data.position[first]);
    case Structure::unstructured: return static_cast<std::uint64_t>(data.position_index[r]);
    case Structure::independence:
    case Structure::exchangeable: return 0;
  }
  return 0;
}

// FNV-1a over 64-bit words.
struct KeyHash {
  std::uint64_t value = 14695981039346656037ull;
  void add(std::uint64_t word) {
    // Takes the low byte first by shifting, so the hash does not depend on the machine's byte
    // order.
    for (int byte = 0; byte < 8; ++byte) {
      value ^= (word >> (8 * byte)) & 0xffu;
      value *= 1099511628211ull;
    }
  }
};

// Must read nothing that same_pattern does not compare; otherwise equal clusters could land under
// different hashes and never be matched.
std::uint64_t cluster_hash(const Dataset& data, Structure structure, std::size_t k) {
  std::size_t first = data.cluster_start[k], end = data.cluster_start[k + 1];
  KeyHash hash;
  hash.add(end - first);
  hash.add(bits_of(data.cluster_weight[k]));
  for (std::size_t r = first; r < end; ++r) {
    hash.add(static_cast<std::uint64_t>(data.response[r]));
    for (std::size_t column = 0; column < data.columns; ++column) hash.add(bits_of(data.row_covariates(r)[column]));
    hash.add(position_key(data, structure, first, r));
  }
  return hash.value;
}

// Settles what the hash only suggests. Rows are compared pairwise in their stored order, so the
// same rows in another order make another pattern.
bool same_pattern(const Dataset& data, Structure structure, std::size_t a, std::size_t b) {
  std::size_t size = data.cluster_size(a);
  if (data.cluster_size(b) != size) return false;
  if (bits_of(data.cluster_weight[a]) != bits_of(data.cluster_weight[b])) return false;
  std::size_t first_a = data.cluster_start[a], first_b = data.cluster_start[b];
  for (std::size_t i = 0; i < size; ++i) {
    std::size_t ra = first_a + i, rb = first_b + i;
    if (data.response[ra] != data.response[rb]) return false;
    // Without covariates the rows hold no storage to compare (memcmp must not see null).
    if (data.columns > 0 &&
        std::memcmp(data.row_covariates(ra), data.row_covariates(rb), data.columns * sizeof(double)) != 0) {
      return false;
    }
    if (position_key(data, structure, first_a, ra) != position_key(data, structure, first_b, rb)) return false;
  }
  return true;
}

// Patterns are numbered by first appearance: clusters A, B, A give pattern_of_cluster 0, 1, 0, and
// pattern 0 lists clusters 0 and 2.
void group_clusters(const Dataset& data, Structure structure, PatternSet* out) {
  std::size_t clusters = data.cluster_count();
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> patterns_of_hash;  // hash -> pattern numbers
  patterns_of_hash.reserve(clusters);
  out->pattern_of_cluster.resize(clusters);
  for (std::size_t k = 0; k < clusters; ++k) {
    std::vector<std::size_t>& candidates = patterns_of_hash[cluster_hash(data, structure, k)];
    // One past the last pattern means "no match", and is also the number a new pattern will get.
    std::size_t found = out->patterns.size();
    for (std::size_t candidate : candidates) {
      if (same_pattern(data, structure, out->patterns[candidate].representative(), k)) {
        found = candidate;
        break;
      }
    }
    if (found == out->patterns.size()) {
      candidates.push_back(found);
      out->patterns.emplace_back();
      // One weight serves the whole pattern, because same_pattern requires equal weights.
      out->patterns.back().weight = data.cluster_weight[k];
    }
    out->patterns[found].clusters.push_back(k);
    out->pattern_of_cluster[k] = found;
  }
}

}  // namespace

// Running out of memory midway leaves an empty set and not a partial grouping.
Status find_patterns(const Dataset& data, Structure structure, PatternSet* out) {
  *out = PatternSet{};
  try {
    group_clusters(data, structure, out);
  } catch (const std::bad_alloc&) {
    *out = PatternSet{};
    return fault(kOutOfMemory, "not enough memory to group " + std::to_string(data.cluster_count()) +
                                   " clusters into patterns");
  }
  return ok_status();
}

}  // namespace velmor::engine
