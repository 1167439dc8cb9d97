// L1 and L-infinity point-to-plane methods as linear programs (pl1, pli).
#include "solvers/lp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "steps/common.h"
#include "solvers/ipm.h"
#include "solvers/mps_writer.h"
#include "solvers/safe_files.h"
#include "solvers/solver_io.h"

namespace icp {

namespace {

constexpr int kTripletsPerPair = 14;

// GLPK's MPS writer gives every number at most 12 characters, at no fewer
// than six digits, and aborts the program when one needs more (negative
// numbers of magnitude below 1e-99: "-1.00000E-100"). Same formatting here.
bool fitsMpsField(double v) {
  if (!(v < 0 && v > -1e-98)) return true;
  char field[32];
  std::snprintf(field, sizeof field, "%.5E", v);
  if (char* e = std::strchr(field, 'E'))
    std::snprintf(e + 1, sizeof field - static_cast<std::size_t>(e + 1 - field), "%d",
                  std::atoi(e + 1));
  return std::strlen(field) <= 12;
}

bool mpsWritable(glp_prob* p) {
  const int rows = glp_get_num_rows(p), cols = glp_get_num_cols(p);
  std::vector<int> ind(static_cast<std::size_t>(cols) + 1);
  std::vector<double> val(static_cast<std::size_t>(cols) + 1);
  for (int j = 1; j <= cols; ++j)
    if (!fitsMpsField(glp_get_obj_coef(p, j)) || !fitsMpsField(glp_get_col_lb(p, j)) ||
        !fitsMpsField(glp_get_col_ub(p, j)))
      return false;
  for (int i = 1; i <= rows; ++i) {
    if (!fitsMpsField(glp_get_row_lb(p, i)) || !fitsMpsField(glp_get_row_ub(p, i))) return false;
    const int len = glp_get_mat_row(p, i, ind.data(), val.data());
    for (int k = 1; k <= len; ++k)
      if (!fitsMpsField(val[k])) return false;
  }
  return true;
}

// The scratch copy of a pli problem: GLPK's fixed-MPS text and console lines
// (glp_printf, seen only while GLPK's terminal output is on), written by our
// faster writer. A problem that GLPK could not write is skipped (and an older
// copy removed) instead of ending the run; a file that cannot be written is
// reported and the step goes on.
void writeScratchMps(glp_prob* p, const SolverIo& io) {
  const std::string file = io.path("glpk.mps.gz");
  const auto skip = [&] {
    std::remove(file.c_str());
    io.say(MessageKind::Warning,
           "Cannot write " + file + ": a number does not fit the fixed MPS format!\n");
  };
  if (!mpsWritable(p)) return skip();
  glp_printf("Writing problem data to '%s'...\n", file.c_str());
  // Created afresh: a link or FIFO planted at the name is replaced, not followed.
  const int fd = createFreshDescriptor(file.c_str());
  if (fd < 0) {
    io.say(MessageKind::Warning,
           "Unable to create '" + file + "' - " + std::strerror(errno) + "\n");
    return;
  }
  MpsWriteResult written = writeFixedMpsGz(p, fd);
  if (::close(fd) != 0 && written.status == MpsWriteStatus::Written) {
    written.status = MpsWriteStatus::WriteFailed;
    written.error = errno;
  }
  if (written.status == MpsWriteStatus::Unwritable) return skip();
  if (written.emptyColumns > 0)
    glp_printf("Warning: problem has %d empty column(s)\n", written.emptyColumns);
  if (written.status == MpsWriteStatus::WriteFailed)
    io.say(MessageKind::Warning,
           "Write error on '" + file + "' - " + std::strerror(written.error) + "\n");
  else
    glp_printf("%d records were written\n", written.records);
}

// GLPK's terminal output, while a step runs, goes to the step's sink instead
// of standard output (GLPK keeps the hook per thread).
int glpkToSink(void* info, const char* text) {
  static_cast<const SolverIo*>(info)->say(MessageKind::Console, text);
  return 1;
}

struct GlpkTerminalToSink {
  explicit GlpkTerminalToSink(const SolverIo& io) {
    glp_term_hook(glpkToSink, const_cast<SolverIo*>(&io));
  }
  ~GlpkTerminalToSink() { glp_term_hook(nullptr, nullptr); }
  GlpkTerminalToSink(const GlpkTerminalToSink&) = delete;
  GlpkTerminalToSink& operator=(const GlpkTerminalToSink&) = delete;
};

// GLPK keeps an environment per thread and frees it only when asked: a
// thread that has solved a program frees it when it ends, so worker threads
// of a library caller leave nothing behind.
struct GlpkEnvironmentRelease {
  ~GlpkEnvironmentRelease() { glp_free_env(); }
};

void releaseGlpkAtThreadExit() {
  thread_local GlpkEnvironmentRelease release;
  (void)release;
}

}  // namespace


glp_smcp simplexControl(const SimplexSettings& settings, glp_prob* lp) {
  glp_smcp parm;
  glp_init_smcp(&parm);
  if (settings.dual) parm.meth = GLP_DUALP;
  parm.presolve = settings.presolve ? GLP_ON : GLP_OFF;
  parm.it_lim = settings.iterationLimit > 0 ? settings.iterationLimit
                                            : stuckSimplexLimit(glp_get_num_rows(lp),
                                                                glp_get_num_cols(lp));
  return parm;
}

int stuckSimplexLimit(int rows, int cols) {
  const long limit = 2L * (static_cast<long>(rows) + cols);
  return limit < INT_MAX ? static_cast<int>(limit) : INT_MAX;
}

GlpProblem buildPlaneLp(PlaneNorm norm, const PointMatrix& Q, const Eigen::MatrixXd& M,
                        const PointMatrix& P) {
  const Eigen::Index pairs = Q.cols();
  if (pairs < 1 || pairs > kMaxLpPairs) return nullptr;
  const int n = static_cast<int>(pairs);

  // Triplets and right-hand sides first, so that a non-finite pair is caught
  // before GLPK sees anything. Position 0 of each array is unused by GLPK.
  const std::size_t size = static_cast<std::size_t>(kTripletsPerPair) * n + 1;
  std::vector<int> rows(size), cols(size);
  std::vector<double> vals(size);
  std::vector<double> rhs(n);
  bool finite = true;
  for (int i = 0; i < n; ++i) {
    const Vector3d s = P.col(i);
    const Vector3d normal = M.col(i);
    const Vector6d h = planeRow(s, normal);
    const double c = -normal.dot(s - Q.col(i));
    finite = finite && h.allFinite() && std::isfinite(c);
    rhs[i] = c;
    const int lower = 2 * i + 1, upper = 2 * i + 2;
    const int bound = norm == PlaneNorm::L1 ? 7 + i : 7;
    const std::size_t base = static_cast<std::size_t>(kTripletsPerPair) * i;
    for (int j = 1; j <= 6; ++j) {
      rows[base + j] = lower;
      cols[base + j] = j;
      vals[base + j] = h(j - 1);
      rows[base + 7 + j] = upper;
      cols[base + 7 + j] = j;
      vals[base + 7 + j] = h(j - 1);
    }
    rows[base + 7] = lower;
    cols[base + 7] = bound;
    vals[base + 7] = 1.0;
    rows[base + 14] = upper;
    cols[base + 14] = bound;
    vals[base + 14] = -1.0;
  }
  if (!finite) return nullptr;

  releaseGlpkAtThreadExit();
  GlpProblem lp(glp_create_prob());
  glp_prob* p = lp.get();
  glp_set_obj_dir(p, GLP_MIN);
  glp_add_rows(p, 2 * n);
  glp_add_cols(p, norm == PlaneNorm::L1 ? n + 6 : 7);
  for (int j = 1; j <= 6; ++j) {
    glp_set_col_bnds(p, j, GLP_FR, 0, 0);
    glp_set_obj_coef(p, j, 0);
  }
  if (norm == PlaneNorm::Linf) {
    glp_set_col_bnds(p, 7, GLP_LO, 0, 0);
    glp_set_obj_coef(p, 7, 1.0);
  }
  for (int i = 0; i < n; ++i) {
    glp_set_row_bnds(p, 2 * i + 1, GLP_LO, rhs[i], 0);
    glp_set_row_bnds(p, 2 * i + 2, GLP_UP, 0, rhs[i]);
    if (norm == PlaneNorm::L1) {
      glp_set_col_bnds(p, 7 + i, GLP_LO, 0, 0);
      glp_set_obj_coef(p, 7 + i, 1.0);
    }
  }
  glp_load_matrix(p, kTripletsPerPair * n, rows.data(), cols.data(), vals.data());
  return lp;
}

LpStepOutcome planeLpStep(PlaneNorm norm, const SimplexSettings& settings, const PointMatrix& Q,
                          const Eigen::MatrixXd& M, const PointMatrix& P, Matrix3d& R,
                          Vector3d& t, const SolverIo& io) {
  setIdentityMotion(R, t);
  const GlpProblem lp = buildPlaneLp(norm, Q, M, P);
  if (!lp) return {};
  const GlpkTerminalToSink terminal(io);
  // GLPK's messages while writing reach the sink until the thread's first
  // linear-programming step switches its terminal output off for good.
  if (norm == PlaneNorm::Linf) writeScratchMps(lp.get(), io);
  glp_term_out(GLP_OFF);

  LpStepOutcome outcome;
  glp_smcp parm = simplexControl(settings, lp.get());
  int ret = glp_simplex(lp.get(), &parm);
  outcome.restarted = ret == GLP_EITLIM;
  if (outcome.restarted) {
    // Stuck (GLPK's primal simplex can cycle on the nearly degenerate
    // problems of a converged scan): solve again from the standard basis
    // with the other simplex, under the same limit.
    glp_std_basis(lp.get());
    parm.meth = settings.dual ? GLP_PRIMAL : GLP_DUALP;
    ret = glp_simplex(lp.get(), &parm);
  }
  // A run that stops short of an optimum (status feasible, undefined, ...) is
  // a failure too, though glp_simplex may return 0 for it.
  outcome.optimal = ret == 0 && glp_get_status(lp.get()) == GLP_OPT;
  outcome.objective = glp_get_obj_val(lp.get());
  outcome.iterations = glp_get_it_cnt(lp.get());

  Vector6d x;
  for (int k = 0; k < 6; ++k) x(k) = glp_get_col_prim(lp.get(), k + 1);
  motionFromVector(x, R, t);
  return outcome;
}

}  // namespace icp
