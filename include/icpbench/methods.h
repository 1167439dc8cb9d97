// The twelve registration methods: one table, each row with its code, name,
// residual, family, parameter and step function.
#pragma once

#include <array>
#include <string>

#include "icpbench/step.h"

namespace icpbench {

using StepFunction = StepOutcome (*)(double param, const Pairs& pairs,
                                     const StepSettings& settings);

struct MethodInfo {
  const char* code;    // "p2", "pl1", ...
  MethodId id;
  bool needsParam;
  bool plane;          // point-to-plane: reads the matched normals
  const char* name;    // "PointL2", "PlaneL1", ...
  const char* family;  // least-squares, reweighted, huber, lp or sdp
  const char* param;   // what the parameter means, "-" when the method takes none
  StepFunction step;
  const char* residual() const { return plane ? "plane" : "point"; }
};

// The twelve methods in the program's order.
const std::array<MethodInfo, 12>& methods();
// nullptr when the code is not one of the twelve (exact, case-sensitive).
const MethodInfo* findMethod(const std::string& code);
const MethodInfo& method(MethodId id);

}  // namespace icpbench
