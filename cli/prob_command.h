// The subcommand `velmor prob`: rectangle probabilities P(lower < X < upper) of a zero-mean
// normal vector with a correlation or covariance matrix, one rectangle from the command
// line or many from a CSV file, the matrix from the command line or a CSV file, through
// the engine's rectangle-probability entries (or, by name, the methods of libvelmor.so).
#pragma once

#include "fit_types.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

struct ProbOptions {
    std::string lower, upper;  // comma-separated bounds, as typed
    std::string corr, cov;     // the lower triangle by rows, as typed (one of them)
    std::string corr_file;     // or a CSV file of the whole correlation matrix
    std::string rectangles;    // CSV file of rectangles, in place of --lower and --upper
    double abseps = 1e-6;
    double releps = 0;
    uint64_t seed = 20261222;
    uint64_t max_points = uint64_t(1) << 25;
    std::string method = "auto";
    int threads = 0;  // rectangles of a file: threads, 0 = every core
    std::string format = "text";  // text (or table), json or csv
    std::string output;           // file of the result; empty for standard output
    bool quiet = false;           // no warnings on standard error
};

// Adds the subcommand and its options to app; they are written into options on parsing.
CLI::App *add_prob_command(CLI::App &app, ProbOptions &options);

// Returns the exit status: 0 when every probability met its tolerance, 3 when one did not
// (the result is written, a warning goes to standard error unless --quiet), 1 when the
// computation failed. Throws BadInput, naming the option, for input that cannot be
// computed and for an output file that cannot be written.
int prob(const ProbOptions &options);
