// The conditional-expectation approximations with everything they depend on handed in:
// where the random orders come from, where the fault messages of the exact integrations
// go, and optionally a fixed list of orders to average over. Nothing here keeps state
// between calls, takes a lock or touches the C library's random stream, so calls with
// distinct contexts may run in any number of threads at once, and a context with a
// seeded source or a fixed list gives the same bits on every run.
//
// The exported mvn1, mvn2 and mvnapp are these functions with the C library's rand() as
// the source and the messages printed ("error in mulnor %d"); isamp and rndgen are
// random_order and random_index on rand().
#ifndef VELMOR_APPROX_CONTEXT_H
#define VELMOR_APPROX_CONTEXT_H

#include <cstdint>

namespace velmor::approx {

// Draws uniform over 0..2^31 - 1, one per call.
struct DrawSource {
    int (*draw)(void *state) = nullptr;
    void *state = nullptr;
};

// Receives the fault indicator of each exact integration that fails; no function means
// the messages are suppressed (the fault still reaches *ifail as usual).
struct FaultSink {
    void (*report)(void *state, int fault) = nullptr;
    void *state = nullptr;
};

// Orders to average over in place of the enumerated or drawn ones: `count` rows of m
// variable numbers, row k (from 0) at orders[k * m], each row a permutation of 1..m.
struct OrderList {
    const int *orders = nullptr;
    int count = 0;
};

struct Context {
    DrawSource draws;     // used for random orders (nsim > 0) when no list is given
    FaultSink faults;
    OrderList fixed_orders;  // used whenever its orders pointer is set
};

// Fault of a context that cannot supply the orders the approximation needs: a fixed list
// with no rows or a row that is not a permutation of 1..m, or random orders asked for
// without a source of draws. *prob = *err = 0.
constexpr int context_orders_fault = 9;

// A random integer in lo..hi from one draw: lo + ceil((hi - lo + 1) u) - 1 with
// u = draw 2^-31, formed in double, and never below lo.
int random_index(int lo, int hi, const DrawSource &draws);

// A random permutation of 1..n into a[1..n] by the forward Fisher-Yates shuffle (n
// draws); nothing for n <= 0.
void random_order(int *a, int n, const DrawSource &draws);

// `count` random orders of 1..m, one random_order each, into rows of m (the layout of
// OrderList). Nothing for count below 1 or m outside 1..19.
void draw_orders(int m, int count, const DrawSource &draws, int *orders);

// P(a_i < Z_i < b_i, i = 1..m) by the first-order approximation, exactly as mvn1 (1-based
// bounds, correlations in rows of 20, m = 1..19, nsim = 0 all orders, nsim > 0 that many
// random orders), with the orders and messages of the context. A fixed list replaces the
// orders nsim would choose (nsim is then not read; m = 1, 2 use no orders and ignore it).
// *ifail as mvn1, plus context_orders_fault.
void first_order_probability(const Context &context, int m, const double *a, const double *b,
                             const double *r, int nsim, double eps, double *prob, double *err,
                             int *ifail);

// The same by the second-order approximation, exactly as mvn2 (m = 1..4 exact, so the
// orders are used from five variables on).
void second_order_probability(const Context &context, int m, const double *a, const double *b,
                              const double *r, int nsim, double eps, double *prob, double *err,
                              int *ifail);

// The C library's rand() and the printed messages: the context of the exported entries.
DrawSource library_draws();
FaultSink printed_faults();
Context library_context();

// A small deterministic source for callers that need the same orders on every run: the
// splitmix64 sequence from the given seed, each 64-bit output reduced to its top 31 bits.
class SeededDraws {
public:
    explicit SeededDraws(std::uint64_t seed) : state_(seed) {}

    int next()
    {
        state_ += golden_gamma;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * mix1;
        z = (z ^ (z >> 27)) * mix2;
        z = z ^ (z >> 31);
        return static_cast<int>(z >> 33);
    }

    // A source drawing from this generator, which must outlive the source's use.
    DrawSource source() { return DrawSource{&SeededDraws::draw, this}; }

private:
    static constexpr std::uint64_t golden_gamma = 0x9e3779b97f4a7c15ULL;
    static constexpr std::uint64_t mix1 = 0xbf58476d1ce4e5b9ULL;
    static constexpr std::uint64_t mix2 = 0x94d049bb133111ebULL;

    static int draw(void *self) { return static_cast<SeededDraws *>(self)->next(); }

    std::uint64_t state_;
};

} // namespace velmor::approx

#endif
