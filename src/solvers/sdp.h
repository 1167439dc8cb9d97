// Semidefinite programs in the SDPA sparse format (file type dat-s), the
// writer of "prob.dat-s" and the reader of csdp's "prob.res": the pieces
// behind p1 and pi, in a header of their own for the tests and benchmarks.
//
// Standard form: minimise c.x subject to x_1 F_1 + ... + x_m F_m - F_0 being
// positive semidefinite, all F_k symmetric and block diagonal with one shared
// block structure.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "icpbench/step.h"
#include "steps/methods.h"
#include "solvers/ipm.h"
#include "solvers/solver_io.h"

namespace icp {

// A vector that keeps up to `Inline` elements inside itself and moves to the
// heap only beyond that. The per-pair blocks of p1 and pi (three or four
// entries, one block per list for p1's bounds) then cost no allocation each.
template <class T, std::size_t Inline>
class SmallVector {
 public:
  SmallVector() = default;
  // n value-initialised elements.
  explicit SmallVector(std::size_t n) : size_(n) {
    if (n > Inline) heap_.resize(n);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return size_ <= Inline ? local_.data() : heap_.data(); }
  const T* data() const { return size_ <= Inline ? local_.data() : heap_.data(); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

  void reserve(std::size_t n) {
    if (n > Inline) heap_.reserve(n);
  }
  void push_back(T value) {
    if (size_ < Inline) {
      local_[size_] = std::move(value);
    } else {
      if (size_ == Inline)
        heap_.assign(std::make_move_iterator(local_.begin()), std::make_move_iterator(local_.end()));
      heap_.push_back(std::move(value));
    }
    ++size_;
  }

 private:
  std::array<T, Inline> local_{};
  std::vector<T> heap_;  // holds every element once size_ > Inline
  std::size_t size_ = 0;
};

// The stored entries of one symmetric block, one triangle only (row <= col
// for every entry the methods make); (row, col) are 1-based within the block.
// Entries keep the order in which they were set; nothing is checked or sorted.
struct SparseSymMatrix {
  SparseSymMatrix() = default;
  // n entries, all (0, 0, 0.0), for the creator to set.
  explicit SparseSymMatrix(int n)
      : nnz(n), row(static_cast<std::size_t>(n)), col(static_cast<std::size_t>(n)),
        value(static_cast<std::size_t>(n)) {}

  void set(int e, int r, int c, double v) {
    row[e] = r;
    col[e] = c;
    value[e] = v;
  }

  int nnz = 0;
  SmallVector<int, 4> row;
  SmallVector<int, 4> col;
  SmallVector<double, 4> value;
};

// One non-zero block of a matrix F_k: (1-based block number, its entries).
using SDPABlock = std::pair<int, SparseSymMatrix>;
using SDPABlockList = SmallVector<SDPABlock, 1>;

// One whole problem. A problem made by SDPASparse(mDim, nBlock) has c =
// mDim zeros, blockStruct = nBlock zeros and F = mDim + 1 empty lists
// (F[0] is the constant matrix); the builder fills them in.
struct SDPASparse {
  SDPASparse() = default;
  SDPASparse(int mDim_, int nBlock_)
      : mDim(mDim_), nBlock(nBlock_), blockStruct(static_cast<std::size_t>(nBlock_)),
        c(static_cast<std::size_t>(mDim_)), F(static_cast<std::size_t>(mDim_) + 1) {}

  int mDim = 0;
  int nBlock = 0;
  std::vector<int> blockStruct;  // size of block b at b - 1
  std::vector<double> c;         // c_i at i - 1
  std::vector<SDPABlockList> F;  // F[k]: the non-zero blocks of F_k, in append order
};

constexpr const char* kProblemFile = "prob.dat-s";
constexpr const char* kResultFile = "prob.res";

// Creates `path` afresh (whatever stood at the name is removed first, see
// createFreshFile) and writes the
// problem in the SDPA sparse layout: mDim, nBlock, the block sizes and the
// objective (each followed by a blank; objective in "%g" form), then one line
// "k b row col value" per stored entry, grouped by matrix number k, value as
// by "%.18e". Nothing is validated. Returns true only when the whole file was
// written and closed without error.
bool writeSDPA(const SDPASparse& problem, const std::string& path = kProblemFile);

// The leading values of a result file: x[0..6] = x_1..x_7, zeros where
// nothing was read; `count` says how many were read (0 to 7).
struct SDPASolution {
  std::array<double, 7> x{};
  int count = 0;
};

// Reads up to seven numbers from `path`, across lines; stops at the first
// token that is not a number (or at the end, or when the file cannot be
// opened).
SDPASolution readSolution(const std::string& path = kResultFile);

// The problem of p1 (boundPerPair: bounds x_7..x_(N+6), one per pair) or pi
// (one bound x_7): variables x_1..x_6 = (w, t), one 4x4 block per pair,
// block j of the constraint being [s I, r_j; r_j^T, s] with the linearised
// residual r_j = p_j - q_j + w x p_j + t, so feasible exactly when s >= |r_j|.
SDPASparse buildPointSDP(const PointMatrix& Q, const PointMatrix& P, bool boundPerPair);

// One p1 (Sum) or pi (Max) step by csdp: the problem written to "prob.dat-s"
// in io's directory, csdp run there (its console on io's descriptors, one
// csdp at a time; SIGINT, SIGTERM and SIGHUP meanwhile are passed on to it
// and then end the process, unless io.cancelled is given: then that is
// polled instead, and csdp killed when it says so, Failed "cancelled"), its
// answer read from "prob.res". Failed with
// the identity when there is no answer; Failed with csdp's values when it
// stopped early.
icpbench::StepOutcome csdpPointStep(ConeObjective objective, const PointMatrix& Q,
                                    const PointMatrix& P, const SolverIo& io);

}  // namespace icp
