// icpbench-prepare's sampling of a mesh's surface: points uniform by area
// with interpolated normals, and their thinning to an even spacing.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace icp::prepare {

struct SurfaceSample {
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Vector3d> normals;  // unit
  std::vector<int> triangle;             // the triangle each point lies on
};

// Total area of the triangles.
double surfaceArea(const std::vector<Eigen::Vector3d>& vertices,
                   const std::vector<std::array<int, 3>>& triangles);

// `count` points uniform by area over the triangles: a triangle drawn with
// probability proportional to its area (from an alias table), a point uniform in it (barycentric
// coordinates 1 - sqrt(r1), sqrt(r1) (1 - r2), sqrt(r1) r2). Each normal is
// the vertex normals interpolated at the point and made unit, or the face
// normal (by the winding) where there are no vertex normals or they cancel.
// The same seed gives the same points on every platform. Degenerate
// triangles (zero area) receive no point; with no area at all, none at all.
SurfaceSample sampleSurface(const std::vector<Eigen::Vector3d>& vertices,
                            const std::vector<std::array<int, 3>>& triangles,
                            const std::vector<Eigen::Vector3d>& vertexNormals, std::size_t count,
                            std::uint64_t seed);

// Poisson-disk sample elimination (C. Yuksel, "Sample Elimination for
// Generating Poisson Disk Sample Sets", Eurographics 2015): keeps `count` of
// the points, removing one at a time the point of largest weight, the sum
// over its neighbours within 2 r_max of (1 - d / (2 r_max))^8, with
// r_max = sqrt(area / (2 sqrt(3) count)) for a surface of that area and d
// limited below by r_min = r_max (1 - (count / points)^1.5) 0.65; ties go to
// the lower index. Distances in single precision. Returns the indices kept,
// in increasing order; with no area, or 2^32 points or more, the first `count`.
std::vector<std::size_t> eliminateSamples(const std::vector<Eigen::Vector3d>& points,
                                          std::size_t count, double area);

}  // namespace icp::prepare
