// Preparing clouds for a registration: downsampling (voxel grid, random,
// farthest point), normals from the nearest points by PCA with an
// orientation, and generalized ICP's covariances.
#pragma once

#include <cstdint>
#include <vector>

#include "icpbench/geometry.h"
#include "icpbench/step.h"

namespace icpbench {

// Voxel grid: cubes of side `voxel` indexed by floor((p - lo) / voxel) per
// coordinate, lo = the cloud's smallest coordinates - voxel / 2 (Open3D's
// grid). Each occupied cube gives the mean of its points, summed in cloud
// order, and the mean of their normals scaled to unit length (when they
// cancel out, its first point's normal). Cubes come in the order of their
// first point. Throws std::invalid_argument for bad shapes, non-finite
// input, a voxel not finite and > 0, or one too small for the cloud's extent
// (more than 2^52 cubes along an axis).
Cloud voxelDownSample(const Cloud& cloud, double voxel);

// `count` distinct columns of n (0 <= count <= n), each set equally likely,
// in increasing order; the same for a seed on every platform (mt19937_64).
std::vector<Eigen::Index> randomSample(Eigen::Index n, Eigen::Index count, std::uint64_t seed);

// Farthest point sampling: column `start` first, then each time the column
// farthest from those chosen (the first of equals), `count` columns
// (0 <= count <= N) in the order chosen. O(N count).
std::vector<Eigen::Index> farthestPointSample(const Points& points, Eigen::Index count,
                                              Eigen::Index start = 0);

// The columns `indices` of a cloud: its points, and its normals if it has some.
Cloud selectColumns(const Cloud& cloud, const std::vector<Eigen::Index>& indices);

// Which points make a point's neighbourhood: its `neighbours` nearest (the
// point included, >= 3), or with radius > 0 those nearer than radius.
struct Neighbourhood {
  int neighbours = 20;
  double radius = 0;
};

// Which way normals point: n . r >= 0 for the reference r = viewpoint - p,
// the direction, or p - the cloud's centroid. A zero normal becomes r
// scaled to unit length ((0, 0, 1) where r is zero).
struct Orientation {
  enum class Kind { None, TowardViewpoint, AlongDirection, AwayFromCentroid };
  Kind kind = Kind::None;
  Eigen::Vector3d vector = Eigen::Vector3d::Zero();  // the viewpoint or the direction

  static Orientation none() { return {}; }
  static Orientation toward(const Eigen::Vector3d& viewpoint) {
    return {Kind::TowardViewpoint, viewpoint};
  }
  static Orientation along(const Eigen::Vector3d& direction) {
    return {Kind::AlongDirection, direction};
  }
  static Orientation awayFromCentroid() {
    return {Kind::AwayFromCentroid, Eigen::Vector3d::Zero()};
  }
};

// Each point's normal: the unit eigenvector of the smallest eigenvalue of
// its neighbourhood's covariance (about the neighbourhood's mean); zero
// where the neighbourhood has fewer than 3 points or a single position.
// Its sign is arbitrary unless `orientation` sets it. Throws
// std::invalid_argument for bad shapes, non-finite input, neighbours < 3, a
// radius not finite, or a zero or non-finite direction or viewpoint.
Points estimateNormals(const Points& points, const Neighbourhood& neighbourhood = Neighbourhood(),
                       const Orientation& orientation = Orientation());

// `normals` (3xN like points) flipped as `orientation` says. Throws as estimateNormals.
Points orientNormals(const Points& points, Points normals, const Orientation& orientation);

// Generalized ICP's covariances, as planeToPlaneCovariances (which see).
std::vector<Eigen::Matrix3d> estimateCovariances(const Points& points,
                                                 int neighbours = kGicpNeighbours);

}  // namespace icpbench
