// Pairs in their own frames: --init and --truth, the pose file's errors,
// --trajectory and the stopping rules, end to end on the bunny.
#include <gtest/gtest.h>

#include <Eigen/SVD>
#include <cstdio>
#include <optional>

#include "loop/registration.h"
#include "program/io.h"
#include "test_support.h"

namespace icp {
namespace {

using test::linesStartingWith;
using test::readFile;
using test::runIcpbench;
using test::TempDir;
using test::writeFile;
using Matrix4d = Eigen::Matrix4d;
namespace fs = std::filesystem;

Matrix4d rigid(const Matrix3d& R, const Vector3d& t) {
  Matrix4d H = Matrix4d::Identity();
  H.topLeftCorner<3, 3>() = R;
  H.topRightCorner<3, 1>() = t;
  return H;
}

// The rows of H, %.17g, `rows` lines of four numbers (or all on one line).
std::string matrixText(const Matrix4d& H, int rows, bool oneLine = false) {
  std::string s;
  char buffer[32];
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < 4; ++j) {
      std::snprintf(buffer, sizeof buffer, "%.17g", H(i, j));
      s += buffer;
      s += j < 3 || (oneLine && i < rows - 1) ? ' ' : '\n';
    }
  return s;
}

// Every line of `text` as its numbers.
std::vector<std::vector<double>> numberRows(const std::string& text) {
  std::vector<std::vector<double>> rows;
  for (const std::string& line : linesStartingWith(text, "")) {
    std::istringstream in(line);
    std::vector<double> row;
    for (double v; in >> v;) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

// A trajectory line (12 numbers, 3x4 row by row) as a 4x4 matrix.
Matrix4d trajectoryMatrix(const std::vector<double>& row) {
  EXPECT_EQ(row.size(), 12u);
  Matrix4d H = Matrix4d::Identity();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) H(i, j) = row.at(static_cast<std::size_t>(4 * i + j));
  return H;
}

Matrix4d readMatrixFile(const fs::path& path) {
  const auto rows = numberRows(readFile(path));
  Matrix4d H;
  EXPECT_EQ(rows.size(), 4u);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) H(i, j) = rows.at(i).at(j);
  return H;
}

double angleDegrees(const Matrix3d& R) { return Eigen::AngleAxisd(R).angle() * 180 / M_PI; }

// The bunny example's model points.
PointMatrix bunnyPoints(const fs::path& dir) {
  std::ifstream in(dir / "data/points.xyz");
  return modelPoints(readPointRecords(in));
}

std::string cloudText(const PointMatrix& X) {
  std::string s;
  char buffer[96];
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    std::snprintf(buffer, sizeof buffer, "%.17g %.17g %.17g\n", X(0, j), X(1, j), X(2, j));
    s += buffer;
  }
  return s;
}

// The bunny, seen from a sensor of its own: the scan's points are the
// model's mapped by T_truth^-1, so T_truth maps the scan onto the model;
// the initial guess is the truth off by 3 degrees and 0.01.
class OwnFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    test::copyExample("bunny", dir_.path());
    model_ = bunnyPoints(dir_.path());
    truth_ = rigid(test::axisAngle(0.8, Vector3d(1, 2, 3)), Vector3d(0.3, -0.2, 0.5));
    init_ = rigid(test::axisAngle(3 * M_PI / 180, Vector3d(0, 1, 1)), Vector3d(0.01, 0, 0)) * truth_;
    const Matrix4d inverse = truth_.inverse();
    scan_ = test::transformCloud(inverse.topLeftCorner<3, 3>(), inverse.topRightCorner<3, 1>(), model_);
    writeFile(dir_.path() / "scan.xyz", cloudText(scan_));
    writeFile(dir_.path() / "truth.txt", matrixText(truth_, 4));
    writeFile(dir_.path() / "init.txt", matrixText(init_, 3, true));  // one line of 12
  }
  TempDir dir_;
  PointMatrix model_, scan_;
  Matrix4d truth_, init_;
};

// The three errors of T_est against the truth, straight from their definitions.
std::array<double, 3> expectedErrors(const Matrix4d& Test, const Matrix4d& Ttruth, const PointMatrix& P) {
  const Matrix4d E = Test * Ttruth.inverse();
  const PointMatrix est = test::transformCloud(Test.topLeftCorner<3, 3>(), Test.topRightCorner<3, 1>(), P);
  const PointMatrix tru = test::transformCloud(Ttruth.topLeftCorner<3, 3>(), Ttruth.topRightCorner<3, 1>(), P);
  const Vector3d c = tru.rowwise().mean();
  double sum = 0;
  for (Eigen::Index j = 0; j < P.cols(); ++j)
    sum += (est.col(j) - tru.col(j)).norm() / (tru.col(j) - c).norm();
  return {angleDegrees(E.topLeftCorner<3, 3>()), E.topRightCorner<3, 1>().norm(),
          sum / static_cast<double>(P.cols())};
}

TEST_F(OwnFrames, InitAndTruthRecoverTheTrueMotion) {
  fs::remove(dir_.path() / "data/transform.txt");  // --init takes its place: not read
  const auto r = runIcpbench(dir_.path(),
                             "--moving scan.xyz --init init.txt --truth truth.txt --pose pose.txt "
                             "--motion motion.txt --trajectory trajectory.txt 20 pl2");
  ASSERT_EQ(r.status, 0) << r.err;
  // --motion is the loop's part: after the initial guess, it lands on the truth.
  const Matrix4d total = readMatrixFile(dir_.path() / "motion.txt");
  const Matrix4d estimate = total * init_;
  EXPECT_LT(angleDegrees(estimate.topLeftCorner<3, 3>() * truth_.topLeftCorner<3, 3>().transpose()), 1e-8)
      << estimate << "\n" << truth_;
  EXPECT_LT((estimate.topRightCorner<3, 1>() - truth_.topRightCorner<3, 1>()).norm(), 1e-9);

  // Each pose line against the definitions at that evaluation's estimate.
  const auto pose = numberRows(readFile(dir_.path() / "pose.txt"));
  const auto trajectory = numberRows(readFile(dir_.path() / "trajectory.txt"));
  ASSERT_EQ(pose.size(), 21u);
  ASSERT_EQ(trajectory.size(), 21u);
  for (std::size_t k = 0; k < pose.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(pose[k].size(), 3u);
    const auto expected = expectedErrors(trajectoryMatrix(trajectory[k]) * init_, truth_, scan_);
    for (int c = 0; c < 3; ++c)  // six significant digits; rounding level once converged
      EXPECT_NEAR(pose[k][c], expected[c], 1e-5 * expected[c] + 1e-9) << "column " << c;
  }
  // The first line is the guess's error, known by construction.
  EXPECT_NEAR(pose[0][0], 3, 1e-5);
  EXPECT_NEAR(pose[0][1], 0.01, 1e-7);
}

// A truth of the identity is today's case: the first two columns are the
// same numbers; an --init holding the misalignment's exact matrix is the
// same run as data/transform.txt.
TEST_F(OwnFrames, IdentityTruthAndAnInitOfTheMisalignmentChangeNothing) {
  writeFile(dir_.path() / "identity.txt", "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n");
  auto r = runIcpbench(dir_.path(), "--pose plain.txt 4 p2");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string result = readFile(dir_.path() / "result.txt");
  r = runIcpbench(dir_.path(), "--truth identity.txt --pose truth.txt 4 p2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir_.path() / "result.txt"), result);
  const auto plain = linesStartingWith(readFile(dir_.path() / "plain.txt"), "");
  const auto withTruth = linesStartingWith(readFile(dir_.path() / "truth.txt"), "");
  ASSERT_EQ(plain.size(), withTruth.size());
  for (std::size_t k = 0; k < plain.size(); ++k)
    EXPECT_EQ(withTruth[k].substr(0, withTruth[k].rfind('\t')), plain[k]);

  std::ifstream in(dir_.path() / "data/transform.txt");
  double a[6];
  for (double& v : a) in >> v;
  const Matrix3d R0 = misalignmentRotation(a[0], a[1], a[2]);
  writeFile(dir_.path() / "misalignment.txt", matrixText(rigid(R0, Vector3d(a[3], a[4], a[5])), 4));
  fs::remove(dir_.path() / "data/transform.txt");
  r = runIcpbench(dir_.path(), "--init misalignment.txt 4 p2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir_.path() / "result.txt"), result);
}

// The nearest model point of each moving point, by brute force.
PointMatrix nearest(const PointMatrix& model, const PointMatrix& X, double& rms) {
  PointMatrix Q(3, X.cols());
  double sum = 0;
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    Eigen::Index best = 0;
    (model.colwise() - X.col(j)).colwise().squaredNorm().minCoeff(&best);
    Q.col(j) = model.col(best);
    sum += (Q.col(j) - X.col(j)).squaredNorm();
  }
  rms = std::sqrt(sum / static_cast<double>(X.cols()));
  return Q;
}

// The least-squares rigid motion taking P onto Q (Kabsch).
Matrix4d kabsch(const PointMatrix& P, const PointMatrix& Q) {
  const Vector3d cp = P.rowwise().mean(), cq = Q.rowwise().mean();
  const Matrix3d H = (Q.colwise() - cq) * (P.colwise() - cp).transpose();
  Eigen::JacobiSVD<Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Matrix3d D = Matrix3d::Identity();
  D(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
  const Matrix3d R = svd.matrixU() * D * svd.matrixV().transpose();
  return rigid(R, cq - R * cp);
}

// Each trajectory line is the motion at its evaluation: from it, a p2 step
// recomputed by brute force gives the next line, the RMS it leaves is
// result.txt's, and the last line is --motion's matrix.
TEST_F(OwnFrames, TrajectoryLinesComposeToTheMotion) {
  // A scan with noise of its own, so that the residuals never vanish.
  const PointMatrix noisy = scan_ + test::randomCloud(static_cast<int>(scan_.cols()), 5, 2e-3);
  writeFile(dir_.path() / "noisy.xyz", cloudText(noisy));
  const auto r = runIcpbench(dir_.path(),
                             "--moving noisy.xyz --init init.txt --motion motion.txt "
                             "--trajectory trajectory.txt 6 p2");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto trajectory = numberRows(readFile(dir_.path() / "trajectory.txt"));
  const auto result = numberRows(readFile(dir_.path() / "result.txt"));
  ASSERT_EQ(trajectory.size(), 7u);
  ASSERT_EQ(result.size(), trajectory.size());
  EXPECT_EQ(linesStartingWith(readFile(dir_.path() / "trajectory.txt"), "")[0],
            "1 0 0 0 0 1 0 0 0 0 1 0");
  for (std::size_t k = 0; k < trajectory.size(); ++k) {
    SCOPED_TRACE(k);
    const Matrix4d T = trajectoryMatrix(trajectory[k]) * init_;
    const PointMatrix X = test::transformCloud(T.topLeftCorner<3, 3>(), T.topRightCorner<3, 1>(), noisy);
    double rms = 0;
    const PointMatrix Q = nearest(model_, X, rms);
    EXPECT_NEAR(result[k].at(1), rms, 1e-5 * rms);
    if (k + 1 == trajectory.size()) break;
    const Matrix4d expected = kabsch(X, Q) * trajectoryMatrix(trajectory[k]);
    EXPECT_LT((trajectoryMatrix(trajectory[k + 1]) - expected).cwiseAbs().maxCoeff(), 1e-9)
        << trajectoryMatrix(trajectory[k + 1]) << "\n" << expected;
  }
  const Matrix4d motion = readMatrixFile(dir_.path() / "motion.txt");
  EXPECT_LT((trajectoryMatrix(trajectory.back()) - motion).cwiseAbs().maxCoeff(), 1e-12);
}

// Matrices that are not motions are refused before anything is printed or written.
TEST_F(OwnFrames, MatricesThatAreNotRigidAreRefused) {
  const Matrix4d shear = rigid(Matrix3d::Identity(), Vector3d::Zero()) +
                         (Matrix4d() << 0, 1e-3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0).finished();
  Matrix4d reflection = Matrix4d::Identity();
  reflection(2, 2) = -1;
  Matrix4d bottom = Matrix4d::Identity();
  bottom(3, 2) = 0.5;
  struct Case { const char* option; std::string text; const char* err; };
  const Case cases[] = {
      {"--init", matrixText(shear, 4), "--init m.txt is not a rigid motion: R^T R differs from the identity by 0.001 (at most 1e-06)\n"},
      {"--truth", matrixText(2 * Matrix4d::Identity(), 3), "--truth m.txt is not a rigid motion: R^T R differs from the identity by 3 (at most 1e-06)\n"},
      {"--init", matrixText(reflection, 4), "--init m.txt is not a rigid motion: det R is -1, off 1 by 2 (at most 1e-06): a reflection\n"},
      {"--init", matrixText(bottom, 4), "--init m.txt is not a rigid motion: the last row is 0 0 0.5 1, off 0 0 0 1 by 0.5 (at most 1e-06)\n"},
      {"--init", "1 0 0 0\n0 1 0 0\n0 0 1 nan\n", "--init m.txt line 3: \"nan\" is not a finite number\n"},
      {"--truth", "1 0 0 0 0 1 0 0 0 0 1 1e999\n", "--truth m.txt line 1: \"1e999\" is not a finite number\n"},
      {"--init", "1 0 0 0\n0 1 0 x\n0 0 1 0\n", "--init m.txt line 2: \"x\" is not a number\n"},
      // strtod reads hexadecimal; a matrix file holds decimal numbers.
      {"--init", "0x1p0 0 0 0\n0 1 0 0\n0 0 1 0\n", "--init m.txt line 1: \"0x1p0\" is not a number\n"},
      {"--truth", "1 0 0 0x10 0 1 0 0 0 0 1 0\n", "--truth m.txt line 1: \"0x10\" is not a number\n"},
      {"--init", "1 0 0 0 0 1 0 0 0 0 1\n", "--init m.txt line 1 holds 11 numbers: a motion on one line is 16 numbers (4x4) or 12 (3x4), row by row\n"},
      {"--init", "1 0 0\n0 1 0\n0 0 1\n0 0 0\n", "--init m.txt line 1 holds 3 numbers: a row of the matrix holds 4\n"},
      {"--init", "1 0 0 0\n0 1 0 0\n", "--init m.txt holds 2 rows of four numbers: a motion is 4 rows (4x4) or 3 (3x4)\n"},
      {"--init", matrixText(Matrix4d::Identity(), 4) + "0 0 0 1\n", "--init m.txt line 5 is a fifth line of numbers: a motion is 4 rows (4x4) or 3 (3x4), or one line\n"},
      {"--truth", "\n", "--truth m.txt holds no numbers (a motion is a 4x4 or 3x4 matrix)\n"},
      {"--init", "", "--init m.txt holds no numbers (a motion is a 4x4 or 3x4 matrix)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(dir_.path() / "m.txt", c.text);
    writeFile(dir_.path() / "result.txt", "previous results\n");
    const auto r = runIcpbench(dir_.path(), std::string(c.option) + " m.txt --pose pose.txt 3 p2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readFile(dir_.path() / "result.txt"), "previous results\n");
    EXPECT_FALSE(fs::exists(dir_.path() / "pose.txt"));
  }
  // Off by rounding only, as a matrix printed with 7 digits is: accepted.
  writeFile(dir_.path() / "m.txt", "1 0 0 0\n0 1 0 0\n0 0 1.0000004 0\n");
  EXPECT_EQ(runIcpbench(dir_.path(), "--init m.txt 1 p2").status, 0);

  // New inputs and outputs follow the rules of the others.
  struct Usage { const char* args; const char* err; };
  const Usage usages[] = {
      {"--trajectory data/points.xyz 3 p2", "icpbench: --trajectory data/points.xyz and data/points.xyz are the same file\n"},
      {"--trajectory result.txt 3 p2", "icpbench: --trajectory result.txt and result.txt are the same file\n"},
      {"--init m.txt --motion m.txt 3 p2", "icpbench: --motion m.txt and --init m.txt are the same file\n"},
      {"--truth m.txt --trajectory m.txt 3 p2", "icpbench: --trajectory m.txt and --truth m.txt are the same file\n"},
      {"--stop-rotation -1 3 p2", "icpbench: --stop-rotation takes an angle >= 0 in degrees; got '-1'\n"},
      {"--stop-rms-change nan 3 p2", "icpbench: --stop-rms-change takes a relative change >= 0; got 'nan'\n"},
      {"--init '' 3 p2", "icpbench: --init needs a file name\n"},
      // Decimal numbers only; an option given twice used to keep its last value.
      {"--stop-translation 0x10 3 p2", "icpbench: --stop-translation takes a distance >= 0; got '0x10'\n"},
      {"--stop-rotation 0x1p0 3 p2", "icpbench: --stop-rotation takes an angle >= 0 in degrees; got '0x1p0'\n"},
      {"--pose a.txt --pose b.txt 3 p2", "icpbench: --pose is given twice; it takes one value\n"},
      {"--stop-rotation 1 --trim 0.5 --stop-rotation 2 3 p2", "icpbench: --stop-rotation is given twice; it takes one value\n"},
      {"--init m.txt --init m.txt 3 p2", "icpbench: --init is given twice; it takes one value\n"},
  };
  for (const Usage& u : usages) {
    SCOPED_TRACE(u.args);
    writeFile(dir_.path() / "result.txt", "previous results\n");
    const auto r = runIcpbench(dir_.path(), u.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, std::strlen(u.err)), u.err);
    EXPECT_EQ(readFile(dir_.path() / "result.txt"), "previous results\n");
  }
  fs::create_symlink("elsewhere.txt", dir_.path() / "link.txt");
  const auto linked = runIcpbench(dir_.path(), "--trajectory link.txt 3 p2");
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.err, "Cannot write link.txt: it is a symbolic link!\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere.txt"));
}

// ---------------------------------------------------------------------------
// Stopping rules

// What the rules compare for each step of a full run: its rotation (degrees)
// and translation from consecutive trajectory lines, and the relative RMS
// change from result.txt (six significant digits).
struct StepMeasures {
  std::vector<double> rotation, translation, rmsChange;
};

StepMeasures measuresOf(const fs::path& dir) {
  const auto trajectory = numberRows(readFile(dir / "trajectory.txt"));
  const auto result = numberRows(readFile(dir / "result.txt"));
  StepMeasures m;
  for (std::size_t k = 0; k + 1 < trajectory.size(); ++k) {
    const Matrix4d step = trajectoryMatrix(trajectory[k + 1]) * trajectoryMatrix(trajectory[k]).inverse();
    m.rotation.push_back(angleDegrees(step.topLeftCorner<3, 3>()));
    m.translation.push_back(step.topRightCorner<3, 1>().norm());
    const double before = result[k].at(1), after = result[k + 1].at(1);
    m.rmsChange.push_back(before == after ? 0 : std::fabs(after - before) / before);
  }
  return m;
}

// A threshold near `wanted`, as far as can be in ratio from every value of
// the run: halfway (geometrically) between the values on either side.
double clearThreshold(const std::vector<double>& values, double wanted, double& margin) {
  double below = 0, above = HUGE_VAL;
  for (double v : values) {
    if (v <= wanted) below = std::fmax(below, v);
    if (v > wanted) above = std::fmin(above, v);
  }
  if (below == 0 || above == HUGE_VAL) {
    margin = HUGE_VAL;
    return wanted;
  }
  margin = std::sqrt(above / below);
  return std::sqrt(above * below);
}

TEST(StoppingRules, EndAtThePassAFullRunPredicts) {
  TempDir dir;
  test::copyExample("bunny", dir.path());
  const std::string run = "--overlap 0.8 --noise 0.001 --trajectory trajectory.txt ";
  const std::string method = " 30 prw 1";
  auto r = runIcpbench(dir.path(), run + method);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Stopped"), std::string::npos) << "no rule, no message";
  const StepMeasures full = measuresOf(dir.path());
  ASSERT_EQ(full.rotation.size(), 30u);
  const auto fullResult = linesStartingWith(readFile(dir.path() / "result.txt"), "");
  const auto fullTrajectory = linesStartingWith(readFile(dir.path() / "trajectory.txt"), "");

  struct Case { std::optional<double> rotation, translation, rmsChange; };
  const Case cases[] = {
      {1e-3, {}, {}}, {{}, 1e-5, {}}, {{}, {}, 1e-3}, {0.05, 1e-3, 1e-2}, {1e-2, 1e-5, {}},
      {100, {}, {}},  // the first step
      {{}, 1e-300, {}},  // never: PASSES ends it
  };
  for (const Case& c : cases) {
    std::string options;
    double margin = HUGE_VAL, m = HUGE_VAL;
    std::optional<double> rotation, translation, rmsChange;
    if (c.rotation) rotation = clearThreshold(full.rotation, *c.rotation, m), margin = std::fmin(margin, m);
    if (c.translation)
      translation = clearThreshold(full.translation, *c.translation, m), margin = std::fmin(margin, m);
    if (c.rmsChange) rmsChange = clearThreshold(full.rmsChange, *c.rmsChange, m), margin = std::fmin(margin, m);
    char buffer[64];
    for (auto [name, value] : {std::pair{"rotation", rotation}, {"translation", translation},
                               {"rms-change", rmsChange}})
      if (value) {
        std::snprintf(buffer, sizeof buffer, "--stop-%s %.17g ", name, *value);
        options += buffer;
      }
    SCOPED_TRACE(options);
    ASSERT_GT(margin, 1.05) << "a value of the run too close to the rule to predict the pass";
    std::size_t expected = 30;
    for (std::size_t k = 0; k < 30; ++k)
      if ((!rotation || full.rotation[k] <= *rotation) && (!translation || full.translation[k] <= *translation) &&
          (!rmsChange || full.rmsChange[k] <= *rmsChange)) {
        expected = k + 1;
        break;
      }
    r = runIcpbench(dir.path(), options + run + method);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string said = "Stopped after " + std::to_string(expected) + (expected == 1 ? " pass" : " passes");
    EXPECT_NE(r.err.find(said + (expected == 30 ? ", the most; the last step" : ": the last step")),
              std::string::npos)
        << r.err;
    // The same run up to there.
    const auto result = linesStartingWith(readFile(dir.path() / "result.txt"), "");
    const auto trajectory = linesStartingWith(readFile(dir.path() / "trajectory.txt"), "");
    ASSERT_EQ(result.size(), expected + 1);
    EXPECT_TRUE(std::equal(result.begin(), result.end(), fullResult.begin()));
    EXPECT_TRUE(std::equal(trajectory.begin(), trajectory.end(), fullTrajectory.begin()));
  }
}

// "-0" is the rule 0: it used to be printed as "(at most -0)".
TEST(StoppingRules, NegativeZeroIsZero) {
  TempDir dir;
  test::copyExample("bunny", dir.path());
  const auto r = runIcpbench(dir.path(), "--stop-translation -0 1 p2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Stopped after 1 pass, the most; the last step moved "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" (at most 0)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("-0"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace icp
