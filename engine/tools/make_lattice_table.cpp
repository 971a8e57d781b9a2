// Writes engine/src/mvn/lattice_table.cpp: for the largest prime below 2^k, k = 5..20,
// a generating vector of 100 components built component by component (construct_lattice).
// Usage: make_lattice_table > engine/src/mvn/lattice_table.cpp  (about a minute).
#include "mvn/lattice.h"

#include <cstdio>
#include <vector>

namespace mvn = velmor::engine::mvn;

namespace {

constexpr int kSmallestExponent = 5;

bool is_prime(std::uint32_t n)
{
  if (n < 2)
    return false;
  for (std::uint32_t d = 2; d <= n / d; ++d)
    if (n % d == 0)
      return false;
  return true;
}

}  // namespace

int main()
{
  std::printf("// Generating vectors of rank-1 lattice rules, written by\n"
              "// engine/tools/make_lattice_table.cpp; do not edit. Rule r has the largest prime\n"
              "// below 2^(r+%d) points; components are chosen one by one to minimise the\n"
              "// worst-case error in the weighted Korobov space described in lattice.h.\n"
              "#include \"mvn/lattice.h\"\n\n"
              "namespace velmor::engine::mvn {\n\n",
              kSmallestExponent);
  std::vector<std::uint32_t> points;
  for (int rule = 0; rule < mvn::kLatticeRules; ++rule) {
    std::uint32_t n = (1u << (rule + kSmallestExponent)) - 1;
    while (!is_prime(n))
      --n;
    points.push_back(n);
  }
  std::printf("namespace {\n\nconst std::uint32_t kLatticeTablePoints[kLatticeRules] = {");
  for (int rule = 0; rule < mvn::kLatticeRules; ++rule)
    std::printf("%s%u", rule ? ", " : "", points[rule]);
  std::printf("};\n\n");
  std::printf("const std::uint32_t kLatticeTableGenerators[kLatticeRules][kLatticeDimensions] = {\n");
  for (int rule = 0; rule < mvn::kLatticeRules; ++rule) {
    std::vector<std::uint32_t> generator;
    mvn::construct_lattice(points[rule], mvn::kLatticeDimensions, generator);
    std::printf("    // %u points\n    {", points[rule]);
    for (int j = 0; j < mvn::kLatticeDimensions; ++j)
      std::printf("%s%s%u", j ? "," : "", j % 10 == 0 ? "\n     " : " ", generator[j]);
    std::printf("},\n");
    std::fflush(stdout);
  }
  std::printf("};\n\n}  // namespace\n\n"
              "std::uint32_t lattice_points(int rule) { return kLatticeTablePoints[rule]; }\n\n"
              "const std::uint32_t* lattice_generator(int rule) { return kLatticeTableGenerators[rule]; }\n\n"
              "}  // namespace velmor::engine::mvn\n");
  return 0;
}
