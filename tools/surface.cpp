// Sampling a mesh's surface uniformly by area, and Poisson-disk sample
// elimination over the samples.
#include "surface.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>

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
  // The triangles with an area (the others never receive a point), their
  // areas and unit face normals.
  std::vector<int> tri;
  std::vector<double> area;
  std::vector<Vector3d> faceNormal;
  double total = 0;
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const Vector3d n = areaNormal(vertices, triangles[t]);
    const double a = n.norm();
    if (!(a > 0)) continue;
    tri.push_back(static_cast<int>(t));
    area.push_back(a);
    faceNormal.push_back(n / a);
    total += a;
  }
  if (!(total > 0) || !std::isfinite(total)) return s;

  // Walker's alias table (Vose's construction): slot k keeps its triangle
  // with probability keep[k], else gives its alias, so a draw costs one
  // uniform number whatever the number of triangles.
  const std::size_t m = tri.size();
  std::vector<double> keep(m);
  std::vector<std::uint32_t> alias(m);
  std::vector<std::uint32_t> small, large;
  for (std::size_t k = 0; k < m; ++k) {
    keep[k] = area[k] * static_cast<double>(m) / total;
    alias[k] = static_cast<std::uint32_t>(k);
    (keep[k] < 1 ? small : large).push_back(static_cast<std::uint32_t>(k));
  }
  while (!small.empty() && !large.empty()) {
    const std::uint32_t lo = small.back(), hi = large.back();
    small.pop_back();
    alias[lo] = hi;
    keep[hi] -= 1 - keep[lo];
    if (keep[hi] < 1) {
      large.pop_back();
      small.push_back(hi);
    }
  }
  // What rounding leaves over is kept for sure.
  for (std::uint32_t k : small) keep[k] = 1;
  for (std::uint32_t k : large) keep[k] = 1;

  s.points.resize(count);
  s.normals.resize(count);
  s.triangle.resize(count);
  std::mt19937_64 g(seed);
  const double slots = static_cast<double>(m);
  for (std::size_t i = 0; i < count; ++i) {
    // One draw: its whole part picks the slot, the fraction the coin.
    const double u = uniform(g) * slots;
    std::size_t k = std::min(static_cast<std::size_t>(u), m - 1);
    if (u - static_cast<double>(k) >= keep[k]) k = alias[k];
    const double r1 = std::sqrt(uniform(g)), r2 = uniform(g);
    const double a = 1 - r1, b = r1 * (1 - r2), c = r1 * r2;
    const auto& t = triangles[tri[k]];
    s.points[i] = a * vertices[t[0]] + b * vertices[t[1]] + c * vertices[t[2]];
    Vector3d n = Vector3d::Zero();
    if (!vertexNormals.empty())
      n = a * vertexNormals[t[0]] + b * vertexNormals[t[1]] + c * vertexNormals[t[2]];
    const double length = n.norm();
    s.normals[i] = length > 1e-12 ? Vector3d(n / length) : faceNormal[k];
    s.triangle[i] = tri[k];
  }
  return s;
}

namespace {

// The points sorted into cubic cells no smaller than the search radius,
// with, per occupied cell, the runs of sorted points in the 27 cells around
// it: cells are ordered by (x, y, z), so the three cells of a z column form
// one run and a neighbourhood is at most nine runs. Built once by merging,
// with no hashing and no per-point allocation.
struct CellRuns {
  // Sorted by cell, in single precision from the lowest corner: half the
  // memory to fetch per neighbourhood, ample for weights.
  std::vector<Eigen::Vector3f> points;
  std::vector<std::uint32_t> original;  // index in the input of each sorted point
  std::vector<std::uint32_t> cellOf;    // cell of each sorted point
  std::vector<std::uint32_t> runStart;  // per cell, into runs (one past the last: its end)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // [begin, end) of sorted points

  CellRuns(const std::vector<Vector3d>& input, double radius) {
    const std::size_t m = input.size();
    Vector3d low = input[0], high = input[0];
    for (const Vector3d& p : input) {
      low = low.cwiseMin(p);
      high = high.cwiseMax(p);
    }
    // 21 bits per axis; coordinates 1 .. 2^21 - 2, so a neighbour's is never
    // out of range. A larger cell than the radius only costs time.
    constexpr double kCells = (1 << 21) - 3;
    const double side = std::max(radius, (high - low).maxCoeff() / kCells);
    const auto coordinate = [&](double v, int k) {
      const double c = std::floor((v - low[k]) / side);
      return static_cast<std::uint64_t>(std::min(std::max(c, 0.0), kCells - 1)) + 1;
    };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(m);
    for (std::size_t i = 0; i < m; ++i) {
      const Vector3d& p = input[i];
      keyed[i] = {coordinate(p[0], 0) << 42 | coordinate(p[1], 1) << 21 | coordinate(p[2], 2),
                  static_cast<std::uint32_t>(i)};
    }
    std::sort(keyed.begin(), keyed.end());
    points.resize(m);
    original.resize(m);
    cellOf.resize(m);
    std::vector<std::uint64_t> key;       // per cell
    std::vector<std::uint32_t> cellStart;  // per cell, its first sorted point; then m
    for (std::size_t i = 0; i < m; ++i) {
      points[i] = (input[keyed[i].second] - low).cast<float>();
      original[i] = keyed[i].second;
      if (i == 0 || keyed[i].first != keyed[i - 1].first) {
        key.push_back(keyed[i].first);
        cellStart.push_back(static_cast<std::uint32_t>(i));
      }
      cellOf[i] = static_cast<std::uint32_t>(key.size() - 1);
    }
    cellStart.push_back(static_cast<std::uint32_t>(m));
    const std::size_t cells = key.size();

    // For one (dx, dy), the column's lowest key, key + offset - 1, grows with
    // the cell: one pointer walks the cells once.
    std::vector<std::array<std::pair<std::uint32_t, std::uint32_t>, 9>> found(cells);
    int column = 0;
    for (long long dx = -1; dx <= 1; ++dx)
      for (long long dy = -1; dy <= 1; ++dy, ++column) {
        const std::uint64_t offset =
            static_cast<std::uint64_t>(dx * (1LL << 42) + dy * (1LL << 21));
        std::size_t at = 0;
        for (std::size_t c = 0; c < cells; ++c) {
          const std::uint64_t lowest = key[c] + offset - 1, highest = key[c] + offset + 1;
          while (at < cells && key[at] < lowest) ++at;
          std::size_t past = at;
          while (past < cells && key[past] <= highest) ++past;
          found[c][column] = {cellStart[at], cellStart[past]};
        }
      }
    runStart.resize(cells + 1);
    for (std::size_t c = 0; c < cells; ++c) {
      runStart[c] = static_cast<std::uint32_t>(runs.size());
      for (const auto& run : found[c])
        if (run.first < run.second) runs.push_back(run);
    }
    runStart[cells] = static_cast<std::uint32_t>(runs.size());
  }

  // Calls visit(j, squared distance) for every other sorted point j in the
  // neighbourhood of sorted point i.
  template <typename Visit>
  void around(std::uint32_t i, Visit visit) const {
    const Eigen::Vector3f p = points[i];
    const std::uint32_t c = cellOf[i];
    for (std::uint32_t r = runStart[c]; r < runStart[c + 1]; ++r)
      for (std::uint32_t j = runs[r].first; j < runs[r].second; ++j)
        if (j != i) visit(j, (points[j] - p).squaredNorm());
  }
};

}  // namespace

std::vector<std::size_t> eliminateSamples(const std::vector<Vector3d>& points, std::size_t count,
                                          double area) {
  const std::size_t m = points.size();
  std::vector<std::size_t> kept;
  const double ratio = m ? static_cast<double>(count) / static_cast<double>(m) : 1;
  const double rMax = std::sqrt(area / (2 * std::sqrt(3.0) * static_cast<double>(count)));
  if (count >= m || count == 0 || !(rMax > 0) || !std::isfinite(rMax) ||
      m > std::numeric_limits<std::uint32_t>::max()) {
    for (std::size_t i = 0; i < std::min(count, m); ++i) kept.push_back(i);
    return kept;
  }
  const double rMin = rMax * (1 - ratio * std::sqrt(ratio)) * 0.65;
  const double radius = 2 * rMax, rMin2 = rMin * rMin;
  const float radius2 = static_cast<float>(radius * radius);
  const double scale = 1 / radius;
  // (1 - d / (2 r_max))^8 with d at least r_min, by three squarings.
  const auto weight = [&](float d2) {
    const double x = 1 - std::sqrt(std::max(static_cast<double>(d2), rMin2)) * scale;
    const double x2 = x * x, x4 = x2 * x2;
    return x4 * x4;
  };
  const auto n = static_cast<std::uint32_t>(m);
  std::vector<std::uint32_t> original;
  // Each point's neighbours within 2 r_max and their weights, in rows: the
  // removals, in no spatial order, then read one short row each instead of
  // nine scattered runs of the grid. Each pair is weighed once, from its
  // lower end, and entered in both rows.
  std::vector<std::size_t> row(m + 1, 0);
  struct Neighbour {
    std::uint32_t point;
    float weight;
  };
  std::vector<Neighbour> neighbours;
  // The weight in single precision, the same when added and taken off.
  const auto pairWeight = [&](float d2) { return static_cast<float>(weight(d2)); };
  {
    const CellRuns grid(points, radius);
    for (std::uint32_t i = 0; i < n; ++i)
      grid.around(i, [&](std::uint32_t j, float d2) {
        if (j > i && d2 < radius2) {
          ++row[i + 1];
          ++row[j + 1];
        }
      });
    for (std::size_t i = 0; i < m; ++i) row[i + 1] += row[i];
    neighbours.resize(row[m]);
    std::vector<std::size_t> fill(row.begin(), row.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i)
      grid.around(i, [&](std::uint32_t j, float d2) {
        if (j > i && d2 < radius2) {
          const float f = pairWeight(d2);
          neighbours[fill[i]++] = {j, f};
          neighbours[fill[j]++] = {i, f};
        }
      });
    original = grid.original;
  }

  // A 4-ary max-heap of the points left, each entry holding its weight so
  // that a comparison reads only the heap, and each point's place in it:
  // weights only fall, so an update moves a point down. The four children
  // of an entry share a cache line. Ties go to the lower input index, for
  // the same result everywhere.
  struct Entry {
    double weight;
    std::uint32_t original, point;
  };
  static_assert(sizeof(Entry) == 16, "four entries to a cache line");
  std::vector<Entry> storage(m + 4);
  // Children of k at 4k + 1 .. 4k + 4: entry 1 starts a line.
  const auto address = reinterpret_cast<std::uintptr_t>(storage.data() + 1);
  Entry* const heap = storage.data() + (64 - address % 64) % 64 / sizeof(Entry);
  for (std::uint32_t i = 0; i < n; ++i) {
    double sum = 0;
    for (std::size_t k = row[i]; k < row[i + 1]; ++k) sum += neighbours[k].weight;
    heap[i] = {sum, original[i], i};
  }
  const auto above = [](const Entry& a, const Entry& b) {
    return a.weight > b.weight || (a.weight == b.weight && a.original < b.original);
  };
  // Where each point is in the heap; kGone once taken out.
  constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> place(m);
  std::size_t size = m;
  const auto siftDown = [&](std::size_t at) {
    const Entry item = heap[at];
    for (;;) {
      const std::size_t first = 4 * at + 1;
      if (first >= size) break;
      std::size_t best = first;
      const std::size_t last = std::min(first + 4, size);
      for (std::size_t c = first + 1; c < last; ++c)
        if (above(heap[c], heap[best])) best = c;
      if (!above(heap[best], item)) break;
      heap[at] = heap[best];
      place[heap[at].point] = static_cast<std::uint32_t>(at);
      at = best;
    }
    heap[at] = item;
    place[item.point] = static_cast<std::uint32_t>(at);
  };
  for (std::size_t at = size / 4 + 1; at-- > 0;) siftDown(at);
  for (std::uint32_t k = 0; k < n; ++k) place[heap[k].point] = k;

  while (size > count) {
    const std::uint32_t i = heap[0].point;
    place[i] = kGone;
    // The neighbours' heap entries fetched together rather than one by one.
    for (std::size_t k = row[i]; k < row[i + 1]; ++k)
      if (place[neighbours[k].point] != kGone) __builtin_prefetch(&heap[place[neighbours[k].point]], 1);
    heap[0] = heap[--size];
    siftDown(0);
    for (std::size_t k = row[i]; k < row[i + 1]; ++k) {
      const std::uint32_t at = place[neighbours[k].point];
      if (at == kGone) continue;
      heap[at].weight -= neighbours[k].weight;
      siftDown(at);
    }
  }
  for (std::uint32_t i = 0; i < n; ++i)
    if (place[i] != kGone) kept.push_back(original[i]);
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace icp::prepare
