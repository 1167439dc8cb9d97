// The library's public API: align() and step() on the bundled bunny, against
// the program and against themselves in several threads; its input checks;
// that it prints nothing and writes nothing in the working directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "icpbench/icpbench.h"
#include "program/io.h"
#include "loop/registration.h"
#include "test_support.h"

namespace {

using icp::test::TempDir;
namespace fs = std::filesystem;

struct Bunny {
  icpbench::Cloud model;
  icpbench::Motion misalignment;
};

const Bunny& bunny() {
  static const Bunny b = [] {
    Bunny b;
    std::ifstream points(fs::path(ICPBENCH_EXAMPLES) / "bunny/data/points.xyz");
    const std::vector<double> records = icp::readPointRecords(points);
    const auto n = static_cast<Eigen::Index>(records.size() / 6);
    b.model.points.resize(3, n);
    b.model.normals.resize(3, n);
    for (Eigen::Index i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k) {
        b.model.points(k, i) = records[6 * i + k];
        b.model.normals(k, i) = records[6 * i + 3 + k];
      }
    std::ifstream transform(fs::path(ICPBENCH_EXAMPLES) / "bunny/data/transform.txt");
    const std::array<double, 6> a = icp::readTransform(transform);
    b.misalignment.R = icp::misalignmentRotation(a[0], a[1], a[2]);
    b.misalignment.t = icp::Vector3d(a[3], a[4], a[5]);
    return b;
  }();
  return b;
}

// Every k-th point of the bunny.
const icpbench::Cloud& sparseBunny() {
  static const icpbench::Cloud sparse = [] {
    const icpbench::Cloud& b = bunny().model;
    const Eigen::Index n = b.points.cols() / 5;
    icpbench::Cloud c{icpbench::Points(3, n), icpbench::Points(3, n)};
    for (Eigen::Index i = 0; i < n; ++i) {
      c.points.col(i) = b.points.col(5 * i);
      c.normals.col(i) = b.normals.col(5 * i);
    }
    return c;
  }();
  return sparse;
}

// The model's moving copy (its points, no normals) misaligned as in the example.
icpbench::Result alignBunny(const std::string& code, double param, std::uint32_t passes,
                            icpbench::Solver solver = icpbench::Solver::Ipm,
                            const icpbench::Cloud& model = bunny().model) {
  icpbench::AlignOptions options;
  options.passes = passes;
  options.step.solver = solver;
  return icpbench::align(model, icpbench::Cloud{model.points, {}}, bunny().misalignment, code,
                         param, options);
}

// The moving cloud is an exact copy: the registration undoes the misalignment,
// so the total motion (the misalignment included) is the identity.
TEST(Align, RecoversTheMisalignment) {
  for (const char* code : {"p2", "pl2", "pl1"}) {
    SCOPED_TRACE(code);
    const icpbench::Result r = alignBunny(code, 0, 30);
    ASSERT_EQ(r.passes.size(), 31u);
    EXPECT_LT(r.passes.back().rms, 1e-6 * r.passes.front().rms);
    EXPECT_TRUE(r.motion.R.isIdentity(1e-6)) << r.motion.R;
    EXPECT_LT(r.motion.t.norm(), 1e-6);
    EXPECT_TRUE(r.motion.matrix().isApprox(r.passes.back().total.matrix(), 0));
  }
}

// The program's printed RMS values and its --motion file, through the library.
TEST(Align, GivesTheProgramsNumbers) {
  TempDir dir;
  icp::test::copyExample("bunny", dir.path());
  const icp::test::RunResult run = icp::test::runIcpbench(dir.path(), "--motion m.txt 5 pl2");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> rms = icp::test::linesStartingWith(run.out, "RMS:");
  const icpbench::Result r = alignBunny("pl2", 0, 5);
  ASSERT_EQ(rms.size(), r.passes.size());
  for (std::size_t k = 0; k < rms.size(); ++k) {
    std::ostringstream ours;
    ours << r.passes[k].rms;
    EXPECT_EQ(ours.str(), rms[k]);
  }
  std::istringstream file(icp::test::readFile(dir.path() / "m.txt"));
  Eigen::Matrix4d m;
  for (int i = 0; i < 16; ++i) file >> m(i / 4, i % 4);
  const icpbench::Motion program = bunny().misalignment.then(icpbench::Motion::fromMatrix(m));
  EXPECT_LT((program.matrix() - r.motion.matrix()).cwiseAbs().maxCoeff(), 1e-12);
}

// The stopping rules end the library's loop where they end the program's,
// after the first step that meets them all.
TEST(Align, StoppingRulesEndWhereTheProgramStops) {
  TempDir dir;
  icp::test::copyExample("bunny", dir.path());
  const icp::test::RunResult run = icp::test::runIcpbench(
      dir.path(), "--stop-rotation 0.5 --stop-rms-change 0.5 30 pl2");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> rms = icp::test::linesStartingWith(run.out, "RMS:");
  icpbench::AlignOptions options;
  options.stop.rotation = 0.5;
  options.stop.rmsChange = 0.5;
  const icpbench::Result r = icpbench::align(bunny().model, icpbench::Cloud{bunny().model.points, {}},
                                             bunny().misalignment, "pl2", 0, options);
  EXPECT_TRUE(r.converged);
  ASSERT_EQ(r.passes.size(), rms.size());
  ASSERT_LT(r.passes.size(), 31u);
  for (std::size_t k = 0; k + 1 < r.passes.size(); ++k) {
    const icpbench::StepChange c = icpbench::stepChange(r.passes[k], r.passes[k + 1]);
    const Eigen::Matrix3d S = r.passes[k + 1].total.R * r.passes[k].total.R.transpose();
    EXPECT_NEAR(c.rotation, Eigen::AngleAxisd(S).angle() * 180 / M_PI, 1e-9);
    EXPECT_NEAR(c.rmsChange, std::fabs(r.passes[k + 1].rms / r.passes[k].rms - 1), 1e-12);
    // Only the last step meets both rules.
    EXPECT_EQ(c.rotation <= 0.5 && c.rmsChange <= 0.5, k + 2 == r.passes.size()) << k;
  }
}

// Registrations in several threads at once give what they give one by one:
// the kd-tree searches, GLPK, the Huber problem and the scratch files do not
// interfere.
TEST(Align, ConcurrentCallsMatchSequentialOnes) {
  struct Case {
    const char* code;
    double param;
    icpbench::Solver solver;
  };
  const std::vector<Case> cases = {
      {"p2", 0, icpbench::Solver::Ipm},      {"pl2", 0, icpbench::Solver::Ipm},
      {"p1h", 0.01, icpbench::Solver::Ipm},  {"pl1h", 0.01, icpbench::Solver::Ipm},
      {"pl1", 0, icpbench::Solver::External}, {"pli", 0, icpbench::Solver::External},
      {"pi", 0, icpbench::Solver::Ipm},      {"plrw", 1.5, icpbench::Solver::Ipm},
  };
  // The method steps on a small cloud, then many passes of searching: p2's
  // steps are cheap, so the threads spend their time in the kd-tree.
  std::vector<icpbench::Result> sequential, concurrent(cases.size() + 8);
  const icpbench::Cloud& model = sparseBunny();
  for (const Case& c : cases)
    sequential.push_back(alignBunny(c.code, c.param, 4, c.solver, model));
  sequential.push_back(alignBunny("p2", 0, 15));
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < concurrent.size(); ++k) {
    if (k < cases.size()) {
      const Case& c = cases[k];
      threads.emplace_back(
          [&, k] { concurrent[k] = alignBunny(c.code, c.param, 4, c.solver, model); });
    } else {
      threads.emplace_back([&, k] { concurrent[k] = alignBunny("p2", 0, 15); });
    }
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t k = 0; k < concurrent.size(); ++k) {
    const icpbench::Result& a = sequential[std::min(k, cases.size())];
    const icpbench::Result& b = concurrent[k];
    SCOPED_TRACE(k < cases.size() ? cases[k].code : "p2, 15 passes");
    EXPECT_EQ(a.motion.matrix(), b.motion.matrix());
    ASSERT_EQ(a.passes.size(), b.passes.size());
    for (std::size_t p = 0; p < a.passes.size(); ++p) {
      EXPECT_EQ(a.passes[p].rms, b.passes[p].rms);
      EXPECT_EQ(a.passes[p].outcome.status, b.passes[p].outcome.status);
    }
  }
}

// Nothing on the console and nothing in the working directory, even from
// the external solvers (pli writes its MPS file, p1 runs csdp, pl1h fails
// on the bunny's second pass), and the private scratch directory is gone.
TEST(Align, PrintsNothingAndLeavesNoFiles) {
  TempDir tmp;
  icp::test::ScopedWorkDir work;
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string saved = oldTmp ? oldTmp : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const icpbench::Result pli =
      alignBunny("pli", 0, 2, icpbench::Solver::External, sparseBunny());
  icpbench::AlignOptions few;
  few.passes = 1;
  few.step.solver = icpbench::Solver::External;
  icpbench::Cloud sparse{bunny().model.points.leftCols(60), bunny().model.normals.leftCols(60)};
  const icpbench::Result p1 =
      icpbench::align(sparse, icpbench::Cloud{sparse.points, {}}, bunny().misalignment, "p1", 0, few);
  const icpbench::Result huber = alignBunny("pl1h", 0.01, 2);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  if (oldTmp)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(fs::is_empty(work.path()));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_TRUE(pli.passes[0].outcome.ok());
  EXPECT_TRUE(p1.passes[0].outcome.ok()) << p1.passes[0].outcome.reason;
  EXPECT_FALSE(huber.passes[1].outcome.ok());  // the failure is returned instead of printed
  EXPECT_EQ(huber.passes[1].outcome.reason, "L-BFGS did not converge");
}

// Scratch files go where the caller says, and the caller's sink hears GLPK.
TEST(Align, ScratchFilesInTheNamedDirectory) {
  TempDir dir;
  icpbench::AlignOptions options;
  options.passes = 1;
  options.step.scratchDirectory = dir.path().string();
  std::string console;
  options.step.messages = [&console](icpbench::MessageKind, const std::string& text) {
    console += text;
  };
  // A new thread: GLPK's terminal output is on until the thread's first LP solve.
  std::thread([&] {
    icpbench::align(bunny().model, icpbench::Cloud{bunny().model.points, {}},
                    bunny().misalignment, "pli", 0, options);
  }).join();
  EXPECT_TRUE(fs::exists(dir.path() / "glpk.mps.gz"));
  EXPECT_THAT(console, testing::HasSubstr("Writing problem data to '" +
                                          (dir.path() / "glpk.mps.gz").string() + "'..."));
}

// What the caller can get wrong is an exception naming it, never an abort.
TEST(Align, BadInputThrows) {
  const icpbench::Cloud& model = bunny().model;
  const icpbench::Cloud moving{model.points, {}};
  const icpbench::Cloud noNormals{model.points, {}};
  icpbench::Cloud nan = moving;
  nan.points(1, 7) = NAN;
  const icpbench::Cloud twoRows{model.points.topRows(2), {}};
  const icpbench::Cloud empty{icpbench::Points(3, 0), {}};
  const icpbench::Motion I;
  const auto message = [](auto call) -> std::string {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "no exception";
  };
  using testing::HasSubstr;
  EXPECT_THAT(message([&] { icpbench::align(model, moving, I, "p3", 0); }), HasSubstr("unknown method"));
  EXPECT_THAT(message([&] { icpbench::align(noNormals, moving, I, "pl2", 0); }), HasSubstr("normals"));
  EXPECT_THAT(message([&] { icpbench::align(model, nan, I, "p2", 0); }), HasSubstr("finite"));
  EXPECT_THAT(message([&] { icpbench::align(model, twoRows, I, "p2", 0); }), HasSubstr("3xN"));
  EXPECT_THAT(message([&] { icpbench::align(model, empty, I, "p2", 0); }), HasSubstr("at least one"));
  EXPECT_THAT(message([&] { icpbench::align(model, moving, I, "p1h", 0); }), HasSubstr("Huber"));
  icpbench::AlignOptions trim;
  trim.rejection.trim = 0;
  EXPECT_THAT(message([&] { icpbench::align(model, moving, I, "p2", 0, trim); }), HasSubstr("trim"));
  icpbench::AlignOptions stop;
  stop.stop.translation = -1;
  EXPECT_THAT(message([&] { icpbench::align(model, moving, I, "p2", 0, stop); }),
              HasSubstr("stopping rule"));

  const icpbench::Points Q = model.points.leftCols(10), none;
  EXPECT_THAT(message([&] { icpbench::step("pl2", 0, {Q, none, Q}); }), HasSubstr("normals"));
  EXPECT_THAT(message([&] { icpbench::step("p2", 0, {Q, none, Q.leftCols(9)}); }),
              HasSubstr("PointL2: pairs must be 3xN"));
  EXPECT_THAT(message([&] { icpbench::step("x", 0, {Q, none, Q}); }), HasSubstr("unknown method"));

  // What the later methods take besides the pairs.
  const icpbench::Points N = model.normals.leftCols(10);
  EXPECT_THAT(message([&] { icpbench::align(model, moving, I, "plsym", 0); }),
              HasSubstr("moving cloud's normals"));
  EXPECT_THAT(message([&] { icpbench::align(model, moving, I, "pcauchy", -1); }),
              HasSubstr("kernel scale"));
  EXPECT_THAT(message([&] { icpbench::step("plsym", 0, {Q, N, Q}); }), HasSubstr("moving points' normals"));
  EXPECT_THAT(message([&] { icpbench::step("plgicp", 0, {Q, N, Q}); }), HasSubstr("covariances"));
  const std::vector<Eigen::Matrix3d> nine(9);
  EXPECT_THAT(message([&] { icpbench::step("plgicp", 0, {Q, N, Q, nullptr, &nine, &nine}); }),
              HasSubstr("one covariance of each cloud per pair"));
  EXPECT_THAT(message([&] { icpbench::step("ptukey", 0, {Q, N, Q}); }), HasSubstr("kernel scale"));
  EXPECT_THAT(message([&] { icpbench::planeToPlaneCovariances(Q, 0); }), HasSubstr("neighbours"));
}

// One step through the table: each method's own function, and an outcome
// with the solver's iterations.
TEST(Step, EveryMethodRecoversAKnownMotion) {
  const icpbench::Points Q = bunny().model.points.leftCols(200);
  const icpbench::Points M = bunny().model.normals.leftCols(200);
  const icp::Matrix3d R = icp::test::axisAngle(0.002, icp::Vector3d(1, 2, 3).normalized());
  const icp::Vector3d t(1e-4, -2e-4, 3e-4);
  // The moving points are the model moved by the inverse, so the step is (R, t).
  const icpbench::Points P = icp::test::transformCloud(R.transpose(), -R.transpose() * t, Q);
  // What plsym and plgicp take besides: the moving normals turned with the
  // points, both clouds' covariances.
  const icpbench::Points N = R.transpose() * M;
  const std::vector<Eigen::Matrix3d> Cq = icpbench::planeToPlaneCovariances(Q),
                                     Cp = icpbench::planeToPlaneCovariances(P);
  for (const icpbench::MethodInfo& m : icpbench::methods()) {
    for (const icpbench::Solver solver : {icpbench::Solver::Ipm, icpbench::Solver::External}) {
      SCOPED_TRACE(std::string(m.code) + (solver == icpbench::Solver::Ipm ? " ipm" : " external"));
      icpbench::StepSettings settings;
      settings.solver = solver;
      const double param = std::string(m.family) == "huber"    ? 0.01
                           : std::string(m.family) == "kernel" ? 0.001
                                                               : 1.5;
      const icpbench::StepOutcome out = icpbench::step(m.id, param, {Q, M, P, &N, &Cq, &Cp}, settings);
      ASSERT_TRUE(out.ok()) << out.reason;
      EXPECT_LT(icp::test::rotationDistance(out.motion.R, R), 1e-5);
      EXPECT_LT((out.motion.t - t).norm(), 1e-5);
      if (std::string(m.family) == "lp" || std::string(m.family) == "huber" ||
          (std::string(m.family) == "sdp" && solver == icpbench::Solver::Ipm)) {
        EXPECT_GT(out.iterations, 0);
      }
    }
  }
}

}  // namespace
