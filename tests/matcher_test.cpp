// The bounded, reordered matching returns what plain exact queries return.
#include "driver.h"
#include "matcher.h"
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

}  // namespace
}  // namespace icp
