// Tests of our fixed-MPS writer against GLPK's own (glp_write_mps), which
// stays the oracle: byte-identical text, and GLPK reads ours back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "first_pass.h"
#include "solvers/lp.h"
#include "solvers/mps_writer.h"
#include "test_support.h"

namespace {

using icp::GlpProblem;
using icp::MpsWriteResult;
using icp::MpsWriteStatus;
using icp::PlaneNorm;
using icp::PointMatrix;
using icp::Vector3d;
using icp::test::TempDir;
namespace fs = std::filesystem;

std::string gunzip(const fs::path& file) {
  gzFile in = gzopen(file.c_str(), "rb");
  if (!in) return "(cannot open " + file.string() + ")";
  std::string text;
  char buffer[1 << 16];
  for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  gzclose(in);
  return text;
}

// The first line where the texts differ, with both versions; "" if equal.
std::string firstDifference(const std::string& ours, const std::string& glpk) {
  if (ours == glpk) return "";
  std::size_t at = 0, line = 1;
  while (at < ours.size() && at < glpk.size() && ours[at] == glpk[at])
    if (ours[at++] == '\n') ++line;
  const auto lineAround = [at](const std::string& s) {
    const std::size_t begin = s.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = begin == std::string::npos || at == 0 ? 0 : begin + 1;
    return s.substr(from, s.find('\n', from) - from);
  };
  return "line " + std::to_string(line) + "\n ours: [" + lineAround(ours) + "]\n glpk: [" +
         lineAround(glpk) + "]";
}

// Tolerance of a number read back from its (at least six-digit) MPS text;
// GLPK's reader takes numbers below DBL_MIN in magnitude as 0.
bool closeToText(double read, double written) {
  return std::fabs(read - written) <= 5e-6 * std::fabs(written) + 1e-300;
}

// Everything the fixed MPS format carries (names aside) is the same in `b`
// as in `a`, to the digits written.
void expectSameProblem(glp_prob* a, glp_prob* b) {
  const int m = glp_get_num_rows(a), n = glp_get_num_cols(a);
  ASSERT_EQ(glp_get_num_rows(b), m);
  ASSERT_EQ(glp_get_num_cols(b), n);
  EXPECT_TRUE(closeToText(glp_get_obj_coef(b, 0), glp_get_obj_coef(a, 0)));
  std::vector<int> ia(n + 1), ib(n + 1);
  std::vector<double> va(n + 1), vb(n + 1), rowA(n + 1), rowB(n + 1);
  for (int i = 1; i <= m; ++i) {
    const int type = glp_get_row_type(a, i);
    ASSERT_EQ(glp_get_row_type(b, i), type) << "row " << i;
    const bool hasLower = type != GLP_FR && type != GLP_UP,
               hasUpper = type == GLP_UP || type == GLP_DB;
    EXPECT_TRUE(!hasLower || closeToText(glp_get_row_lb(b, i), glp_get_row_lb(a, i))) << i;
    EXPECT_TRUE(!hasUpper || closeToText(glp_get_row_ub(b, i), glp_get_row_ub(a, i))) << i;
    std::fill(rowA.begin(), rowA.end(), 0.0);
    std::fill(rowB.begin(), rowB.end(), 0.0);
    for (int k = 1, len = glp_get_mat_row(a, i, ia.data(), va.data()); k <= len; ++k)
      rowA[ia[k]] = va[k];
    for (int k = 1, len = glp_get_mat_row(b, i, ib.data(), vb.data()); k <= len; ++k)
      rowB[ib[k]] = vb[k];
    for (int j = 1; j <= n; ++j)
      ASSERT_TRUE(closeToText(rowB[j], rowA[j])) << "row " << i << " column " << j;
  }
  for (int j = 1; j <= n; ++j) {
    SCOPED_TRACE("column " + std::to_string(j));
    EXPECT_EQ(glp_get_col_kind(b, j), glp_get_col_kind(a, j));
    const int type = glp_get_col_type(a, j);
    EXPECT_EQ(glp_get_col_type(b, j), type);
    const bool hasLower = type != GLP_FR && type != GLP_UP,
               hasUpper = type == GLP_UP || type == GLP_DB;
    EXPECT_TRUE(!hasLower || closeToText(glp_get_col_lb(b, j), glp_get_col_lb(a, j)));
    EXPECT_TRUE(!hasUpper || closeToText(glp_get_col_ub(b, j), glp_get_col_ub(a, j)));
    EXPECT_TRUE(closeToText(glp_get_obj_coef(b, j), glp_get_obj_coef(a, j)));
  }
}

struct BothTexts {
  std::string ours, glpk;
  MpsWriteResult result;
  GlpProblem readBack;  // ours, through glp_read_mps
};

// `lp` written by GLPK and by us, each gzipped and decompressed again.
BothTexts writeBoth(glp_prob* lp) {
  glp_term_out(GLP_OFF);
  TempDir dir;
  const fs::path glpkFile = dir.path() / "glpk.mps.gz", ourFile = dir.path() / "ours.mps.gz";
  BothTexts t;
  EXPECT_EQ(glp_write_mps(lp, GLP_MPS_DECK, nullptr, glpkFile.c_str()), 0);
  const int fd = ::open(ourFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  t.result = icp::writeFixedMpsGz(lp, fd);
  EXPECT_EQ(::close(fd), 0);
  t.glpk = gunzip(glpkFile);
  t.ours = gunzip(ourFile);
  glp_mpscp keepTinyNumbers;
  glp_init_mpscp(&keepTinyNumbers);
  keepTinyNumbers.tol_mps = 0;  // by default GLPK reads numbers below 1e-12 as 0
  t.readBack.reset(glp_create_prob());
  if (glp_read_mps(t.readBack.get(), GLP_MPS_DECK, &keepTinyNumbers, ourFile.c_str()) != 0)
    t.readBack.reset();
  return t;
}

// Ours equals GLPK's text, and GLPK reads ours back into `lp` unless
// `readBack` is false (a free row: the file's objective row is that row).
void expectAsGlpkWrites(glp_prob* lp, bool readBack = true) {
  const BothTexts t = writeBoth(lp);
  EXPECT_EQ(t.result.status, MpsWriteStatus::Written);
  EXPECT_GT(t.glpk.size(), 0u);
  EXPECT_EQ(firstDifference(t.ours, t.glpk), "");
  EXPECT_EQ(t.result.records, std::count(t.ours.begin(), t.ours.end(), '\n'));
  ASSERT_TRUE(t.readBack);
  if (readBack) expectSameProblem(lp, t.readBack.get());
}

// --- The linear programs of pl1 and pli --------------------------------------

struct PlaneCase {
  const char* name;
  int pairs;
  int lowExponent, highExponent;  // per-pair scales 10^k of points and normals
  bool integers;                  // integer points and normals
};

void PrintTo(const PlaneCase& c, std::ostream* os) { *os << c.name; }

// Random pairs: points and (not unit) normals of magnitudes 10^k with k
// drawn per pair; or small integer vectors, with zeros among them.
struct PlanePairs {
  PointMatrix Q, P;
  Eigen::MatrixXd M;
};

PlanePairs planePairs(const PlaneCase& c, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_int_distribution<int> small(-3, 3), exponent(c.lowExponent, c.highExponent);
  PlanePairs p{PointMatrix(3, c.pairs), PointMatrix(3, c.pairs), Eigen::MatrixXd(3, c.pairs)};
  for (int i = 0; i < c.pairs; ++i) {
    if (c.integers) {
      p.Q.col(i) = Vector3d(small(rng), small(rng), small(rng));
      p.P.col(i) = p.Q.col(i) + Vector3d(small(rng), 0, small(rng));
      p.M.col(i) = Vector3d(small(rng), small(rng), 0);
      continue;
    }
    const double sq = std::pow(10.0, exponent(rng)), sn = std::pow(10.0, exponent(rng));
    p.Q.col(i) = sq * Vector3d(u(rng), u(rng), u(rng));
    p.P.col(i) = p.Q.col(i) + sq * 0.01 * Vector3d(u(rng), u(rng), u(rng));
    p.M.col(i) = sn * Vector3d(u(rng), u(rng), u(rng));
  }
  return p;
}

class PlaneMps : public testing::TestWithParam<PlaneCase> {};

TEST_P(PlaneMps, BothNormsAreWrittenAsGlpkWritesThem) {
  for (const PlaneNorm norm : {PlaneNorm::Linf, PlaneNorm::L1})
    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(norm == PlaneNorm::L1 ? "pl1" : "pli") + " seed " +
                   std::to_string(seed));
      const PlanePairs p = planePairs(GetParam(), seed);
      const GlpProblem lp = icp::buildPlaneLp(norm, p.Q, p.M, p.P);
      ASSERT_TRUE(lp);
      expectAsGlpkWrites(lp.get());
    }
}

// Exponents stay above -40: GLPK cannot write negative numbers below 1e-99.
const PlaneCase kPlaneCases[] = {
    {"OnePair", 1, 0, 0, false},
    {"SevenPairs", 7, 0, 0, false},
    {"UnitScale", 200, 0, 0, false},
    {"Millimetres", 200, -3, -3, false},
    {"Huge", 100, 100, 150, false},
    {"Tiny", 100, -40, -30, false},
    {"EveryMagnitude", 200, -40, 150, false},
    {"Integers", 200, 0, 0, true},  // zero coefficients, an empty column
};
INSTANTIATE_TEST_SUITE_P(Pairs, PlaneMps, testing::ValuesIn(kPlaneCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RealPliMps, BunnyFirstPassIsWrittenAsGlpkWritesIt) {
  icp::FirstPassPairs pairs;
  ASSERT_TRUE(icp::loadFirstPass(std::string(ICPBENCH_EXAMPLES) + "/bunny", pairs));
  const GlpProblem lp = icp::buildPlaneLp(PlaneNorm::Linf, pairs.Q, pairs.M, pairs.P);
  ASSERT_TRUE(lp);
  EXPECT_EQ(glp_get_num_rows(lp.get()), 2 * 1839);
  expectAsGlpkWrites(lp.get());
}

// --- Numbers and problem features beyond pli's --------------------------------

// Values that stress the formatting: the 0.002 switch to "%E", the 12-digit
// and exponent limits, roundings that carry (9.99...), exact decimal ties
// (k / 2^m), integers, subnormals and the extremes.
std::vector<double> hardNumbers(unsigned seed) {
  // clang-format off
  std::vector<double> v = {0.002, std::nextafter(0.002, 0.0), 0.0019999999999995, 1e-5,
                           9.99999999999e-4, 9.9999999999995, 999999999999.0, 999999999999.5,
                           1e12, 123456789012.0, 1234567890123.0, 1e-4, 1e-5, 0.5, 0.1,
                           1.0 / 3, 2.0 / 3, 12345678.5, 1.5e-300, 5e-324, 2.2250738585072014e-308,
                           std::numeric_limits<double>::max(), 1e99, 1e100, 9.999995e99,
                           1e-99, 1.0000005e-99};
  // clang-format on
  for (std::size_t k = 0, size = v.size(); k < size; ++k) v.push_back(-v[k]);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  for (int k = 0; k < 2000; ++k) {
    std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x)) v.push_back(x);
    v.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 60)));
    v.push_back((u(rng) - 0.5) * std::pow(10.0, static_cast<int>(rng() % 40) - 20));
    v.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 20000000000000ULL) -
                                    10000000000000LL));
  }
  // GLPK cannot write a negative number below 1e-99 in magnitude; nor zero
  // into the matrix.
  std::vector<double> writable;
  for (double x : v)
    if (x != 0 && !(x < 0 && x > -1e-99)) writable.push_back(x);
  return writable;
}

TEST(GeneralMps, NumbersOfEveryKindAreWrittenAsGlpkWritesThem) {
  const std::vector<double> numbers = hardNumbers(5);
  const int m = static_cast<int>(numbers.size());
  const GlpProblem lp(glp_create_prob());
  glp_add_rows(lp.get(), m);
  glp_add_cols(lp.get(), 2);
  std::vector<int> rows(2 * m + 1), cols(2 * m + 1);
  std::vector<double> values(2 * m + 1);
  for (int i = 1; i <= m; ++i) {
    // The same numbers as coefficients, right-hand sides and ranges.
    const double x = numbers[i - 1], y = numbers[m - i];
    glp_set_row_bnds(lp.get(), i, i % 2 ? GLP_LO : GLP_UP, x, x);
    rows[i] = i, cols[i] = 1, values[i] = x;
    rows[m + i] = i, cols[m + i] = 2, values[m + i] = y;
  }
  glp_load_matrix(lp.get(), 2 * m, rows.data(), cols.data(), values.data());
  glp_set_obj_coef(lp.get(), 1, numbers[7]);
  glp_set_col_bnds(lp.get(), 2, GLP_DB, -numbers[3], numbers[9]);
  expectAsGlpkWrites(lp.get());
}

// Every feature of the format, and names: a problem with names longer than
// eight characters and with blanks, rows of every type (ranges, a free row
// or not), columns of every bound type, integer and binary columns, an empty
// column, an objective constant.
GlpProblem featureProblem(bool freeRow, bool named) {
  GlpProblem lp(glp_create_prob());
  glp_prob* p = lp.get();
  if (named) glp_set_prob_name(p, "a pli problem of 23k pairs");
  const int m = 6, n = 10;
  glp_add_rows(p, m);
  glp_add_cols(p, n);
  glp_set_row_bnds(p, 1, GLP_LO, 1.5, 0);
  glp_set_row_bnds(p, 2, GLP_UP, 0, -2.25);
  glp_set_row_bnds(p, 3, GLP_DB, -1, 3.75);
  glp_set_row_bnds(p, 4, GLP_FX, 7, 7);
  glp_set_row_bnds(p, 5, freeRow ? GLP_FR : GLP_LO, 0, 0);
  glp_set_row_bnds(p, 6, GLP_DB, 1e-7, 2e-7);
  if (named) {
    glp_set_row_name(p, 1, "r one");
    glp_set_row_name(p, 2, "a longer row name");
    glp_set_row_name(p, 3, "eightchr");
    glp_set_col_name(p, 1, "x");
    glp_set_col_name(p, 2, "y y");
    glp_set_col_name(p, 3, "ninechars");
  }
  glp_set_col_bnds(p, 1, GLP_FR, 0, 0);
  glp_set_col_bnds(p, 2, GLP_LO, -4.5, 0);
  glp_set_col_bnds(p, 3, GLP_UP, 0, -0.0);
  glp_set_col_bnds(p, 4, GLP_DB, 0, 12);
  glp_set_col_bnds(p, 5, GLP_DB, -3, 1e20);
  glp_set_col_bnds(p, 6, GLP_FX, 2.5e-9, 2.5e-9);
  glp_set_col_kind(p, 7, GLP_IV);
  glp_set_col_kind(p, 8, GLP_BV);
  glp_set_col_kind(p, 9, GLP_IV);
  glp_set_col_bnds(p, 9, GLP_DB, -1, 5);
  // column 10 stays empty
  for (int j = 1; j <= 9; ++j) glp_set_obj_coef(p, j, j % 3 ? 0.25 * j : 0.0);
  glp_set_obj_coef(p, 0, -17.125);
  std::vector<int> ia{0}, ja{0};
  std::vector<double> ar{0};
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= 9; ++j)
      if ((i + j) % 3 != 0) ia.push_back(i), ja.push_back(j), ar.push_back(i - 0.1 * j);
  glp_load_matrix(p, static_cast<int>(ia.size()) - 1, ia.data(), ja.data(), ar.data());
  return lp;
}

TEST(GeneralMps, EveryFeatureIsWrittenAsGlpkWritesIt) {
  for (const bool freeRow : {false, true})
    for (const bool named : {false, true}) {
      SCOPED_TRACE(std::string(freeRow ? "free row" : "objective row") +
                   (named ? ", names" : ", no names"));
      const GlpProblem lp = featureProblem(freeRow, named);
      expectAsGlpkWrites(lp.get(), !freeRow);
      EXPECT_EQ(writeBoth(lp.get()).result.emptyColumns, 1);
    }
  const GlpProblem noRows(glp_create_prob());  // only the objective row
  glp_add_cols(noRows.get(), 2);
  glp_set_obj_coef(noRows.get(), 1, 1);
  glp_set_obj_coef(noRows.get(), 2, -2);
  expectAsGlpkWrites(noRows.get());
  const GlpProblem empty(glp_create_prob());
  expectAsGlpkWrites(empty.get());
}

// --- What GLPK's writer cannot do, and failing files --------------------------

MpsWriteResult writeToString(glp_prob* lp, std::string& text) {
  return icp::writeFixedMps(lp, [&text](const char* s, std::size_t n) {
    text.append(s, n);
    return true;
  });
}

TEST(MpsLimits, NumbersWiderThanTheFieldAreRefused) {
  // Six digits and a three-digit negative exponent need 13 characters
  // after a minus sign.
  // clang-format off
  const struct {
    double value;
    const char* text;
  } cases[] = {{-1e-100, nullptr},         {-1.5e-300, nullptr},      {-5e-324, nullptr},
               {-9.999996e-100, "-1.00000E-99"}, {1e-100, "1.00000E-100"},
               {-1e-99, "-1.00000E-99"}, {-1.23456789e300, "-1.23457E300"},
               // GLPK writes "INF" and "NAN", which its reader rejects
               {HUGE_VAL, nullptr},      {-HUGE_VAL, nullptr},      {NAN, nullptr}};
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    icp::MpsNumberField field;
    const int length = icp::formatMpsNumber(c.value, field);
    EXPECT_EQ(std::string(field, length), c.text ? c.text : "");
  }
  const GlpProblem lp(glp_create_prob());
  glp_add_rows(lp.get(), 1);
  glp_add_cols(lp.get(), 1);
  glp_set_row_bnds(lp.get(), 1, GLP_LO, -2e-100, 0);
  glp_set_obj_coef(lp.get(), 1, 1);
  std::string text;
  EXPECT_EQ(writeToString(lp.get(), text).status, MpsWriteStatus::Unwritable);
}

// GLPK names row 1 on an empty column's line and stops without a row.
TEST(MpsLimits, AnEmptyColumnWithoutRowsIsRefused) {
  const GlpProblem lp(glp_create_prob());
  glp_add_cols(lp.get(), 1);
  std::string text;
  EXPECT_EQ(writeToString(lp.get(), text).status, MpsWriteStatus::Unwritable);
}

TEST(MpsLimits, AFailingOutputIsReported) {
  const GlpProblem lp = featureProblem(false, true);
  const MpsWriteResult refused =
      icp::writeFixedMps(lp.get(), [](const char*, std::size_t) { return false; });
  EXPECT_EQ(refused.status, MpsWriteStatus::WriteFailed);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const MpsWriteResult onFull = icp::writeFixedMpsGz(lp.get(), full);
  ::close(full);
  EXPECT_EQ(onFull.status, MpsWriteStatus::WriteFailed);
  EXPECT_EQ(onFull.error, ENOSPC);
}

// --- pli's scratch file ------------------------------------------------------

int collectText(void* info, const char* s) {
  *static_cast<std::string*>(info) += s;
  return 1;  // handled: nothing reaches the terminal
}

// GLPK's console lines while `write` runs with its terminal output on.
template <class Write>
std::string consoleOf(Write write) {
  std::string console;
  glp_term_hook(collectText, &console);
  glp_term_out(GLP_ON);
  write();
  glp_term_out(GLP_OFF);
  glp_term_hook(nullptr, nullptr);
  return console;
}

// pli leaves the file GLPK would have written, and prints GLPK's lines about
// it (while GLPK's output is on): the empty-column warning included.
TEST(PliScratchMps, FileAndConsoleLinesAreGlpks) {
  for (const bool integers : {false, true}) {
    SCOPED_TRACE(integers ? "integer pairs, empty columns" : "random pairs");
    const PlanePairs p = planePairs({"", 40, 0, 0, integers}, 3);
    icp::test::ScopedWorkDir dir;
    icp::Matrix3d R;
    Vector3d t;
    // The step hands GLPK's lines to its sink.
    std::string ours;
    const icpbench::MessageSink sink = [&ours](icpbench::MessageKind kind, const std::string& text) {
      if (kind == icpbench::MessageKind::Console) ours += text;
    };
    icp::SolverIo io;
    io.messages = &sink;
    consoleOf([&] {
      icp::planeLpStep(PlaneNorm::Linf, icp::SimplexSettings(), p.Q, p.M, p.P, R, t, io);
    });
    const std::string ourText = gunzip("glpk.mps.gz");
    const GlpProblem lp = icp::buildPlaneLp(PlaneNorm::Linf, p.Q, p.M, p.P);
    const std::string glpk =
        consoleOf([&] { glp_write_mps(lp.get(), GLP_MPS_DECK, nullptr, "glpk.mps.gz"); });
    EXPECT_EQ(ours, glpk);
    EXPECT_NE(glpk.find(" records were written\n"), std::string::npos) << glpk;
    EXPECT_EQ(glpk.find("empty column") != std::string::npos, integers) << glpk;
    EXPECT_EQ(firstDifference(ourText, gunzip("glpk.mps.gz")), "");
  }
}

}  // namespace
