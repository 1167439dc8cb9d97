// Times one pl1 and one pli step on real pairs (the first pass of a bundled
// scan) with GLPK's default primal simplex and with the dual simplex, with
// and without the presolver; then building the problems and writing pli's
// "glpk.mps.gz" with GLPK's writer and with ours. Writes "glpk.mps.gz" into
// the working directory, as pli does: run it from a scratch directory.
//
//   lp_steps [--write-only] [EXAMPLE_DIR [PAIRS...]]
//     default: the bundled dragon, 1000 5000; --write-only: no solves
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Eigen/Geometry>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "program/driver.h"
#include "first_pass.h"
#include "solvers/lp.h"
#include "solvers/mps_writer.h"

namespace {

using icp::Matrix3d;
using icp::PointMatrix;
using icp::Vector3d;

// The objective recomputed from the returned motion: sum or max of |e_i|.
double cost(icp::PlaneNorm norm, const icp::FirstPassPairs& pr, const Eigen::Matrix<double, 6, 1>& x) {
  double sum = 0, largest = 0;
  for (Eigen::Index i = 0; i < pr.Q.cols(); ++i) {
    const Vector3d s = pr.P.col(i);
    const double e =
        std::fabs(pr.M.col(i).dot(s + x.head<3>().cross(s) + x.tail<3>() - pr.Q.col(i)));
    sum += e;
    largest = std::fmax(largest, e);
  }
  return norm == icp::PlaneNorm::L1 ? sum : largest;
}

// Writes pli's scratch file with our writer, as pli does.
bool writeOurMps(glp_prob* lp) {
  const int fd = ::open("glpk.mps.gz", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = icp::writeFixedMpsGz(lp, fd).status == icp::MpsWriteStatus::Written;
  return ::close(fd) == 0 && written;
}

long fileSize(const char* name) {
  struct stat s;
  return ::stat(name, &s) == 0 ? static_cast<long>(s.st_size) : -1;
}

// CPU seconds of building the problem, and of writing pli's with GLPK's
// writer and with ours (and the file sizes).
void buildAndWriteTimes(const icp::FirstPassPairs& pr) {
  for (const icp::PlaneNorm norm : {icp::PlaneNorm::Linf, icp::PlaneNorm::L1}) {
    const std::clock_t c0 = std::clock();
    const icp::GlpProblem lp = icp::buildPlaneLp(norm, pr.Q, pr.M, pr.P);
    const std::clock_t c1 = std::clock();
    std::printf("| %s | %ld | %.3f |", norm == icp::PlaneNorm::L1 ? "pl1" : "pli",
                static_cast<long>(pr.Q.cols()), static_cast<double>(c1 - c0) / CLOCKS_PER_SEC);
    if (norm == icp::PlaneNorm::Linf) {
      glp_write_mps(lp.get(), GLP_MPS_DECK, nullptr, "glpk.mps.gz");
      const std::clock_t c2 = std::clock();
      const long glpkSize = fileSize("glpk.mps.gz");
      const bool ours = writeOurMps(lp.get());
      const std::clock_t c3 = std::clock();
      std::printf(" %.3f | %.3f%s | %ld | %ld |\n", static_cast<double>(c2 - c1) / CLOCKS_PER_SEC,
                  static_cast<double>(c3 - c2) / CLOCKS_PER_SEC, ours ? "" : " (failed)", glpkSize,
                  fileSize("glpk.mps.gz"));
    } else {
      std::printf(" - | - | - | - |\n");
    }
  }
}

// The same problem under each simplex setting, one table.
void solveTimes(const icp::FirstPassPairs& all, const std::vector<int>& counts) {
  struct Variant {
    const char* name;
    icp::SimplexSettings settings;
  };
  const Variant variants[] = {{"primal (default)", {false, false}},
                              {"dual", {true, false}},
                              {"dual + presolve", {true, true}}};
  std::printf("| method | pairs | simplex | wall s | CPU s | objective | cost of x | optimal | x diff vs primal |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|---|---:|\n");
  for (const icp::PlaneNorm norm : {icp::PlaneNorm::Linf, icp::PlaneNorm::L1}) {
    for (int count : counts) {
      if (count < 1 || count > all.Q.cols()) continue;
      const icp::FirstPassPairs pairs = icp::evenSubset(all, count);
      Eigen::Matrix<double, 6, 1> reference = Eigen::Matrix<double, 6, 1>::Zero();
      for (const Variant& v : variants) {
        Matrix3d R;
        Vector3d t;
        const std::clock_t cpu0 = std::clock();
        const auto wall0 = std::chrono::steady_clock::now();
        const icp::LpStepOutcome out =
            icp::planeLpStep(norm, v.settings, pairs.Q, pairs.M, pairs.P, R, t);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
        const Eigen::AngleAxisd aa(R);
        Eigen::Matrix<double, 6, 1> x;
        x << aa.angle() * aa.axis(), t;
        if (&v == &variants[0]) reference = x;
        std::printf("| %s | %d | %s | %.3f | %.3f | %.9g | %.9g | %s | %.1e |\n",
                    norm == icp::PlaneNorm::L1 ? "pl1" : "pli", count, v.name, wall, cpu,
                    out.objective, cost(norm, pairs, x), out.optimal ? "yes" : "NO",
                    (x - reference).norm());
        std::fflush(stdout);
      }
    }
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const bool writeOnly = argc > 1 && std::string(argv[1]) == "--write-only";
  if (writeOnly) --argc, ++argv;
  const std::string dir = argc > 1 ? argv[1] : std::string(ICPBENCH_EXAMPLES) + "/dragon";
  std::vector<int> counts;
  for (int k = 2; k < argc; ++k) counts.push_back(std::atoi(argv[k]));
  if (counts.empty()) counts = {1000, 5000};

  icp::FirstPassPairs all;
  if (!icp::loadFirstPass(dir, all)) {
    std::fprintf(stderr, "lp_steps: cannot read %s/data\n", dir.c_str());
    return 1;
  }
  std::printf("%ld pairs on the first pass of %s\n\n", static_cast<long>(all.Q.cols()),
              dir.c_str());

  if (!writeOnly) solveTimes(all, counts);
  glp_term_out(GLP_OFF);
  std::printf("| method | pairs | build CPU s | MPS write CPU s, GLPK | MPS write CPU s, ours | "
              "GLPK file bytes | our file bytes |\n|---|---:|---:|---:|---:|---:|---:|\n");
  for (int count : counts)
    if (count >= 1 && count <= all.Q.cols()) buildAndWriteTimes(icp::evenSubset(all, count));
  return 0;
}
