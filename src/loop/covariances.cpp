// Neighbourhood covariances on an ANN kd-tree of the distinct points: copies
// of one point enter the tree once and count with their multiplicity, so a
// crowd of them costs no more than one point per query.
#include "loop/covariances.h"

#include <ANN/ANN.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include "icpbench/step.h"
#include "loop/matcher.h"
#include "steps/gicp.h"

namespace icp {

namespace {

// Equal coordinates give equal keys (-0 is taken as 0).
std::array<std::uint64_t, 3> coordinateKey(const PointMatrix& X, Eigen::Index j) {
  std::array<std::uint64_t, 3> key;
  for (int k = 0; k < 3; ++k) {
    const double x = X(k, j) + 0.0;
    std::memcpy(&key[k], &x, sizeof x);
  }
  return key;
}

// Leaves of a few points: a k-nearest search for k = 20 visits whole leaves
// anyway, and fewer nodes make it faster than single-point buckets.
constexpr int kBucket = 8;

}  // namespace

std::vector<Matrix3d> neighbourhoodCovariances(const PointMatrix& X, int neighbours) {
  const Eigen::Index n = X.cols();
  if (X.rows() != 3 || n < 1 || neighbours < 1 || !X.allFinite())
    throw std::invalid_argument(
        "planeToPlaneCovariances: needs 3xN finite points with N >= 1 and neighbours >= 1 (got " +
        std::to_string(X.rows()) + "x" + std::to_string(n) + ", " + std::to_string(neighbours) +
        " neighbours)");
  if (n > std::numeric_limits<int>::max())
    throw std::invalid_argument("planeToPlaneCovariances: too many points");
  const int count = static_cast<int>(n);
  const int k = std::min(neighbours, count);

  // The distinct points and how often each occurs.
  std::vector<std::array<std::uint64_t, 3>> key(count);
  for (int j = 0; j < count; ++j) key[j] = coordinateKey(X, j);
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return key[a] != key[b] ? key[a] < key[b] : a < b; });
  std::vector<int> distinctOf(count), multiplicity;
  std::vector<Vector3d> distinct;
  for (int i = 0; i < count; ++i) {
    const int j = order[i];
    if (i == 0 || key[order[i - 1]] != key[j]) {
      distinct.push_back(X.col(j));
      multiplicity.push_back(0);
    }
    distinctOf[j] = static_cast<int>(distinct.size()) - 1;
    ++multiplicity.back();
  }
  const int d = static_cast<int>(distinct.size());
  // Each distinct point stands for at least one, so k distinct neighbours always hold k points.
  const int kd = std::min(k, d);

  std::vector<ANNpoint> treePoints(d);
  for (int i = 0; i < d; ++i) treePoints[i] = distinct[i].data();
  std::vector<ANNidx> index(kd);
  std::vector<ANNdist> squaredDistance(kd);
  std::vector<PlaneLikeCovariance> local(d);
  {
    const std::lock_guard<std::mutex> lock(annLock());
    auto tree = std::make_unique<ANNkd_tree>(treePoints.data(), d, 3, kBucket, ANN_KD_SUGGEST);
    annTreeBuilt();
    for (int i = 0; i < d; ++i) {
      tree->annkSearch(distinct[i].data(), kd, index.data(), squaredDistance.data(), 0.0);
      // Moments about the query point, nearest first, each distinct point
      // with its multiplicity until k points are taken.
      const Vector3d& x = distinct[i];
      int taken = 0;
      Vector3d sum = Vector3d::Zero();
      Matrix3d outer = Matrix3d::Zero();
      for (int r = 0; r < kd && taken < k; ++r) {
        const int m = std::min(multiplicity[index[r]], k - taken);
        const Vector3d y = distinct[index[r]] - x;
        sum += m * y;
        outer.noalias() += (m * y) * y.transpose();
        taken += m;
      }
      const Vector3d mean = sum / k;
      local[i] = planeLikeCovariance(outer / k - mean * mean.transpose());
    }
    tree.reset();
    annTreeFreed();
  }

  // A neighbourhood of copies has no scale of its own: the cloud's mean one.
  double scaleSum = 0;
  long scaled = 0;
  for (int i = 0; i < d; ++i)
    if (local[i].scale > 0 && std::isfinite(local[i].scale)) {
      scaleSum += multiplicity[i] * local[i].scale;
      scaled += multiplicity[i];
    }
  const double fallback = scaled ? scaleSum / static_cast<double>(scaled) : 1.0;
  std::vector<Matrix3d> covariances(count);
  for (int j = 0; j < count; ++j) {
    const PlaneLikeCovariance& c = local[distinctOf[j]];
    const bool own = c.scale > 0 && std::isfinite(c.scale);
    covariances[j] = planeLikeMatrix(c.normal, own ? c.scale : fallback);
  }
  return covariances;
}

}  // namespace icp

namespace icpbench {

std::vector<Eigen::Matrix3d> planeToPlaneCovariances(const Points& cloud, int neighbours) {
  return icp::neighbourhoodCovariances(cloud, neighbours);
}

}  // namespace icpbench
