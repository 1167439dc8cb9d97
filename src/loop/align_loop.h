// The registration loop on a prepared Registration: what align() runs, and
// what the program runs with its own checks and messages around it.
#pragma once

#include <cstdint>
#include <vector>

#include "icpbench/align.h"
#include "loop/registration.h"

namespace icp {

enum class LoopEnd {
  Done,       // every pass evaluated (and stepped)
  Stopped,    // the observer said stop, or the settings' cancel hook did
  Converged,  // a step satisfied the stopping rules, and the evaluation after it was the last
  Unmatched,  // a moving point had no nearest model point (non-finite coordinates)
};

// Evaluates, tells the observer, steps with `method` (none: evaluate once)
// and tells it again, until `passes` steps are done or a step satisfies the
// stopping rules (then the evaluation after it is the last). The records' motions
// are the registration's total, composed after `initial` when there is one.
// Each record is appended to `records` when given.
LoopEnd runAlignment(Registration& registration, const icpbench::MethodInfo* method, double param,
                     std::uint32_t passes, const icpbench::StopRules& rules,
                     const icpbench::StepSettings& settings, const icpbench::Observer& observer, const icpbench::Motion* initial,
                     std::vector<icpbench::PassRecord>* records);

// Whether the method with these settings writes scratch files.
bool usesScratchFiles(icpbench::MethodId id, const icpbench::StepSettings& settings);

}  // namespace icp
