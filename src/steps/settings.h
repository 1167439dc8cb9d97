// The choices that reach the methods from the command line, as one value the
// driver passes down with every step (--simplex and --solver): the library's
// step settings under the names the program's code uses.
#pragma once

#include "icpbench/step.h"

namespace icp {

using icpbench::SimplexSettings;
using icpbench::Solver;
using MethodSettings = icpbench::StepSettings;

}  // namespace icp
