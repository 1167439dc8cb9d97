// Generalized ICP's per-point covariances: each point's nearest neighbours
// in its own cloud, found on an ANN kd-tree, regularised to a plane.
#pragma once

#include <vector>

#include "steps/methods.h"

namespace icp {

// The plane-like covariance of every column of X (3xN, N >= 1, finite) from
// its `neighbours` (>= 1) nearest columns; see icpbench::planeToPlaneCovariances.
std::vector<Matrix3d> neighbourhoodCovariances(const PointMatrix& X, int neighbours);

}  // namespace icp
