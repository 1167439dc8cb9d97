// The registration methods: one table, each row with its code, name,
// residual, family, parameter and step function.
#pragma once

#include <array>
#include <cstddef>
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
  const char* family;  // least-squares, reweighted, huber, lp, sdp, kernel, gicp or symmetric
  const char* param;   // what the parameter means, "-" when the method takes none
  StepFunction step;
  bool covariances = false;    // takes both clouds' covariances per pair (plgicp)
  bool movingNormals = false;  // takes the moving points' normals (plsym)
  bool modelNormals = true;    // a plane method reads the matched model normals (not plgicp,
                               // whose covariances stand for them)
  const char* residual() const { return plane ? "plane" : "point"; }
  bool needsModelNormals() const { return plane && modelNormals; }
};

constexpr std::size_t kMethodCount = 24;

// The methods in the program's order: the original twelve first.
const std::array<MethodInfo, kMethodCount>& methods();
// nullptr when the code is not in the table (exact, case-sensitive).
const MethodInfo* findMethod(const std::string& code);
const MethodInfo& method(MethodId id);

// The rule for the kernel scale k of the kernel family: finite and a normal
// double (at least DBL_MIN). A subnormal k carries a few bits at most, so
// r / k and k / |r| would come out depending on k where they should not.
bool validKernelScale(double k);
constexpr const char* kKernelScaleRule =
    "must be > 0 and a normal number (at least 2.2250738585072014e-308)";

}  // namespace icpbench
