// The bounded, reordered matching returns what plain exact queries return.
#include <ANN/ANNx.h>

#include <algorithm>

#include "program/driver.h"
#include "loop/matcher.h"
#include "test_support.h"

namespace icp {
namespace {

TEST(Matcher, SameDistancesAsPlainQueriesOverPasses) {
  std::ifstream in(std::string(ICPBENCH_EXAMPLES) + "/dragon/data/points.xyz");
  const std::vector<double> records = readPointRecords(in);
  const int n = static_cast<int>(records.size() / 6);
  Matcher matcher(records, n);
  PointMatrix model(3, n);
  for (int j = 0; j < n; ++j) model.col(j) = Eigen::Map<const Vector3d>(matcher.point(j));

  PointMatrix W = test::transformCloud(misalignmentRotation(0.05, 0.1, -0.04),
                                       Vector3d(0.004, -0.006, 0.003), model);
  std::vector<int> index(n);
  std::vector<double> d2(n);
  PointMatrix Q(3, n);
  for (int pass = 0; pass < 8; ++pass) {
    SCOPED_TRACE(pass);
    matcher.matchAll(W, index, d2);
    int differentIndex = 0;
    for (int j = 0; j < n; ++j) {
      int plainIndex;
      double plainD2;
      matcher.nearest(W.col(j).data(), plainIndex, plainD2);
      ASSERT_EQ(d2[j], plainD2) << "column " << j;
      differentIndex += index[j] != plainIndex;  // only possible for exact ties
      Q.col(j) = Eigen::Map<const Vector3d>(matcher.point(index[j]));
    }
    EXPECT_EQ(differentIndex, 0);
    EXPECT_EQ(matcher.searchCounts().scans, 0);  // an ordinary cloud never scans
    Matrix3d R;
    Vector3d t;
    PointL2(Q, W, R, t);
    W = test::transformCloud(R, t, W);
  }
}

// The moving cloud need not be the model's copy: another cloud with the
// same number of points (visited in the model's order) or another number
// gets the nearest model points, pass after pass, as brute force finds them.
TEST(Matcher, AnyMovingCloudMatchesByBruteForce) {
  const PointMatrix model = test::randomCloud(400, 31);
  std::vector<double> records;
  for (Eigen::Index i = 0; i < model.cols(); ++i)
    records.insert(records.end(), {model(0, i), model(1, i), model(2, i), 0, 0, 1});
  for (const int count : {400, 250, 600}) {
    SCOPED_TRACE(count);
    Matcher matcher(records, 400);
    PointMatrix W = test::randomCloud(count, 32 + count, 1.2);
    std::vector<int> index;
    std::vector<double> d2;
    for (int pass = 0; pass < 4; ++pass) {
      matcher.matchAll(W, index, d2);
      for (int j = 0; j < count; ++j) {
        const double best = (model.colwise() - W.col(j)).colwise().squaredNorm().minCoeff();
        ASSERT_NEAR(d2[j], best, 1e-15) << "column " << j;
        ASSERT_NEAR((model.col(index[j]) - W.col(j)).squaredNorm(), best, 1e-15);
      }
      W = test::transformCloud(test::axisAngle(0.02, Vector3d(1, 1, 0)), Vector3d(0.01, 0, -0.01), W);
    }
  }
}

// Tied model points: whichever is reported, its distance is the nearest.
TEST(Matcher, TiesAndDuplicatesStayExact) {
  const std::vector<double> records = {0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 1,
                                       1, 1, 0, 0, 0, 1, 1, -1, 0, 0, 0, 1};
  Matcher matcher(records, 5);
  PointMatrix W(3, 3);
  W << 1, 1.0001, 0.2, 0, 0.5, 0, 0, 0, 0;  // column 0 is equally far from four points
  std::vector<int> index(3);
  std::vector<double> d2(3);
  for (int pass = 0; pass < 3; ++pass) {
    matcher.matchAll(W, index, d2);
    EXPECT_DOUBLE_EQ(d2[0], 1.0);
    EXPECT_DOUBLE_EQ(d2[1], 0.0001 * 0.0001 + 0.25);
    EXPECT_DOUBLE_EQ(d2[2], 0.04);
    W(0, 0) += 1e-17;
  }
}

// Squared distance summed in the kd-tree's order, so that equal means equal.
double squaredDistance(const double* q, const double* p) {
  double d2 = 0;
  for (int k = 0; k < 3; ++k) d2 += (q[k] - p[k]) * (q[k] - p[k]);
  return d2;
}

// Six-number records (normal 0 0 1) of a cloud, each column repeated
// copies[j] times, then shuffled.
std::vector<double> recordsWithCopies(const PointMatrix& X, const std::vector<int>& copies,
                                      unsigned seed) {
  std::vector<int> order;
  for (int j = 0; j < X.cols(); ++j) order.insert(order.end(), copies[j], j);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  std::vector<double> records;
  for (int j : order) records.insert(records.end(), {X(0, j), X(1, j), X(2, j), 0, 0, 1});
  return records;
}

// R p + t for each column on its own, as the driver moves the cloud, so
// that copies stay equal.
PointMatrix moveEach(const Matrix3d& R, const Vector3d& t, PointMatrix X) {
  for (Eigen::Index j = 0; j < X.cols(); ++j) X.col(j) = R * X.col(j) + t;
  return X;
}

PointMatrix modelOf(const Matcher& matcher) {
  PointMatrix model(3, matcher.size());
  for (int j = 0; j < matcher.size(); ++j)
    model.col(j) = Eigen::Map<const Vector3d>(matcher.point(j));
  return model;
}

// A scan with a crowd of "no return" placeholders at the origin (some of
// them written as -0), a point close to it, and points written two or
// three times.
std::vector<double> duplicateLadenRecords() {
  PointMatrix X = test::randomCloud(120, 7);
  X.col(0) = Vector3d::Zero();
  X.col(1) = Vector3d(-0.0, 0.0, -0.0);
  X.col(2) = Vector3d(0.01, 0, 0);
  std::vector<int> copies(X.cols());
  for (int j = 0; j < X.cols(); ++j) copies[j] = 1 + j % 3;
  copies[0] = 250;
  copies[1] = 50;
  return recordsWithCopies(X, copies, 11);
}

struct DuplicateCase {
  const char* name;
  double jitter;  // per-column noise on top of the rigid motion
};

class MatcherDuplicates : public ::testing::TestWithParam<DuplicateCase> {};

// Over passes that approach the model (the bounded searches), every distance
// is the brute-force minimum, and the reported point is the first of its copies.
TEST_P(MatcherDuplicates, AgreeWithBruteForceOverPasses) {
  const std::vector<double> records = duplicateLadenRecords();
  const int n = static_cast<int>(records.size() / 6);
  Matcher matcher(records, n);
  EXPECT_EQ(matcher.distinctSize(), 119);  // the origin and -0 are one point
  const PointMatrix model = modelOf(matcher);
  std::vector<int> index;
  std::vector<double> d2;
  for (int pass = 0; pass < 6; ++pass) {
    SCOPED_TRACE(pass);
    const double scale = std::pow(0.5, pass);
    PointMatrix W = moveEach(misalignmentRotation(0.04 * scale, -0.03 * scale, 0.02 * scale),
                             Vector3d(0.02, -0.01, 0.015) * scale, model);
    W += GetParam().jitter * scale * test::randomCloud(n, 100 + pass);
    matcher.matchAll(W, index, d2);
    for (int j = 0; j < n; ++j) {
      double best = HUGE_VAL;
      for (int i = 0; i < n; ++i)
        best = std::fmin(best, squaredDistance(W.col(j).data(), model.col(i).data()));
      ASSERT_EQ(d2[j], best) << "column " << j;
      ASSERT_EQ(squaredDistance(W.col(j).data(), matcher.point(index[j])), best) << "column " << j;
      for (int i = 0; i < index[j]; ++i)
        ASSERT_FALSE(model.col(i) == model.col(index[j]))
            << "column " << j << ": " << i << " comes first";
    }
  }
  EXPECT_GT(matcher.searchCounts().bounded, 0);
}

INSTANTIATE_TEST_SUITE_P(Matcher, MatcherDuplicates,
                         ::testing::Values(DuplicateCase{"RigidMotion", 0},
                                           DuplicateCase{"NoisyMotion", 0.004}),
                         [](const auto& info) { return std::string(info.param.name); });

// A crowd of 1000 copies and a point 0.01 away in a cloud of 2000: the copies
// are one tree point, and a bounded search near the crowd finds it once, not
// 1000 times.
TEST(Matcher, ACrowdOfCopiesIsNotEnumerated) {
  PointMatrix X = test::randomCloud(2000, 3);
  X.col(0) = Vector3d::Zero();
  X.col(1) = Vector3d(0.01, 0, 0);
  std::vector<int> copies(X.cols(), 1);
  copies[0] = 1000;
  const std::vector<double> records = recordsWithCopies(X, copies, 5);
  const int n = static_cast<int>(records.size() / 6);
  Matcher matcher(records, n);
  EXPECT_EQ(matcher.distinctSize(), 2000);

  // Each copy moves on its own, 0.003 then 0.006 from the crowd: too far from
  // it to keep the match without a search (half the gap to the neighbour).
  const PointMatrix model = modelOf(matcher);
  PointMatrix directions = test::randomCloud(n, 9);
  directions.colwise().normalize();
  std::vector<int> index;
  std::vector<double> d2;
  for (const double away : {0.003, 0.006}) matcher.matchAll(model + away * directions, index, d2);
  const Matcher::SearchCounts& counts = matcher.searchCounts();
  EXPECT_GE(counts.bounded, 900);
  EXPECT_LE(counts.ballPoints, 2 * counts.bounded);
}

// A crowd of queries at the centre of a sphere is equally far from every
// model point: the tree would visit them all for each query. The work per
// query stays near one scan of the model, and the distances are those of
// brute force, bit for bit.
TEST(Matcher, QueriesEquidistantFromACrowdCostAboutOneScan) {
  const int n = 20000;
  PointMatrix sphere = test::randomCloud(n, 21);
  sphere.colwise().normalize();
  std::vector<double> records;
  for (Eigen::Index i = 0; i < n; ++i)
    records.insert(records.end(), {sphere(0, i), sphere(1, i), sphere(2, i), 0, 0, 1});
  Matcher matcher(records, n);
  const PointMatrix W = 5e-4 * test::randomCloud(200, 22);
  std::vector<int> index;
  std::vector<double> d2;
  for (int pass = 0; pass < 2; ++pass) {
    matcher.matchAll(W, index, d2);
    for (Eigen::Index j = 0; j < W.cols(); ++j) {
      double best = HUGE_VAL;
      for (int i = 0; i < n; ++i)
        best = std::fmin(best, squaredDistance(W.col(j).data(), sphere.col(i).data()));
      ASSERT_EQ(d2[j], best) << "column " << j;
      ASSERT_EQ(squaredDistance(W.col(j).data(), matcher.point(index[j])), best) << "column " << j;
    }
  }
  // The tree's own count of the points its last search visited: a small
  // share of the model, the rest is one pass over the points.
  int i;
  double d;
  matcher.nearest(W.col(0).data(), i, d);
  EXPECT_LT(ANNptsVisited, n / 4);
  EXPECT_EQ(matcher.searchCounts().scans, 2 * W.cols() + 1);
}

// Copies move as one under a rigid motion: the crowd costs one query.
TEST(Matcher, AMovingCrowdIsSearchedOnce) {
  PointMatrix X = test::randomCloud(40, 3);
  std::vector<int> copies(X.cols(), 1);
  copies[0] = 1000;
  const std::vector<double> records = recordsWithCopies(X, copies, 5);
  const int n = static_cast<int>(records.size() / 6);
  Matcher matcher(records, n);
  const PointMatrix W = moveEach(misalignmentRotation(0.05, 0.1, -0.04),
                                 Vector3d(0.004, -0.006, 0.003), modelOf(matcher));
  std::vector<int> index;
  std::vector<double> d2;
  matcher.matchAll(W, index, d2);
  EXPECT_EQ(matcher.searchCounts().plain, 40);
}

}  // namespace
}  // namespace icp
