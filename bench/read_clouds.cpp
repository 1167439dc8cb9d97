// Times the point-cloud reader on each file given: the median of REPS reads,
// in seconds, one line per file ("SECONDS POINTS FILE").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "program/cloud_reader.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: read_clouds REPS FILE...\n");
    return 2;
  }
  const int reps = std::max(1, std::atoi(argv[1]));
  for (int a = 2; a < argc; ++a) {
    std::vector<double> seconds;
    std::size_t points = 0;
    for (int r = 0; r < reps; ++r) {
      icp::Cloud cloud;
      const auto start = std::chrono::steady_clock::now();
      const icp::CloudStatus status = icp::readCloud(argv[a], icp::CloudReadOptions(), cloud);
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!status) {
        std::fprintf(stderr, "%s\n", status.message.c_str());
        return 1;
      }
      points = cloud.points.size();
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%.6f %zu %s\n", seconds[seconds.size() / 2], points, argv[a]);
  }
  return 0;
}
