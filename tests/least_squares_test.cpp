// The least-squares methods and those built on weighted least squares (the
// robust kernels, generalized and symmetric ICP): shared properties as one
// table of cases, then each method's own objective.
#include <Eigen/Cholesky>
#include <gmock/gmock.h>

#include <stdexcept>
#include <string>

#include "loop/covariances.h"
#include "steps/common.h"
#include "steps/gicp.h"
#include "steps/robust.h"
#include "steps/symmetric.h"
#include "test_support.h"

namespace icp {
namespace {

using test::axisAngle;
using test::motionVector;
using test::randomCloud;
using test::rotationDistance;
using test::transformCloud;

using Runner = void (*)(const PointMatrix& Q, const Eigen::MatrixXd& M, const PointMatrix& P,
                        Matrix3d& R, Vector3d& t);

struct LsCase {
  const char* name;
  bool plane;
  bool closedForm;  // exact in one call for any rigid motion of exact pairs
  Runner run;
};

void PrintTo(const LsCase& c, std::ostream* os) { *os << c.name; }

const LsCase kCases[] = {
    {"p2", false, true, [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointL2(Q, P, R, t); }},
    {"p2t", false, false, [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointL2T(Q, P, R, t); }},
    {"prw1", false, true, [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointRW(1, Q, P, R, t); }},
    {"prw3", false, true, [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointRW(3, Q, P, R, t); }},
    {"prwt1", false, false, [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointRWT(1, Q, P, R, t); }},
    {"prwt3", false, false, [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointRWT(3, Q, P, R, t); }},
    {"pl2", true, false, [](auto& Q, auto& M, auto& P, auto& R, auto& t) { PlaneL2(Q, M, P, R, t); }},
    {"plrw1", true, false, [](auto& Q, auto& M, auto& P, auto& R, auto& t) { PlaneRW(1, Q, M, P, R, t); }},
    {"plrw3", true, false, [](auto& Q, auto& M, auto& P, auto& R, auto& t) { PlaneRW(3, Q, M, P, R, t); }},
    {"pcauchy", false, true, [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointKernel(Kernel::Cauchy, 1, Q, P, R, t); }},
    {"pgm", false, true, [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointKernel(Kernel::GemanMcClure, 1, Q, P, R, t); }},
    {"ptukey", false, true, [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointKernel(Kernel::Tukey, 1, Q, P, R, t); }},
    {"pwelsch", false, true, [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointKernel(Kernel::Welsch, 1, Q, P, R, t); }},
    {"phuber", false, true, [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointKernel(Kernel::Huber, 0.1, Q, P, R, t); }},
    {"plcauchy", true, false, [](auto& Q, auto& M, auto& P, auto& R, auto& t) { PlaneKernel(Kernel::Cauchy, 1, Q, M, P, R, t); }},
    {"plgm", true, false, [](auto& Q, auto& M, auto& P, auto& R, auto& t) { PlaneKernel(Kernel::GemanMcClure, 1, Q, M, P, R, t); }},
    {"pltukey", true, false, [](auto& Q, auto& M, auto& P, auto& R, auto& t) { PlaneKernel(Kernel::Tukey, 1, Q, M, P, R, t); }},
    {"plwelsch", true, false, [](auto& Q, auto& M, auto& P, auto& R, auto& t) { PlaneKernel(Kernel::Welsch, 1, Q, M, P, R, t); }},
    {"plhuber", true, false, [](auto& Q, auto& M, auto& P, auto& R, auto& t) { PlaneKernel(Kernel::Huber, 0.1, Q, M, P, R, t); }},
    // Covariances of both clouds as the loop forms them; the moving normals
    // are the model's (P is Q moved by a small motion or a translation).
    {"plgicp", false, false,
     [](auto& Q, auto&, auto& P, auto& R, auto& t) {
       PlaneToPlane(Q, neighbourhoodCovariances(Q, 20), P, neighbourhoodCovariances(P, 20), R, t);
     }},
    {"plsym", true, false, [](auto& Q, auto& M, auto& P, auto& R, auto& t) { SymmetricPlane(Q, M, P, M, R, t); }},
};

Eigen::MatrixXd randomNormals(int n, unsigned seed) {
  Eigen::MatrixXd M = randomCloud(n, seed);
  M.colwise().normalize();
  return M;
}

class LeastSquares : public ::testing::TestWithParam<LsCase> {
 protected:
  // Runs the method on model points Q (normals M) and moving points P.
  void step(const PointMatrix& Q, const Eigen::MatrixXd& M, const PointMatrix& P) {
    R_.setConstant(NAN);
    t_.setConstant(NAN);
    GetParam().run(Q, M, P, R_, t_);
  }
  void expectMotion(const Matrix3d& R, const Vector3d& t, double tol) {
    EXPECT_LT(rotationDistance(R_, R), tol) << "R =\n" << R_ << "\nexpected\n" << R;
    EXPECT_LT((t_ - t).norm(), tol) << "t = " << t_.transpose() << ", expected " << t.transpose();
    EXPECT_NEAR(R_.determinant(), 1.0, 1e-12);
  }
  Matrix3d R_;
  Vector3d t_;
};

TEST_P(LeastSquares, AlignedPairsGiveIdentity) {
  const PointMatrix X = randomCloud(40, 1);
  step(X, randomNormals(40, 2), X);
  expectMotion(Matrix3d::Identity(), Vector3d::Zero(), 1e-12);
}

TEST_P(LeastSquares, PureTranslationUndoneInOneCall) {
  const Vector3d d(0.3, -0.2, 0.15);
  for (double offset : {0.0, 5.0, 1000.0}) {  // far from the origin too
    const PointMatrix Q = randomCloud(60, 3).array() + offset;
    const PointMatrix P = transformCloud(Matrix3d::Identity(), d, Q);
    step(Q, randomNormals(60, 4), P);
    expectMotion(Matrix3d::Identity(), -d, offset < 100 ? 1e-11 : 1e-8);
  }
}

TEST_P(LeastSquares, SmallRotationRecovered) {
  // Closed-form steps are exact; linearised steps leave an error of order theta^2.
  const Matrix3d Rm = axisAngle(1e-3, Vector3d(1, 2, 3));
  const Vector3d tm(0.01, -0.02, 0.005);
  const PointMatrix Q = randomCloud(80, 5);
  const PointMatrix P = transformCloud(Rm.transpose(), -Rm.transpose() * tm, Q);  // Q = Rm P + tm
  step(Q, randomNormals(80, 6), P);
  expectMotion(Rm, tm, GetParam().closedForm ? 1e-12 : 1e-5);
}

TEST_P(LeastSquares, DegenerateCloudsStayFinite) {
  struct Shape { const char* name; PointMatrix X; Eigen::MatrixXd M; };
  PointMatrix line(3, 10), flat = randomCloud(30, 7), sphere = randomCloud(30, 8);
  for (int j = 0; j < 10; ++j) line.col(j) = Vector3d(0.1 * j, 0.2 * j, -0.1 * j);
  flat.row(2).setZero();
  sphere.colwise().normalize();
  const Eigen::MatrixXd up = Vector3d::UnitZ().replicate(1, 30);
  const Shape shapes[] = {
      {"one point", PointMatrix(Vector3d(1, 2, 3)), Eigen::MatrixXd(Vector3d(0, 0, 1))},
      {"two points", randomCloud(2, 9), randomNormals(2, 9)},
      {"collinear", line, randomNormals(10, 10)},
      {"coplanar", flat, up},
      {"sphere", sphere, sphere},
      {"identical points", Vector3d(1, 1, 1).replicate(1, 5), randomNormals(5, 11)},
  };
  const Matrix3d Rm = axisAngle(0.1, Vector3d(1, -1, 2));
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const PointMatrix P = transformCloud(Rm, Vector3d(0.1, 0.2, 0.3), s.X);
    step(s.X, s.M, P);
    EXPECT_TRUE(R_.allFinite() && t_.allFinite()) << R_ << "\n" << t_;
    EXPECT_NEAR(R_.determinant(), 1.0, 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, LeastSquares, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Unconstrained directions are left unmoved; constrained ones solved exactly.
TEST(Degenerate, FlatModelShiftedMovesOnlyAlongTheNormal) {
  PointMatrix Q = randomCloud(50, 12);
  Q.row(2).setZero();
  const Eigen::MatrixXd M = Vector3d::UnitZ().replicate(1, 50);
  const PointMatrix P = transformCloud(Matrix3d::Identity(), Vector3d(0.1, 0.2, 0.3), Q);
  Matrix3d R;
  Vector3d t;
  PlaneL2(Q, M, P, R, t);
  EXPECT_TRUE(R.isIdentity(1e-14)) << R;
  EXPECT_TRUE(t.isApprox(Vector3d(0, 0, -0.3), 1e-14)) << t.transpose();
  PlaneRW(1, Q, M, P, R, t);
  EXPECT_TRUE(R.isIdentity(1e-14)) << R;
  EXPECT_TRUE(t.isApprox(Vector3d(0, 0, -0.3), 1e-12)) << t.transpose();
}

TEST(Degenerate, SphereAboutTheOriginGivesNoRotation) {
  // Moving points on a sphere about the origin, matched to a shifted copy
  // with radial normals: turning about the origin changes no distance.
  PointMatrix S = randomCloud(50, 13);
  S.colwise().normalize();
  const Vector3d d(0.05, -0.02, 0.01);
  Matrix3d R;
  Vector3d t;
  PlaneL2(transformCloud(Matrix3d::Identity(), -d, S), S, S, R, t);
  EXPECT_TRUE(R.isIdentity(1e-14)) << R;
  EXPECT_TRUE(t.isApprox(-d, 1e-12)) << t.transpose();
}

TEST(Degenerate, CollinearTranslatedGivesNoSpin) {
  PointMatrix Q(3, 7);
  for (int j = 0; j < 7; ++j) Q.col(j) = Vector3d(j - 3.0, 0, 0);
  const Vector3d d(0.2, 0.1, -0.3);
  const PointMatrix P = transformCloud(Matrix3d::Identity(), d, Q);
  Matrix3d R;
  Vector3d t;
  PointL2T(Q, P, R, t);
  EXPECT_TRUE(R.isIdentity(1e-14)) << R;
  EXPECT_TRUE(t.isApprox(-d, 1e-14));
  // The closed form may spin about the line, but must still map every pair.
  const Matrix3d Rm = axisAngle(0.4, Vector3d(0, 1, 1));
  PointL2(Q, transformCloud(Rm, d, Q), R, t);
  EXPECT_NEAR(R.determinant(), 1.0, 1e-14);
  EXPECT_LT((transformCloud(R, t, transformCloud(Rm, d, Q)) - Q).norm(), 1e-12);
}

TEST(PointL2, CentredCovariance) {
  // A translation of a cloud whose centroid is off the origin is undone in one call.
  PointMatrix P(3, 4);
  P << 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1;
  Matrix3d R;
  Vector3d t;
  PointL2(transformCloud(Matrix3d::Identity(), Vector3d(1, 0, 0), P), P, R, t);
  EXPECT_TRUE(R.isIdentity(1e-15)) << R;
  EXPECT_TRUE(t.isApprox(Vector3d(1, 0, 0), 1e-15));
  // One pair: R = I, t = q - p.
  PointL2(PointMatrix(Vector3d(4, 5, 6)), PointMatrix(Vector3d(1, 1, 1)), R, t);
  EXPECT_EQ(R, Matrix3d::Identity());
  EXPECT_TRUE(t.isApprox(Vector3d(3, 4, 5)));
}

TEST(PointL2, PlanarCloudGetsProperRotation) {
  // A covariance of rank 2: the rotation is still determined and proper.
  PointMatrix P = randomCloud(20, 14);
  P.row(2).setZero();
  const Matrix3d Rm = axisAngle(2.5, Vector3d(0.3, -0.2, 1));
  const Vector3d tm(1, 2, 3);
  Matrix3d R;
  Vector3d t;
  PointL2(transformCloud(Rm, tm, P), P, R, t);
  EXPECT_LT(rotationDistance(R, Rm), 1e-12);
  EXPECT_TRUE(t.isApprox(tm, 1e-12));
}

// Noisy pairs, where the weights matter.
struct NoisyPairs {
  PointMatrix Q, P;
  Eigen::MatrixXd M;
  explicit NoisyPairs(unsigned seed) : Q(randomCloud(50, seed)), M(randomNormals(50, seed + 1)) {
    P = transformCloud(axisAngle(0.05, Vector3d(1, 0, 1)), Vector3d(0.1, 0, -0.05), Q) +
        0.05 * randomCloud(50, seed + 2);
    P.col(3) += Vector3d(2, -1, 1);  // an outlier
  }
};

TEST(Reweighted, ExponentTwoIsTheUnweightedStep) {
  const NoisyPairs d(20);
  Matrix3d R1, R2;
  Vector3d t1, t2;
  PointL2(d.Q, d.P, R1, t1);
  PointRW(2, d.Q, d.P, R2, t2);
  EXPECT_TRUE(R1.isApprox(R2, 1e-13) && t1.isApprox(t2, 1e-13));
  PointL2T(d.Q, d.P, R1, t1);
  PointRWT(2, d.Q, d.P, R2, t2);
  EXPECT_TRUE(R1.isApprox(R2, 1e-13) && t1.isApprox(t2, 1e-13));
  PlaneL2(d.Q, d.M, d.P, R1, t1);
  PlaneRW(2, d.Q, d.M, d.P, R2, t2);
  EXPECT_TRUE(R1.isApprox(R2, 1e-13) && t1.isApprox(t2, 1e-13));
}

// The linearised reweighted steps solve sum w_i |J_i x + r_i|^2 with
// w_i = |r_i|^(p-2): check against a dense stacked solve.
TEST(Reweighted, LinearisedStepsSolveTheWeightedProblem) {
  const NoisyPairs d(30);
  for (double p : {1.0, 1.5, 3.0}) {
    SCOPED_TRACE(p);
    Eigen::MatrixXd Jp(3 * 50, 6), Jl(50, 6);
    Eigen::VectorXd rp(3 * 50), rl(50);
    for (int i = 0; i < 50; ++i) {
      const Vector3d s = d.P.col(i), e = s - d.Q.col(i), n = d.M.col(i);
      const double wp = std::sqrt(std::pow(e.norm(), p - 2));
      Eigen::Matrix<double, 3, 6> J;
      J << 0, s.z(), -s.y(), 1, 0, 0, -s.z(), 0, s.x(), 0, 1, 0, s.y(), -s.x(), 0, 0, 0, 1;
      Jp.middleRows<3>(3 * i) = wp * J;
      rp.segment<3>(3 * i) = wp * e;
      const double r = e.dot(n), wl = std::sqrt(std::pow(std::fabs(r), p - 2));
      Jl.row(i) << wl * s.cross(n).transpose(), wl * n.transpose();
      rl(i) = wl * r;
    }
    const Vector6d xp = Jp.colPivHouseholderQr().solve(-rp);
    const Vector6d xl = Jl.colPivHouseholderQr().solve(-rl);
    Matrix3d R;
    Vector3d t;
    PointRWT(p, d.Q, d.P, R, t);
    EXPECT_TRUE(motionVector(R, t).isApprox(xp, 1e-10)) << motionVector(R, t).transpose() << "\n" << xp.transpose();
    PlaneRW(p, d.Q, d.M, d.P, R, t);
    EXPECT_TRUE(motionVector(R, t).isApprox(xl, 1e-10)) << motionVector(R, t).transpose() << "\n" << xl.transpose();
  }
}

// PointRW minimises sum |r_i|^(p-2) |R p_i + t - q_i|^2 over rigid motions:
// no nearby motion does better.
TEST(Reweighted, ClosedFormStepIsAWeightedOptimum) {
  const NoisyPairs d(40);
  for (double p : {1.0, 3.0}) {
    Eigen::VectorXd w(50);
    for (int i = 0; i < 50; ++i) w(i) = std::pow((d.P.col(i) - d.Q.col(i)).norm(), p - 2);
    const auto cost = [&](const Matrix3d& R, const Vector3d& t) {
      return (w.transpose() * (transformCloud(R, t, d.P) - d.Q).colwise().squaredNorm().transpose()).value();
    };
    Matrix3d R;
    Vector3d t;
    PointRW(p, d.Q, d.P, R, t);
    const double best = cost(R, t);
    std::mt19937 gen(5);
    std::normal_distribution<double> g(0, 1e-3);
    for (int k = 0; k < 500; ++k) {
      const Vector3d dw(g(gen), g(gen), g(gen)), dt(g(gen), g(gen), g(gen));
      EXPECT_GE(cost(IR2R(dw) * R, t + dt), best * (1 - 1e-12));
    }
  }
}

// Zero and non-zero residuals together with p < 2: the floored weights keep
// the step finite, and a motion that fits every pair is still found.
TEST(Reweighted, ZeroAndNonZeroResidualsMixed) {
  PointMatrix Q = randomCloud(30, 50);
  Q.col(0).setZero();  // the rotation centre: its pair has residual exactly 0
  const Matrix3d Rm = axisAngle(0.2, Vector3d(0, 1, 2));
  Matrix3d R;
  Vector3d t;
  PointRW(1, Q, transformCloud(Rm.transpose(), Vector3d::Zero(), Q), R, t);
  EXPECT_LT(rotationDistance(R, Rm), 1e-10);
  EXPECT_LT(t.norm(), 1e-10);

  const Matrix3d Rs = axisAngle(1e-3, Vector3d(0, 1, 2));
  PointRWT(1, Q, transformCloud(Rs.transpose(), Vector3d::Zero(), Q), R, t);
  EXPECT_LT(rotationDistance(R, Rs), 1e-5);
  EXPECT_LT(t.norm(), 1e-5);

  // Plane: a shift within pair 0's tangent plane leaves its distance 0.
  Eigen::MatrixXd M = randomNormals(30, 51);
  M.col(0) = Vector3d::UnitZ();
  const Vector3d d(0.1, -0.2, 0);
  PlaneRW(0.5, Q, M, transformCloud(Matrix3d::Identity(), d, Q), R, t);
  EXPECT_TRUE(R.isIdentity(1e-8)) << R;
  EXPECT_LT((t + d).norm(), 1e-8) << t.transpose();
}

TEST(Reweighted, AllResidualsZeroGiveIdentity) {
  const PointMatrix X = randomCloud(10, 60);
  const Eigen::MatrixXd M = randomNormals(10, 61);
  Matrix3d R;
  Vector3d t;
  for (double p : {0.5, 1.0, 3.0}) {
    PointRW(p, X, X, R, t);
    EXPECT_TRUE(R.isIdentity(0) && t.isZero(0));
    PointRWT(p, X, X, R, t);
    EXPECT_TRUE(R.isIdentity(0) && t.isZero(0));
    PlaneRW(p, X, M, X, R, t);
    EXPECT_TRUE(R.isIdentity(0) && t.isZero(0));
  }
}

// The message of the std::invalid_argument that `call` throws; "" if none.
template <class Call>
std::string invalidArgument(Call call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(Contract, ShapeViolationThrows) {
  Matrix3d R;
  Vector3d t;
  EXPECT_THAT(invalidArgument([&] { PointL2(PointMatrix(3, 2), PointMatrix(3, 3), R, t); }),
              testing::HasSubstr("PointL2: pairs must be 3xN"));
  EXPECT_THAT(invalidArgument([&] { PointL2T(PointMatrix(3, 0), PointMatrix(3, 0), R, t); }),
              testing::HasSubstr("N >= 1"));
  EXPECT_THAT(invalidArgument([&] {
                PlaneL2(PointMatrix(3, 2), Eigen::MatrixXd(2, 2), PointMatrix(3, 2), R, t);
              }),
              testing::HasSubstr("PlaneL2"));
}

}  // namespace
}  // namespace icp
