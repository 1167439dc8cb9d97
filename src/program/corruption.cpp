/*
 * Corrupts a cloud held as the columns of a 3xN matrix, in a fixed order: subsampling, a plane cut
 * that keeps the points with the smallest projections, replacing some columns by uniform outliers
 * in a widened bounding box, then Gaussian noise. Each stage draws from its own substream of the
 * seed, numbered 1 to 4. Columns are removed through keepColumnsWhere, which compacts in place and
 * keeps their order, and optional normals are compacted with the same keep decisions as their
 * points. describeCorruptions turns the report into one line.
 */
#include "program/corruption.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

namespace icp {

namespace {

// Moves the kept columns to the front, in order, and drops the rest.
template <typename Keep>
void keepColumnsWhere(PointMatrix& X, Keep keep) {
  // k counts the columns kept so far and never exceeds j, so copying column j to k only overwrites
  // a column already visited.
  Eigen::Index k = 0;
  for (Eigen::Index j = 0; j < X.cols(); ++j)
    if (keep(j)) {
      if (k != j) X.col(k) = X.col(j);
      ++k;
    }
  X.conservativeResize(3, k);
}

// Selection sampling: calls chosen(j) for `count` of the n columns, every
// subset equally likely, in column order.
template <typename Chosen>
void selectColumns(Eigen::Index n, std::size_t count, Random& random, Chosen chosen) {
  std::size_t need = count;
  for (Eigen::Index j = 0; j < n && need > 0; ++j)
    if (random.below(static_cast<std::uint64_t>(n - j)) < need) {
      chosen(j);
      --need;
    }
}

Vector3d randomUnitVector(Random& random) {
  for (;;) {
    const double x = 2 * random.uniform() - 1;
    const double y = 2 * random.uniform() - 1;
    const double z = 2 * random.uniform() - 1;
    const double r2 = x * x + y * y + z * z;
    // Rejecting draws outside the unit ball, and the origin, makes the direction uniform;
    // normalising every cube point would favour the corners.
    if (r2 > 0 && r2 < 1) {
      const double r = std::sqrt(r2);
      return Vector3d(x / r, y / r, z / r);
    }
  }
}

// Written out rather than Eigen's dot, whose summation order depends on the
// vector instructions of the build.
double project(const Vector3d& u, const double* p) { return u[0] * p[0] + u[1] * p[1] + u[2] * p[2]; }

}  // namespace

void subsampleColumns(PointMatrix& X, std::size_t count, Random& random, Eigen::MatrixXd* normals) {
  std::vector<bool> keep(X.cols(), false);
  selectColumns(X.cols(), count, random, [&](Eigen::Index j) { keep[j] = true; });
  if (normals) keepColumnsWhere(*normals, [&](Eigen::Index j) { return keep[j]; });
  keepColumnsWhere(X, [&](Eigen::Index j) { return keep[j]; });
}

Vector3d cutByPlane(PointMatrix& X, std::size_t count, Random& random, double& offset,
                    Eigen::MatrixXd* normals) {
  const Vector3d u = randomUnitVector(random);
  std::vector<double> s(X.cols());
  for (Eigen::Index j = 0; j < X.cols(); ++j) s[j] = project(u, X.col(j).data());
  std::vector<double> scratch;
  SmallestCut cut = smallestCut(s, count, scratch);
  offset = cut.value;
  if (normals) {
    // admits() counts the ties it lets through: decide each column once.
    std::vector<bool> keep(X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) keep[j] = cut.admits(s[j]);
    keepColumnsWhere(*normals, [&](Eigen::Index j) { return keep[j]; });
    keepColumnsWhere(X, [&](Eigen::Index j) { return keep[j]; });
  } else {
    // keepColumnsWhere calls the predicate once per column, in column order, so admits() sees each
    // projection once and its tie count stays right.
    keepColumnsWhere(X, [&](Eigen::Index j) { return cut.admits(s[j]); });
  }
  return u;
}

void outlierBox(const PointMatrix& X, Vector3d& lo, Vector3d& hi) {
  lo = X.rowwise().minCoeff();
  hi = X.rowwise().maxCoeff();
  const Vector3d d = hi - lo;
  const double squares = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  double margin = kOutlierMargin * std::sqrt(squares);
  // The test is also false for a zero, subnormal, infinite or NaN sum. Example: an x extent of
  // 1e200 makes squares infinite; half is then 5e199 in x, s = 5e199, and margin = 0.2 * 1 * 5e199
  // = 1e199, a tenth of the diagonal. With zero extent, s is 0 and the margin is 0.
  if (!(squares >= std::numeric_limits<double>::min() && squares <= DBL_MAX)) {
    // The squares (or the extent itself) overflow or underflow: the same
    // diagonal from half the extent scaled by its largest component.
    const Vector3d half = 0.5 * hi - 0.5 * lo;
    const double s = half.cwiseAbs().maxCoeff();
    margin = s > 0 ? (2 * kOutlierMargin * (half / s).norm()) * s : 0;
  }
  // Widened past the largest double, the box stops there.
  lo = (lo.array() - margin).max(-DBL_MAX);
  hi = (hi.array() + margin).min(DBL_MAX);
}

void replaceByOutliers(PointMatrix& X, std::size_t count, Random& random) {
  if (count == 0) return;
  Vector3d lo, hi;
  outlierBox(X, lo, hi);
  const Vector3d size = hi - lo;
  selectColumns(X.cols(), count, random, [&](Eigen::Index j) {
    for (int k = 0; k < 3; ++k) {
      const double u = random.uniform();
      // A side longer than the largest double: the same point, weighted.
      X(k, j) = size[k] <= DBL_MAX ? lo[k] + u * size[k] : lo[k] * (1 - u) + hi[k] * u;
    }
  });
}

void addNoise(PointMatrix& X, double sigma, Random& random) {
  for (Eigen::Index j = 0; j < X.cols(); ++j)
    for (int k = 0; k < 3; ++k) X(k, j) += sigma * random.normal();
}

CorruptionReport applyCorruptions(const Corruptions& c, PointMatrix& X, Eigen::MatrixXd* normals) {
  CorruptionReport report;
  report.points = X.cols();
  if (c.subsample) {
    Random random = substream(c.seed, 1);
    subsampleColumns(X, *c.subsample, random, normals);
  }
  report.afterSubsample = X.cols();
  if (c.overlap) {
    Random random = substream(c.seed, 2);
    // At least one point is kept, even when the fraction rounds to none.
    const std::size_t kept = std::max<std::size_t>(1, roundedCount(*c.overlap, X.cols()));
    report.planeNormal = cutByPlane(X, kept, random, report.planeOffset, normals);
  }
  report.afterOverlap = X.cols();
  if (c.outliers) {
    Random random = substream(c.seed, 3);
    // The fraction applies to the cloud left after subsampling and the plane cut.
    report.outliers = roundedCount(*c.outliers, X.cols());
    replaceByOutliers(X, report.outliers, random);
  }
  if (c.noise) {
    Random random = substream(c.seed, 4);
    addNoise(X, *c.noise, random);
  }
  return report;
}

std::string describeCorruptions(const Corruptions& c, const CorruptionReport& report) {
  std::ostringstream s;
  s << "seed " << c.seed << ": " << report.points << " points";
  if (c.subsample) s << ", subsample " << report.afterSubsample << " kept";
  if (c.overlap)
    s << ", overlap " << *c.overlap << " " << report.afterOverlap << " kept (plane normal "
      << report.planeNormal[0] << ' ' << report.planeNormal[1] << ' ' << report.planeNormal[2]
      << ")";
  if (c.outliers) s << ", outliers " << *c.outliers << " " << report.outliers << " replaced";
  if (c.noise) s << ", noise sigma " << *c.noise;
  // afterOverlap is the final count: outliers replace points and noise moves them, neither removes
  // any.
  s << ": " << report.afterOverlap << " moving points";
  return s.str();
}

}  // namespace icp
