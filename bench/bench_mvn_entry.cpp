// The engine's rectangle-probability entry velmor_mvn_probability (method chosen by
// dimension and structure) next to the libvelmor.so methods on the same problems, one call per iteration, on one
// thread.
//
// Without arguments of its own the program builds its problems here, in the families of
// mvn_problems.py (random normalised Wishart, AR(1) rho 0.7, exchangeable rho 0.5, one
// factor, near-singular with a near-copy of the first variable; probit-type one-sided
// bounds (-inf, b)), for n = 3, 5, 7, 10, 20, 50, and times:
//   Entry      the entry at abseps 1e-4 and 1e-6 (counters: method, error estimate, points);
//   Mulnor     the general Schervish-type integral, n <= 5 (near-singular n = 3; seconds
//              to minutes beyond), eps 1e-4, 1e-6, one iteration;
//   Exchmvn    the exchangeable integral (exchangeable rows), eps 1e-4, 1e-6;
//   Mvn1/Mvn2  the first- and second-order approximations over all orders (n <= 7) or 200
//              random ones: mvn1 for n <= 10, mvn2 for n <= 7 (near-singular n = 3: the
//              second order takes seconds there).
//
// With --problems=FILE --tasks=FILE (used by mvn_side_by_side.sh) it reads problems in the
// CSV of mvn_problems.py and tasks "id,tol,peer,target,reference", one per peer of each
// (problem, tolerance) with that peer's achieved error as the target. For each (problem,
// tolerance) it walks one ladder of absolute tolerances 1e-2, 10^-2.125, ..., 1e-10
// (eighth decades: coarser steps pass a peer's error by up to 1.8x and more, which at
// n = 50 costs several times the points), from the rung nearest 30 times the target
// tighter (or looser, when that rung already reaches it), each rung run at kSeeds = 10
// seeds of the random shifts (fewer gave a root-mean-square error with some 40 % noise)
// and kept, so that each peer's
// task takes the loosest rung whose error against the reference is <= its own target and
// the second peer reuses the rungs the first one ran. The deterministic methods ignore the
// tolerance: one rung; a call over 30 s runs at one seed and is timed once, as the peers'
// are; no rung follows one whose call took over 20 s, nor one near the point cap. Each task
// is timed as Task/<id>/tol:<tol>/peer:<peer> at its rung over all that rung's seeds (the
// point count varies with the seed): one pass over them when it takes over 0.1 s, else
// repetitions of many calls that cycle through them;
// counters: abseps, rms_error, achieved (0 when no rung reached the target: the last one
// tried is timed), method, points, value.
// With --reference-abseps=E [--reference-points=N] [--reference-seeds=K] it prints
// "id,value,error,points" for every task in place of timing: the mean of K runs (default
// 1) at that tolerance, each of at most N integrand evaluations (default 2^27), with seeds
// the ladder does not use; the error is that of the mean, from the runs' own estimates
// (three standard errors each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velmor.h"
#include "velmor_engine.h"

namespace {

constexpr int kSeeds = 10;  // seeds per rung of the ladder
constexpr double kLadderLoosest = 1e-2;
constexpr int kLadderRungs = 65;  // 1e-2 down to 1e-10 in eighth decades
constexpr double kLadderStep = 0.125;  // decades from one rung to the next
// The walk starts at the rung nearest this many times the target: the lattice method's
// error estimate (three standard errors) is at most some 8 times its actual error, so the
// looser rungs cannot reach the target, and the walk goes looser when the first one does.
constexpr double kLadderStartFactor = 30;
constexpr double kOneSeedSeconds = 30.0;  // a slower call runs at one seed, timed once
constexpr double kOnePassSeconds = 0.1;    // a longer pass over the seeds is timed once
constexpr double kLastRungSeconds = 20.0; // no rung after one whose call took longer

// The entry's default options (its seed and point cap among them).
const velmor_mvn_options& default_options()
{
  static const velmor_mvn_options options = [] {
    velmor_mvn_options o;
    velmor_mvn_default_options(&o);
    return o;
  }();
  return options;
}

std::uint64_t default_seed() { return default_options().seed; }
std::uint64_t reference_seed() { return default_seed() + 1000; }  // one the ladder does not use

// Phi^-1(p) by bisection on the normal function (for the built-in problems only).
double normal_quantile(double p)
{
  double lo = -40, hi = 40;
  for (int i = 0; i < 200 && hi - lo > 1e-15; ++i) {
    const double mid = 0.5 * (lo + hi);
    (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

struct Problem {
  std::string id;
  int n = 0;
  bool exchangeable = false;
  bool near_singular = false;
  double rho = 0.0;  // exchangeable correlation
  std::vector<double> lower, upper, correlation;  // correlation n x n, row-major
};

// ---- problems built here -------------------------------------------------------------

struct Generator {
  std::uint64_t state;
  double uniform()
  {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) * 0x1.0p-53;
  }
  double normal() { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform()); }
};

std::vector<double> random_correlation(int n, Generator& gen)
{
  const int columns = n + 6;  // a common part and n + 5 further columns
  std::vector<double> rows(static_cast<std::size_t>(n) * columns);
  for (double& x : rows)
    x = gen.normal();
  std::vector<double> corr(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double dot = 0, ii = 0, jj = 0;
      for (int k = 0; k < columns; ++k) {
        dot += rows[i * columns + k] * rows[j * columns + k];
        ii += rows[i * columns + k] * rows[i * columns + k];
        jj += rows[j * columns + k] * rows[j * columns + k];
      }
      corr[i * n + j] = i == j ? 1.0 : dot / std::sqrt(ii * jj);
    }
  return corr;
}

Problem built_problem(const char* family, int n)
{
  Generator gen{20261222u + static_cast<std::uint64_t>(n)};
  Problem p;
  p.id = std::string(family) + "-" + std::to_string(n);
  p.n = n;
  p.correlation.assign(static_cast<std::size_t>(n) * n, 0.0);
  const std::string f = family;
  if (f == "random") {
    p.correlation = random_correlation(n, gen);
  } else if (f == "near_singular") {
    // The last variable a near-copy of the first: correlation 1 - 1e-7 with it.
    const double c = 1 - 1e-7;
    const std::vector<double> base = random_correlation(n - 1, gen);
    for (int i = 0; i < n - 1; ++i)
      for (int j = 0; j < n - 1; ++j)
        p.correlation[i * n + j] = base[i * (n - 1) + j];
    for (int j = 0; j < n - 1; ++j)
      p.correlation[(n - 1) * n + j] = p.correlation[j * n + n - 1] = c * base[j];
    p.correlation[(n - 1) * n + n - 1] = 1.0;
    p.near_singular = true;
  } else {
    std::vector<double> loadings(n);
    for (int i = 0; i < n; ++i)
      loadings[i] = f == "exchangeable" ? std::sqrt(0.5) : 0.3 + 0.6 * gen.uniform();
    p.exchangeable = f == "exchangeable";
    p.rho = 0.5;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        p.correlation[i * n + j] =
            i == j ? 1.0 : f == "ar1" ? std::pow(0.7, std::abs(i - j)) : loadings[i] * loadings[j];
  }
  // Probit-type bounds: moderate probabilities at every n.
  const double z = normal_quantile(std::pow(0.5, 1.0 / n));
  p.lower.assign(n, -INFINITY);
  p.upper.resize(n);
  for (double& b : p.upper)
    b = z + 0.5 * gen.normal();
  return p;
}

// ---- problems read from mvn_problems.py's CSV ----------------------------------------

std::vector<std::string> split(const std::string& line, char separator)
{
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == separator)
      fields.emplace_back();
    else if (c != '\r' && c != '\n')
      fields.back() += c;
  }
  return fields;
}

std::vector<double> numbers(const std::string& text)
{
  std::vector<double> values;
  for (const std::string& word : split(text, ' '))
    if (!word.empty())
      values.push_back(std::strtod(word.c_str(), nullptr));
  return values;
}

// Rows of a CSV file with a header line, as field lists; exits on a missing file.
std::vector<std::vector<std::string>> read_csv(const char* path)
{
  std::FILE* file = std::fopen(path, "r");
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  std::vector<std::vector<std::string>> rows;
  std::string line;
  bool header = true;
  for (int c = std::fgetc(file);; c = std::fgetc(file)) {
    if (c == '\n' || c == EOF) {
      if (!header && !line.empty())
        rows.push_back(split(line, ','));
      header = false;
      line.clear();
      if (c == EOF)
        break;
    } else {
      line += static_cast<char>(c);
    }
  }
  std::fclose(file);
  return rows;
}

// Columns: id, family, n, side, lower, upper, corr, loadings, rho.
std::vector<Problem> read_problems(const char* path)
{
  std::vector<Problem> problems;
  for (const auto& row : read_csv(path)) {
    Problem p;
    p.id = row.at(0);
    p.n = std::atoi(row.at(2).c_str());
    p.lower = numbers(row.at(4));
    p.upper = numbers(row.at(5));
    p.correlation = numbers(row.at(6));
    problems.push_back(p);
  }
  return problems;
}

// ---- the entry -----------------------------------------------------------------------

velmor_mvn_result entry(const Problem& p, double abseps, std::uint64_t seed,
                        std::uint64_t max_points = default_options().max_points)
{
  velmor_mvn_options options = default_options();
  options.abseps = abseps;
  options.seed = seed;
  options.max_points = max_points;
  velmor_mvn_result result;
  velmor_mvn_probability(static_cast<std::size_t>(p.n), p.lower.data(), p.upper.data(),
                         p.correlation.data(), VELMOR_MVN_CORRELATION, &options, &result, nullptr, 0);
  return result;
}

void BM_Entry(benchmark::State& state, const Problem& p, double abseps)
{
  velmor_mvn_result result;
  for (auto _ : state) {
    result = entry(p, abseps, default_seed());
    benchmark::DoNotOptimize(result);
  }
  state.counters["method"] = static_cast<double>(result.method);
  state.counters["error"] = result.error;
  state.counters["points"] = static_cast<double>(result.points);
  state.counters["probability"] = result.value;
}

// ---- the libvelmor.so methods --------------------------------------------------------

void BM_Mulnor(benchmark::State& state, const Problem& p, double eps)
{
  const int n = p.n;
  std::vector<double> packed;  // below the diagonal, row by row
  for (int i = 1; i < n; ++i)
    for (int j = 0; j < i; ++j)
      packed.push_back(p.correlation[i * n + j]);
  std::vector<int> codes(n, 1);  // (-inf, upper]
  double prob = 0, bound = 0;
  int fault = 0;
  for (auto _ : state) {
    mulnor(p.upper.data(), p.lower.data(), packed.data(), eps, n, codes.data(), &prob, &bound, &fault);
    benchmark::DoNotOptimize(prob);
  }
  state.counters["error"] = bound;
  state.counters["probability"] = prob;
  state.counters["fault"] = fault;
}

void BM_Exchmvn(benchmark::State& state, const Problem& p, double eps)
{
  std::vector<double> lower(p.n + 1), upper(p.n + 1);  // 1-based
  for (int i = 0; i < p.n; ++i) {
    lower[i + 1] = p.lower[i];
    upper[i + 1] = p.upper[i];
  }
  double prob = 0;
  for (auto _ : state) {
    prob = exchmvn(p.n, lower.data(), upper.data(), p.rho, eps);
    benchmark::DoNotOptimize(prob);
  }
  state.counters["probability"] = prob;
}

template <void (*driver)(int, const double*, const double*, const double*, int, double, double*,
                         double*, int*)>
void BM_Approximation(benchmark::State& state, const Problem& p)
{
  constexpr int kRow = 20;  // 1-based tables with rows of 20
  const int n = p.n;
  std::vector<double> a(kRow), b(kRow), r(kRow * kRow);
  for (int i = 0; i < n; ++i) {
    a[i + 1] = std::fmax(p.lower[i], -40.0);
    b[i + 1] = p.upper[i];
    for (int j = 0; j < n; ++j)
      r[(i + 1) * kRow + j + 1] = p.correlation[i * n + j];
  }
  const int nsim = n <= 7 ? 0 : 200;
  double prob = 0, err = 0;
  int ifail = 0;
  for (auto _ : state) {
    driver(n, a.data(), b.data(), r.data(), nsim, 1e-6, &prob, &err, &ifail);
    benchmark::DoNotOptimize(prob);
  }
  state.counters["probability"] = prob;
  state.counters["error"] = err;
  state.counters["ifail"] = ifail;
}

void register_built_in()
{
  static std::vector<Problem> problems;
  for (const char* family : {"random", "ar1", "exchangeable", "factor", "near_singular"})
    for (int n : {3, 5, 7, 10, 20, 50})
      problems.push_back(built_problem(family, n));
  for (const Problem& p : problems) {
    for (double eps : {1e-4, 1e-6}) {
      const std::string tol = eps == 1e-4 ? "/tol:1e-4" : "/tol:1e-6";
      benchmark::RegisterBenchmark(("Entry/" + p.id + tol).c_str(), BM_Entry, p, eps)
          ->Unit(benchmark::kMicrosecond);
      if (p.n <= (p.near_singular ? 3 : 5))
        benchmark::RegisterBenchmark(("Mulnor/" + p.id + tol).c_str(), BM_Mulnor, p, eps)
            ->Unit(benchmark::kMicrosecond)->Iterations(1);
      if (p.exchangeable)
        benchmark::RegisterBenchmark(("Exchmvn/" + p.id + tol).c_str(), BM_Exchmvn, p, eps)
            ->Unit(benchmark::kMicrosecond);
    }
    if (p.n <= 10)
      benchmark::RegisterBenchmark(("Mvn1/" + p.id).c_str(), BM_Approximation<mvn1>, p)
          ->Unit(benchmark::kMicrosecond);
    if (p.n <= (p.near_singular ? 3 : 7))
      benchmark::RegisterBenchmark(("Mvn2/" + p.id).c_str(), BM_Approximation<mvn2>, p)
          ->Unit(benchmark::kMicrosecond);
  }
}

// ---- the side-by-side tasks ----------------------------------------------------------

struct Rung {
  double abseps = 0, rms_error = 0;
  double seconds = 0;  // of one call, at the first seed
  int seeds = 0;       // seeds run: kSeeds, or one after a slow call
  bool last = false;   // no rung follows: a deterministic method, near the point cap, or slow
  velmor_mvn_result result;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rung k of the ladder: the error over kSeeds seeds against the reference.
Rung run_rung(const Problem& p, double reference, int k)
{
  Rung rung;
  rung.abseps = kLadderLoosest * std::pow(10.0, -kLadderStep * k);
  double squares = 0;
  bool capped = false;
  for (int s = 0; s < kSeeds; ++s) {
    const auto start = std::chrono::steady_clock::now();
    rung.result = entry(p, rung.abseps, default_seed() + s);
    if (s == 0)
      rung.seconds = seconds_since(start);
    squares += (rung.result.value - reference) * (rung.result.value - reference);
    capped = capped || rung.result.points >= default_options().max_points / 2;
    ++rung.seeds;
    if (rung.seconds > kOneSeedSeconds)
      break;
  }
  rung.rms_error = std::sqrt(squares / rung.seeds);
  // A deterministic method does not depend on the tolerance; a rung near the point cap
  // cannot be bettered by the next; one slower than the last rung allowed ends the walk.
  rung.last = rung.result.method != VELMOR_MVN_LATTICE || capped || rung.seconds > kLastRungSeconds;
  return rung;
}

struct Choice {
  Rung rung;
  bool achieved = false;
};

// The loosest rung whose error is within target, running the rungs the ladder (those of
// one problem and tolerance, shared by its peers' targets) does not have yet: from the rung
// nearest kLadderStartFactor times the target tighter until one reaches it, or, when that
// first one does, looser while they do.
Choice choose(std::map<int, Rung>& ladder, const Problem& p, double reference, double target)
{
  auto rung_at = [&](int k) -> const Rung& {
    auto found = ladder.find(k);
    if (found == ladder.end())
      found = ladder.emplace(k, run_rung(p, reference, k)).first;
    return found->second;
  };
  const double start = std::log10(kLadderLoosest / (kLadderStartFactor * target)) / kLadderStep;
  const int first = std::clamp(static_cast<int>(std::lround(start)), 0, kLadderRungs - 1);
  const Rung& first_rung = rung_at(first);
  if (first_rung.rms_error <= target) {
    int loosest = first;
    while (loosest > 0 && !first_rung.last && rung_at(loosest - 1).rms_error <= target)
      --loosest;
    return {rung_at(loosest), true};
  }
  for (int k = first;; ++k) {
    const Rung& rung = rung_at(k);
    if (rung.rms_error <= target)
      return {rung, true};
    if (rung.last || k + 1 == kLadderRungs)
      return {rung, false};
  }
}

// next_seed is shared by the repetitions of one task, so that they go on through the seeds.
void BM_Task(benchmark::State& state, const Problem& p, Choice choice,
             std::shared_ptr<int> next_seed)
{
  const Rung& rung = choice.rung;
  velmor_mvn_result result;
  for (auto _ : state) {
    result = entry(p, rung.abseps, default_seed() + *next_seed);
    benchmark::DoNotOptimize(result);
    *next_seed = (*next_seed + 1) % rung.seeds;
  }
  state.counters["abseps"] = rung.abseps;
  state.counters["rms_error"] = rung.rms_error;
  state.counters["achieved"] = choice.achieved ? 1 : 0;
  state.counters["method"] = static_cast<double>(rung.result.method);
  state.counters["points"] = static_cast<double>(rung.result.points);
  state.counters["value"] = rung.result.value;
}

const Problem* find(const std::vector<Problem>& problems, const std::string& id)
{
  for (const Problem& p : problems)
    if (p.id == id)
      return &p;
  std::fprintf(stderr, "no problem %s\n", id.c_str());
  std::exit(2);
}

// Tasks: id, tol, peer, target, reference. Returns false after printing references.
bool register_tasks(const char* problems_path, const char* tasks_path, double reference_abseps,
                    std::uint64_t reference_points, int reference_seeds)
{
  static std::vector<Problem> problems = read_problems(problems_path);
  std::map<std::string, std::map<int, Rung>> ladders;  // by "id/tol:tol"
  for (const auto& row : read_csv(tasks_path)) {
    const Problem& p = *find(problems, row.at(0));
    if (reference_abseps > 0) {
      // The mean of independent runs; the error of the mean from the runs' own estimates.
      double sum = 0, squares = 0;
      std::uint64_t points = 0;
      for (int s = 0; s < reference_seeds; ++s) {
        const velmor_mvn_result r = entry(p, reference_abseps, reference_seed() + s, reference_points);
        sum += r.value;
        squares += r.error * r.error;
        points += r.points;
      }
      std::printf("%s,%.17g,%.3g,%llu\n", p.id.c_str(), sum / reference_seeds,
                  std::sqrt(squares) / reference_seeds, static_cast<unsigned long long>(points));
      std::fflush(stdout);
      continue;
    }
    const std::string problem_and_tol = p.id + "/tol:" + row.at(1);
    const double target = std::strtod(row.at(3).c_str(), nullptr);
    const double reference = std::strtod(row.at(4).c_str(), nullptr);
    const Choice choice = choose(ladders[problem_and_tol], p, reference, target);
    auto* task = benchmark::RegisterBenchmark(
        ("Task/" + problem_and_tol + "/peer:" + row.at(2)).c_str(), BM_Task, p, choice,
        std::make_shared<int>(0));
    task->Unit(benchmark::kMicrosecond);
    // The point count, and so the time, varies with the seed: a task is timed over all the
    // rung's seeds, in one pass when that takes over kOnePassSeconds (else in repetitions
    // of many calls, which cycle through them).
    if (choice.rung.seconds > kOneSeedSeconds)
      task->Iterations(1)->Repetitions(1);
    else if (choice.rung.seconds * choice.rung.seeds > kOnePassSeconds)
      task->Iterations(choice.rung.seeds)->Repetitions(1);
  }
  return reference_abseps <= 0;
}

}  // namespace

int main(int argc, char** argv)
{
  const char* problems_path = nullptr;
  const char* tasks_path = nullptr;
  double reference_abseps = 0;
  std::uint64_t reference_points = std::uint64_t{1} << 27;
  int reference_seeds = 1;
  std::vector<char*> rest;  // arguments left to Google Benchmark
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--problems=", 11) == 0)
      problems_path = argv[i] + 11;
    else if (std::strncmp(argv[i], "--tasks=", 8) == 0)
      tasks_path = argv[i] + 8;
    else if (std::strncmp(argv[i], "--reference-abseps=", 19) == 0)
      reference_abseps = std::strtod(argv[i] + 19, nullptr);
    else if (std::strncmp(argv[i], "--reference-points=", 19) == 0)
      reference_points = std::strtoull(argv[i] + 19, nullptr, 10);
    else if (std::strncmp(argv[i], "--reference-seeds=", 18) == 0)
      reference_seeds = std::max(1, std::atoi(argv[i] + 18));
    else
      rest.push_back(argv[i]);
  }
  if ((problems_path == nullptr) != (tasks_path == nullptr)) {
    std::fprintf(stderr, "--problems and --tasks go together\n");
    return 2;
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data()))
    return 2;
  if (problems_path) {
    if (!register_tasks(problems_path, tasks_path, reference_abseps, reference_points,
                        reference_seeds))
      return 0;
  } else {
    register_built_in();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
