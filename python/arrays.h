// numpy arrays to the library's types and back, shared by the module's
// binding files: N x 3 rows are 3 x N columns (one copy each way), N x 3 x 3
// arrays are covariance lists; input must be finite.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "icpbench/icpbench.h"

namespace icpbench_python {

namespace py = pybind11;
using Array = py::array_t<double, py::array::forcecast>;

// Copies an N x 3 array into a 3 x N matrix, row i becoming column i: a 5 x 3 array gives 5
// columns. N = 0 passes and gives an empty matrix. forcecast has already turned other numeric
// dtypes into doubles. Finiteness is checked after the whole copy, so a NaN in any row throws,
// with `what` naming the argument in the message.
inline icpbench::Points columnsOf(const Array& a, const char* what) {
  if (a.ndim() != 2 || a.shape(1) != 3)
    throw std::invalid_argument(std::string(what) + " must be an N x 3 array");
  const auto v = a.unchecked<2>();
  icpbench::Points X(3, a.shape(0));
  for (py::ssize_t i = 0; i < a.shape(0); ++i)
    for (int k = 0; k < 3; ++k) X(k, i) = v(i, k);
  if (!X.allFinite()) throw std::invalid_argument(std::string(what) + " must be finite");
  return X;
}

// The reverse of columnsOf: column i of X becomes row i of a fresh N x 3 array. Nothing is
// checked, so whatever X holds goes out as it is.
inline py::array_t<double> rowsOf(const icpbench::Points& X) {
  py::array_t<double> a({static_cast<py::ssize_t>(X.cols()), py::ssize_t{3}});
  auto v = a.mutable_unchecked<2>();
  for (Eigen::Index i = 0; i < X.cols(); ++i)
    for (int k = 0; k < 3; ++k) v(i, k) = X(k, i);
  return a;
}

// Row n of the array becomes matrix n, with entry (n, i, j) at row i, column j. N = 0 gives an
// empty list. Every matrix is checked for finiteness only after all of them are copied.
inline std::vector<Eigen::Matrix3d> covariancesOf(const Array& a, const char* what) {
  if (a.ndim() != 3 || a.shape(1) != 3 || a.shape(2) != 3)
    throw std::invalid_argument(std::string(what) + " must be an N x 3 x 3 array");
  const auto v = a.unchecked<3>();
  std::vector<Eigen::Matrix3d> c(static_cast<std::size_t>(a.shape(0)));
  for (py::ssize_t n = 0; n < a.shape(0); ++n)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) c[static_cast<std::size_t>(n)](i, j) = v(n, i, j);
  for (const Eigen::Matrix3d& m : c)
    if (!m.allFinite()) throw std::invalid_argument(std::string(what) + " must be finite");
  return c;
}

// The reverse of covariancesOf: one fresh N x 3 x 3 array, with N taken from c.
inline py::array_t<double> covarianceArray(const std::vector<Eigen::Matrix3d>& c) {
  py::array_t<double> a({static_cast<py::ssize_t>(c.size()), py::ssize_t{3}, py::ssize_t{3}});
  auto v = a.mutable_unchecked<3>();
  for (py::ssize_t n = 0; n < a.shape(0); ++n)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) v(n, i, j) = c[static_cast<std::size_t>(n)](i, j);
  return a;
}

}  // namespace icpbench_python
