// icpbench::Target: align() on a prepared model gives align()'s result on the
// cloud bit for bit (either matcher, the model near and far from the origin,
// covariances computed or given), and the same again when aligns in several
// threads share one Target; its input checks.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "icpbench/icpbench.h"
#include "loop/registration.h"
#include "program/io.h"

namespace {

namespace fs = std::filesystem;

// One test input: the model cloud and the motion that misaligns it, read from the example's
// transform file; the tests align a cloud taken from the model, starting from this motion.
struct Case {
  icpbench::Cloud model;
  icpbench::Motion misalignment;
};

// Every third point of the bunny and its misalignment; `offset` moves the
// model far from the origin (the loop then works about its centroid).
Case bunny(const Eigen::Vector3d& offset) {
  std::ifstream points(fs::path(ICPBENCH_EXAMPLES) / "bunny/data/points.xyz");
  const std::vector<double> records = icp::readPointRecords(points);
  // Each record holds 18 values, and only the first six (point, then normal) are read; integer
  // division drops a trailing partial record, e.g. 1805 values give 100 points.
  const auto n = static_cast<Eigen::Index>(records.size() / 18);
  Case c;
  c.model.points.resize(3, n);
  c.model.normals.resize(3, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      // The offset moves points only: a translation does not turn a normal.
      c.model.points(k, i) = records[18 * i + k] + offset[k];
      c.model.normals(k, i) = records[18 * i + 3 + k];
    }
  std::ifstream transform(fs::path(ICPBENCH_EXAMPLES) / "bunny/data/transform.txt");
  const std::array<double, 6> a = icp::readTransform(transform);
  // The first three values go through misalignmentRotation, and the last three are the
  // translation.
  c.misalignment.R = icp::misalignmentRotation(a[0], a[1], a[2]);
  c.misalignment.t = Eigen::Vector3d(a[3], a[4], a[5]);
  return c;
}

// The moving cloud: the model's every other point with its normals.
icpbench::Cloud movingOf(const icpbench::Cloud& model) {
  // Takes the odd columns 1, 3, …, 2m − 1; with 7 model points m = 3, taking columns 1, 3 and 5,
  // so the last index never passes the model's end.
  const Eigen::Index m = model.points.cols() / 2;
  icpbench::Cloud moving{icpbench::Points(3, m), icpbench::Points(3, m)};
  for (Eigen::Index j = 0; j < m; ++j) {
    moving.points.col(j) = model.points.col(2 * j + 1);
    moving.normals.col(j) = model.normals.col(2 * j + 1);
  }
  return moving;
}

// Every comparison is exact equality, with no tolerance, so the two results must agree bit for
// bit; the ASSERT stops the test before the loop could index past the shorter pass list.
void expectSame(const icpbench::Result& a, const icpbench::Result& b) {
  EXPECT_EQ(a.motion.R, b.motion.R);
  EXPECT_EQ(a.motion.t, b.motion.t);
  ASSERT_EQ(a.passes.size(), b.passes.size());
  for (std::size_t k = 0; k < a.passes.size(); ++k) {
    EXPECT_EQ(a.passes[k].rms, b.passes[k].rms) << "pass " << k;
    EXPECT_EQ(a.passes[k].max, b.passes[k].max) << "pass " << k;
  }
  EXPECT_EQ(a.converged, b.converged);
}

const char* const kMethods[] = {"p2", "pl2", "pl1", "plcauchy", "plgicp", "plsym"};

TEST(Target, SameResultAsTheCloud) {
  for (const Eigen::Vector3d& offset :
       {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(300, -200, 100)}) {
    const Case c = bunny(offset);
    const icpbench::Cloud moving = movingOf(c.model);
    // One Target serves all twelve matcher and method runs of an offset, so nothing an align
    // leaves in it may change a later run's result.
    const icpbench::Target target(c.model);
    for (icpbench::MatcherKind matcher :
         {icpbench::MatcherKind::Nanoflann, icpbench::MatcherKind::Ann})
      for (const char* code : kMethods) {
        SCOPED_TRACE(std::string(code) + (offset.isZero() ? "" : ", far") +
                     (matcher == icpbench::MatcherKind::Ann ? ", ann" : ""));
        icpbench::AlignOptions options;
        options.passes = 4;
        options.matcher = matcher;
        // Only plcauchy gets a nonzero parameter; the other codes are run with 0.
        const double param = std::string(code) == "plcauchy" ? 0.01 : 0;
        expectSame(icpbench::align(target, moving, c.misalignment, code, param, options),
                   icpbench::align(c.model, moving, c.misalignment, code, param, options));
      }
  }
}

TEST(Target, GivenCovariancesStandForTheComputedOnes) {
  const Case c = bunny(Eigen::Vector3d::Zero());
  const icpbench::Cloud moving = movingOf(c.model);
  icpbench::AlignOptions options;
  options.passes = 3;
  // The given covariances below also use 12 neighbours, so they can equal those align computes
  // from the cloud itself.
  options.step.gicpNeighbours = 12;
  const icpbench::Target given(c.model, icpbench::planeToPlaneCovariances(c.model.points, 12));
  EXPECT_TRUE(given.hasCovariances());
  expectSame(icpbench::align(given, moving, c.misalignment, "plgicp", 0, options),
             icpbench::align(c.model, moving, c.misalignment, "plgicp", 0, options));
}

TEST(Target, SharedByThreadsGivesTheSequentialResults) {
  const Case c = bunny(Eigen::Vector3d(50, 0, 0));
  const icpbench::Cloud moving = movingOf(c.model);
  icpbench::AlignOptions options;
  options.passes = 3;
  // Each job its own start; the lazily computed covariances are first asked
  // for by several threads at once.
  struct Job {
    const char* code;
    icpbench::Motion start;
  };
  std::vector<Job> jobs;
  // Jobs with odd k use plgicp (four of them); k = 0, 2, 4, 6 take others[0..3]; each start is
  // moved by 0.002·k along x, so no two jobs are alike.
  for (int k = 0; k < 8; ++k) {
    icpbench::Motion start = c.misalignment;
    start.t += Eigen::Vector3d(0.002 * k, 0, 0);
    const char* const others[] = {"p2", "pl2", "pl1", "plsym"};
    jobs.push_back({k % 2 ? "plgicp" : others[k / 2], start});
  }
  const auto run = [&](const icpbench::Target& target, const Job& job) {
    return icpbench::align(target, moving, job.start, job.code, 0, options);
  };
  std::vector<icpbench::Result> sequential;
  {
    // The sequential Target lives in its own scope and is separate from the shared one, so the
    // shared one's lazily computed state is still untouched when the threads start.
    const icpbench::Target target(c.model);
    for (const Job& job : jobs) sequential.push_back(run(target, job));
  }
  const icpbench::Target shared(c.model);
  // Sized before any thread starts, so the vector never reallocates while threads write into it;
  // each thread writes only slot k, with k captured by value.
  std::vector<icpbench::Result> concurrent(jobs.size());
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < jobs.size(); ++k)
    threads.emplace_back([&, k] { concurrent[k] = run(shared, jobs[k]); });
  // Every thread is joined before any result is read.
  for (std::thread& t : threads) t.join();
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    SCOPED_TRACE(std::string("job ") + std::to_string(k) + " " + jobs[k].code);
    expectSame(concurrent[k], sequential[k]);
  }
}

TEST(Target, BadInputIsRefused) {
  const Case c = bunny(Eigen::Vector3d::Zero());
  icpbench::Cloud bad = c.model;
  bad.points(1, 7) = NAN;
  EXPECT_THROW(icpbench::Target{bad}, std::invalid_argument);
  // The normals have 2 columns against the model's many points.
  EXPECT_THROW((icpbench::Target{icpbench::Cloud{c.model.points, icpbench::Points(3, 2)}}),
               std::invalid_argument);
  EXPECT_THROW((icpbench::Target{icpbench::Cloud{icpbench::Points(3, 0), {}}}),
               std::invalid_argument);
  // Three covariances for a model of many more points.
  EXPECT_THROW((icpbench::Target{c.model, std::vector<Eigen::Matrix3d>(3)}), std::invalid_argument);
  // The align's own checks still apply: a plane method on a Target without normals.
  const icpbench::Target noNormals(icpbench::Cloud{c.model.points, {}});
  EXPECT_FALSE(noNormals.hasNormals());
  EXPECT_THROW(icpbench::align(noNormals, movingOf(c.model), c.misalignment, "pl2", 0),
               std::invalid_argument);
}

}  // namespace
