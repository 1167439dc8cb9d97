// Readers of the input files.
#pragma once

#include <array>
#include <iosfwd>
#include <vector>

namespace icp {

// Six numbers per record (x y z nx ny nz), read until the first number that
// cannot be read; an incomplete last record is dropped.
std::vector<double> readPointRecords(std::istream& in);

// Up to six numbers a0..a5; those not read stay 0.
std::array<double, 6> readTransform(std::istream& in);

}  // namespace icp
