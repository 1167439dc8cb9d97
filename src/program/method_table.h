// The registration methods by code: the library's one table, and the
// listing "icpbench --list-methods" prints from it.
#pragma once

#include <array>
#include <string>

#include "icpbench/methods.h"

namespace icp {

using icpbench::MethodId;
using icpbench::MethodInfo;

// The codes in dispatch order.
inline const std::array<MethodInfo, icpbench::kMethodCount>& methodTable() { return icpbench::methods(); }
// nullptr when the code is not in the table (exact, case-sensitive).
inline const MethodInfo* findMethod(const std::string& code) { return icpbench::findMethod(code); }
// The codes separated by single spaces, in table order.
std::string methodCodes();
// One line per method: code, name, residual (point or plane), family and
// the meaning of PARAM, separated by tabs.
std::string methodListText();

}  // namespace icp
