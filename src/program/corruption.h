// Corruptions of the moving cloud that make the experiment realistic: fewer
// points, partial overlap, outliers and noise. They act on the cloud in the
// model's frame, before the misalignment, and are reproducible: the same
// settings and seed give the same cloud on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "steps/methods.h"
#include "program/random.h"
#include "loop/ranking.h"

namespace icp {

constexpr std::uint64_t kDefaultSeed = 1;
// Outliers fill the cloud's bounding box widened on every side by this
// fraction of its diagonal.
constexpr double kOutlierMargin = 0.1;

// The corruptions asked for, applied in the order of the fields.
struct Corruptions {
  std::optional<std::size_t> subsample;  // keep this many points (>= 1)
  std::optional<double> overlap;         // keep this fraction, in (0, 1], cut by a plane
  std::optional<double> outliers;        // replace this fraction, in [0, 1]
  std::optional<double> noise;           // Gaussian sigma per coordinate, >= 0
  std::uint64_t seed = kDefaultSeed;
  bool any() const { return subsample || overlap || outliers || noise; }
};

// What applyCorruptions did.
struct CorruptionReport {
  std::size_t points = 0;          // before
  std::size_t afterSubsample = 0;
  std::size_t afterOverlap = 0;    // also the final count
  Vector3d planeNormal = Vector3d::Zero();  // kept side: normal . p <= planeOffset
  double planeOffset = 0;
  std::size_t outliers = 0;
};

// Keeps `count` columns, every subset equally likely, in their order
// (selection sampling: column j of n, with `need` still wanted, is kept when
// random.below(n - j) < need; no draw once none is wanted).
// `normals`, when given, keeps the same columns (likewise below).
void subsampleColumns(PointMatrix& X, std::size_t count, Random& random,
                      Eigen::MatrixXd* normals = nullptr);

// Keeps the `count` columns with the smallest u . p, u a unit normal uniform
// on the sphere (v uniform in [-1, 1)^3, x, y, z drawn in turn, redrawn until
// 0 < |v| < 1; u = v / |v|); equal projections are kept in column order.
// Returns u; `offset` receives the largest kept projection.
Vector3d cutByPlane(PointMatrix& X, std::size_t count, Random& random, double& offset,
                    Eigen::MatrixXd* normals = nullptr);

// The box that outliers fill: the bounding box of X widened on every side by
// kOutlierMargin times its diagonal (computed without overflow), and kept
// within the finite doubles.
void outlierBox(const PointMatrix& X, Vector3d& lo, Vector3d& hi);

// Replaces `count` columns, every subset equally likely (selection sampling
// as above), by points uniform in outlierBox(X): a chosen column gets
// lo + uniform() (hi - lo) for x, y and z in turn, drawn as it is chosen
// (lo (1 - u) + hi u, u = uniform(), on a side too long for a double).
void replaceByOutliers(PointMatrix& X, std::size_t count, Random& random);

// Adds sigma * normal() to every coordinate, column by column, x, y, z.
void addNoise(PointMatrix& X, double sigma, Random& random);

// Applies the corruptions in order, each with its own stream:
// substream(seed, 1) subsample, 2 overlap, 3 outliers, 4 noise. The overlap
// keeps max(1, roundedCount(fraction, n)) points, the outliers replace
// roundedCount(fraction, n). The caller checks subsample <= X.cols().
// `normals` (3 x X.cols()), when given, follow their points: an outlier
// keeps the normal of the point it replaces, noise leaves them alone.
CorruptionReport applyCorruptions(const Corruptions& c, PointMatrix& X,
                                  Eigen::MatrixXd* normals = nullptr);

// One line (without newline) saying what was done: counts, sigma, seed.
std::string describeCorruptions(const Corruptions& c, const CorruptionReport& report);

}  // namespace icp
