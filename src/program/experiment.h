// The whole experiment in the working directory: reads the inputs, runs the
// registration loop and writes its reports.
#pragma once

#include <iosfwd>

#include "program/cli.h"

namespace icp {

// The whole experiment in the working directory; returns the exit status.
int runExperiment(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace icp
