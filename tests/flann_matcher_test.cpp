// The nanoflann matcher against ANN's and against brute force; the same
// matches for any thread count; the program's and the library's choice of
// matcher.
#include <algorithm>
#include <array>
#include <set>
#include <random>
#include <stdexcept>
#include <thread>

#include "icpbench/icpbench.h"
#include "loop/flann_matcher.h"
#include "loop/matcher.h"
#include "loop/registration.h"
#include "program/cli.h"
#include "test_support.h"

namespace icp {
namespace {

using test::readFile;
using test::runIcpbench;
using test::TempDir;

// Squared distance summed as both trees sum it, so that equal means equal.
double squaredDistance(const double* q, const double* p) {
  double d2 = 0;
  for (int k = 0; k < 3; ++k) d2 += (q[k] - p[k]) * (q[k] - p[k]);
  return d2;
}

std::vector<double> recordsOf(const PointMatrix& X) {
  std::vector<double> records;
  for (Eigen::Index j = 0; j < X.cols(); ++j)
    records.insert(records.end(), {X(0, j), X(1, j), X(2, j), 0, 0, 1});
  return records;
}

// R p + t for each column on its own, as the driver moves the cloud, so
// that copies stay equal.
PointMatrix moveEach(const Matrix3d& R, const Vector3d& t, PointMatrix X) {
  for (Eigen::Index j = 0; j < X.cols(); ++j) X.col(j) = R * X.col(j) + t;
  return X;
}

// Each column of X repeated copies[j] times, shuffled.
PointMatrix withCopies(const PointMatrix& X, const std::vector<int>& copies, unsigned seed) {
  std::vector<int> order;
  for (Eigen::Index j = 0; j < X.cols(); ++j) order.insert(order.end(), copies[j], static_cast<int>(j));
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  PointMatrix Y(3, order.size());
  for (std::size_t k = 0; k < order.size(); ++k) Y.col(k) = X.col(order[k]);
  return Y;
}

// A scan with a crowd of 300 "no return" placeholders at the origin (some
// written as -0), a point close to them, and points written two or three times.
PointMatrix cloudWithCopies() {
  PointMatrix X = test::randomCloud(700, 7);
  X.col(0) = Vector3d::Zero();
  X.col(1) = Vector3d(-0.0, 0.0, -0.0);
  X.col(2) = Vector3d(0.01, 0, 0);
  std::vector<int> copies(X.cols());
  for (Eigen::Index j = 0; j < X.cols(); ++j) copies[j] = 1 + j % 3;
  copies[0] = 250;
  copies[1] = 50;
  return withCopies(X, copies, 11);
}

// A lattice of spacing 1/8 (exact in binary): the centres of its cells,
// faces and edges are exactly equally far from 8, 4 and 2 lattice points.
PointMatrix lattice(int m) {
  PointMatrix X(3, m * m * m);
  int j = 0;
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b)
      for (int c = 0; c < m; ++c) X.col(j++) = Vector3d(a, b, c) * 0.125;
  return X;
}

struct CloudCase {
  const char* name;
  PointMatrix model;
  PointMatrix moving;
  bool moves;      // the moving cloud approaches the model pass after pass
  bool hasTies;    // some queries are equally near several distinct points
};

std::vector<CloudCase> cloudCases() {
  std::vector<CloudCase> cases;
  const Matrix3d R = misalignmentRotation(0.05, 0.1, -0.04);
  const Vector3d t(0.02, -0.03, 0.01);
  {
    const PointMatrix model = test::randomCloud(1500, 1);
    PointMatrix moving(3, 2000);
    moving << test::transformCloud(R, t, model) + 0.003 * test::randomCloud(1500, 2),
        test::randomCloud(500, 3, 1.5);  // some outside the model's box
    cases.push_back({"Random", model, moving, true, false});
  }
  {
    const PointMatrix model = cloudWithCopies();
    cases.push_back({"Copies", model, moveEach(R, t, model), true, false});
  }
  {
    // Cell centres, face centres, and lattice points themselves.
    const PointMatrix model = lattice(11);
    PointMatrix cells = lattice(10), faces = lattice(10);
    cells.array() += 0.0625;
    faces.row(0).array() += 0.0625;
    faces.row(1).array() += 0.0625;
    PointMatrix moving(3, cells.cols() + faces.cols() + 200);
    moving << cells, faces, model.leftCols(200);
    cases.push_back({"Equidistant", model, moving, false, true});
  }
  {
    // Every query at the centre of a sphere of model points.
    PointMatrix sphere = test::randomCloud(3000, 21);
    sphere.colwise().normalize();
    cases.push_back({"SphereCentre", sphere, PointMatrix::Zero(3, 50), false, false});
  }
  {
    const Vector3d far(3e6, -1e6, 5e5);
    const PointMatrix model = test::randomCloud(1500, 4).colwise() + far;
    const PointMatrix moving = test::transformCloud(Matrix3d::Identity(), t, model) +
                               0.002 * test::randomCloud(1500, 5);
    cases.push_back({"FarFromOrigin", model, moving, true, false});
  }
  return cases;
}

// Over passes (the later ones warm-started), every nanoflann distance is
// ANN's and brute force's, bit for bit; the point reported is a first
// occurrence at that distance, and ANN's own whenever the nearest point is
// unique.
TEST(FlannMatcher, AgreesWithAnnAndBruteForce) {
  for (const CloudCase& c : cloudCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<double> records = recordsOf(c.model);
    const int n = static_cast<int>(c.model.cols());
    std::vector<bool> first(n);  // first occurrences of their coordinates
    std::set<std::array<double, 3>> seen;
    for (int i = 0; i < n; ++i)
      first[i] = seen.insert({c.model(0, i), c.model(1, i), c.model(2, i)}).second;
    Matcher ann(records, n);
    FlannMatcher flann(records, n);
    std::vector<int> annIndex, flannIndex;
    std::vector<double> annD2, flannD2;
    int ties = 0;
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      const double scale = c.moves ? std::pow(0.5, pass) : 1.0;
      const PointMatrix W = c.moves ? moveEach(misalignmentRotation(0.02 * scale, -0.01 * scale, 0.01 * scale),
                                               Vector3d(0.01, -0.005, 0.004) * scale, c.moving)
                                    : c.moving;
      ann.matchAll(W, annIndex, annD2);
      flann.matchAll(W, flannIndex, flannD2);
      for (Eigen::Index j = 0; j < W.cols(); ++j) {
        const double* q = W.col(j).data();
        double best = HUGE_VAL;
        for (int i = 0; i < n; ++i) best = std::fmin(best, squaredDistance(q, c.model.col(i).data()));
        int nearest = 0;  // distinct points at the best distance
        for (int i = 0; i < n; ++i)
          nearest += first[i] && squaredDistance(q, c.model.col(i).data()) == best;
        ties += nearest > 1;
        ASSERT_EQ(flannD2[j], best) << "column " << j;
        ASSERT_EQ(flannD2[j], annD2[j]) << "column " << j;
        const int i = flannIndex[j];
        ASSERT_GE(i, 0);
        ASSERT_EQ(squaredDistance(q, flann.point(i)), best) << "column " << j;
        for (int k = 0; k < i; ++k) {
          ASSERT_FALSE(c.model.col(k) == c.model.col(i)) << "column " << j << ": " << k << " comes first";
        }
        if (nearest == 1) {
          ASSERT_EQ(i, annIndex[j]) << "column " << j;
        }
      }
    }
    if (c.hasTies) {
      EXPECT_GT(ties, 0);  // the case shows what it claims
    }
  }
}

// Blocks of the pass are fixed, so any number of threads gives the same
// matches; without the spatial order or the warm starts, the same ones too
// (the nearest points here are unique). A crowd of 300 copies in the moving
// cloud spans several blocks.
TEST(FlannMatcher, SameMatchesForAnyThreadCountOrderAndStart) {
  const PointMatrix model = cloudWithCopies();
  const std::vector<double> records = recordsOf(model);
  const int n = static_cast<int>(model.cols());
  const auto run = [&](const FlannMatcher::Options& options) {
    FlannMatcher matcher(records, n, options);
    std::vector<std::pair<std::vector<int>, std::vector<double>>> passes(4);
    for (int pass = 0; pass < 4; ++pass) {
      const double scale = std::pow(0.5, pass);
      // (A shift of 0.005 in x would put the crowd at the origin exactly
      // halfway to the point at 0.01: a tie.)
      const PointMatrix W = moveEach(misalignmentRotation(0.04 * scale, -0.03 * scale, 0.02 * scale),
                                     Vector3d(0.013, -0.01, 0.015) * scale, model);
      matcher.matchAll(W, passes[pass].first, passes[pass].second);
    }
    return passes;
  };
  const auto reference = run(FlannMatcher::Options());
  struct Case { int threads; bool spatialOrder, warmStart; };
  for (const Case c : {Case{2, true, true}, Case{3, true, true}, Case{8, true, true},
                       Case{1, false, true}, Case{1, true, false}, Case{4, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, order " << c.spatialOrder
                                    << ", warm " << c.warmStart);
    FlannMatcher::Options options;
    options.threads = c.threads;
    options.spatialOrder = c.spatialOrder;
    options.warmStart = c.warmStart;
    const auto passes = run(options);
    for (int pass = 0; pass < 4; ++pass) {
      EXPECT_EQ(passes[pass].first, reference[pass].first) << "pass " << pass;
      EXPECT_EQ(passes[pass].second, reference[pass].second) << "pass " << pass;
    }
  }
}

// A point with a non-finite coordinate has no nearest point, on a first
// pass and on one bounded by an earlier match; the others are unaffected.
TEST(FlannMatcher, NonFiniteQueriesHaveNoMatch) {
  const PointMatrix model = test::randomCloud(300, 8);
  FlannMatcher matcher(recordsOf(model), 300);
  PointMatrix W = test::randomCloud(5, 9);
  std::vector<int> index;
  std::vector<double> d2;
  for (int pass = 0; pass < 2; ++pass) {
    W(0, 1) = pass == 0 ? std::nan("") : HUGE_VAL;  // on pass 1, warm-started from pass 0's match
    W(2, 3 - pass) = pass == 0 ? -HUGE_VAL : std::nan("");
    matcher.matchAll(W, index, d2);
    for (int j = 0; j < 5; ++j) {
      SCOPED_TRACE(testing::Message() << "pass " << pass << ", column " << j);
      if (!W.col(j).allFinite()) {
        EXPECT_EQ(index[j], -1);
      } else {
        EXPECT_GE(index[j], 0);
      }
    }
  }
}

// Matchers share no state: several threads, each with its own, match as one
// thread alone does.
TEST(FlannMatcher, MatchersInSeveralThreadsAgreeWithOne) {
  const PointMatrix model = test::randomCloud(5000, 12);
  const std::vector<double> records = recordsOf(model);
  const PointMatrix W = test::transformCloud(misalignmentRotation(0.1, 0.2, 0.3), Vector3d(0.1, 0, 0), model);
  std::vector<int> index;
  std::vector<double> d2;
  FlannMatcher(records, 5000).matchAll(W, index, d2);
  std::vector<std::vector<int>> indices(4);
  std::vector<std::vector<double>> distances(4);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      FlannMatcher matcher(records, 5000);
      for (int pass = 0; pass < 3; ++pass) matcher.matchAll(W, indices[k], distances[k]);
    });
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(indices[k], index);
    EXPECT_EQ(distances[k], d2);
  }
}

TEST(MatcherChoice, CommandLine) {
  const auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "icpbench");
    return parseCommandLine(static_cast<int>(args.size()), args.data());
  };
  const ParsedCommandLine plain = parse({"3", "p2"});
  EXPECT_EQ(plain.options.matching.kind, MatcherKind::Ann);
  EXPECT_EQ(plain.options.matching.threads, 1);
  const ParsedCommandLine chosen = parse({"--matcher", "nanoflann", "--threads", "4", "3", "p2"});
  EXPECT_EQ(chosen.error, "");
  EXPECT_EQ(chosen.options.matching.kind, MatcherKind::Nanoflann);
  EXPECT_EQ(chosen.options.matching.threads, 4);
  EXPECT_EQ(parse({"--matcher", "ann", "--threads", "1", "3", "p2"}).error, "");
  struct Case { std::vector<const char*> args; const char* message; };
  for (const Case& c : {
           Case{{"--matcher", "flann", "3", "p2"}, "--matcher takes 'ann' or 'nanoflann'"},
           Case{{"--matcher"}, "--matcher takes 'ann' or 'nanoflann'"},
           Case{{"--threads", "0", "3", "p2"}, "--threads takes a whole number from 1 to 1024; got '0'"},
           Case{{"--threads", "1.5", "3", "p2"}, "--threads takes a whole number from 1 to 1024; got '1.5'"},
           Case{{"--threads", "1025", "3", "p2"}, "--threads takes a whole number from 1 to 1024; got '1025'"},
           Case{{"--threads", "2", "3", "p2"}, "--threads needs --matcher nanoflann (ANN searches one query at a time)"},
           Case{{"--matcher", "ann", "--threads", "2", "3", "p2"}, "--threads needs --matcher nanoflann"},
       }) {
    const ParsedCommandLine p = parse(c.args);
    EXPECT_EQ(p.error.rfind(c.message, 0), 0u) << p.error;
  }
}

// The dragon has no two model points equally near a moving point, so both
// matchers make the same pairs: the program writes the same results.
TEST(MatcherChoice, ProgramWritesTheSameResultsWithEither) {
  TempDir dir;
  test::copyExample("dragon", dir.path());
  std::string expected;
  for (const char* options : {"", "--matcher nanoflann ", "--matcher nanoflann --threads 3 "}) {
    SCOPED_TRACE(options);
    const auto r = runIcpbench(dir.path(), std::string(options) + "--pose pose.txt 6 pl2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string results = readFile(dir.path() / "result.txt") + readFile(dir.path() / "pose.txt") +
                                test::linesStartingWith(r.out, "RMS:").back();
    if (expected.empty()) expected = results;
    EXPECT_EQ(results, expected);
  }
}

// align() defaults to nanoflann; ANN gives the same passes here, and a
// thread count it cannot use is refused.
TEST(MatcherChoice, AlignWithEitherMatcher) {
  const PointMatrix model = test::randomCloud(2000, 14);
  const icpbench::Cloud target{model, {}}, source{model, {}};
  const icpbench::Motion init =
      icpbench::transformMotion(0.05, 0.1, -0.04, Vector3d(0.02, -0.03, 0.01));
  icpbench::AlignOptions options;
  EXPECT_EQ(options.matcher, MatcherKind::Nanoflann);
  options.passes = 8;
  options.threads = 2;
  const icpbench::Result flann = icpbench::align(target, source, init, "p2", 0, options);
  options.matcher = MatcherKind::Ann;
  options.threads = 1;
  const icpbench::Result ann = icpbench::align(target, source, init, "p2", 0, options);
  ASSERT_EQ(flann.passes.size(), ann.passes.size());
  for (std::size_t k = 0; k < ann.passes.size(); ++k) {
    EXPECT_EQ(flann.passes[k].rms, ann.passes[k].rms) << "pass " << k;
    EXPECT_EQ(flann.passes[k].max, ann.passes[k].max) << "pass " << k;
  }
  EXPECT_EQ(flann.motion.R, ann.motion.R);
  EXPECT_EQ(flann.motion.t, ann.motion.t);
  options.threads = 2;
  EXPECT_THROW(icpbench::align(target, source, init, "p2", 0, options), std::invalid_argument);
  options.matcher = MatcherKind::Nanoflann;
  options.threads = 0;
  EXPECT_THROW(icpbench::align(target, source, init, "p2", 0, options), std::invalid_argument);
}

}  // namespace
}  // namespace icp
