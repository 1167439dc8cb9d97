// How the program runs a library step: scratch files in the working
// directory, csdp on the program's own console, the solvers' messages
// printed where they always went.
#pragma once

#include <iosfwd>

#include "program/method_table.h"
#include "steps/methods.h"
#include "steps/settings.h"
#include "solvers/solver_io.h"

namespace icp {

// `settings` with the program's scratch directory (the working directory),
// csdp's output on descriptors 1 and 2, GLPK's console lines on `out` and
// the solvers' warnings on `err`. The streams must outlive the settings.
MethodSettings programSettings(MethodSettings settings, std::ostream& out, std::ostream& err);

// The program's report of a failed step on standard error.
void reportStepFailure(std::ostream& err);

}  // namespace icp
