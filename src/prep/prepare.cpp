// Downsampling, normals and covariances of a cloud before a registration.
#include "icpbench/prepare.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <nanoflann.hpp>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "loop/covariances.h"

namespace icpbench {

namespace {

// Every check of the public functions goes through here and throws std::invalid_argument carrying
// the message.
void require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

void checkPoints(const char* function, const Points& points) {
  require(points.rows() == 3, std::string(function) + ": the points must be 3xN");
  // Keeps each column index within int, and so within the tree's 32-bit unsigned index type.
  require(points.cols() <= INT_MAX, std::string(function) + ": too many points");
  require(points.allFinite(), std::string(function) + ": the points must be finite");
}

void checkNormals(const char* function, const Cloud& cloud) {
  // A cloud without normals passes unchecked.
  if (!cloud.hasNormals()) return;
  require(cloud.normals.rows() == 3 && cloud.normals.cols() == cloud.points.cols(),
          std::string(function) + ": the normals must be 3xN like the points");
  require(cloud.normals.allFinite(), std::string(function) + ": the normals must be finite");
}

// The tree's view of a 3xN matrix.
struct Columns {
  const Points* points;
  // The adaptor interface the nanoflann tree calls: the point count, and coordinate k of column i.
  std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(points->cols()); }
  double kdtree_get_pt(std::uint32_t i, std::size_t k) const {
    return (*points)(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(i));
  }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    // Returning false makes nanoflann compute the bounding box itself.
    return false;
  }
};
using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Columns>,
                                                 Columns, 3, std::uint32_t>;

// The unit eigenvector of the smallest eigenvalue of the neighbours'
// covariance about their mean, or zero when there is no plane to fit.
template <typename IndexAt>
Eigen::Vector3d pcaNormal(const Points& points, std::size_t count, const IndexAt& at) {
  // Fewer than three points span no plane; the zero normal is later replaced by orientNormals when
  // an orientation is asked for.
  if (count < 3) return Eigen::Vector3d::Zero();
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (std::size_t r = 0; r < count; ++r) mean += points.col(at(r));
  mean /= static_cast<double>(count);
  // About the mean (not from raw moments): exact for clouds far from the origin.
  Eigen::Matrix3d C = Eigen::Matrix3d::Zero();
  for (std::size_t r = 0; r < count; ++r) {
    const Eigen::Vector3d y = points.col(at(r)) - mean;
    C.noalias() += y * y.transpose();
  }
  // All neighbours coincide: the covariance is exactly zero and no direction is preferred.
  if (C.isZero(0)) return Eigen::Vector3d::Zero();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(C / static_cast<double>(count));
  if (solver.info() != Eigen::Success) return Eigen::Vector3d::Zero();
  // The solver sorts eigenvalues in increasing order, so column 0 belongs to the smallest one; its
  // sign is arbitrary until orientation.
  return solver.eigenvectors().col(0).normalized();
}

void checkOrientation(const Orientation& orientation) {
  require(orientation.vector.allFinite(),
          "the orientation's viewpoint or direction must be finite");
  // A zero direction gives no side to turn the normals toward.
  require(orientation.kind != Orientation::Kind::AlongDirection || !orientation.vector.isZero(0),
          "the orientation's direction must not be zero");
}

}  // namespace

Cloud voxelDownSample(const Cloud& cloud, double voxel) {
  const Points& P = cloud.points;
  checkPoints("voxelDownSample", P);
  checkNormals("voxelDownSample", cloud);
  require(std::isfinite(voxel) && voxel > 0,
          "voxelDownSample: the voxel size must be finite and > 0");
  const Eigen::Index n = P.cols();
  Cloud out;
  out.points.resize(3, 0);
  if (cloud.hasNormals()) out.normals.resize(3, 0);
  if (n == 0) return out;
  const Eigen::Vector3d lo = P.rowwise().minCoeff(), hi = P.rowwise().maxCoeff();
  // Cubes start half a voxel below the lowest coordinate, so their centres fall on lo + k voxel:
  // with lo.x = 0 and voxel 1, x = 0 gets key floor(0.5) = 0 and x = 0.6 gets floor(1.1) = 1.
  const Eigen::Vector3d minBound = lo - Eigen::Vector3d::Constant(voxel * 0.5);
  // Beyond 2^52 cubes the quotients below no longer tell neighbouring cubes apart.
  const double cubes = ((hi - lo).maxCoeff() + voxel) / voxel;
  require(std::isfinite(cubes) && cubes <= 0x1p52,
          "voxelDownSample: the voxel size is too small for the cloud's extent");

  using Key = std::array<std::int64_t, 3>;
  std::vector<Key> key(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k)
      key[i][k] = static_cast<std::int64_t>(std::floor((P(k, i) - minBound[k]) / voxel));
  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  // Within a cube the points stay in cloud order: their sums are Open3D's.
  std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
    return key[a] != key[b] ? key[a] < key[b] : a < b;
  });
  struct Cube {
    Eigen::Index first, begin, end;  // its first point; its range of `order`
  };
  std::vector<Cube> cubesFound;
  // Each run of equal keys becomes one Cube; its first point is the lowest column of the run,
  // because ties sort by column.
  for (Eigen::Index r = 0; r < n; ++r)
    if (r == 0 || key[order[r]] != key[order[r - 1]])
      cubesFound.push_back({order[r], r, r + 1});
    else
      cubesFound.back().end = r + 1;
  // Output cubes follow the order in which each cube's first point appears in the input cloud.
  std::sort(cubesFound.begin(), cubesFound.end(),
            [](const Cube& a, const Cube& b) { return a.first < b.first; });

  const auto m = static_cast<Eigen::Index>(cubesFound.size());
  out.points.resize(3, m);
  if (cloud.hasNormals()) out.normals.resize(3, m);
  for (Eigen::Index c = 0; c < m; ++c) {
    const Cube& cube = cubesFound[c];
    const double count = static_cast<double>(cube.end - cube.begin);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (Eigen::Index r = cube.begin; r < cube.end; ++r) sum += P.col(order[r]);
    out.points.col(c) = sum / count;
    if (!cloud.hasNormals()) continue;
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    for (Eigen::Index r = cube.begin; r < cube.end; ++r) normal += cloud.normals.col(order[r]);
    normal /= count;
    const double length = normal.norm();
    // If the normals cancel (two opposite unit normals average to zero), the cube keeps the normal
    // of its first point.
    out.normals.col(c) = length > 0 ? Eigen::Vector3d(normal / length)
                                    : Eigen::Vector3d(cloud.normals.col(cube.first));
  }
  return out;
}

// Returns increasing column indices; the loop stops as soon as count columns are taken.
std::vector<Eigen::Index> randomSample(Eigen::Index n, Eigen::Index count, std::uint64_t seed) {
  require(n >= 0 && count >= 0 && count <= n,
          "randomSample: the count must be between 0 and the number of points (" +
              std::to_string(n) + "), not " + std::to_string(count));
  // Selection sampling (Knuth's algorithm S): column i is taken with
  // probability (still wanted) / (still left), which takes exactly `count`.
  std::mt19937_64 stream(seed);
  std::vector<Eigen::Index> chosen;
  chosen.reserve(static_cast<std::size_t>(count));
  for (Eigen::Index i = 0; i < n && static_cast<Eigen::Index>(chosen.size()) < count; ++i) {
    // The top 53 bits times 2^-53 give a double strictly below 1, so when the columns left equal
    // the columns still wanted, (n - i) u is always below that count and the column is taken.
    const double u = static_cast<double>(stream() >> 11) * 0x1p-53;  // [0, 1)
    if (static_cast<double>(n - i) * u <
        static_cast<double>(count - static_cast<Eigen::Index>(chosen.size())))
      chosen.push_back(i);
  }
  return chosen;
}

// Greedy: each pick is the column farthest from all chosen so far, costing O(n) per pick.
std::vector<Eigen::Index> farthestPointSample(const Points& points, Eigen::Index count,
                                              Eigen::Index start) {
  checkPoints("farthestPointSample", points);
  const Eigen::Index n = points.cols();
  require(count >= 0 && count <= n,
          "farthestPointSample: the count must be between 0 and the number of points (" +
              std::to_string(n) + "), not " + std::to_string(count));
  require(count == 0 || (start >= 0 && start < n),
          "farthestPointSample: the start must be a column of the points");
  std::vector<Eigen::Index> chosen;
  if (count == 0) return chosen;
  chosen.reserve(static_cast<std::size_t>(count));
  // Each column's squared distance to the nearest chosen one; -1 once chosen.
  std::vector<double> d2(static_cast<std::size_t>(n), HUGE_VAL);
  Eigen::Index last = start;
  for (;;) {
    chosen.push_back(last);
    // Real squared distances are never negative, so -1 marks a chosen column for the scan to skip.
    d2[last] = -1;
    if (static_cast<Eigen::Index>(chosen.size()) == count) return chosen;
    Eigen::Index best = -1;
    // Starting at -1 lets a column at distance 0 (a duplicate of a chosen point) be picked when
    // nothing is farther; the strict comparison keeps the lowest column on ties.
    double bestD2 = -1;
    const Eigen::Vector3d q = points.col(last);
    for (Eigen::Index j = 0; j < n; ++j) {
      if (d2[j] < 0) continue;
      // Only the newest chosen point can lower a column's distance, so one update per column
      // suffices.
      d2[j] = std::min(d2[j], (points.col(j) - q).squaredNorm());
      if (d2[j] > bestD2) {
        bestD2 = d2[j];
        best = j;
      }
    }
    last = best;
  }
}

Cloud selectColumns(const Cloud& cloud, const std::vector<Eigen::Index>& indices) {
  Cloud out;
  out.points.resize(3, static_cast<Eigen::Index>(indices.size()));
  if (cloud.hasNormals()) out.normals.resize(3, out.points.cols());
  for (std::size_t c = 0; c < indices.size(); ++c) {
    const Eigen::Index i = indices[c];
    // Indices may repeat and come in any order; the first one out of range throws.
    require(i >= 0 && i < cloud.points.cols(), "selectColumns: an index is not a column");
    out.points.col(static_cast<Eigen::Index>(c)) = cloud.points.col(i);
    if (cloud.hasNormals()) out.normals.col(static_cast<Eigen::Index>(c)) = cloud.normals.col(i);
  }
  return out;
}

Points estimateNormals(const Points& points, const Neighbourhood& neighbourhood,
                       const Orientation& orientation) {
  checkPoints("estimateNormals", points);
  // A positive radius selects the radius search; otherwise the k-nearest search with `neighbours`
  // is used.
  const bool byRadius = neighbourhood.radius > 0;
  require(std::isfinite(neighbourhood.radius) && neighbourhood.radius >= 0,
          "estimateNormals: the radius must be finite and > 0");
  require(byRadius || neighbourhood.neighbours >= 3,
          "estimateNormals: the neighbours must be >= 3 (a plane needs three points)");
  checkOrientation(orientation);
  const Eigen::Index n = points.cols();
  Points normals(3, n);
  if (n == 0) return normals;

  const Columns columns{&points};
  // Leaf size 10.
  Tree tree(3, columns, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  if (byRadius) {
    std::vector<std::pair<std::uint32_t, double>> found;
    const double r2 = neighbourhood.radius * neighbourhood.radius;
    for (Eigen::Index i = 0; i < n; ++i) {
      const Eigen::Vector3d q = points.col(i);
      // nanoflann's L2 adaptor compares squared distances, hence r2; eps 0 keeps the search exact,
      // and unsorted results suffice because the covariance does not depend on their order. The
      // query point itself is among the results.
      tree.radiusSearch(q.data(), r2, found, nanoflann::SearchParams(32, 0, false));
      normals.col(i) =
          pcaNormal(points, found.size(), [&](std::size_t r) { return found[r].first; });
    }
  } else {
    // k is capped at the cloud size, e.g. 20 neighbours on 5 points gives 5, the point itself
    // included.
    const auto k = static_cast<std::size_t>(std::min<Eigen::Index>(neighbourhood.neighbours, n));
    std::vector<std::uint32_t> index(k);
    std::vector<double> d2(k);
    for (Eigen::Index i = 0; i < n; ++i) {
      const Eigen::Vector3d q = points.col(i);
      const std::size_t found = tree.knnSearch(q.data(), k, index.data(), d2.data());
      normals.col(i) = pcaNormal(points, found, [&](std::size_t r) { return index[r]; });
    }
  }
  // With no orientation the normals keep the solver's arbitrary sign and stay zero where no plane
  // was found.
  return orientation.kind == Orientation::Kind::None
             ? normals
             : orientNormals(points, std::move(normals), orientation);
}

Points orientNormals(const Points& points, Points normals, const Orientation& orientation) {
  checkPoints("orientNormals", points);
  require(normals.rows() == 3 && normals.cols() == points.cols(),
          "orientNormals: the normals must be 3xN like the points");
  require(normals.allFinite(), "orientNormals: the normals must be finite");
  checkOrientation(orientation);
  using Kind = Orientation::Kind;
  if (orientation.kind == Kind::None) return normals;
  const Eigen::Index n = points.cols();
  // The centroid is only computed for AwayFromCentroid; the other kinds ignore it.
  const Eigen::Vector3d centroid =
      orientation.kind == Kind::AwayFromCentroid && n > 0
          ? Eigen::Vector3d(points.rowwise().sum() / static_cast<double>(n))
          : Eigen::Vector3d::Zero();
  for (Eigen::Index i = 0; i < n; ++i) {
    // The side each normal must face: toward the viewpoint from the point, along the fixed
    // direction, or away from the centroid through the point.
    const Eigen::Vector3d reference = orientation.kind == Kind::TowardViewpoint
                                          ? Eigen::Vector3d(orientation.vector - points.col(i))
                                      : orientation.kind == Kind::AlongDirection
                                          ? orientation.vector
                                          : Eigen::Vector3d(points.col(i) - centroid);
    auto normal = normals.col(i);
    // A zero normal becomes the unit reference, or +z when the reference is zero too (the point on
    // the viewpoint or on the centroid).
    if (normal.isZero(0)) {
      const double length = reference.norm();
      normal = length > 0 ? Eigen::Vector3d(reference / length) : Eigen::Vector3d::UnitZ();
    } else if (normal.dot(reference) < 0) {
      normal = -normal;
    }
  }
  return normals;
}

std::vector<Eigen::Matrix3d> estimateCovariances(const Points& points, int neighbours) {
  return icp::neighbourhoodCovariances(points, neighbours);
}

}  // namespace icpbench
