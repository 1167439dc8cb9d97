// What align() reports about its final pose: fitness, inlier RMSE and the
// correspondences against brute-force nearest neighbours, the information
// matrix against its per-pair definition, the motions and why the loop ended.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "icpbench/icpbench.h"
#include "test_support.h"

namespace {

using icp::Matrix3d;
using icp::PointMatrix;
using icp::Vector3d;
using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

// A model of random points; the moving cloud is 40 of them displaced by a
// small motion with a little noise, and 6 points far from any model point.
struct Pair {
  icpbench::Cloud model, moving;
};

Pair makePair(const Vector3d& offset) {
  Pair p;
  const PointMatrix centred = icp::test::randomCloud(60, 11);
  p.model.points = centred.colwise() + offset;
  // Turned about the cloud's centre, so that the displacement stays small far away too.
  const Matrix3d R = icp::test::axisAngle(0.02, Vector3d(1, 2, 3));
  const Vector3d t = offset + Vector3d(0.01, -0.02, 0.015);
  PointMatrix moving = icp::test::transformCloud(R, t, centred.leftCols(40));
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0, 0.005);
  for (Eigen::Index j = 0; j < moving.cols(); ++j)
    moving.col(j) += Vector3d(noise(gen), noise(gen), noise(gen));
  p.moving.points.resize(3, 46);
  p.moving.points.leftCols(40) = moving;
  for (int k = 0; k < 6; ++k)
    p.moving.points.col(40 + k) = offset + Vector3d(3.0 + k, -3.0, 2.5);  // outside the box
  return p;
}

struct Nearest {
  int model;
  double distance;
};

Nearest bruteForce(const PointMatrix& model, const Vector3d& p) {
  Nearest best{-1, HUGE_VAL};
  for (Eigen::Index i = 0; i < model.cols(); ++i) {
    const double d = (model.col(i) - p).norm();
    if (d < best.distance) best = {static_cast<int>(i), d};
  }
  return best;
}

// Open3D's rows for one target point q = (x, y, z): rotation first.
Matrix6d pairInformation(const Vector3d& q) {
  const double x = q.x(), y = q.y(), z = q.z();
  Matrix6d H = Matrix6d::Zero();
  for (const Vector6d& g : {(Vector6d() << 0, z, -y, 1, 0, 0).finished(),
                            (Vector6d() << -z, 0, x, 0, 1, 0).finished(),
                            (Vector6d() << y, -x, 0, 0, 0, 1).finished()})
    H += g * g.transpose();
  return H;
}

TEST(FinalPairs, MatchBruteForceAtTheFinalPose) {
  struct Case {
    const char* name;
    Vector3d offset;           // far enough, the loop works in a shifted frame
    double maxDistance;
    bool stopAfterFirstStep;   // the observer stops the loop with the cloud just moved
  };
  const Case cases[] = {
      {"near the origin, every pair", Vector3d::Zero(), HUGE_VAL, false},
      {"near the origin, pairs within 0.1", Vector3d::Zero(), 0.1, false},
      {"far from the origin, pairs within 0.1", Vector3d(1000, -500, 200), 0.1, false},
      {"stopped by the observer after a step", Vector3d(1000, -500, 200), 0.1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pair p = makePair(c.offset);
    icpbench::AlignOptions options;
    options.passes = 4;
    options.rejection.maxDistance = c.maxDistance;
    const icpbench::Observer stopAfterStep = [](std::uint32_t, const icpbench::PassRecord& r) {
      return !r.stepped;
    };
    const icpbench::Result r =
        icpbench::align(p.model, p.moving, icpbench::Motion(), "p2", 0, options,
                        c.stopAfterFirstStep ? stopAfterStep : icpbench::Observer());
    ASSERT_EQ(r.stopReason, c.stopAfterFirstStep ? icpbench::StopReason::Observer
                                                 : icpbench::StopReason::Passes);

    std::vector<icpbench::Correspondence> expected;
    Matrix6d H = Matrix6d::Zero();
    double sum2 = 0;
    for (Eigen::Index j = 0; j < p.moving.points.cols(); ++j) {
      const Nearest n = bruteForce(p.model.points, r.motion(p.moving.points.col(j)));
      if (n.distance > c.maxDistance) continue;
      expected.push_back({static_cast<int>(j), n.model, n.distance});
      H += pairInformation(p.model.points.col(n.model));
      sum2 += n.distance * n.distance;
    }
    // The outliers are out and the displaced points in whenever a distance is given.
    if (c.maxDistance < HUGE_VAL) {
      ASSERT_EQ(expected.size(), 40u);
    }
    ASSERT_EQ(r.correspondences.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(r.correspondences[k].moving, expected[k].moving) << k;
      EXPECT_EQ(r.correspondences[k].model, expected[k].model) << k;
      EXPECT_NEAR(r.correspondences[k].distance, expected[k].distance, 1e-9) << k;
    }
    EXPECT_DOUBLE_EQ(r.fitness, static_cast<double>(expected.size()) / 46);
    EXPECT_NEAR(r.inlierRmse, std::sqrt(sum2 / static_cast<double>(expected.size())), 1e-9);
    EXPECT_LT((r.information - H).cwiseAbs().maxCoeff(), 1e-12 * H.cwiseAbs().maxCoeff())
        << r.information << "\nvs\n" << H;
  }
}

TEST(FinalPairs, NoPairWithinTheDistance) {
  const Pair p = makePair(Vector3d::Zero());
  icpbench::AlignOptions options;
  options.passes = 0;
  options.rejection.maxDistance = 1e-9;
  // Moved far off: no moving point has a model point that near.
  icpbench::Motion away;
  away.t = Vector3d(0.3, 0.3, 0.3);
  const icpbench::Result r = icpbench::align(p.model, p.moving, away, "p2", 0, options);
  EXPECT_EQ(r.fitness, 0);
  EXPECT_EQ(r.inlierRmse, 0);
  EXPECT_TRUE(r.correspondences.empty());
  EXPECT_EQ(r.information, Matrix6d::Zero());
}

TEST(FinalPairs, MotionsAndStopReason) {
  const Pair p = makePair(Vector3d::Zero());
  struct Case {
    const char* name;
    std::optional<double> stopTranslation;
    icpbench::StopReason reason;
    const char* reasonName;
  };
  // Any step moves less than 100: that rule ends the loop after the first step.
  const Case cases[] = {{"plain", std::nullopt, icpbench::StopReason::Passes, "passes"},
                        {"stopping rule", 100.0, icpbench::StopReason::Rules, "rules"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    icpbench::AlignOptions options;
    options.passes = 5;
    options.stop.translation = c.stopTranslation;
    icpbench::Motion init;
    init.t = Vector3d(0.01, 0, 0);
    const icpbench::Result r = icpbench::align(p.model, p.moving, init, "p2", 0, options);
    EXPECT_EQ(r.stopReason, c.reason);
    EXPECT_STREQ(icpbench::stopReasonName(r.stopReason), c.reasonName);
    EXPECT_EQ(r.converged, c.reason == icpbench::StopReason::Rules);
    const std::vector<icpbench::Motion> motions = r.motions();
    ASSERT_EQ(motions.size(), c.stopTranslation ? 2u : 6u);
    EXPECT_EQ(motions.front().matrix(), init.matrix());
    EXPECT_EQ(motions.back().matrix(), r.motion.matrix());
  }
  EXPECT_STREQ(icpbench::stopReasonName(icpbench::StopReason::Observer), "observer");
}

// plgicp's covariances stand for normals: it runs without the model's, and
// gives the same motion as with them; the plane methods that read them refuse.
TEST(FinalPairs, GeneralizedIcpNeedsNoModelNormals) {
  const Pair p = makePair(Vector3d::Zero());
  const icpbench::Cloud inliers{p.moving.points.leftCols(40), {}};
  icpbench::Cloud withNormals{p.model.points, PointMatrix::Constant(3, 60, 1 / std::sqrt(3.0))};
  const icpbench::Cloud bare{p.model.points, {}};
  icpbench::AlignOptions options;
  options.passes = 3;
  const icpbench::Result without = icpbench::align(bare, inliers, icpbench::Motion(), "plgicp", 0, options);
  const icpbench::Result with =
      icpbench::align(withNormals, inliers, icpbench::Motion(), "plgicp", 0, options);
  EXPECT_EQ(without.motion.matrix(), with.motion.matrix());
  EXPECT_LT(without.passes.back().rms, without.passes.front().rms);
  EXPECT_THROW(icpbench::align(bare, inliers, icpbench::Motion(), "pl2", 0, options),
               std::invalid_argument);
}

}  // namespace
