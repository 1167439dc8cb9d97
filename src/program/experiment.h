// The whole experiment in the working directory: reads the inputs, runs the
// registration loop and writes its reports.
#pragma once

#include <chrono>
#include <iosfwd>

#include "program/cli.h"

namespace icp {

// The whole experiment in the working directory; returns the exit status.
// `started` is when the program started: --times counts the wall time from it.
int runExperiment(const Options& options, std::ostream& out, std::ostream& err,
                  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());

}  // namespace icp
