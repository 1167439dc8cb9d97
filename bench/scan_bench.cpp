// icpbench-scan's ray casting on one core: the bundled 47,794-triangle dragon
// refined to 100,000 triangles (longest edges halved, the surface unchanged),
// seen by the depth camera (the dragon filling the view) and by the lidar
// (a full turn, the dragon a small part of it). Counters: rays per second for
// the bare casts (Scene::intersect) and for whole scans (noise, normals,
// spurious returns). The mesh is read and the scene built outside the loops.
#include <benchmark/benchmark.h>

#include <string>

#include "scan.h"

namespace icp::scan {
namespace {

// Halves the triangles in turn at their longest edge until `count` (the
// first pass over the list, then on through the halves).
void refine(prepare::Mesh& mesh, std::size_t count) {
  for (std::size_t t = 0; mesh.triangles.size() < count; ++t) {
    std::array<int, 3> tri = mesh.triangles[t];
    int longest = 0;
    double length = -1;
    for (int e = 0; e < 3; ++e) {
      const double l = (mesh.vertices[tri[(e + 1) % 3]] - mesh.vertices[tri[e]]).squaredNorm();
      if (l > length) length = l, longest = e;
    }
    const int a = tri[longest], b = tri[(longest + 1) % 3], c = tri[(longest + 2) % 3];
    const int m = static_cast<int>(mesh.vertices.size());
    mesh.vertices.push_back((mesh.vertices[a] + mesh.vertices[b]) / 2);
    mesh.triangles[t] = {a, m, c};
    mesh.triangles.push_back({m, b, c});
  }
}

const Scene& dragon() {
  static std::unique_ptr<Scene> scene = [] {
    prepare::Mesh mesh;
    std::string error;
    if (!prepare::readMeshFile(std::string(ICPBENCH_BENCHMARK_DIR) + "/meshes/dragon.ply", mesh,
                               error))
      throw std::runtime_error(error);
    refine(mesh, 100000);
    auto s = Scene::build(mesh, error);
    if (!s) throw std::runtime_error(error);
    return s;
  }();
  return *scene;
}

Sensor sensorOf(int lidar) {
  Sensor s;
  if (lidar) {
    s.kind = Sensor::Kind::Lidar;
    s.beams = 64;
    s.azimuthSteps = 4096;
    s.lowestDegrees = -20;
    s.highestDegrees = 20;
  } else {
    s.width = 640;
    s.height = 480;
    s.fovDegrees = 20;
  }
  return s;
}

Pose poseOf(const Scene& scene, int lidar) {
  return viewsOnSphere(1, scene.bounds().center(), scene.diagonal(), 2,
                       lidar ? Sensor::Kind::Lidar : Sensor::Kind::Camera, 7)[0];
}

void Cast(benchmark::State& state) {
  const Scene& scene = dragon();
  const int lidar = static_cast<int>(state.range(0));
  const Sensor sensor = sensorOf(lidar);
  const Pose pose = poseOf(scene, lidar);
  std::vector<Vector3d> d = sensor.directions();
  for (Vector3d& v : d) v = pose.R * v;
  std::vector<int> triangle(d.size());
  std::vector<double> range(d.size());
  const int columns = sensor.columns();
  for (auto _ : state) {
    for (std::size_t first = 0; first < d.size(); first += columns)
      scene.intersect(pose.t, &d[first], columns, 1e300, &triangle[first], &range[first]);
    benchmark::DoNotOptimize(triangle.data());
  }
  std::size_t hits = 0;
  for (int t : triangle) hits += t >= 0;
  state.counters["rays"] = static_cast<double>(d.size());
  state.counters["hit_fraction"] = static_cast<double>(hits) / d.size();
  state.counters["rays_per_second"] = benchmark::Counter(
      static_cast<double>(d.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(Cast)->ArgName("lidar")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void Scan(benchmark::State& state) {
  const Scene& scene = dragon();
  const int lidar = static_cast<int>(state.range(0));
  const Sensor sensor = sensorOf(lidar);
  const Pose pose = poseOf(scene, lidar);
  Noise noise;
  if (state.range(1)) {
    noise.sigmaConstant = 1e-4;
    noise.sigmaQuadratic = 1e-3;
    noise.maxIncidenceDegrees = 80;
    noise.spuriousFraction = 0.05;
    noise.spuriousKind = Noise::Spurious::Mixed;
  }
  std::size_t points = 0;
  for (auto _ : state) points = scanMesh(scene, sensor, pose, noise, 1).points.size();
  const double rays = static_cast<double>(sensor.rows()) * sensor.columns();
  state.counters["points"] = static_cast<double>(points);
  state.counters["rays_per_second"] =
      benchmark::Counter(rays * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(Scan)->ArgNames({"lidar", "noise"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace icp::scan

BENCHMARK_MAIN();
