// icpbench-prepare's surface sampling: points on their triangles with the
// interpolated normal, counts proportional to area, the seed deciding, and
// sample elimination spreading the points.
#include "surface.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/QR>

#include <cmath>
#include <random>

namespace icp::prepare {
namespace {

using Vector3d = Eigen::Vector3d;
using Triangles = std::vector<std::array<int, 3>>;

// Barycentric coordinates of p in triangle (a, b, c), by least squares on
// the two edges, and the distance of p from the triangle's plane.
Vector3d barycentric(const Vector3d& p, const Vector3d& a, const Vector3d& b, const Vector3d& c,
                     double& offPlane) {
  Eigen::Matrix<double, 3, 2> E;
  E << b - a, c - a;
  const Eigen::Vector2d st = E.colPivHouseholderQr().solve(p - a);
  offPlane = (a + E * st - p).norm();
  return Vector3d(1 - st[0] - st[1], st[0], st[1]);
}

double smallestSpacing(const std::vector<Vector3d>& p) {
  double d = INFINITY;
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t j = i + 1; j < p.size(); ++j) d = std::min(d, (p[i] - p[j]).norm());
  return d;
}

TEST(SurfaceSample, PointsLieOnTheirTrianglesWithTheInterpolatedNormal) {
  // Two tilted triangles sharing an edge; vertex normals of different directions.
  const std::vector<Vector3d> v = {{0, 0, 0}, {2, 0, 0.5}, {0, 3, 1}, {2, 3, -1}};
  const Triangles t = {{0, 1, 2}, {1, 3, 2}};
  const std::vector<Vector3d> n = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {-1, -1, 2}};
  for (bool withNormals : {false, true}) {
    SCOPED_TRACE(withNormals ? "vertex normals" : "face normals");
    const SurfaceSample s = sampleSurface(v, t, withNormals ? n : std::vector<Vector3d>(), 2000, 3);
    ASSERT_EQ(s.points.size(), 2000u);
    for (std::size_t i = 0; i < s.points.size(); ++i) {
      const auto& tri = t[s.triangle[i]];
      double off = 0;
      const Vector3d w = barycentric(s.points[i], v[tri[0]], v[tri[1]], v[tri[2]], off);
      ASSERT_LT(off, 1e-12);
      ASSERT_GE(w.minCoeff(), -1e-12) << "point " << i;
      const Vector3d expected =
          withNormals ? Vector3d(w[0] * n[tri[0]] + w[1] * n[tri[1]] + w[2] * n[tri[2]]).normalized()
                      : Vector3d((v[tri[1]] - v[tri[0]]).cross(v[tri[2]] - v[tri[0]]).normalized());
      ASSERT_LT((s.normals[i] - expected).norm(), 1e-9) << "point " << i;
    }
  }
}

TEST(SurfaceSample, CountsFollowTheAreas) {
  // Two apart triangles of areas 0.5 and 4.5 (and a degenerate one): a tenth
  // of the points should fall on the first. Binomial: sd = sqrt(N 0.1 0.9).
  const std::vector<Vector3d> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0},
                                   {5, 0, 0}, {8, 0, 0}, {5, 3, 0}, {9, 9, 9}};
  const Triangles t = {{0, 1, 2}, {6, 6, 6}, {3, 4, 5}};
  const std::size_t n = 20000;
  const SurfaceSample s = sampleSurface(v, t, {}, n, 11);
  std::size_t small = 0;
  for (int tri : s.triangle) {
    ASSERT_NE(tri, 1);
    small += tri == 0;
  }
  const double sd = std::sqrt(n * 0.1 * 0.9);
  EXPECT_NEAR(static_cast<double>(small), 0.1 * n, 6 * sd);
}

TEST(SurfaceSample, TheSeedDecides) {
  const std::vector<Vector3d> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};
  const Triangles t = {{0, 1, 2}, {1, 3, 2}};
  const SurfaceSample a = sampleSurface(v, t, {}, 100, 7), b = sampleSurface(v, t, {}, 100, 7),
                      c = sampleSurface(v, t, {}, 100, 8);
  EXPECT_EQ(a.points, b.points);
  EXPECT_NE(a.points, c.points);
}

TEST(SurfaceSample, EliminationSpreadsThePoints) {
  // The unit square: plain samples clump; sample elimination from five times
  // as many keeps a spacing near the Poisson-disk radius.
  const std::vector<Vector3d> v = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const Triangles t = {{0, 1, 2}, {0, 2, 3}};
  const std::size_t n = 400;
  const SurfaceSample plain = sampleSurface(v, t, {}, n, 1);
  const SurfaceSample many = sampleSurface(v, t, {}, 5 * n, 1);
  const std::vector<std::size_t> kept = eliminateSamples(many.points, n, surfaceArea(v, t));
  ASSERT_EQ(kept.size(), n);
  std::vector<Vector3d> even;
  for (std::size_t i : kept) even.push_back(many.points[i]);
  const double rMax = std::sqrt(1.0 / (2 * std::sqrt(3.0) * n));
  const double plainSpacing = smallestSpacing(plain.points), evenSpacing = smallestSpacing(even);
  EXPECT_GT(evenSpacing, 3 * plainSpacing);
  EXPECT_GT(evenSpacing, 0.5 * rMax);
}

}  // namespace
}  // namespace icp::prepare
