// The registration loop: exact nearest neighbours on the model's kd-tree,
// optional pair rejection, one method step per pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "icpbench/methods.h"

namespace icpbench {

// A pair enters a step when both hold: its distance is at most maxDistance,
// and it is among the max(1, floor(trim * N + 0.5)) closest of the N pairs
// (equal distances ranked by column). The defaults keep every pair.
struct PairRejection {
  double maxDistance = HUGE_VAL;
  double trim = 1;
  bool active() const { return maxDistance < HUGE_VAL || trim < 1; }
};

struct AlignOptions {
  std::uint32_t passes = 30;  // steps; the loop evaluates passes + 1 times
  PairRejection rejection;
  StepSettings step;          // solver, simplex, scratch directory, messages
};

// One evaluation of the nearest-neighbour distances, and the step that
// followed it (none after the last evaluation).
struct PassRecord {
  double mean = 0, rms = 0, max = 0;  // distances of the moving points to their nearest model points
  Motion total;                       // the motion applied before this evaluation
  bool stepped = false;               // a step followed
  double stepSeconds = 0;             // its time (0 when no pair was left)
  StepOutcome outcome;                // its outcome
  bool applied = false;               // the cloud moved by it (false: no pair left, or a
                                      // motion that is not finite or too large)
};

// Sees each pass as it happens: after an evaluation (record.stepped false)
// and after the step that follows it (the same record, stepped true).
// Returning false stops the loop.
using Observer = std::function<bool(std::uint32_t pass, const PassRecord& record)>;

struct Result {
  Motion motion;                    // the total motion that registers moving onto model
  std::vector<PassRecord> passes;   // one per evaluation
  bool stopped = false;             // the observer stopped the loop
};

// Registers `moving` onto `model` from the initial motion (applied to the
// moving points first; the result includes it), with method `id` and its
// parameter. The model needs normals for the plane methods. Throws
// std::invalid_argument for bad shapes, non-finite or too large coordinates,
// empty clouds or normals a plane method lacks.
Result align(const Cloud& model, const Cloud& moving, const Motion& initial, MethodId id,
             double param, const AlignOptions& options = AlignOptions(),
             const Observer& observer = Observer());
Result align(const Cloud& model, const Cloud& moving, const Motion& initial,
             const std::string& code, double param, const AlignOptions& options = AlignOptions(),
             const Observer& observer = Observer());

}  // namespace icpbench
