// Preparation in the module: downsampling, normals, covariances, and
// icpbench.Target, a model made ready once for many aligns.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arrays.h"
#include "icpbench/icpbench.h"

namespace py = pybind11;

namespace {

using namespace icpbench_python;

// Converts the points, and the normals when given, with columnsOf, so that each point and each
// normal is one column. Without normals, cloud.normals stays empty. A std::invalid_argument thrown
// here reaches Python as ValueError, which is pybind11's standard translation.
icpbench::Cloud cloudOf(const Array& points, const std::optional<Array>& normals) {
  icpbench::Cloud cloud{columnsOf(points, "points"), {}};
  if (normals) {
    cloud.normals = columnsOf(*normals, "normals");
    // The counts must match: 100 points with 99 normals are refused here, before any C++ work
    // runs.
    if (cloud.normals.cols() != cloud.points.cols())
      throw std::invalid_argument("normals must have a row per point");
  }
  return cloud;
}

// The points alone, or (points, normals) when normals were given.
py::object downSampled(const icpbench::Cloud& out, bool withNormals) {
  // Without normals the caller gets a bare array rather than a one-element tuple, so the Python
  // result takes one of two shapes.
  if (!withNormals) return rowsOf(out.points);
  return py::make_tuple(rowsOf(out.points), rowsOf(out.normals));
}

// Shared by the random and farthest-point samplers. choose turns the points, count and extra (a
// seed or a start row) into column indices, and selectColumns keeps those columns of both points
// and normals. Because choose is a plain function pointer, the callers pass captureless lambdas.
py::object selected(const Array& points, const std::optional<Array>& normals,
                    std::vector<Eigen::Index> (*choose)(const icpbench::Points&, std::int64_t,
                                                        std::int64_t),
                    std::int64_t count, std::int64_t extra) {
  // The numpy input is read while the GIL is still held; only the C++ selection below runs without
  // it.
  const icpbench::Cloud cloud = cloudOf(points, normals);
  icpbench::Cloud out;
  {
    // The lock is taken back when this block ends, before downSampled builds new Python arrays.
    py::gil_scoped_release unlocked;
    out = icpbench::selectColumns(cloud, choose(cloud.points, count, extra));
  }
  return downSampled(out, normals.has_value());
}

icpbench::Orientation orientationOf(const std::optional<Array>& toward,
                                    const std::optional<Array>& direction, bool awayFromCentroid) {
  // The options are counted as integers: toward and away_from_centroid together give 2 and are
  // refused, and giving none yields Orientation::none().
  const int given = toward.has_value() + direction.has_value() + awayFromCentroid;
  if (given > 1)
    throw std::invalid_argument("give at most one of toward, direction and away_from_centroid");
  const auto vector = [](const Array& a, const char* what) {
    // A vector must be 1-D with exactly 3 entries, so a 1 x 3 array fails because its ndim is 2.
    // allFinite then rejects NaN and infinities.
    if (a.ndim() != 1 || a.shape(0) != 3)
      throw std::invalid_argument(std::string(what) + " must be 3 numbers");
    const auto v = a.unchecked<1>();
    const Eigen::Vector3d x(v(0), v(1), v(2));
    if (!x.allFinite()) throw std::invalid_argument(std::string(what) + " must be finite");
    return x;
  };
  // At most one option can be set at this point, so the order of these tests does not change the
  // result.
  if (toward) return icpbench::Orientation::toward(vector(*toward, "toward"));
  if (direction) return icpbench::Orientation::along(vector(*direction, "direction"));
  if (awayFromCentroid) return icpbench::Orientation::awayFromCentroid();
  return icpbench::Orientation::none();
}

}  // namespace

// Gives the Target held by a Python object, or nullopt for anything else, such as a plain array,
// so a caller can handle both kinds of model.
std::optional<icpbench::Target> targetOf(const py::handle& model) {
  if (!py::isinstance<icpbench::Target>(model)) return std::nullopt;
  return model.cast<icpbench::Target>();
}

void bindPrepare(py::module_& mod) {
  py::class_<icpbench::Target>(
      mod, "Target",
      "A model made ready once for many aligns (pass it to align() as model): its kd-tree is "
      "built here, its covariances (plgicp) on the first align that needs them, unless given. "
      "The results are those of align() on the arrays; a Target may be shared by aligns in "
      "several threads.")
      .def(py::init([](const Array& points, std::optional<Array> normals,
                       std::optional<Array> covariances) {
             // Both conversions need the GIL, so they run before it is released; when covariances
             // are absent, c stays an empty vector.
             icpbench::Cloud cloud = cloudOf(points, normals);
             std::vector<Eigen::Matrix3d> c;
             if (covariances) c = covariancesOf(*covariances, "covariances");
             // The release lasts to the end of the lambda, so the whole Target construction runs
             // unlocked, and pybind11 wraps the result after the GIL is back.
             py::gil_scoped_release unlocked;
             return icpbench::Target(cloud, std::move(c));
           }),
           py::arg("points"), py::arg("normals") = py::none(), py::arg("covariances") = py::none(),
           "points (N x 3), their normals (N x 3, needed by the plane methods) and plgicp's "
           "covariances (N x 3 x 3, used whatever gicp_neighbours says). Bad input raises "
           "ValueError.")
      .def("__len__", [](const icpbench::Target& t) { return t.size(); })
      .def_property_readonly("has_normals", &icpbench::Target::hasNormals)
      .def_property_readonly("has_covariances", &icpbench::Target::hasCovariances,
                             "whether covariances were given")
      .def("__repr__", [](const icpbench::Target& t) {
        // For example "<icpbench.Target 500 points, normals>"; each suffix appears only when its
        // flag is set.
        return "<icpbench.Target " + std::to_string(t.size()) + " points" +
               (t.hasNormals() ? ", normals" : "") + (t.hasCovariances() ? ", covariances" : "") +
               ">";
      });

  mod.def(
      "voxel_down_sample",
      [](const Array& points, double voxel, std::optional<Array> normals) {
        // Converting the arrays, including the normals count check, happens with the GIL held;
        // only voxelDownSample runs without it.
        const icpbench::Cloud cloud = cloudOf(points, normals);
        icpbench::Cloud out;
        {
          py::gil_scoped_release unlocked;
          out = icpbench::voxelDownSample(cloud, voxel);
        }
        return downSampled(out, normals.has_value());
      },
      py::arg("points"), py::arg("voxel"), py::arg("normals") = py::none(),
      "One point per occupied cube of side voxel (Open3D's grid: floor((p - min + voxel/2) / "
      "voxel)): "
      "the mean of its points, in the order of each cube's first point. With normals (N x 3), "
      "returns (points, normals), the normals averaged and scaled to unit length.");

  mod.def(
      "random_down_sample",
      [](const Array& points, std::int64_t count, std::uint64_t seed,
         std::optional<Array> normals) {
        // The unsigned seed passes through selected's signed extra parameter and is cast back to
        // std::uint64_t inside the lambda.
        return selected(
            points, normals,
            [](const icpbench::Points& P, std::int64_t c, std::int64_t s) {
              return icpbench::randomSample(P.cols(), c, static_cast<std::uint64_t>(s));
            },
            count, static_cast<std::int64_t>(seed));
      },
      py::arg("points"), py::arg("count"), py::arg("seed") = 0, py::arg("normals") = py::none(),
      "count points drawn without replacement, kept in cloud order; the same for a seed "
      "everywhere. "
      "With normals, returns (points, normals).");

  mod.def(
      "farthest_point_down_sample",
      [](const Array& points, std::int64_t count, std::int64_t start,
         std::optional<Array> normals) {
        // Here the extra parameter carries the start row rather than a seed.
        return selected(
            points, normals,
            [](const icpbench::Points& P, std::int64_t c, std::int64_t s) {
              return icpbench::farthestPointSample(P, c, s);
            },
            count, start);
      },
      py::arg("points"), py::arg("count"), py::arg("start") = 0, py::arg("normals") = py::none(),
      "count points in the order chosen: row start, then each time the point farthest from those "
      "chosen (the first of equals). With normals, returns (points, normals).");

  mod.def(
      "estimate_normals",
      [](const Array& points, std::optional<int> neighbours, std::optional<double> radius,
         std::optional<Array> toward, std::optional<Array> direction, bool awayFromCentroid) {
        // The two are exclusive; with neither, the Neighbourhood keeps its default values.
        if (neighbours && radius)
          throw std::invalid_argument("give neighbours or radius, not both");
        icpbench::Neighbourhood around;
        if (neighbours) around.neighbours = *neighbours;
        if (radius) {
          // Written as !(r > 0) so that NaN is refused along with zero and negative radii.
          if (!(*radius > 0)) throw std::invalid_argument("radius must be > 0");
          around.radius = *radius;
        }
        // The orientation is checked before the points are converted, so a bad orientation raises
        // before the points are read.
        const icpbench::Orientation orientation =
            orientationOf(toward, direction, awayFromCentroid);
        const icpbench::Points X = columnsOf(points, "points");
        icpbench::Points N;
        {
          py::gil_scoped_release unlocked;
          N = icpbench::estimateNormals(X, around, orientation);
        }
        return rowsOf(N);
      },
      py::arg("points"), py::arg("neighbours") = py::none(), py::arg("radius") = py::none(),
      py::arg("toward") = py::none(), py::arg("direction") = py::none(),
      py::arg("away_from_centroid") = false,
      "Unit normals (N x 3) by PCA: the eigenvector of the smallest eigenvalue of the covariance "
      "of "
      "each point's neighbours (20 nearest, the point included, unless neighbours (>= 3) or radius "
      "says otherwise); zero where fewer than 3 points or a single position. Their sign is "
      "arbitrary "
      "unless oriented toward a viewpoint (3 numbers), along a direction, or away from the "
      "centroid "
      "(at most one); oriented, a zero normal points to that reference.");

  mod.def(
      "orient_normals",
      [](const Array& points, const Array& normals, std::optional<Array> toward,
         std::optional<Array> direction, bool awayFromCentroid) {
        // cloudOf refuses normals whose count differs from the points; the whole call runs with
        // the GIL held.
        const icpbench::Cloud cloud = cloudOf(points, normals);
        return rowsOf(icpbench::orientNormals(cloud.points, cloud.normals,
                                              orientationOf(toward, direction, awayFromCentroid)));
      },
      py::arg("points"), py::arg("normals"), py::arg("toward") = py::none(),
      py::arg("direction") = py::none(), py::arg("away_from_centroid") = false,
      "normals flipped to point toward a viewpoint, along a direction or away from the centroid.");

  mod.def(
      "estimate_covariances",
      [](const Array& points, int neighbours) {
        const icpbench::Points X = columnsOf(points, "points");
        std::vector<Eigen::Matrix3d> c;
        {
          py::gil_scoped_release unlocked;
          // The per-point matrices come back as a std::vector, and covarianceArray turns them into
          // the N x 3 x 3 array after the GIL is retaken.
          c = icpbench::estimateCovariances(X, neighbours);
        }
        return covarianceArray(c);
      },
      py::arg("points"), py::arg("neighbours") = icpbench::kGicpNeighbours,
      "plgicp's covariance of every point (N x 3 x 3) from its neighbours nearest points, "
      "regularised to a plane (the same as covariances()).");
}
