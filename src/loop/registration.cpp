/*
 * Runs rigid registration of a moving cloud against a model on a nearest-neighbour matcher. When
 * the model sits far from the origin it is shifted to a working frame at its centroid; the moving
 * cloud is brought into that frame and misaligned by R0, t0 at construction, and total() and
 * modelPoint() convert back. Each round is evaluate(), which matches every moving point, then
 * step(), which uses those matches: it selects and gathers pairs, adds covariances or normals when
 * the method wants them, runs the method and applies its motion if coordinates stay in bounds.
 * Matching, set-up and method time are kept apart.
 */
#include "loop/registration.h"

#include <Eigen/Geometry>
#include <chrono>
#include <cmath>
#include <limits>

#include "loop/covariances.h"
#include "loop/flann_matcher.h"
#include "loop/matcher.h"
#include "loop/prepared_model.h"

namespace icp {

namespace {

// Coordinates up to this size keep every squared distance between two points,
// and the sum of N of them, finite.
double coordinateLimit(int n) { return std::sqrt(std::numeric_limits<double>::max() / (12.0 * n)); }

// The model records with origin subtracted from every point.
std::vector<double> shiftedRecords(const std::vector<double>& records, const Vector3d& origin) {
  // The caller's records stay untouched; normals (numbers 3 to 5 of each record) are not shifted,
  // and a trailing partial record is copied unchanged.
  std::vector<double> shifted(records);
  for (std::size_t i = 0; i + 6 <= shifted.size(); i += 6)
    for (int k = 0; k < 3; ++k) shifted[i + k] -= origin[k];
  return shifted;
}

// p <- R p + t for every column, unless the motion is not finite or could
// move a coordinate beyond `limit`; then the cloud is left alone.
bool applyMotion(const Matrix3d& R, const Vector3d& t, double maxAbsCoordinate, double limit,
                 PointMatrix& W) {
  if (!R.allFinite() || !t.allFinite()) return false;
  // Each output coordinate is a sum of three R entries times coordinates plus a t entry, so this
  // caps it. Example: R = I, largest coordinate 10, t = (1, -4, 0) gives 3·1·10 + 4 = 34.
  const double bound = 3 * R.cwiseAbs().maxCoeff() * maxAbsCoordinate + t.cwiseAbs().maxCoeff();
  // Written as a negated comparison so that a NaN bound also refuses the motion.
  if (!(bound <= limit)) return false;
  // Columns are overwritten in place only after both checks pass; on refusal W keeps its previous
  // positions.
  for (Eigen::Index j = 0; j < W.cols(); ++j) W.col(j) = R * W.col(j) + t;
  return true;
}

}  // namespace

// The centroid of the model points is used only when it lies farther from zero than the diagonal
// of their bounding box. Example: points (1000,0,0) and (1002,0,0) give centroid 1001 against
// diagonal 2, so they are shifted; points (-1,0,0) and (1,0,0) give centroid 0, so zero is
// returned and every coordinate stays as read.
Vector3d workingFrameOrigin(const std::vector<double>& records) {
  const std::size_t n = records.size() / 6;
  // No points: nothing to shift, and no division by zero below.
  if (n == 0) return Vector3d::Zero();
  Vector3d sum = Vector3d::Zero();
  Vector3d lo = Vector3d::Constant(HUGE_VAL), hi = -lo;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Map<const Vector3d> p(&records[6 * i]);
    sum += p;
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  const Vector3d centroid = sum / static_cast<double>(n);
  // Not finite (coordinates near overflow): no shift, the limit check refuses them.
  if (!centroid.allFinite() || !(centroid.norm() > (hi - lo).norm())) return Vector3d::Zero();
  return centroid;
}

// R = Rz(a0) · Rx(a1) · Rz(a2), each built from its half-angle quaternion.
Matrix3d misalignmentRotation(double a0, double a1, double a2) {
  const Eigen::Quaterniond qz0(std::cos(a0 / 2), 0, 0, std::sin(a0 / 2));
  const Eigen::Quaterniond qx1(std::cos(a1 / 2), std::sin(a1 / 2), 0, 0);
  const Eigen::Quaterniond qz2(std::cos(a2 / 2), 0, 0, std::sin(a2 / 2));
  return ((qz0 * qx1) * qz2).toRotationMatrix();
}

// The misalignment maps x to R0 x + t0, and the registration then applies total, giving total.R·R0
// x + total.R·t0 + total.t; a perfect result makes E the identity and the leftover translation
// zero. Returns the angle of E in degrees and that leftover translation's length.
std::array<double, 2> poseError(const TotalMotion& total, const Matrix3d& R0, const Vector3d& t0) {
  // Angle from both the sine and the cosine part: accurate near 0 and near 180 degrees.
  const Matrix3d E = total.R * R0;
  // This vector is 2·sin(angle) times the unit axis, so its norm / 2 is the sine; (trace − 1) / 2
  // is the cosine.
  const Vector3d axis(E(2, 1) - E(1, 2), E(0, 2) - E(2, 0), E(1, 0) - E(0, 1));
  const double angle = std::atan2(axis.norm() / 2, (E.trace() - 1) / 2);
  return {angle * 180 / M_PI, (total.R * t0 + total.t).norm()};
}

// The map strides six doubles per column, so it reads x y z of each record and skips the normals.
PointMatrix modelPoints(const std::vector<double>& records) {
  const auto n = static_cast<Eigen::Index>(records.size() / 6);
  return Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<6>>(records.data(), 3, n);
}

// The model registered against a copy of itself: the moving points are the model points and the
// moving normals the records' normals, both read through stride-six maps.
Registration::Registration(const std::vector<double>& records, const Matrix3d& R0,
                           const Vector3d& t0, const MatchSettings& matching)
    : Registration(records, modelPoints(records), R0, t0,
                   Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<6>>(
                       records.data() + 3, 3, static_cast<Eigen::Index>(records.size() / 6)),
                   matching) {}

Registration::Registration(const std::vector<double>& records, PointMatrix moving,
                           const Matrix3d& R0, const Vector3d& t0, Eigen::MatrixXd movingNormals,
                           const MatchSettings& matching)
    : W_(std::move(moving)), movingNormals_(std::move(movingNormals)) {
  const int n = static_cast<int>(records.size() / 6);
  // shifted_ then tells setUp(), total() and modelPoint() to convert between the input and working
  // frames.
  origin_ = workingFrameOrigin(records);
  shifted_ = origin_ != Vector3d::Zero();
  // Without a shift every coordinate stays exactly as read.
  matcher_ = shifted_ ? makeMatcher(shiftedRecords(records, origin_), n, matching)
                      : makeMatcher(records, n, matching);
  // setUp reads the model points back from the matcher, so the matcher must be built first.
  setUp(records, R0, t0);
}

// Shares the prepared model's already shifted records; nanoflann reuses its prepared index, while
// the ANN Matcher builds its own tree over those records.
Registration::Registration(std::shared_ptr<const PreparedModel> model, PointMatrix moving,
                           const Matrix3d& R0, const Vector3d& t0, Eigen::MatrixXd movingNormals,
                           const MatchSettings& matching)
    : prepared_(std::move(model)), W_(std::move(moving)), movingNormals_(std::move(movingNormals)) {
  origin_ = prepared_->origin();
  shifted_ = origin_ != Vector3d::Zero();
  if (matching.kind == MatcherKind::Nanoflann) {
    FlannMatcher::Options options;
    options.threads = matching.threads;
    matcher_ = std::make_unique<FlannMatcher>(prepared_->index(), options);
  } else {
    matcher_ = std::make_unique<Matcher>(prepared_->records(), prepared_->size());
  }
  setUp(prepared_->records(), R0, t0);
}

// Moves the moving cloud into the working frame and applies the misalignment there, copies the
// model normals (a translation leaves directions alone), and sizes the per-column buffers to the
// moving cloud.
void Registration::setUp(const std::vector<double>& records, const Matrix3d& R0, const Vector3d& t0) {
  const int n = static_cast<int>(records.size() / 6);
  // The misalignment in the working frame: p - c -> R0 (p - c) + (R0 - I) c + t0.
  const Vector3d t0Working = shifted_ ? Vector3d((R0 - Matrix3d::Identity()) * origin_ + t0) : t0;
  // One normal column per model point, looked up by matched index in gatherPairs.
  normals_.resize(3, n);
  for (int i = 0; i < n; ++i) {
    const Eigen::Map<const Vector3d> p(matcher_->point(i));
    normals_.col(i) = Eigen::Map<const Vector3d>(&records[6 * static_cast<std::size_t>(i) + 3]);
    // fmax skips NaN coordinates; this is the model's half of largestCoordinate().
    modelLargest_ = std::fmax(modelLargest_, p.cwiseAbs().maxCoeff());
  }
  // The moving cloud is given in the model's frame, as read.
  for (Eigen::Index j = 0; j < W_.cols(); ++j) {
    // Example: c = (1000,0,0), R0 = I, t0 = (1,0,0): t0Working is t0, and a point (1000,0,0)
    // becomes (0,0,0) then (1,0,0), the input point (1001,0,0) minus c.
    const Vector3d p = shifted_ ? Vector3d(W_.col(j) - origin_) : Vector3d(W_.col(j));
    W_.col(j) = R0 * p + t0Working;
  }
  const int m = size();
  // Normals not given one to one with the points are dropped, leaving a 3×0 matrix.
  if (movingNormals_.cols() != m) movingNormals_.resize(3, 0);
  // Directions turn by R0 only; the shift and t0 do not affect them.
  movingNormals_ = R0 * movingNormals_;
  // maxCoeff of an empty matrix is undefined, hence 0 for no points.
  movingLargest_ = m ? W_.cwiseAbs().maxCoeff() : 0;
  Q_.resize(3, m);
  M_.resize(3, m);
  // Index -1 until the first matchAll.
  index_.assign(m, -1);
  squaredDistance_.assign(m, 0);
}

Registration::~Registration() = default;

int Registration::size() const { return static_cast<int>(W_.cols()); }

// Example: for one point, sqrt(DBL_MAX / 12) is about 3.87e153.
double Registration::coordinateLimit() const { return icp::coordinateLimit(size()); }
double Registration::coordinateLimit(int points) { return icp::coordinateLimit(points); }

TotalMotion Registration::total() const {
  if (!shifted_) return total_;
  // x -> R (x - c) + t + c in the input frame.
  TotalMotion input = total_;
  // Example: R a half turn about z, t = 0, c = (1,0,0): (R − I)c = (−2,0,0), so t becomes (2,0,0),
  // and c maps to R c + t = (1,0,0), itself.
  input.t = total_.t - (total_.R - Matrix3d::Identity()) * origin_;
  return input;
}

// Both halves are largest absolute coordinates in the working frame.
double Registration::largestCoordinate() const { return std::fmax(modelLargest_, movingLargest_); }

// step() adds its pair gathering to the same matchingSeconds_.
bool Registration::evaluate(Evaluation& e) {
  const auto start = std::chrono::steady_clock::now();
  const bool matched = evaluateDistances(e);
  matchingSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return matched;
}

// Returns false, leaving e and movingLargest_ untouched, as soon as any column has no match (index
// −1 for a non-finite coordinate).
bool Registration::evaluateDistances(Evaluation& e) {
  matcher_->matchAll(W_, index_, squaredDistance_);
  // Sums in column order, whatever order the matching visited the points in.
  double sum = 0, sumSquares = 0, largest = 0, movingLargest = 0;
  const int n = size();
  for (int j = 0; j < n; ++j) {
    if (index_[j] < 0) return false;
    const double d = std::sqrt(squaredDistance_[j]);
    sum += d;
    // The RMS sums the squared distances directly, so it does not go through the rounded roots.
    sumSquares += squaredDistance_[j];
    if (d > largest) largest = d;
    movingLargest = std::fmax(movingLargest, W_.col(j).cwiseAbs().maxCoeff());
  }
  // Refreshed from the cloud as it stands; step() bounds the next motion with it.
  movingLargest_ = movingLargest;
  e.mean = sum / n;
  e.rms = std::sqrt(sumSquares / n);
  e.largest = largest;
  return true;
}

// For each of count pairs, column columns[c] (or c when columns is null) gets its matched model
// point in Q, that point's normal in M and, if P is given, the moving point; index_ must hold no
// −1, so a successful evaluate() must come first.
void Registration::gatherPairs(Eigen::Index count, const int* columns, PointMatrix& Q,
                               Eigen::MatrixXd& M, PointMatrix* P) const {
  Q.resize(3, count);
  M.resize(3, count);
  if (P) P->resize(3, count);
  for (Eigen::Index c = 0; c < count; ++c) {
    const int j = columns ? columns[c] : static_cast<int>(c);
    Q.col(c) = Eigen::Map<const Vector3d>(matcher_->point(index_[j]));
    M.col(c) = normals_.col(index_[j]);
    if (P) P->col(c) = W_.col(j);
  }
}

void Registration::pairs(PointMatrix& Q, Eigen::MatrixXd& M) const {
  gatherPairs(size(), nullptr, Q, M, nullptr);
}

void Registration::forgetMatches() { matcher_->forgetMatches(); }

// The matcher holds working-frame points; this adds the origin back.
Vector3d Registration::modelPoint(int i) const {
  const Eigen::Map<const Vector3d> p(matcher_->point(i));
  return shifted_ ? Vector3d(p + origin_) : Vector3d(p);
}

// Runs once per neighbour count; a repeated count returns at once. The moving covariances are of
// the cloud as it stands, and covariancesR_ records its rotation then so that gatherExtras can
// turn them to later poses. A prepared model caches its covariances across registrations;
// otherwise the model points are copied out of the matcher.
void Registration::prepareCovariances(int neighbours) {
  if (covarianceNeighbours_ == neighbours) return;
  const auto start = std::chrono::steady_clock::now();
  if (prepared_) {
    modelCovariances_ = prepared_->covariances(neighbours);
  } else {
    PointMatrix model(3, matcher_->size());
    for (int i = 0; i < matcher_->size(); ++i) model.col(i) = Eigen::Map<const Vector3d>(matcher_->point(i));
    modelCovariances_ =
        std::make_shared<const std::vector<Matrix3d>>(neighbourhoodCovariances(model, neighbours));
  }
  movingCovariances_ = neighbourhoodCovariances(W_, neighbours);
  covariancesR_ = total_.R;
  covarianceNeighbours_ = neighbours;
  // Overwritten, not added: only the latest computation's time is kept.
  setupSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Extras follow the same column order as gatherPairs, so pair c of Q, M and P lines up with Cq_,
// Cp_ and N_.
void Registration::gatherExtras(const icpbench::MethodInfo& method, Eigen::Index count,
                                const int* columns) {
  if (method.covariances) {
    // The moving covariances turn with the cloud since they were computed.
    const Matrix3d dR = total_.R * covariancesR_.transpose();
    Cq_.resize(count);
    Cp_.resize(count);
    for (Eigen::Index c = 0; c < count; ++c) {
      const int j = columns ? columns[c] : static_cast<int>(c);
      Cq_[c] = (*modelCovariances_)[index_[j]];
      // A covariance of a turned cloud is the old one conjugated by the turn: dR C dR^T.
      Cp_[c] = dR * movingCovariances_[j] * dR.transpose();
    }
  }
  if (method.movingNormals && hasMovingNormals()) {
    // movingNormals_ already carry R0, and total_.R covers every motion applied since.
    N_.resize(3, count);
    for (Eigen::Index c = 0; c < count; ++c)
      N_.col(c) = total_.R * movingNormals_.col(columns ? columns[c] : static_cast<int>(c));
  }
}

// One iteration on the matches of the last evaluate(). Returns false when rejection leaves no pair
// or the motion is refused; the cloud and total_ then stay as they were. seconds holds only the
// method's own time.
bool Registration::step(MethodId id, double param, const MethodSettings& settings,
                        double& seconds, icpbench::StepOutcome* outcome) {
  seconds = 0;
  icpbench::StepOutcome unused;
  // Reset so that a caller's outcome never keeps a previous step's values.
  icpbench::StepOutcome& out = outcome ? *outcome : unused;
  out = icpbench::StepOutcome();
  auto pairing = std::chrono::steady_clock::now();
  const PointMatrix* P = &W_;
  // selected_ receives the kept column indices, chosen from the last squared distances.
  if (rejection_.active()) selectPairs(rejection_, squaredDistance_, selected_, scratch_);
  // When every pair survives, pairs are gathered in column order and W_ serves directly as P.
  const bool all = !rejection_.active() || selected_.size() == squaredDistance_.size();
  if (all) {
    pairs(Q_, M_);
  } else if (selected_.empty()) {
    matchingSeconds_ +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pairing).count();
    return false;
  } else {
    gatherPairs(static_cast<Eigen::Index>(selected_.size()), selected_.data(), Q_, M_, &P_);
    P = &P_;
  }
  const icpbench::MethodInfo& method = icpbench::method(id);
  icpbench::Pairs given{Q_, M_, *P};
  if (method.covariances || method.movingNormals) {
    if (method.covariances && covarianceNeighbours_ != settings.gicpNeighbours) {
      // The set-up is neither matching nor the method: leave it out of both.
      matchingSeconds_ +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - pairing).count();
      prepareCovariances(settings.gicpNeighbours);
      // Restarted so that the covariance set-up lands in setupSeconds_ only.
      pairing = std::chrono::steady_clock::now();
    }
    // P->cols() is the number of kept pairs on both paths.
    gatherExtras(method, P->cols(), all ? nullptr : selected_.data());
    if (method.covariances) {
      given.modelCovariances = &Cq_;
      given.movingCovariances = &Cp_;
    }
    if (method.movingNormals && hasMovingNormals()) given.movingNormals = &N_;
  }
  const auto start = std::chrono::steady_clock::now();
  // Selection, gathering and extras since the last restart count as matching time.
  matchingSeconds_ += std::chrono::duration<double>(start - pairing).count();
  out = method.step(param, given, settings);
  const auto end = std::chrono::steady_clock::now();
  seconds = std::chrono::duration<double>(end - start).count();
  const Matrix3d& R = out.motion.R;
  const Vector3d& t = out.motion.t;
  // A motion that is not finite or could push a coordinate past coordinateLimit() is refused.
  if (!applyMotion(R, t, movingLargest_, coordinateLimit(), W_)) return false;
  // total_ takes the motion only once W_ has, so the two never disagree.
  total_.apply(R, t);
  return true;
}

}  // namespace icp
