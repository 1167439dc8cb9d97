#include "io.h"

#include <istream>

namespace icp {

std::vector<double> readPointRecords(std::istream& in) {
  std::vector<double> records;
  double record[6];
  for (;;) {
    for (double& v : record)
      if (!(in >> v)) return records;
    records.insert(records.end(), record, record + 6);
  }
}

std::array<double, 6> readTransform(std::istream& in) {
  std::array<double, 6> a{};
  for (double& v : a) {
    double value;  // a failed read (e.g. "1e999") must not store anything
    if (!(in >> value)) break;
    v = value;
  }
  return a;
}

}  // namespace icp
