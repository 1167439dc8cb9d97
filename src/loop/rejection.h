// Correspondence rejection: which of the pairs of a pass enter the step.
#pragma once

#include <cmath>
#include <vector>

#include "icpbench/align.h"

namespace icp {

// A pair enters the step when both hold: its distance is at most
// maxDistance, and it is among the max(1, floor(trim * N + 0.5)) closest of
// the N pairs (equal distances ranked by column). The defaults keep every pair.
using icpbench::PairRejection;

// The columns, in increasing order, of the pairs that enter the step, from
// the squared distances of the pass (the distance compared is their square
// root, as printed). `scratch` is working space kept between calls.
void selectPairs(const PairRejection& rejection, const std::vector<double>& squaredDistance,
                 std::vector<int>& selected, std::vector<double>& scratch);

}  // namespace icp
