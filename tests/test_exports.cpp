// The library's exported surface and a host's view of it: the dynamic symbol table of
// libvelmor.so holds exactly the documented names, and a host that only dlopens the
// library can resolve and call its entries and module variables by name.
#include "velmor.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Every documented function and module variable.
const std::set<std::string> documented_names = {
    // matrices and scalars
    "dmatrix", "imatrix", "min", "max",
    // normal functions
    "pnorms", "phi", "phistar", "alnorm", "gauinv", "phi2",
    // exchangeable probability and derivatives, with their module variables
    "romberg", "exchmvn", "r_exchmvn", "g", "r_g",
    "emvnd", "r_emvnd", "emvndrh", "r_emvndrh", "gd", "r_gd", "grh", "r_grh",
    "mm", "rs", "r1", "r32", "xx", "ww", "kk", "ksign",
    // quasi-Newton minimiser
    "qnmin", "grad", "fint",
    // probit models: module variables, likelihoods, fitting drivers
    "nn", "nc", "norc", "x", "y", "ncl", "dvec", "dstart", "dmax", "d",
    "nllkexch", "nllkexchord", "velmorexch", "ordprobitexch",
    // bivariate normal and dense matrix routines
    "bivnor", "invert", "gepp", "pdef",
    // Schervish-type rectangle probability
    "mulnor", "mvnscher", "ff", "f3", "f4", "f5", "f6",
    // conditional-expectation approximations
    "cond1", "approx1", "cond2", "approx2", "iorder", "nexper", "isamp", "rndgen",
    "mvn1", "mvn2", "mvnapp",
    // AR(1) and unstructured probit models
    "nllkar1", "nllkarord", "nllkunstr", "nllkunstrord",
    "velmorar", "ordprobitar", "velmorunstr", "ordprobitunstr",
    // derivatives of general rectangle probabilities
    "r_mvndu", "r_mvndrh", "r_mvndu2", "r_mvndrh2",
};

// Defined dynamic symbols of the library, version suffixes and version nodes removed.
std::set<std::string> exported_names()
{
    const std::string command =
        std::string(VELMOR_NM) + " -D --defined-only " + VELMOR_LIBRARY_PATH + " 2>/dev/null";
    std::set<std::string> names;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return names;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string field, last, type;
        while (fields >> field) {
            type = last;
            last = field;
        }
        if (type == "A")  // the version node itself
            continue;
        names.insert(last.substr(0, last.find('@')));
    }
    pclose(pipe);
    return names;
}

TEST(Exports, DynamicSymbolTableIsExactlyTheDocumentedNames)
{
    const std::set<std::string> exported = exported_names();
    ASSERT_FALSE(exported.empty()) << "could not read the symbol table of " << VELMOR_LIBRARY_PATH;
    for (const std::string &name : documented_names)
        EXPECT_EQ(exported.count(name), 1u) << "not exported: " << name;
    for (const std::string &name : exported)
        EXPECT_EQ(documented_names.count(name), 1u) << "exported but not documented: " << name;
}

class Host : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = dlopen(VELMOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (handle != nullptr)
            dlclose(handle);
    }
    template <typename T>
    T resolve(const char *name)
    {
        void *symbol = dlsym(handle, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<T>(symbol);
    }
    void *handle = nullptr;
};

TEST_F(Host, CallsValueAndPointerStyleEntriesByName)
{
    auto value_style = resolve<decltype(&exchmvn)>("exchmvn");
    auto pointer_style = resolve<decltype(&r_exchmvn)>("r_exchmvn");
    auto dimension = resolve<int *>("mm");
    ASSERT_TRUE(value_style && pointer_style && dimension);

    // Bivariate orthant with rho = 1/2: 1/4 + asin(1/2)/(2 pi) = 1/3, short by at most
    // the mass of the common factor beyond 6.
    const double lower1[] = {0, -INFINITY, -INFINITY};
    const double upper1[] = {0, 0, 0};
    const double lower0[] = {-INFINITY, -INFINITY};
    const double upper0[] = {0, 0};
    const int m = 2;
    const double rho = 0.5, eps = 1e-10;

    *dimension = 5;  // the entries leave the module variables as the host set them
    const double value = value_style(m, lower1, upper1, rho, eps);
    EXPECT_EQ(*dimension, 5);
    double pointer = -1;
    pointer_style(&m, lower0, upper0, &rho, &eps, &pointer);
    EXPECT_EQ(value, pointer);
    EXPECT_NEAR(value, 1.0 / 3.0, 2e-9);
}

TEST_F(Host, CallsNormalFunctionsByName)
{
    auto distribution = resolve<decltype(&pnorms)>("pnorms");
    auto quantile = resolve<decltype(&gauinv)>("gauinv");
    ASSERT_TRUE(distribution && quantile);
    int fault = -1;
    EXPECT_NEAR(quantile(distribution(1.5), &fault), 1.5, 1.5e-8);
    EXPECT_EQ(fault, 0);
}

} // namespace
