// Realistic experiments: the random stream, the corruptions of the moving
// cloud, correspondence rejection, the second scan, the estimated motion and
// the input diagnostics.
#include <cfloat>
#include <map>
#include <set>

#include "program/corruption.h"
#include "program/driver.h"
#include "loop/ranking.h"
#include "test_support.h"

namespace icp {
namespace {

using test::linesStartingWith;
using test::readFile;
using test::runIcpbench;
using test::TempDir;
using test::writeFile;

// ---------------------------------------------------------------------------
// The random stream

// Reference outputs of SplitMix64 from an independent implementation of the
// published algorithm (Python integers modulo 2^64).
TEST(Random, SplitMix64ReferenceStream) {
  Random r(1234567);
  for (std::uint64_t expected : {6457827717110365317ULL, 3203168211198807973ULL,
                                 9817491932198370423ULL, 4593380528125082431ULL,
                                 16408922859458223821ULL})
    EXPECT_EQ(r.next(), expected);
  Random zero(0);
  EXPECT_EQ(zero.next(), 16294208416658607535ULL);
  // Substream k starts at the k-th output of the root stream.
  Random root(1234567);
  // Discarding the first output makes the next call return the second, which must seed substream
  // 2; substream indices therefore count outputs of the root stream from one.
  root.next();
  EXPECT_EQ(substream(1234567, 2).next(), Random(root.next()).next());
}

TEST(Random, PortableLogMatchesTheLibrary) {
  Random r(5);
  for (int k = 0; k < 20000; ++k) {
    // Mantissas and exponents all over the range, as the polar method uses them.
    const double x = std::ldexp(0.5 + r.uniform(), static_cast<int>(r.below(200)) - 150);
    const double expected = std::log(x);
    // The 1e-300 term keeps the bound above zero where the expected logarithm is 0, as at x = 1,
    // where the relative term alone would demand exact equality.
    EXPECT_NEAR(portableLog(x), expected, 4 * std::numeric_limits<double>::epsilon() * std::fabs(expected) + 1e-300)
        << x;
  }
  EXPECT_EQ(portableLog(1.0), 0.0);
  const double nearOne = 1 + 1e-12;
  // The result here is about 1e-12, so an error bound of 1e-27 asks for roughly full relative
  // precision even though x is within 1e-12 of one.
  EXPECT_NEAR(portableLog(nearOne), std::log1p(nearOne - 1), 1e-27);  // x - 1 is exact
  // A power of two isolates the exponent path: the result must equal -104 ln 2 to within 1e-13,
  // about a relative 1.4e-15 of 72.
  EXPECT_NEAR(portableLog(0x1p-104), -104 * std::log(2.0), 1e-13);
}

// Counts in n bins, each expected `expected` times: all within 5 sigma.
void expectUniformCounts(const std::vector<long>& counts, double p, long draws) {
  // Each bin count is binomial with probability p over the draws; with n = 3 and 60000 draws the
  // mean is 20000 and sigma about 115, so a count must lie within about 577 of 20000.
  const double mean = p * draws, sigma = std::sqrt(draws * p * (1 - p));
  for (std::size_t b = 0; b < counts.size(); ++b)
    EXPECT_NEAR(counts[b], mean, 5 * sigma) << "bin " << b;
}

TEST(Random, BelowIsUniform) {
  Random r(11);
  const long draws = 60000;
  // With n = 1 there is one bin and sigma is 0, so the check demands that all 60000 draws land in
  // it.
  for (std::uint64_t n : {1u, 3u, 7u}) {
    std::vector<long> counts(n, 0);
    for (long k = 0; k < draws; ++k) {
      const std::uint64_t v = r.below(n);
      // Asserting first stops the test before an out-of-range value would index past the counts.
      ASSERT_LT(v, n);
      ++counts[v];
    }
    expectUniformCounts(counts, 1.0 / n, draws);
  }
}

// ---------------------------------------------------------------------------
// Corruptions

// Column j = (j, 0, 0), so a kept column tells which point it was.
PointMatrix numberedCloud(int n) {
  // Only row 0 differs between columns, so each column's x value is its original index.
  PointMatrix X = PointMatrix::Zero(3, n);
  for (int j = 0; j < n; ++j) X(0, j) = j;
  return X;
}

TEST(Corruption, RoundedCountsHalfUp) {
  // Each case is fraction times n rounded half up: 0.25 of 10 is 2.5, giving 3; 0.04 of 10 is 0.4,
  // giving 0; 0.5 of 3 is 1.5, giving 2; 0.7 of 5177 is 3623.9, giving 3624; 0.2 of 3624 is 724.8,
  // giving 725.
  struct Case { double fraction; std::size_t n, expected; };
  for (const Case& c : {Case{0.25, 10, 3}, Case{0.7, 5177, 3624}, Case{0.2, 3624, 725},
                        Case{0.04, 10, 0}, Case{1, 7, 7}, Case{0, 7, 0}, Case{0.5, 3, 2}})
    EXPECT_EQ(roundedCount(c.fraction, c.n), c.expected) << c.fraction << " of " << c.n;
}

TEST(Corruption, SubsampleKeepsCountAndOrder) {
  // A count equal to the cloud size must keep every column, and a count of 1 must still leave a
  // valid one-column matrix.
  for (std::size_t count : {1u, 7u, 999u, 1000u}) {
    PointMatrix X = numberedCloud(1000);
    Random r(count);
    subsampleColumns(X, count, r);
    ASSERT_EQ(static_cast<std::size_t>(X.cols()), count);
    // Strictly rising original indices show both that the kept columns stay in their old order and
    // that none is taken twice.
    for (Eigen::Index j = 1; j < X.cols(); ++j) EXPECT_LT(X(0, j - 1), X(0, j));
  }
}

// All C(5, 2) = 10 subsets come out equally often.
TEST(Corruption, SubsampleSubsetsEquallyLikely) {
  // Keyed by the pair of kept indices in their kept order, so a reversed pair would show up as an
  // extra key.
  std::map<std::pair<int, int>, long> counts;
  const long draws = 20000;
  // One seed per draw, so the spread is measured over seeds rather than along one stream.
  for (long seed = 0; seed < draws; ++seed) {
    PointMatrix X = numberedCloud(5);
    Random r(seed);
    subsampleColumns(X, 2, r);
    ++counts[{static_cast<int>(X(0, 0)), static_cast<int>(X(0, 1))}];
  }
  // Exactly ten keys means every 2-subset of 5 occurs and no pair appears out of order.
  ASSERT_EQ(counts.size(), 10u);
  std::vector<long> bins;
  for (const auto& c : counts) bins.push_back(c.second);
  // With p = 0.1 and 20000 draws each subset is expected 2000 times, sigma about 42, so each must
  // fall within about 212.
  expectUniformCounts(bins, 0.1, draws);
}

TEST(Corruption, OverlapKeepsOneSideOfAPlane) {
  const PointMatrix cloud = test::randomCloud(1000, 3);
  for (std::size_t count : {1u, 300u, 700u, 1000u}) {
    SCOPED_TRACE(count);
    PointMatrix X = cloud;
    Random r(count);
    double offset = 0;
    // cutByPlane returns the plane's normal and writes its offset; the kept points are those on
    // the side where the projection on the normal is at most the offset.
    const Vector3d u = cutByPlane(X, count, r, offset);
    EXPECT_NEAR(u.norm(), 1, 1e-15);
    ASSERT_EQ(static_cast<std::size_t>(X.cols()), count);
    // Every kept point is on the kept side, every other one beyond it.
    std::set<double> kept;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
      EXPECT_LE(u.dot(X.col(j)), offset + 1e-15);
      // The x coordinate serves as each point's key, used below to find the dropped points in the
      // original cloud.
      kept.insert(X(0, j));
    }
    for (Eigen::Index j = 0; j < cloud.cols(); ++j)
      if (!kept.count(cloud(0, j))) {
        // Every dropped point must project at or beyond the offset, so the cut keeps exactly the
        // count points with the smallest projections.
        EXPECT_GT(u.dot(cloud.col(j)), offset - 1e-15);
      }
  }
  // Points on the plane count exactly too.
  PointMatrix same = PointMatrix::Ones(3, 10);
  Random r(1);
  double offset = 0;
  cutByPlane(same, 4, r, offset);
  EXPECT_EQ(same.cols(), 4);
}

// The plane's normal has no preferred direction: each component's mean over
// many seeds is 0 within 5 sigma (a component's variance is 1/3).
TEST(Corruption, OverlapNormalIsUniformOnTheSphere) {
  // The cloud only has to let two points be kept; what is measured is the returned normal.
  const PointMatrix cloud = test::randomCloud(4, 9);
  const int draws = 20000;
  Vector3d sum = Vector3d::Zero();
  int upperCap = 0;  // z > 1/2: a cap of a quarter of the sphere
  for (int seed = 0; seed < draws; ++seed) {
    PointMatrix X = cloud;
    Random r(seed);
    double offset;
    const Vector3d u = cutByPlane(X, 2, r, offset);
    sum += u;
    // The cap z > 1/2 covers (1 - 1/2) / 2 = 1/4 of the unit sphere's area, so a uniform normal
    // falls in it a quarter of the time.
    upperCap += u.z() > 0.5;
  }
  // A uniform unit vector's component has variance 1/3, so the mean over 20000 normals has sigma
  // about 0.0041 and must lie within about 0.020 of zero.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(sum[k] / draws, 0, 5 * std::sqrt(1.0 / 3 / draws));
  // Expected 5000 normals in the cap, sigma about 61, bound about 306.
  EXPECT_NEAR(upperCap, draws / 4.0, 5 * std::sqrt(draws * 0.25 * 0.75));
}

TEST(Corruption, OutliersInsideTheEnlargedBox) {
  // The shift moves the cloud off the origin, so a box computed around the origin instead of the
  // cloud's extent would fail below.
  const PointMatrix cloud = test::transformCloud(Matrix3d::Identity(), Vector3d(10, -5, 2),
                                                 test::randomCloud(2000, 4, 0.5));
  // The box by hand: the cloud's extent, widened by a tenth of its diagonal.
  const Vector3d lo = cloud.rowwise().minCoeff(), hi = cloud.rowwise().maxCoeff();
  const double margin = 0.1 * (hi - lo).norm();
  for (std::size_t count : {0u, 1u, 400u, 2000u}) {
    SCOPED_TRACE(count);
    PointMatrix X = cloud;
    // The seed changes with the count, so each count draws its own outliers.
    Random r(count + 1);
    replaceByOutliers(X, count, r);
    ASSERT_EQ(X.cols(), cloud.cols());
    std::size_t changed = 0, outsideCloudBox = 0;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
      // A column still equal to the original counts as kept; only changed columns are checked
      // against the box.
      if (X.col(j) == cloud.col(j)) continue;
      ++changed;
      for (int k = 0; k < 3; ++k) {
        // The factor 1 + 1e-12 allows for rounding in computing the margin.
        EXPECT_GE(X(k, j), lo[k] - margin * (1 + 1e-12));
        EXPECT_LE(X(k, j), hi[k] + margin * (1 + 1e-12));
      }
      outsideCloudBox += (X.col(j).array() < lo.array()).any() || (X.col(j).array() > hi.array()).any();
    }
    // Exactly count columns change, so outliers replace points rather than adding or dropping
    // columns.
    EXPECT_EQ(changed, count);
    if (count >= 400) {
      // With 400 or more outliers at least one falls outside the cloud's own box, which shows the
      // margin widens the sampling region.
      EXPECT_GT(outsideCloudBox, 0u);  // the margin is used
    }
  }
}

// Extents whose squares overflow or underflow: the margin is still a tenth of
// the diagonal (here along x alone, so the diagonal is the x extent), the
// box stays finite, and the outliers in it too.
TEST(Corruption, OutlierBoxOfExtremeExtents) {
  struct Case { double lo, hi, margin; };
  // The y and z extents are zero, so the diagonal is the x extent and the margin a tenth of it:
  // 2e200 gives 2e199; 3e308 itself overflows yet the margin must be 3e307; 1e-170 squared
  // underflows yet the margin must be 1e-171; 1.7e308 plus 3.4e307 passes the largest double and
  // must be clamped.
  const Case cases[] = {
      {-1e200, 1e200, 2e199},
      {-1.5e308, 1.5e308, 3e307},
      {0, 1e-170, 1e-171},
      {-1.7e308, 1.7e308, 3.4e307},  // widened past the largest double
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hi);
    PointMatrix X(3, 4);
    // The comma initializer fills row by row: row 0 alternates lo and hi, row 1 is all 0 and row 2
    // all 1.
    X << c.lo, c.hi, c.lo, c.hi, 0, 0, 0, 0, 1, 1, 1, 1;
    Vector3d lo, hi;
    outlierBox(X, lo, hi);
    // Bounds past the largest double are expected clamped to plus or minus DBL_MAX, not infinite.
    const double expectedLo = std::fmax(c.lo - c.margin, -DBL_MAX);
    const double expectedHi = std::fmin(c.hi + c.margin, DBL_MAX);
    EXPECT_NEAR(lo[0], expectedLo, 1e-14 * std::fabs(expectedLo) + 1e-14 * c.margin);
    EXPECT_NEAR(hi[0], expectedHi, 1e-14 * std::fabs(expectedHi));
    // The y extent is zero yet the box still widens by the full margin, since the margin comes
    // from the diagonal, not from each axis.
    EXPECT_NEAR(lo[1], -c.margin, 1e-14 * c.margin);
    EXPECT_NEAR(hi[2], 1 + c.margin, 1e-14 * (1 + c.margin));
    Random r(3);
    replaceByOutliers(X, 4, r);
    for (Eigen::Index j = 0; j < X.cols(); ++j)
      for (int k = 0; k < 3; ++k) {
        // Even when the box is wider than the largest double, each sampled coordinate must be
        // finite and inside the box.
        EXPECT_TRUE(std::isfinite(X(k, j))) << X;
        EXPECT_GE(X(k, j), lo[k]);
        EXPECT_LE(X(k, j), hi[k]);
      }
  }
}

// Noise on 30,000 coordinates: mean, standard deviation and the share within
// one sigma (0.6827 for a Gaussian, 0.577 for a uniform of the same
// variance) within 5 sigma of their sampling error.
TEST(Corruption, NoiseIsZeroMeanGaussian) {
  // 10000 points of 3 coordinates give the 30000 samples.
  const int n = 10000;
  const double sigma = 0.25;
  PointMatrix X = PointMatrix::Constant(3, n, 2.0);
  Random r(42);
  addNoise(X, sigma, r);
  // The map views the column-major storage as one flat array; subtracting the starting value 2
  // leaves the noise alone.
  const Eigen::ArrayXd e = Eigen::Map<const Eigen::ArrayXd>(X.data(), X.size()) - 2.0;
  const double m = e.size();
  const double mean = e.mean();
  const double sd = std::sqrt((e - mean).square().sum() / (m - 1));
  const double within = (e.abs() < sigma).cast<double>().mean();
  // The mean of 30000 samples with sigma 0.25 has a standard error of about 0.00144, so the bound
  // is about 0.0072.
  EXPECT_NEAR(mean, 0, 5 * sigma / std::sqrt(m));
  // The sample deviation's error is about sigma / sqrt(2m), about 0.001, bound about 0.005.
  EXPECT_NEAR(sd, sigma, 5 * sigma / std::sqrt(2 * m));
  // The bound is about 0.013, while a uniform noise would give 0.577, about 0.105 off, so only a
  // Gaussian passes.
  EXPECT_NEAR(within, 0.682689, 5 * std::sqrt(0.6827 * 0.3173 / m));
}

TEST(Corruption, StagesInOrderWithExactCounts) {
  // The counts chain: 800 kept, 0.7 of 800 is 560, and 0.2 of 560 is 112.
  Corruptions c;
  c.subsample = 800;
  c.overlap = 0.7;    // 560 of 800
  c.outliers = 0.2;   // 112 of 560
  c.noise = 1e-3;
  PointMatrix X = test::randomCloud(1000, 6);
  const CorruptionReport report = applyCorruptions(c, X);
  EXPECT_EQ(report.points, 1000u);
  EXPECT_EQ(report.afterSubsample, 800u);
  EXPECT_EQ(report.afterOverlap, 560u);
  EXPECT_EQ(report.outliers, 112u);
  // Outliers replace points, so the cloud still has the 560 columns left by the cut.
  EXPECT_EQ(X.cols(), 560);

  // Same seed, same cloud; another seed, another cloud.
  PointMatrix again = test::randomCloud(1000, 6), other = again;
  applyCorruptions(c, again);
  // Without a seed set, two runs on equal clouds must give identical matrices.
  EXPECT_EQ(again, X);
  c.seed = 2;
  applyCorruptions(c, other);
  EXPECT_NE(other, X);

  // Normals follow their points through the subsample and the cut; an
  // outlier keeps the normal of the point it replaced, noise moves none.
  PointMatrix withNormals = test::randomCloud(1000, 6);
  // Normals start equal to the points, so after corruption each normal column tells which original
  // point it belonged to.
  Eigen::MatrixXd normals = withNormals;
  c.seed = kDefaultSeed;
  // Passing normals must not change the draws: the points come out equal to the run without
  // normals.
  applyCorruptions(c, withNormals, &normals);
  EXPECT_TRUE(withNormals == X);
  Corruptions cuts = c;
  cuts.noise.reset();
  cuts.outliers.reset();
  PointMatrix kept = test::randomCloud(1000, 6);
  // The same seed without outliers or noise keeps the same subsample and cut, since those stages
  // draw before the later ones.
  applyCorruptions(cuts, kept);
  // The normals match these uncorrupted kept points, so outliers kept the replaced points' normals
  // and noise left normals unmoved.
  EXPECT_TRUE(normals == kept);

  // An overlap too small to round to a point still keeps one.
  Corruptions tiny;
  // 1e-9 of 10 rounds to 0, yet the report must show one point kept.
  tiny.overlap = 1e-9;
  PointMatrix Y = test::randomCloud(10, 7);
  EXPECT_EQ(applyCorruptions(tiny, Y).afterOverlap, 1u);
}

// ---------------------------------------------------------------------------
// Correspondence rejection

TEST(Rejection, SelectsTheRightPairs) {
  // Distances 3 1 4 1 5 9 2 6 (squared here).
  const std::vector<double> d2 = {9, 1, 16, 1, 25, 81, 4, 36};
  struct Case { PairRejection rejection; std::vector<int> expected; };
  // maxDistance compares with the unsquared distance, so a distance of exactly 3 enters at max 3;
  // trim times 8 is rounded half up, 0.3 giving 2.4 and 2 pairs, 0.3125 giving 2.5 and 3; when
  // both rules apply a pair must pass each; results come in ascending column order.
  const Case cases[] = {
      {{HUGE_VAL, 1}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{HUGE_VAL, 0.5}, {0, 1, 3, 6}},      // the 4 closest: 1 1 2 3
      {{HUGE_VAL, 0.3}, {1, 3}},            // 2.4 rounds to 2
      {{HUGE_VAL, 0.3125}, {1, 3, 6}},      // 2.5 rounds up to 3
      {{HUGE_VAL, 0.01}, {1}},              // at least one; of equal distances the first column
      {{2.5, 1}, {1, 3, 6}},
      {{3, 1}, {0, 1, 3, 6}},               // exactly D still enters
      {{2.5, 0.75}, {1, 3, 6}},             // both rules
      {{5.5, 0.5}, {0, 1, 3, 6}},
      {{0.5, 1}, {}},
  };
  // The buffers are reused across cases, so each call must replace the previous selection.
  std::vector<int> selected;
  std::vector<double> scratch;
  for (const Case& c : cases) {
    selectPairs(c.rejection, d2, selected, scratch);
    EXPECT_EQ(selected, c.expected) << "max " << c.rejection.maxDistance << " trim " << c.rejection.trim;
  }
  // Equal distances: the first columns fill the trimmed count.
  selectPairs({HUGE_VAL, 0.5}, std::vector<double>(6, 2.0), selected, scratch);
  // Trim 0.5 of 6 is 3, and among equal distances the lowest columns win.
  EXPECT_EQ(selected, (std::vector<int>{0, 1, 2}));
}

// The box's eight corners as the model; the moving scan has the corners and
// one far outlier.
std::vector<double> boxRecords() {
  std::istringstream in(test::kBoxPoints);
  return readPointRecords(in);
}

PointMatrix boxWithOutlier() {
  PointMatrix moving(3, 9);
  // The first eight moving columns are exactly the model's corners, so their true pairs have zero
  // distance.
  moving.leftCols(8) = modelPoints(boxRecords());
  // The ninth point lies far from every corner and is paired with some corner at a large distance.
  moving.col(8) = Vector3d(0.5, 9, 1);
  return moving;
}

TEST(Rejection, RejectedPairsDoNotPullTheStep) {
  const Matrix3d R0 = misalignmentRotation(0.05, 0.02, -0.03);
  const Vector3d t0(0.02, -0.01, 0.03);
  struct Case { PairRejection rejection; bool exact; };
  // Three cases: all nine pairs, a distance limit of 1 that drops the far one, and trim 8/9
  // keeping the 8 closest of 9.
  for (const Case& c : {Case{{HUGE_VAL, 1}, false}, Case{{1.0, 1}, true}, Case{{HUGE_VAL, 8.0 / 9}, true}}) {
    SCOPED_TRACE(c.rejection.trim);
    Registration registration(boxRecords(), boxWithOutlier(), R0, t0);
    registration.setRejection(c.rejection);
    Evaluation before, after;
    double seconds = 0;
    ASSERT_TRUE(registration.evaluate(before));
    ASSERT_TRUE(registration.step(MethodId::P2, 0, MethodSettings(), seconds));
    // poseError compares the accumulated motion with the known misalignment.
    const std::array<double, 2> error = poseError(registration.total(), R0, t0);
    if (c.exact) {
      // The eight true pairs alone: p2 undoes the misalignment in one step.
      EXPECT_LT(error[0], 1e-12);
      EXPECT_LT(error[1], 1e-14);
    } else {
      // With the outlier's pair included, the step is pulled off, leaving error[1] above 1e-3.
      EXPECT_GT(error[1], 1e-3);
    }
    // The statistics stay over all nine moving points.
    ASSERT_TRUE(registration.evaluate(after));
    // Rejection only affects the step: the outlier's distance still shows in the largest distance.
    EXPECT_GT(after.largest, 5);
  }
}

TEST(Rejection, PassWithoutPairsLeavesTheCloud) {
  Registration registration(boxRecords(), boxWithOutlier(), misalignmentRotation(0.1, 0, 0),
                            Vector3d(0.05, 0, 0));
  // A limit of 1e-6 leaves no pair after the misalignment, so the step has nothing to fit.
  registration.setRejection({1e-6, 1});
  Evaluation e;
  ASSERT_TRUE(registration.evaluate(e));
  const PointMatrix before = registration.moving();
  // Starting at -1 shows that the failed step itself wrote the 0.
  double seconds = -1;
  // A step without pairs reports failure instead of moving the cloud.
  EXPECT_FALSE(registration.step(MethodId::PL2, 0, MethodSettings(), seconds));
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(registration.moving(), before);
  // The accumulated motion stays the identity.
  EXPECT_EQ(registration.total().R, Matrix3d::Identity());
}

// ---------------------------------------------------------------------------
// Reading the moving cloud

TEST(MovingCloud, ThreeOrSixColumnsPerLine) {
  struct Case { const char* text; PointMatrix expected; const char* error; };
  // Built row by row, so each column is one point: (1, 2, 3) and (4, 5, 6).
  const PointMatrix two = (PointMatrix(3, 2) << 1, 4, 2, 5, 3, 6).finished();
  // A lone carriage return ends a line too, so "\r\r\n" counts as two line ends and the bad line
  // there is 3; blank lines count toward numbering but not as points; nan and the overflowing
  // 1e999 are refused; empty text is read as zero points with success.
  const Case cases[] = {
      {"1 2 3\n4 5 6\n", two, nullptr},
      {"\n1 2 3 0 0 1\n  \n4 5 6 0 1 0\n\n", two, nullptr},
      {"1 2 3\r\n4 5 6\r\n", two, nullptr},
      {"1 2 3\r4 5 6\r", two, nullptr},
      {"1 2 3\r\r4 5 6", two, nullptr},
      {"1 2 3\r\n4 5 6\r", two, nullptr},
      {"1 2 3\r\r\n4 5 6 7\r", {}, "line 3 holds 4 numbers"},
      {"1 2 3 0 0 1\r4 5 6\r", {}, "line 2 holds 3 numbers but line 1, the first point, holds 6"},
      {"", PointMatrix(3, 0), nullptr},
      {"1 2 3\n4 5 6 0 0 1\n", {}, "line 2 holds 6 numbers but line 1, the first point, holds 3: points with and without normals are mixed"},
      {"\n1 2 3 0 0 1\n4 5 6\n", {}, "line 3 holds 3 numbers but line 2, the first point, holds 6"},
      {"1 2 3\n4 5 6 7\n", {}, "line 2 holds 4 numbers"},
      {"1 2 3 4 5 6 7\n", {}, "line 1 holds 7 numbers"},
      {"# scan\n1 2 3\n", {}, "line 1: \"#\" cannot be read as a number"},
      {"1 2 3\n4 nan 6\n", {}, "line 2: \"nan\" cannot be read as a number"},
      {"1 2 3\n4 1e999 6\n", {}, "line 2: \"1e999\" cannot be read as a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    PointMatrix points;
    std::string error;
    const bool ok = readMovingCloud(in, points, error);
    // Reading succeeds exactly when no error is expected.
    EXPECT_EQ(ok, c.error == nullptr) << error;
    if (c.error) {
      // The expected message is matched as a part of the full error text.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    } else {
      EXPECT_EQ(points, c.expected);
    }
  }
}

TEST(InputDiagnostics, StopPlaceAndFirstLine) {
  struct Case { const char* text; long line; const char* found; };
  // The stop place is the unreadable text itself, "x4" from "3x4"; a line of 0 with nothing found
  // means reading ran to the end.
  const Case cases[] = {
      {"1 2 3 4 5 6\n1 2 word 4\n", 2, "word"},
      {"x y z nx ny nz\n1 2 3 4 5 6\n", 1, "x"},
      {"1 2 3\n\n4 5 6 3x4\n", 3, "x4"},
      {"1 2\n1e999 5\n", 2, "1e999"},
      {"1 2 3\n", 0, ""},
      {"1 2 3 4 5 6\r1 2 word 4\r", 2, "word"},
      {"1 2 3\r\n\r\n4 5 6 3x4\r\n", 3, "x4"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    const StopPlace stop = locateStop(in);
    EXPECT_EQ(stop.line, c.line) << c.text;
    EXPECT_EQ(stop.found, c.found) << c.text;
  }
  struct Columns { const char* text; int columns; };
  // firstLineColumns skips blank lines, gives -1 when the first line holds text that is not a
  // number or there is no line, and counts a last line without a line end.
  for (const Columns& c : {Columns{"1 2 3\n4 5 6\n", 3}, Columns{"\n  \n1 2 3 4 5 6\n", 6},
                           Columns{"1 2 3 # xyz\n", -1}, Columns{"", -1}, Columns{"1 2 3 4", 4},
                           Columns{"1 2 3\r4 5 6\r", 3}, Columns{"\r\n\r1 2 3 4 5 6\r", 6}}) {
    std::istringstream in(c.text);
    EXPECT_EQ(firstLineColumns(in), c.columns) << c.text;
    // The stream is returned to its start so the reader that follows sees the whole file.
    EXPECT_EQ(in.tellg(), 0) << "rewound for the reader";
  }
}

// ---------------------------------------------------------------------------
// The program, end to end

class Experiment : public ::testing::Test {
 protected:
  // Each test starts with the box model and its transform; the test on unreadable inputs calls
  // this again to restore files it removed.
  void SetUp() override {
    writeFile(dir_.path() / "data/points.xyz", test::kBoxPoints);
    writeFile(dir_.path() / "data/transform.txt", test::kBoxTransform);
  }
  test::RunResult run(const std::string& args) { return runIcpbench(dir_.path(), args); }
  std::string file(const std::string& name) const { return readFile(dir_.path() / name); }
  TempDir dir_;
};

// The sixteen numbers are read row by row.
Eigen::Matrix4d readMatrix4(const std::string& text) {
  std::istringstream in(text);
  Eigen::Matrix4d H;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) in >> H(i, j);
  // Fewer than sixteen readable numbers fail the calling test.
  EXPECT_TRUE(in) << text;
  return H;
}

TEST_F(Experiment, MotionFileUndoesTheMisalignment) {
  const auto r = run("--motion motion.txt 3 p2");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = file("motion.txt");
  // Four lines, the last the homogeneous row.
  EXPECT_EQ(linesStartingWith(text, "").size(), 4u);
  EXPECT_EQ(linesStartingWith(text, "").back(), "0 0 0 1");
  const Eigen::Matrix4d H = readMatrix4(text);
  // The misalignment built by hand: Rz(0.1) Rx(0.05) Rz(-0.1), then t0.
  const Matrix3d R0 = test::axisAngle(0.1, Vector3d::UnitZ()) * test::axisAngle(0.05, Vector3d::UnitX()) *
                      test::axisAngle(-0.1, Vector3d::UnitZ());
  const Vector3d t0(0.02, -0.01, 0.03);
  // If the misalignment maps x to R0 x + t0, undoing it maps x to R0^T x - R0^T t0, so the
  // rotation must be R0^T.
  EXPECT_LT(test::rotationDistance(H.topLeftCorner<3, 3>(), R0.transpose()), 1e-12) << H;
  // And the translation must be -R0^T t0, so adding R0^T t0 must give zero.
  EXPECT_LT((Vector3d(H.topRightCorner<3, 1>()) + R0.transpose() * t0).norm(), 1e-12) << H;

  // No pass: the identity, written exactly.
  ASSERT_EQ(run("--motion motion.txt 0 p2").status, 0);
  // Zero passes write the identity as exact integers.
  EXPECT_EQ(file("motion.txt"), "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n");
}

TEST_F(Experiment, MovingScanWithOutlierAndRejection) {
  writeFile(dir_.path() / "scan.xyz", "0 0 0\n1 0 0\n0 2 0\n0 0 3\n1 2 0\n1 0 3\n0 2 3\n1 2 3\n0.5 9 1\n");
  const auto plain = run("--moving scan.xyz --pose pose.txt 3 p2");
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Standard error reports the moving cloud's size, here nine with the outlier.
  EXPECT_EQ(plain.err, "Moving cloud from scan.xyz: 9 points\n");
  // The point count printed is the model's eight, not the nine moving points; 19 characters cover
  // that line.
  EXPECT_EQ(plain.out.substr(0, 19), "Number of points:8\n");
  double angle = 0, distance = 0;
  // The last line of pose.txt is read as an angle and a distance.
  std::istringstream(linesStartingWith(file("pose.txt"), "").back()) >> angle >> distance;
  EXPECT_GT(distance, 1e-3);  // the outlier pulls p2 off

  const auto rejected = run("--moving scan.xyz --max-distance 1 --pose pose.txt 3 p2");
  ASSERT_EQ(rejected.status, 0) << rejected.err;
  std::istringstream(linesStartingWith(file("pose.txt"), "").back()) >> angle >> distance;
  EXPECT_LT(distance, 1e-12);
  // The statistics still cover the outlier: the largest distance stays.
  const auto last = linesStartingWith(file("result.txt"), "").back();
  // The last tab-separated field of result.txt must still exceed 5, so the outlier stays in the
  // statistics.
  EXPECT_GT(std::stod(last.substr(last.rfind('\t') + 1)), 5) << last;
}

TEST_F(Experiment, PassWithoutPairsFailsAndKeepsTheFormat) {
  // A limit of 1e-9 leaves no pair, yet the run ends with status 0.
  const auto r = run("--max-distance 1e-9 2 pl2");
  ASSERT_EQ(r.status, 0) << r.err;
  // Each of the two failed passes prints a time of 0.
  EXPECT_EQ(linesStartingWith(r.out, "Time:"), (std::vector<std::string>{"0", "0"}));
  const auto rms = linesStartingWith(r.out, "RMS:");
  // One RMS line before the passes and one after each: three for two passes, and since nothing
  // moves the first equals the last.
  ASSERT_EQ(rms.size(), 3u);
  EXPECT_EQ(rms[0], rms[2]);
  // One failure message per pass.
  EXPECT_EQ(r.err, "Optimization failed!\nOptimization failed!\n");
}

TEST_F(Experiment, SeedDecidesTheOutputFiles) {
  // The bunny model replaces the box here.
  writeFile(dir_.path() / "data/points.xyz", readFile(std::string(ICPBENCH_EXAMPLES) + "/bunny/data/points.xyz"));
  const std::string args = " --subsample 900 --overlap 0.8 --outliers 0.1 --noise 0.01 --pose pose.txt --motion motion.txt 2 p2";
  std::vector<std::string> outputs;
  for (const char* seed : {"--seed 5", "--seed 5", "--seed 6"}) {
    const auto r = run(seed + args);
    ASSERT_EQ(r.status, 0) << r.err;
    // seed + 2 skips the leading dashes, so the message reads "seed 5"; 0.8 of 900 is 720 and 0.1
    // of 720 is 72.
    const std::string head = std::string("Moving cloud from a copy of the model, ") + (seed + 2) +
                             ": 1839 points, subsample 900 kept, overlap 0.8 720 kept (plane normal ";
    // Outliers replace points, so 720 moving points remain.
    const std::string tail = "), outliers 0.1 72 replaced, noise sigma 0.01: 720 moving points\n";
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    // std::min keeps the start index valid when the error text is shorter than the expected tail.
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), tail.size())), tail);
    outputs.push_back(file("result.txt") + file("pose.txt") + file("motion.txt"));
  }
  // The same seed reproduces all three files byte for byte; another seed changes them.
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0], outputs[2]);
}

TEST_F(Experiment, SubsampleLargerThanTheCloudIsRefused) {
  // The file is filled beforehand so any write to it shows.
  writeFile(dir_.path() / "result.txt", "previous results\n");
  const auto r = run("--subsample 9 3 p2");
  EXPECT_EQ(r.status, 1);
  // The box has 8 moving points, so a subsample of 9 is refused with status 1.
  EXPECT_EQ(r.err, "--subsample 9 asks for more than the 8 moving points!\n");
  EXPECT_EQ(file("result.txt"), "previous results\n");
}

// Without new options, or with options that change nothing, the program
// writes what it always wrote; the bunny through methods of every family
// but the external solver's.
TEST(Unchanged, OptionsThatChangeNothing) {
  TempDir dir;
  test::copyExample("bunny", dir.path());
  // The model again: with its normals, and as bare points at full precision.
  std::ifstream in(dir.path() / "data/points.xyz");
  const PointMatrix model = modelPoints(readPointRecords(in));
  std::ostringstream bare;
  // Seventeen significant digits let each double be read back unchanged, so bare.xyz holds the
  // same positions without normals.
  bare.precision(17);
  for (Eigen::Index j = 0; j < model.cols(); ++j)
    bare << model(0, j) << ' ' << model(1, j) << ' ' << model(2, j) << '\n';
  writeFile(dir.path() / "bare.xyz", bare.str());
  // Collects standard output without the Time: lines, whose values vary between runs, plus
  // result.txt and, for pli runs, glpk.mps.gz.
  const auto outputs = [&](const std::string& args) {
    const auto r = runIcpbench(dir.path(), args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    std::string s;
    for (const std::string& line : linesStartingWith(r.out, ""))
      if (line.rfind("Time:", 0) != 0) s += line + '\n';
    s += readFile(dir.path() / "result.txt");
    if (args.find("pli") != std::string::npos) s += readFile(dir.path() / "glpk.mps.gz");
    return s;
  };
  // Each option in these lists is expected to leave the collected output identical to the run
  // without it.
  const std::vector<const char*> all = {"--seed 7",   "--moving data/points.xyz", "--moving bare.xyz",
                                         "--trim 1",   "--overlap 1",              "--outliers 0",
                                         "--motion m.txt",   "--trajectory t.txt",
                                         "--information i.txt"};
  const std::vector<const char*> some = {"--seed 7", "--moving bare.xyz", "--trim 1"};
  struct Case { const char* method; std::vector<const char*> options; };
  // plsym gets only options that keep normals on the moving cloud, since a file without them is
  // refused for it.
  for (const Case& c : {Case{"3 p2", all}, Case{"3 pl2", some}, Case{"3 prwt 1.5", some},
                        Case{"3 pl1h 0.01", some}, Case{"--simplex dual 1 pli", {"--moving bare.xyz"}},
                        Case{"3 plcauchy 0.01", some},
                        Case{"2 plgicp", {"--moving bare.xyz", "--gicp-neighbours 20"}},
                        Case{"3 plsym", {"--moving data/points.xyz", "--overlap 1", "--trim 1"}}}) {
    SCOPED_TRACE(c.method);
    const std::string plain = outputs(c.method);
    for (const char* options : c.options)
      EXPECT_EQ(outputs(std::string(options) + " " + c.method), plain) << options;
  }
}

// ---------------------------------------------------------------------------
// Input diagnostics

TEST_F(Experiment, PointsReadingStopsWithAMessage) {
  struct Case { const char* points; const char* err; const char* count; };
  const Case cases[] = {
      {"# a header\n1 2 3 0 0 1\n", "data/points.xyz: reading stopped at line 1: \"#\" cannot be read as a number; 0 points read\n", "0"},
      {"0 0 0 1 0 0\n1 0 0 1 0 0\n0 1 0 0 1 0\nnan 0 1 0 0 1\n", "data/points.xyz: reading stopped at line 4: \"nan\" cannot be read as a number; 3 points read\n", "3"},
      {"0 0 0 1 0 0\n1 0 0 1 0 0 0 1 0 0 1 0\n0 0 1 word 0 1\n", "data/points.xyz: reading stopped at line 3: \"word\" cannot be read as a number; 3 points read\n", "3"},
      {"0 0 0 1 0 0\n1 0 0 1 0 0\n0 1 0 0\n", "data/points.xyz: the last 4 numbers after the last whole point (x y z nx ny nz) are ignored\n", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points);
    writeFile(dir_.path() / "data/points.xyz", c.points);
    const auto r = run("1 p2");
    // Only the start of the error text is compared.
    EXPECT_EQ(r.err.substr(0, std::string(c.err).size()), c.err);
    // The printed count is the number of whole points read before the stop.
    EXPECT_EQ(linesStartingWith(r.out, "Number of points:"), std::vector<std::string>{c.count});
  }
}

TEST_F(Experiment, PointsWithoutNormalsAreRefused) {
  std::string points;
  // Each line holds three numbers, k, k squared and 1: positions without normals.
  for (int k = 0; k < 9; ++k) points += std::to_string(k) + " " + std::to_string(k * k) + " 1\n";
  writeFile(dir_.path() / "data/points.xyz", points);
  writeFile(dir_.path() / "result.txt", "previous results\n");
  const auto r = run("3 p2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message must say normals are missing and name the tool that computes them.
  EXPECT_NE(r.err.find("without normals"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("icpbench-prepare"), std::string::npos) << r.err;
  EXPECT_EQ(file("result.txt"), "previous results\n");
}

TEST_F(Experiment, UnreadableInputsNameThePathAndReason) {
  struct Case { const char* remove; const char* args; const char* err; };
  const Case cases[] = {
      {"data/points.xyz", "3 p2", "Cannot read points! data/points.xyz: No such file or directory\n"},
      {"data/transform.txt", "3 p2", "Cannot read transform! data/transform.txt: No such file or directory\n"},
      {nullptr, "--moving none.xyz 3 p2", "Cannot read moving points! none.xyz: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // Restores both input files, since the previous case removed one.
    SetUp();
    if (c.remove) std::filesystem::remove(dir_.path() / c.remove);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Experiment, TransformWithTextSaysSo) {
  // Two numbers are read before the unreadable x; the run still succeeds.
  writeFile(dir_.path() / "data/transform.txt", "0.1 0.2\nx 1 2 3\n");
  const auto withText = run("0");
  writeFile(dir_.path() / "data/transform.txt", "0.1 0.2\n");
  const auto shortFile = run("0");
  EXPECT_EQ(withText.status, 0);
  EXPECT_EQ(withText.err,
            "data/transform.txt: reading stopped at line 2: \"x\" cannot be read as a number; 2 "
            "numbers before it used, the others 0\n");
  // The two numbers read are used just as if the file held only them.
  EXPECT_EQ(withText.out, shortFile.out);  // the numbers read still count
  EXPECT_EQ(shortFile.err, "");
}

TEST_F(Experiment, MovingFileErrorsNameTheLine) {
  // A line of 3 numbers followed by a line of 6 mixes points with and without normals.
  writeFile(dir_.path() / "scan.xyz", "0 0 0\n1 0 0 1 0 0\n");
  writeFile(dir_.path() / "result.txt", "previous results\n");
  auto r = run("--moving scan.xyz 3 p2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "scan.xyz: line 2 holds 6 numbers but line 1, the first point, holds 3: points with and without normals are mixed\n");
  // A file of blank lines holds no points and is refused.
  writeFile(dir_.path() / "scan.xyz", "\n\n");
  r = run("--moving scan.xyz 3 p2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No points in scan.xyz!\n");
  EXPECT_EQ(file("result.txt"), "previous results\n");
}

// plsym takes the moving cloud's own normals: a file without them is refused
// before any output is touched.
TEST_F(Experiment, SymmetricNeedsTheMovingNormals) {
  writeFile(dir_.path() / "result.txt", "previous results\n");
  writeFile(dir_.path() / "bare.xyz", "0 0 0\n1 0 0\n0 2 0\n0 0 3\n1 2 0\n1 0 3\n0 2 3\n1 2 3\n");
  auto r = run("--moving bare.xyz 3 plsym");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Method plsym needs normals on the moving cloud: bare.xyz holds points without "
                   "normals (text)\n");
  EXPECT_EQ(file("result.txt"), "previous results\n");
  // The same file serves every other method.
  EXPECT_EQ(run("--moving bare.xyz 3 plgicp").status, 0);

  // The file's normals are the ones used: zero normals give another first
  // step than the model's (which the copy carries).
  writeFile(dir_.path() / "zero.xyz", "0 0 0 0 0 0\n1 0 0 0 0 0\n0 2 0 0 0 0\n0 0 3 0 0 0\n"
                                      "1 2 0 0 0 0\n1 0 3 0 0 0\n0 2 3 0 0 0\n1 2 3 0 0 0\n");
  r = run("--moving zero.xyz 1 plsym");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto own = run("1 plsym");
  ASSERT_EQ(own.status, 0) << own.err;
  // The first RMS comes before any step, so the normals do not affect it; the last follows one
  // step, where the moving normals count.
  EXPECT_EQ(linesStartingWith(own.out, "RMS:").front(), linesStartingWith(r.out, "RMS:").front());
  EXPECT_NE(linesStartingWith(own.out, "RMS:").back(), linesStartingWith(r.out, "RMS:").back());
}

// Fewer neighbours make other covariances, hence another step.
TEST_F(Experiment, GicpNeighboursReachTheCovariances) {
  const auto rmsAfter = [&](const std::string& args) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return linesStartingWith(r.out, "RMS:").back();
  };
  // The box has eight points, so eight neighbours take them all and give the same step as the run
  // without the option.
  EXPECT_EQ(rmsAfter("1 plgicp"), rmsAfter("--gicp-neighbours 8 1 plgicp"));  // 8 points: all of them
  EXPECT_NE(rmsAfter("1 plgicp"), rmsAfter("--gicp-neighbours 4 1 plgicp"));
}

// The box as a binary PLY with normals (`header` between the format line and
// the vertices), and its points as a PCD with `extra` lines of points after them.
std::string boxPly(const std::string& header = "") {
  std::istringstream in(test::kBoxPoints);
  std::string body;
  int count = 0;
  // Each number of the box text is stored as a 4-byte float in the machine's byte order; six
  // numbers make one vertex, hence count / 6.
  for (float v; in >> v; ++count) body.append(reinterpret_cast<const char*>(&v), sizeof v);
  return "ply\nformat binary_little_endian 1.0\n" + header + "element vertex " +
         std::to_string(count / 6) +
         "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\n"
         "property float ny\nproperty float nz\nend_header\n" + body;
}
std::string boxPcd(int extra = 0, const std::string& extraLine = "") {
  std::istringstream in(test::kBoxPoints);
  std::string body;
  int count = 0;
  // Three nested rfind calls find the third space from the end, so the substring keeps x, y and z
  // and drops the three normal components.
  for (std::string line; std::getline(in, line); ++count) body += line.substr(0, line.rfind(' ', line.rfind(' ', line.rfind(' ') - 1) - 1)) + "\n";
  for (int k = 0; k < extra; ++k) body += extraLine + "\n";
  // WIDTH and POINTS count the extra lines as points too.
  return "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH " +
         std::to_string(count + extra) + "\nHEIGHT 1\nPOINTS " + std::to_string(count + extra) +
         "\nDATA ascii\n" + body;
}

// A PLY model and a PCD moving cloud give the run their text twins give.
TEST_F(Experiment, ModelAndMovingFromPlyAndPcd) {
  std::istringstream in(test::kBoxPoints);
  std::string bare;
  for (std::string line; std::getline(in, line);)
    bare += line.substr(0, line.rfind(' ', line.rfind(' ', line.rfind(' ') - 1) - 1)) + "\n";
  writeFile(dir_.path() / "scan.xyz", bare);
  writeFile(dir_.path() / "box.ply", boxPly("comment the box\n"));
  writeFile(dir_.path() / "scan.pcd", boxPcd());
  const auto text = run("--moving scan.xyz --motion m.txt 3 pl2");
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string textResult = file("result.txt"), textMotion = file("m.txt");
  // Removing the text model shows the PLY given by --model is what gets read.
  std::filesystem::remove(dir_.path() / "data/points.xyz");
  const auto clouds = run("--model box.ply --moving scan.pcd --motion m.txt 3 pl2");
  ASSERT_EQ(clouds.status, 0) << clouds.err;
  // The RMS lines, point count, result and motion must match the text run exactly.
  EXPECT_EQ(linesStartingWith(clouds.out, "RMS:"), linesStartingWith(text.out, "RMS:"));
  EXPECT_EQ(linesStartingWith(clouds.out, "Number of points:"), (std::vector<std::string>{"8"}));
  EXPECT_EQ(file("result.txt"), textResult);
  EXPECT_EQ(file("m.txt"), textMotion);
}

// Clouds that cannot serve stop the run before anything is printed or written.
TEST_F(Experiment, BadCloudsAreRefusedBeforeAnyOutput) {
  writeFile(dir_.path() / "bare.pcd", boxPcd());
  // Two extra lines of NaN coordinates follow the box's points.
  writeFile(dir_.path() / "nan.pcd", boxPcd(2, "nan nan nan"));
  // Dropping the last 5 bytes leaves 8 × 24 - 5 = 187 bytes of vertex data, fewer than eight
  // vertices need.
  writeFile(dir_.path() / "cut.ply", boxPly().substr(0, boxPly().size() - 5));
  writeFile(dir_.path() / "bad.ply", boxPly("property float w\n"));
  struct Case { const char* args; const char* err; };
  const Case cases[] = {
      {"--model bare.pcd 3 p2", "bare.pcd holds points without normals (PCD ascii): icpbench needs a normal per model point; icpbench-prepare computes the normals\n"},
      {"--model none.ply 3 p2", "Cannot read points! none.ply: No such file or directory\n"},
      {"--moving nan.pcd 3 p2", "nan.pcd: line 19 (point 8): x is NaN (--drop-nan skips such points)\n"},
      {"--moving cut.ply 3 p2", "cut.ply: element vertex: 8 declared, more than the 187 bytes after the header can hold (24 bytes each at least)\n"},
      {"--model bad.ply 3 p2", "bad.ply: header line 3: a property before any element\n"},
      {"--drop-nan --model nan.pcd 3 p2", "nan.pcd: 2 points with a NaN skipped (--drop-nan)\nnan.pcd holds points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    writeFile(dir_.path() / "result.txt", "previous results\n");
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the start of the error text is compared.
    EXPECT_EQ(r.err.substr(0, std::strlen(c.err)), c.err);
    EXPECT_EQ(file("result.txt"), "previous results\n");
  }
  const auto dropped = run("--drop-nan --moving nan.pcd 3 p2");
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  // With --drop-nan the moving cloud keeps its eight real points and the run succeeds.
  EXPECT_EQ(dropped.err, "nan.pcd: 2 points with a NaN skipped (--drop-nan)\nMoving cloud from nan.pcd: 8 points\n");
}

TEST_F(Experiment, OptionAfterPositionalsIsAUsageError) {
  writeFile(dir_.path() / "result.txt", "previous results\n");
  // Options must come before the number of passes and the method; status 2 marks a usage error.
  const auto r = run("5 pl2 --pose p.txt");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // rfind with start 0 requires the message at the very start of the error text.
  EXPECT_EQ(r.err.rfind("icpbench: the option --pose must come before PASSES\n", 0), 0u) << r.err;
  EXPECT_EQ(file("result.txt"), "previous results\n");
}

TEST_F(Experiment, FailedWriteToStandardOutputEndsTheRun) {
  for (const char* args : {"3 p2", "0", "--list-methods", "--version", "--help"}) {
    // Writes to /dev/full fail, so every command, including --help and --version, must end with
    // status 1 and this message.
    const auto r = runIcpbench(dir_.path(), args, "", "/dev/full");
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "Cannot write standard output!\n") << args;
  }
}

}  // namespace
}  // namespace icp
