// Benchmarks of icpbench-prepare's surface sampling on a generated torus of
// 100,000 triangles: 1,000,000 points uniform by area, and sample
// elimination to an even spacing beside the hashed-cell version it replaced.
#include <benchmark/benchmark.h>

#include <cmath>
#include <queue>
#include <unordered_map>

#include "surface.h"

namespace icp::prepare {
namespace {

using Vector3d = Eigen::Vector3d;

// Holds the torus: vertex positions, one normal per vertex, and triangles as triples of vertex
// indices.
struct TestMesh {
  std::vector<Vector3d> vertices, normals;
  std::vector<std::array<int, 3>> triangles;
};

// A torus of u x v quads (2 u v triangles) with a wavy tube, and its exact
// surface normals at the vertices.
const TestMesh& torus() {
  // Built once on first call, so the mesh is made outside any timing loop.
  static const TestMesh mesh = [] {
    // 250 rings of 200 vertices give 50,000 quads, split into 100,000 triangles.
    const int u = 250, v = 200;
    TestMesh m;
    for (int i = 0; i < u; ++i) {
      // The tube radius swings between 0.315 and 0.385, five waves per turn around the ring.
      const double a = 2 * M_PI * i / u, tube = 0.35 * (1 + 0.1 * std::sin(5 * a));
      for (int j = 0; j < v; ++j) {
        const double b = 2 * M_PI * j / v;
        m.vertices.emplace_back((1 + tube * std::cos(b)) * std::cos(a),
                                (1 + tube * std::cos(b)) * std::sin(a), tube * std::sin(b));
        // The normal points outward from the tube's centre circle and is unit length.
        m.normals.emplace_back(std::cos(b) * std::cos(a), std::cos(b) * std::sin(a), std::sin(b));
      }
    }
    for (int i = 0; i < u; ++i)
      for (int j = 0; j < v; ++j) {
        // p is vertex (i, j); q is the next ring, s the next step around the tube, and t both. The
        // % wraps the last ring and column back to 0, which closes both seams.
        const int p = i * v + j, q = (i + 1) % u * v + j, s = i * v + (j + 1) % v,
                  t = (i + 1) % u * v + (j + 1) % v;
        m.triangles.push_back({p, q, t});
        m.triangles.push_back({p, t, s});
      }
    return m;
  }();
  return mesh;
}

// The elimination as first written: cells in an unordered_map, 27 lookups
// per query, pow in the weight, a priority queue with stale entries.
std::vector<std::size_t> eliminateHashed(const std::vector<Vector3d>& points, std::size_t count,
                                         double area) {
  const std::size_t m = points.size();
  // Each kept point owns a hexagon of area 2√3·rMax², so count of them cover the surface area.
  const double rMax = std::sqrt(area / (2 * std::sqrt(3.0) * static_cast<double>(count)));
  // With count 20,000 of m 100,000: (0.2)^1.5 ≈ 0.089, so rMin ≈ 0.592 rMax.
  const double rMin = rMax * (1 - std::pow(static_cast<double>(count) / m, 1.5)) * 0.65;
  const double side = 2 * rMax;
  // Weight falls to 0 at distance 2 rMax; closer than rMin it is capped at its rMin value.
  const auto weight = [&](double d) { return std::pow(1 - std::max(d, rMin) / (2 * rMax), 8); };
  Vector3d origin = points[0];
  // The minimum corner makes every cell coordinate nonnegative.
  for (const Vector3d& p : points) origin = origin.cwiseMin(p);
  const auto cellOf = [&](const Vector3d& p) {
    std::array<long long, 3> c;
    for (int k = 0; k < 3; ++k) c[k] = static_cast<long long>(std::floor((p[k] - origin[k]) / side));
    return c;
  };
  const auto key = [](const std::array<long long, 3>& c) {
    std::uint64_t h = 0;
    for (long long v : c) h = (h ^ static_cast<std::uint64_t>(v)) * 0x9E3779B97F4A7C15ULL;
    return h;
  };
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(m);
  for (std::size_t i = 0; i < m; ++i) keyed[i] = {key(cellOf(points[i])), i};
  // Sorting by key makes the points of each cell contiguous in `order`.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::size_t> order(m);
  std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t i = 0; i < m; ++i) {
    order[i] = keyed[i].second;
    if (i == 0 || keyed[i].first != keyed[i - 1].first) ranges[keyed[i].first] = {i, i};
    ++ranges[keyed[i].first].second;
  }
  // Visits every other point within `side` across the 3×3×3 block of cells around point i.
  const auto neighbours = [&](std::size_t i, auto visit) {
    const std::array<long long, 3> c = cellOf(points[i]);
    for (long long dx = -1; dx <= 1; ++dx)
      for (long long dy = -1; dy <= 1; ++dy)
        for (long long dz = -1; dz <= 1; ++dz) {
          const auto found = ranges.find(key({c[0] + dx, c[1] + dy, c[2] + dz}));
          if (found == ranges.end()) continue;
          for (std::size_t k = found->second.first; k < found->second.second; ++k) {
            const std::size_t j = order[k];
            if (j == i) continue;
            const double d = (points[j] - points[i]).norm();
            // A neighbour is visited only when closer than 2 rMax, the distance where its weight
            // reaches 0.
            if (d < side) visit(j, d);
          }
        }
  };
  std::vector<double> w(m, 0.0);
  // Each point's starting weight is the sum over all its neighbours.
  for (std::size_t i = 0; i < m; ++i) neighbours(i, [&](std::size_t, double d) { w[i] += weight(d); });
  using Entry = std::pair<double, std::size_t>;
  // The heap's top is the largest weight; on equal weights, the smaller index comes first.
  const auto lower = [](const Entry& a, const Entry& b) {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(lower)> heap(lower);
  for (std::size_t i = 0; i < m; ++i) heap.push({w[i], i});
  std::vector<char> removed(m, 0);
  for (std::size_t left = m; left > count && !heap.empty();) {
    const auto [wi, i] = heap.top();
    heap.pop();
    // A weight change pushes a new entry and leaves the old one in the heap; entries whose weight
    // no longer matches are skipped here.
    if (removed[i] || wi != w[i]) continue;
    removed[i] = 1;
    --left;
    // Removing i subtracts its share from each live neighbour and re-queues that neighbour at the
    // new weight.
    neighbours(i, [&](std::size_t j, double d) {
      if (removed[j]) return;
      w[j] -= weight(d);
      heap.push({w[j], j});
    });
  }
  // Indices come back in ascending order.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < m; ++i)
    if (!removed[i]) kept.push_back(i);
  return kept;
}

// Arg: the points drawn; with vertex normals (1) or face normals (0).
void BM_SampleSurface(benchmark::State& state) {
  const TestMesh& m = torus();
  // An empty normals vector selects face normals.
  const std::vector<Vector3d> none;
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    SurfaceSample s = sampleSurface(m.vertices, m.triangles, state.range(1) ? m.normals : none,
                                    count, 1);
    benchmark::DoNotOptimize(s.points.data());
  }
  // Items are the points drawn per iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Args: the points kept; 5 times as many are drawn first (outside the timing).
template <std::vector<std::size_t> (*eliminate)(const std::vector<Vector3d>&, std::size_t, double)>
void BM_Eliminate(benchmark::State& state) {
  const TestMesh& m = torus();
  const auto count = static_cast<std::size_t>(state.range(0));
  // Five times `count` points are drawn, so elimination keeps one in five.
  const SurfaceSample s = sampleSurface(m.vertices, m.triangles, {}, 5 * count, 1);
  // The area sets rMax in both eliminators.
  const double area = surfaceArea(m.vertices, m.triangles);
  for (auto _ : state) {
    const std::vector<std::size_t> kept = eliminate(s.points, count, area);
    benchmark::DoNotOptimize(kept.data());
  }
}

// The benchmark runs once with face normals and once with vertex normals.
BENCHMARK(BM_SampleSurface)
    ->Name("SampleSurface/torus100k")
    ->ArgsProduct({{1000000}, {0, 1}})
    ->ArgNames({"points", "vertexNormals"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Eliminate<eliminateSamples>)
    ->Name("EliminateSamples/torus100k")
    ->ArgName("kept")
    ->Arg(20000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
// One iteration only, and only up to 100,000 kept, for the hashed version.
BENCHMARK(BM_Eliminate<eliminateHashed>)
    ->Name("EliminateSamples/hashed/torus100k")
    ->ArgName("kept")
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace icp::prepare
