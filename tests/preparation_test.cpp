// The library's preparation of clouds: the voxel grid against hand-computed
// centroids, the samplers against a brute-force reference and their
// contracts, PCA normals against the analytic normals of a plane and a
// sphere, their orientations, and bad arguments.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "icpbench/icpbench.h"

namespace {

using Eigen::Vector3d;
using icpbench::Cloud;
using icpbench::Orientation;
using icpbench::Points;

Points columns(std::initializer_list<Vector3d> list) {
  Points X(3, static_cast<Eigen::Index>(list.size()));
  Eigen::Index i = 0;
  for (const Vector3d& v : list) X.col(i++) = v;
  return X;
}

Points uniform(Eigen::Index n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Points X(3, n);
  for (Eigen::Index i = 0; i < n; ++i) X.col(i) = Vector3d(u(rng), u(rng), u(rng));
  return X;
}

TEST(VoxelDownSample, HandComputedCentroids) {
  // Smallest coordinates 0, voxel 1: the grid starts at -0.5, a point's cube
  // is floor(p + 0.5); x = 0.5 lies on a boundary and belongs to cube 1.
  Cloud cloud;
  cloud.points = columns({{0, 0, 0}, {0.4, 0.2, 0.3}, {1.2, 0, 0}, {0.5, 0, 0}, {0, 2, 0}});
  cloud.normals = columns({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}, {0, 0, 1}});
  const Cloud out = icpbench::voxelDownSample(cloud, 1.0);
  // Cubes in the order of their first point.
  const Points expected = columns({{0.2, 0.1, 0.15}, {0.85, 0, 0}, {0, 2, 0}});
  ASSERT_EQ(out.points.cols(), 3);
  EXPECT_TRUE(out.points.isApprox(expected, 1e-15)) << out.points;
  // The mean normal at unit length; cancelling normals give the first one's.
  const Points normals = columns({{std::sqrt(0.5), std::sqrt(0.5), 0}, {0, 0, 1}, {0, 0, 1}});
  EXPECT_TRUE(out.normals.isApprox(normals, 1e-15)) << out.normals;

  cloud.normals.resize(3, 0);
  const Cloud large = icpbench::voxelDownSample(cloud, 10.0);
  ASSERT_EQ(large.points.cols(), 1);
  EXPECT_FALSE(large.hasNormals());
  EXPECT_TRUE(large.points.col(0).isApprox(cloud.points.rowwise().mean(), 1e-15));
}

TEST(VoxelDownSample, EveryPointInItsCubeAndEveryCubeOnce) {
  const Points X = uniform(2000, 3);
  const double voxel = 0.3;
  const Cloud out = icpbench::voxelDownSample(Cloud{X, {}}, voxel);
  // Brute force: the mean of the points of each occupied cube.
  const Vector3d lo = X.rowwise().minCoeff().array() - voxel / 2;
  std::map<std::array<long, 3>, std::pair<Vector3d, int>> cubes;
  for (Eigen::Index i = 0; i < X.cols(); ++i) {
    std::array<long, 3> key;
    for (int k = 0; k < 3; ++k) key[k] = static_cast<long>(std::floor((X(k, i) - lo[k]) / voxel));
    auto& c = cubes.emplace(key, std::make_pair(Vector3d::Zero(), 0)).first->second;
    c.first += X.col(i);
    ++c.second;
  }
  ASSERT_EQ(out.points.cols(), static_cast<Eigen::Index>(cubes.size()));
  std::size_t matched = 0;
  for (const auto& [key, c] : cubes) {
    const Vector3d mean = c.first / c.second;
    for (Eigen::Index j = 0; j < out.points.cols(); ++j)
      if ((out.points.col(j) - mean).norm() < 1e-12) {
        ++matched;
        break;
      }
  }
  EXPECT_EQ(matched, cubes.size());
}

TEST(RandomSample, DistinctSortedSeededAndUniform) {
  const std::vector<Eigen::Index> a = icpbench::randomSample(1000, 100, 7);
  ASSERT_EQ(a.size(), 100u);
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_EQ(std::set<Eigen::Index>(a.begin(), a.end()).size(), 100u);
  EXPECT_TRUE(a.front() >= 0 && a.back() < 1000);
  EXPECT_EQ(icpbench::randomSample(1000, 100, 7), a);
  EXPECT_NE(icpbench::randomSample(1000, 100, 8), a);
  EXPECT_EQ(icpbench::randomSample(5, 5, 1), (std::vector<Eigen::Index>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(icpbench::randomSample(5, 0, 1).empty());
  // Each of 10 columns is taken with probability 3/10: over 20000 seeds the
  // counts stay within 5 standard deviations (about 0.016) of 0.3.
  std::vector<int> taken(10, 0);
  const int seeds = 20000;
  for (int s = 0; s < seeds; ++s)
    for (Eigen::Index i : icpbench::randomSample(10, 3, static_cast<std::uint64_t>(s))) ++taken[i];
  for (int t : taken) EXPECT_NEAR(t / double(seeds), 0.3, 0.016);
  EXPECT_THROW(icpbench::randomSample(5, 6, 1), std::invalid_argument);
  EXPECT_THROW(icpbench::randomSample(5, -1, 1), std::invalid_argument);
}

// Farthest point sampling from scratch: every distance recomputed.
std::vector<Eigen::Index> bruteForceFarthest(const Points& X, Eigen::Index count,
                                             Eigen::Index start) {
  std::vector<Eigen::Index> chosen{start};
  while (static_cast<Eigen::Index>(chosen.size()) < count) {
    Eigen::Index best = -1;
    double bestDistance = -1;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
      if (std::find(chosen.begin(), chosen.end(), j) != chosen.end()) continue;
      double d = HUGE_VAL;
      for (Eigen::Index c : chosen) d = std::min(d, (X.col(j) - X.col(c)).norm());
      if (d > bestDistance) {
        bestDistance = d;
        best = j;
      }
    }
    chosen.push_back(best);
  }
  return chosen;
}

TEST(FarthestPointSample, AgreesWithBruteForce) {
  const Points X = uniform(40, 11);
  for (Eigen::Index start : {0, 17})
    for (Eigen::Index count : {1, 5, 40})
      EXPECT_EQ(icpbench::farthestPointSample(X, count, start), bruteForceFarthest(X, count, start))
          << "start " << start << ", count " << count;
  // Ties go to the first column; copies are never taken twice.
  const Points square = columns({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 1, 0}});
  EXPECT_EQ(icpbench::farthestPointSample(square, 5, 0),
            (std::vector<Eigen::Index>{0, 3, 1, 2, 4}));
  EXPECT_TRUE(icpbench::farthestPointSample(square, 0, 9).empty());
  EXPECT_THROW(icpbench::farthestPointSample(square, 6, 0), std::invalid_argument);
  EXPECT_THROW(icpbench::farthestPointSample(square, 2, 5), std::invalid_argument);
}

// Unit normal of every column against the expected one, up to sign; the largest angle in degrees.
double largestAngle(const Points& normals, const Points& expected) {
  double largest = 0;
  for (Eigen::Index i = 0; i < normals.cols(); ++i) {
    const double c = std::fabs(normals.col(i).dot(expected.col(i)));
    EXPECT_NEAR(normals.col(i).norm(), 1, 1e-12);
    largest = std::max(largest, std::acos(std::min(1.0, c)) * 180 / M_PI);
  }
  return largest;
}

TEST(EstimateNormals, PlaneAndSphereGiveTheirAnalyticNormals) {
  // A tilted plane far from the origin: the exact normal everywhere.
  const Vector3d n = Vector3d(1, -2, 3).normalized();
  const Vector3d u = n.unitOrthogonal(), v = n.cross(u);
  const Points flat = uniform(500, 5);
  Points plane(3, flat.cols());
  for (Eigen::Index i = 0; i < flat.cols(); ++i)
    plane.col(i) = Vector3d(1e4, -2e4, 5e3) + flat(0, i) * u + flat(1, i) * v;
  const Points along = n.replicate(1, plane.cols());
  EXPECT_LT(largestAngle(icpbench::estimateNormals(plane), along), 1e-6);
  EXPECT_LT(largestAngle(icpbench::estimateNormals(plane, {0, 0.3}), along), 1e-6);

  // A unit sphere: a plane fitted to a patch is normal to the sphere at the
  // patch's centre, within the patch's angular radius of the point's own
  // normal (the 12 nearest lie within 3 degrees here).
  Points sphere = uniform(20000, 6);
  sphere.colwise().normalize();
  const Points radial = sphere;
  EXPECT_LT(largestAngle(icpbench::estimateNormals(sphere, {12, 0}), radial), 3.0);
  EXPECT_LT(largestAngle(icpbench::estimateNormals(sphere, {0, 0.08}), radial), 0.08 * 180 / M_PI);
}

TEST(EstimateNormals, OrientedEveryWay) {
  Points sphere = uniform(3000, 8);
  sphere.colwise().normalize();
  sphere.colwise() += Vector3d(5, 0, 0);  // centre (5, 0, 0)
  const Vector3d viewpoint(-3, 1, 2);
  const Points toward = icpbench::estimateNormals(sphere, {}, Orientation::toward(viewpoint));
  const Points outward = icpbench::estimateNormals(sphere, {}, Orientation::awayFromCentroid());
  const Points up = icpbench::estimateNormals(sphere, {}, Orientation::along(Vector3d(0, 0, 1)));
  for (Eigen::Index i = 0; i < sphere.cols(); ++i) {
    EXPECT_GE(toward.col(i).dot(viewpoint - sphere.col(i)), 0) << i;
    EXPECT_GT(outward.col(i).dot(sphere.col(i) - Vector3d(5, 0, 0)), 0.9) << i;
    EXPECT_GE(up(2, i), 0) << i;
  }
  // orientNormals flips exactly the normals that point away.
  Points flipped = outward;
  flipped.col(3) = -flipped.col(3);
  EXPECT_EQ(icpbench::orientNormals(sphere, flipped, Orientation::awayFromCentroid()), outward);
  EXPECT_EQ(icpbench::orientNormals(sphere, flipped, Orientation::none()), flipped);
}

TEST(EstimateNormals, TooFewPointsGiveZeroOrTheReference) {
  // Two points: no plane. Unoriented a zero normal; oriented, the reference.
  const Points two = columns({{0, 0, 0}, {1, 0, 0}});
  EXPECT_TRUE(icpbench::estimateNormals(two).isZero(0));
  const Points toward = icpbench::estimateNormals(two, {}, Orientation::toward(Vector3d(0, 0, 2)));
  EXPECT_TRUE(toward.col(0).isApprox(Vector3d(0, 0, 1)));
  EXPECT_TRUE(toward.col(1).isApprox(Vector3d(-1, 0, 2).normalized()));
  // Copies of one point: a single position.
  const Points copies = Vector3d(1, 2, 3).replicate(1, 5);
  EXPECT_TRUE(icpbench::estimateNormals(copies).isZero(0));
  EXPECT_TRUE(icpbench::estimateNormals(copies, {}, Orientation::toward(Vector3d(1, 2, 3)))
                  .isApprox(Vector3d::UnitZ().replicate(1, 5)));
}

TEST(Preparation, BadArgumentsAreRefused) {
  const Points X = uniform(10, 1);
  Points bad = X;
  bad(1, 4) = NAN;
  const auto refused = [](auto call) { EXPECT_THROW(call(), std::invalid_argument); };
  for (double voxel : {0.0, -1.0, double(NAN), double(HUGE_VAL)})
    refused([&] { icpbench::voxelDownSample(Cloud{X, {}}, voxel); });
  refused([&] { icpbench::voxelDownSample(Cloud{X, {}}, 1e-300); });
  refused([&] { icpbench::voxelDownSample(Cloud{bad, {}}, 1); });
  refused([&] { icpbench::voxelDownSample(Cloud{X, Points(3, 2)}, 1); });
  refused([&] { icpbench::voxelDownSample(Cloud{Points(2, 4), {}}, 1); });
  refused([&] { icpbench::farthestPointSample(bad, 2); });
  refused([&] { icpbench::estimateNormals(bad); });
  refused([&] { icpbench::estimateNormals(X, {2, 0}); });
  refused([&] { icpbench::estimateNormals(X, {20, double(NAN)}); });
  refused([&] { icpbench::estimateNormals(X, {}, Orientation::along(Vector3d::Zero())); });
  refused([&] { icpbench::estimateNormals(X, {}, Orientation::toward(Vector3d(NAN, 0, 0))); });
  refused([&] { icpbench::orientNormals(X, Points(3, 9), Orientation::awayFromCentroid()); });
  refused([&] { icpbench::estimateCovariances(X, 0); });
}

}  // namespace
