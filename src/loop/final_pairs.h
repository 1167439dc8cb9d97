// What the pairs of the last evaluation say about the final pose: how many
// lie within the correspondence distance, how far, and the information
// matrix Open3D's pose graphs take.
#pragma once

#include <cstddef>
#include <vector>

#include "icpbench/align.h"
#include "loop/registration.h"

namespace icp {

struct FinalPairs {
  std::size_t count = 0;    // pairs at most maxDistance apart
  double squaredSum = 0;    // the sum of their squared distances
  Matrix6d information = Matrix6d::Zero();  // see icpbench::Result::information
};

// The pairs of the registration's last evaluation at most maxDistance apart
// (the rejection's distance test); each goes to `correspondences` too when
// given. One pass over the matches: no search.
FinalPairs finalPairs(const Registration& registration, double maxDistance,
                      std::vector<icpbench::Correspondence>* correspondences);

}  // namespace icp
