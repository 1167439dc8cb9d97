// The working frame: a model far from the origin is registered about its
// centroid, so every method converges there as it does at the origin, and
// the motion is reported in the input frame. Clouds near the origin are
// left exactly as read.
#include <fstream>

#include "program/driver.h"
#include "test_support.h"

namespace icp {
namespace {

using test::linesStartingWith;
using test::readFile;
using test::runIcpbench;
using test::TempDir;
using test::writeFile;

std::vector<double> readRecords(const std::string& example) {
  std::ifstream in(std::string(ICPBENCH_EXAMPLES) + "/" + example + "/data/points.xyz");
  return readPointRecords(in);
}

// Every `stride`-th record, with `shift` added to its point.
std::vector<double> moved(const std::vector<double>& records, const Vector3d& shift,
                          std::size_t stride = 1) {
  std::vector<double> out;
  for (std::size_t i = 0; i + 6 <= records.size(); i += 6 * stride) {
    for (int k = 0; k < 3; ++k) out.push_back(records[i + k] + shift[k]);
    for (int k = 3; k < 6; ++k) out.push_back(records[i + k]);
  }
  return out;
}

Vector3d centroid(const std::vector<double>& records) {
  Vector3d sum = Vector3d::Zero();
  for (std::size_t i = 0; i + 6 <= records.size(); i += 6) sum += Vector3d(&records[i]);
  return sum / static_cast<double>(records.size() / 6);
}

TEST(WorkingFrame, BundledScansStayExactlyAsRead) {
  const Matrix3d R0 = misalignmentRotation(0.05, 0.1, -0.04);
  const Vector3d t0(0.25, -0.3, 0.2);
  for (const char* example : {"bunny", "dragon"}) {
    SCOPED_TRACE(example);
    const std::vector<double> records = readRecords(example);
    ASSERT_GT(records.size(), 6000u);
    const Registration registration(records, R0, t0);
    EXPECT_TRUE((registration.frameOrigin().array() == 0).all());
    // The moving cloud is the model moved by (R0, t0), bit for bit.
    for (int j = 0; j < registration.size(); ++j) {
      const Vector3d expected = R0 * Vector3d(&records[6 * static_cast<std::size_t>(j)]) + t0;
      ASSERT_TRUE((registration.moving().col(j).array() == expected.array()).all()) << j;
    }
  }
}

// The centroid becomes the origin just when it lies farther from the
// origin than the bounding-box diagonal.
TEST(WorkingFrame, OriginIsTheCentroidOnlyWhenFarAway) {
  const std::vector<double> segment = {0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 1};  // diagonal 2
  for (double x : {0.0, -2.9, 0.9}) {  // centroid at distance 1, 1.9, 1.9
    SCOPED_TRACE(x);
    EXPECT_TRUE(workingFrameOrigin(moved(segment, Vector3d(x, 0, 0))).isZero(0));
  }
  for (double x : {1.1, -3.1, 1e6}) {
    SCOPED_TRACE(x);
    const Vector3d origin = workingFrameOrigin(moved(segment, Vector3d(x, 0, 0)));
    EXPECT_NEAR(origin.x(), x + 1, 1e-15 * std::abs(x));
    EXPECT_EQ(origin.y(), 0);
    EXPECT_EQ(origin.z(), 0);
  }
  EXPECT_TRUE(workingFrameOrigin({}).isZero(0));
}

// ---------------------------------------------------------------------------
// The bunny far from the origin converges with every method as it does
// centred at the origin.

struct Method {
  const char* code;
  double param;
  std::size_t stride;  // every stride-th bunny point: csdp's runs are slow
};

void PrintTo(const Method& m, std::ostream* os) { *os << m.code; }

const Method kMethods[] = {{"p2", 0, 4},    {"p2t", 0, 4},    {"p1", 0, 16},    {"pi", 0, 16},
                           {"prw", 1.5, 4}, {"prwt", 1.5, 4}, {"p1h", 0.01, 4}, {"pl2", 0, 4},
                           {"pl1", 0, 8},   {"pli", 0, 8},    {"plrw", 1.5, 4}, {"pl1h", 0.01, 4},
                           {"pcauchy", 1, 4}, {"pgm", 1, 4},   {"ptukey", 1, 4}, {"pwelsch", 1, 4},
                           {"phuber", 0.1, 4}, {"plcauchy", 1, 4}, {"plgm", 1, 4}, {"pltukey", 1, 4},
                           {"plwelsch", 1, 4}, {"plhuber", 0.1, 4}, {"plgicp", 0, 4}, {"plsym", 0, 4}};

constexpr int kPasses = 4;

struct RunOutcome {
  std::vector<double> rms;  // one per evaluation
  TotalMotion total;
};

RunOutcome registerPasses(const std::vector<double>& records, const Matrix3d& R0,
                          const Vector3d& t0, const Method& method) {
  Registration registration(records, R0, t0);
  RunOutcome run;
  for (int pass = 0;; ++pass) {
    Evaluation e;
    EXPECT_TRUE(registration.evaluate(e));
    run.rms.push_back(e.rms);
    if (pass == kPasses) break;
    double seconds = 0;
    registration.step(findMethod(method.code)->id, method.param, MethodSettings(), seconds);
  }
  run.total = registration.total();
  return run;
}

class FarFromOrigin : public ::testing::TestWithParam<Method> {
 protected:
  test::ScopedWorkDir dir_;  // csdp's and GLPK's scratch files
};

TEST_P(FarFromOrigin, ConvergesAsAtTheOrigin) {
  const Method& method = GetParam();
  const std::vector<double> bunny = moved(readRecords("bunny"), Vector3d::Zero(), method.stride);
  // Centred on its own centroid, the frame the far runs work in: the
  // linearised methods' steps depend on the frame.
  const Vector3d c = centroid(bunny);
  const std::vector<double> centred = moved(bunny, -c);
  // A translation of 0.5 along each axis, alone and after a 5.7-degree
  // rotation about the bunny's centre.
  const Vector3d t(0.5, 0.5, 0.5);
  for (const Matrix3d& R : {Matrix3d(Matrix3d::Identity()), misalignmentRotation(0.1, 0, 0)}) {
    const RunOutcome reference = registerPasses(centred, R, t, method);
    // The reference itself moves the cloud: a solver that never ran would
    // make every comparison below hold trivially.
    ASSERT_GT(reference.total.t.norm(), 0.1) << method.code;
    for (double offset : {1e3, 1e4, 1e6}) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset << ", rotation "
                                        << (R.isIdentity() ? "none" : "5.7 degrees"));
      const Vector3d centre = Vector3d::Constant(offset);
      const std::vector<double> far = moved(bunny, centre - c);
      // The same rotation about the centre, written as one about the origin.
      const Vector3d t0 = t - (R - Matrix3d::Identity()) * centre;
      const RunOutcome run = registerPasses(far, R, t0, method);
      ASSERT_EQ(run.rms.size(), reference.rms.size());
      for (std::size_t k = 0; k < run.rms.size(); ++k)
        EXPECT_NEAR(run.rms[k], reference.rms[k], 1e-4 * reference.rms[k] + 1e-9 * run.rms[0])
            << "evaluation " << k;
      // The motion in the input frame: the reference's motion about the centre.
      EXPECT_LT(test::rotationDistance(run.total.R, reference.total.R), 1e-8);
      const Vector3d expectedT =
          reference.total.t - (reference.total.R - Matrix3d::Identity()) * centre;
      EXPECT_LT((run.total.t - expectedT).norm(), 1e-7 * offset)
          << run.total.t.transpose() << " vs " << expectedT.transpose();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, FarFromOrigin, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.code); });

// The program itself: the pose written with --pose is the input frame's.
TEST(FarFromOriginProgram, PoseFileIsInTheInputFrame) {
  TempDir dir;
  const std::vector<double> far = moved(readRecords("bunny"), Vector3d::Constant(1e4));
  std::ostringstream points, transform;
  points.precision(17);
  for (std::size_t i = 0; i < far.size(); i += 6)
    points << far[i] << ' ' << far[i + 1] << ' ' << far[i + 2] << ' ' << far[i + 3] << ' '
           << far[i + 4] << ' ' << far[i + 5] << '\n';
  writeFile(dir.path() / "data/points.xyz", points.str());
  // 5.7 degrees about the centre, then 0.5 along each axis.
  const Vector3d t0 = Vector3d::Constant(0.5) -
                      (misalignmentRotation(0.1, 0, 0) - Matrix3d::Identity()) * centroid(far);
  transform.precision(17);
  transform << "0.1 0 0 " << t0.x() << ' ' << t0.y() << ' ' << t0.z() << '\n';
  writeFile(dir.path() / "data/transform.txt", transform.str());
  const auto r = runIcpbench(dir.path(), "--pose pose.txt 6 pl2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto rms = linesStartingWith(r.out, "RMS:");
  ASSERT_EQ(rms.size(), 7u);
  EXPECT_LT(std::stod(rms.back()), 1e-9 * std::stod(rms.front()));
  // Recovered: the errors are at the rounding level of coordinates of 1e4
  // (a motion left in the working frame would be some 1400 off).
  double angle = 1, distance = 1;
  std::istringstream(linesStartingWith(readFile(dir.path() / "pose.txt"), "").back()) >> angle >>
      distance;
  EXPECT_LT(angle, 1e-9);
  EXPECT_LT(distance, 1e-9);
}

}  // namespace
}  // namespace icp
