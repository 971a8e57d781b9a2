// The contribution of one cluster to the AR(1) and unstructured likelihoods: -log of the
// probability of its latent rectangle under a general correlation matrix, from the
// first-order approximation of mvn1 in the caller's context (all orders up to 7
// observations, 2000 random orders from the context beyond) or, for a single
// observation, from pnorms. Faults and probabilities at or
// below -0.1 reject the parameter point (the bounds of the cluster go to the caller's
// report); probabilities in (-0.1, 0] are floored.
#include "model.h"

#include <cmath>

namespace velmor::probit {

bool add_cluster_term(int m, const double *lower, const double *upper, const double *r,
                      const LikelihoodContext &context, double &sum)
{
    double p = 0;
    if (m >= 2) {
        double err = 0;
        int fault = 0;
        velmor::approx::first_order_probability(context.approximation, m, lower, upper, r,
                                                orders_for(m), cluster_eps, &p, &err, &fault);
        if (fault > 0)
            return false;
    } else {
        p = pnorms(upper[1]) - pnorms(lower[1]);
    }
    if (p <= negative_probability) {
        if (context.report != nullptr)
            context.report(m, lower, upper);
        return false;
    }
    if (p <= 0)
        p = probability_floor;
    sum = sum - std::log(p);
    return true;
}

} // namespace velmor::probit
