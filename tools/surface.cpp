// Sampling a mesh's surface uniformly by area, and Poisson-disk sample
// elimination over the samples.
#include "surface.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <queue>
#include <random>
#include <unordered_map>

namespace icp::prepare {

namespace {

using Vector3d = Eigen::Vector3d;

// Twice the area times the unit normal of a triangle, by its winding.
Vector3d areaNormal(const std::vector<Vector3d>& v, const std::array<int, 3>& t) {
  return (v[t[1]] - v[t[0]]).cross(v[t[2]] - v[t[0]]);
}

// Uniform in [0, 1) from the top 53 bits: the generator's output is fixed by
// the standard, std::uniform_real_distribution's is not.
double uniform(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

// Points bucketed in cubic cells of a given side: the neighbours within
// that distance of a point are among the 27 cells around it.
class Grid {
 public:
  Grid(const std::vector<Vector3d>& points, double side) : points_(points), side_(side) {
    origin_ = points.empty() ? Vector3d::Zero() : points[0];
    for (const Vector3d& p : points) origin_ = origin_.cwiseMin(p);
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) keyed[i] = {key(cellOf(points[i])), i};
    std::sort(keyed.begin(), keyed.end());
    order_.resize(points.size());
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      order_[i] = keyed[i].second;
      if (i == 0 || keyed[i].first != keyed[i - 1].first) ranges_[keyed[i].first] = {i, i};
      ++ranges_[keyed[i].first].second;
    }
  }

  // Calls visit(j, distance) for every other point j within the side of point i.
  template <typename Visit>
  void neighbours(std::size_t i, Visit visit) const {
    const std::array<long long, 3> c = cellOf(points_[i]);
    for (long long dx = -1; dx <= 1; ++dx)
      for (long long dy = -1; dy <= 1; ++dy)
        for (long long dz = -1; dz <= 1; ++dz) {
          const auto found = ranges_.find(key({c[0] + dx, c[1] + dy, c[2] + dz}));
          if (found == ranges_.end()) continue;
          for (std::size_t k = found->second.first; k < found->second.second; ++k) {
            const std::size_t j = order_[k];
            if (j == i) continue;
            const double d = (points_[j] - points_[i]).norm();
            if (d < side_) visit(j, d);
          }
        }
  }

 private:
  std::array<long long, 3> cellOf(const Vector3d& p) const {
    std::array<long long, 3> c;
    for (int k = 0; k < 3; ++k) c[k] = static_cast<long long>(std::floor((p[k] - origin_[k]) / side_));
    return c;
  }
  // Cells that share a key share a bucket: harmless, the distance decides.
  static std::uint64_t key(const std::array<long long, 3>& c) {
    std::uint64_t h = 0;
    for (long long v : c) h = (h ^ static_cast<std::uint64_t>(v)) * 0x9E3779B97F4A7C15ULL;
    return h;
  }

  const std::vector<Vector3d>& points_;
  double side_;
  Vector3d origin_;
  std::vector<std::size_t> order_;
  std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> ranges_;
};

}  // namespace

double surfaceArea(const std::vector<Vector3d>& vertices,
                   const std::vector<std::array<int, 3>>& triangles) {
  double area = 0;
  for (const auto& t : triangles) area += 0.5 * areaNormal(vertices, t).norm();
  return area;
}

SurfaceSample sampleSurface(const std::vector<Vector3d>& vertices,
                            const std::vector<std::array<int, 3>>& triangles,
                            const std::vector<Vector3d>& vertexNormals, std::size_t count,
                            std::uint64_t seed) {
  SurfaceSample s;
  std::vector<double> cumulative(triangles.size());
  double total = 0;
  for (std::size_t t = 0; t < triangles.size(); ++t)
    cumulative[t] = total += areaNormal(vertices, triangles[t]).norm();
  if (!(total > 0)) return s;
  s.points.resize(count);
  s.normals.resize(count);
  s.triangle.resize(count);
  std::mt19937_64 g(seed);
  for (std::size_t i = 0; i < count; ++i) {
    // The first triangle whose running area passes the draw; zero-area
    // triangles add nothing to the running sum and are never chosen.
    const double u = uniform(g) * total;
    const std::size_t t = std::min<std::size_t>(
        std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin(),
        triangles.size() - 1);
    const double r1 = std::sqrt(uniform(g)), r2 = uniform(g);
    const double a = 1 - r1, b = r1 * (1 - r2), c = r1 * r2;
    const auto& tri = triangles[t];
    s.points[i] = a * vertices[tri[0]] + b * vertices[tri[1]] + c * vertices[tri[2]];
    Vector3d n = Vector3d::Zero();
    if (!vertexNormals.empty())
      n = a * vertexNormals[tri[0]] + b * vertexNormals[tri[1]] + c * vertexNormals[tri[2]];
    const double length = n.norm();
    s.normals[i] = length > 1e-12 ? Vector3d(n / length) : areaNormal(vertices, tri).normalized();
    s.triangle[i] = static_cast<int>(t);
  }
  return s;
}

std::vector<std::size_t> eliminateSamples(const std::vector<Vector3d>& points, std::size_t count,
                                          double area) {
  const std::size_t m = points.size();
  std::vector<std::size_t> kept;
  if (count >= m || count == 0) {
    for (std::size_t i = 0; i < std::min(count, m); ++i) kept.push_back(i);
    return kept;
  }
  const double rMax = std::sqrt(area / (2 * std::sqrt(3.0) * static_cast<double>(count)));
  const double rMin = rMax * (1 - std::pow(static_cast<double>(count) / m, 1.5)) * 0.65;
  const auto weight = [&](double d) { return std::pow(1 - std::max(d, rMin) / (2 * rMax), 8); };
  const Grid grid(points, 2 * rMax);
  std::vector<double> w(m, 0.0);
  for (std::size_t i = 0; i < m; ++i) grid.neighbours(i, [&](std::size_t, double d) { w[i] += weight(d); });
  // A max-heap with lazy updates: an entry whose weight is no longer the
  // point's is stale and skipped. Ties go to the lower index, for the same
  // result everywhere.
  using Entry = std::pair<double, std::size_t>;
  const auto lower = [](const Entry& a, const Entry& b) {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(lower)> heap(lower);
  for (std::size_t i = 0; i < m; ++i) heap.push({w[i], i});
  std::vector<char> removed(m, 0);
  for (std::size_t left = m; left > count && !heap.empty();) {
    const auto [wi, i] = heap.top();
    heap.pop();
    if (removed[i] || wi != w[i]) continue;
    removed[i] = 1;
    --left;
    grid.neighbours(i, [&](std::size_t j, double d) {
      if (removed[j]) return;
      w[j] -= weight(d);
      heap.push({w[j], j});
    });
  }
  for (std::size_t i = 0; i < m; ++i)
    if (!removed[i]) kept.push_back(i);
  return kept;
}

}  // namespace icp::prepare
