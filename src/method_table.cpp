/*
 * Holds the twelve registration methods in one constant array, ordered as the MethodId
 * enumerators, and answers every lookup and listing from it by a linear scan. Each row gives the
 * method's code, id, whether it needs a parameter, whether it takes normals, its function name,
 * its family and the meaning of its parameter; the text builders read these fields in table order.
 */
#include "method_table.h"

namespace icp {

namespace {

// Shared parameter texts, so that every method of one family prints the same words.
constexpr const char* kExponent = "exponent p: weights |r|^(p-2)";
constexpr const char* kHuberWidth = "Huber width (> 0)";

constexpr std::array<MethodInfo, 12> kMethods = {{
    {"p2", MethodId::P2, false, false, "PointL2", "least-squares", "-"},
    {"p2t", MethodId::P2T, false, false, "PointL2T", "least-squares", "-"},
    {"p1", MethodId::P1, false, false, "PointL1", "sdp", "-"},
    {"pi", MethodId::PI, false, false, "PointLi", "sdp", "-"},
    {"prw", MethodId::PRW, true, false, "PointRW", "reweighted", kExponent},
    {"prwt", MethodId::PRWT, true, false, "PointRWT", "reweighted", kExponent},
    {"p1h", MethodId::P1H, true, false, "PointL1H", "huber", kHuberWidth},
    {"pl2", MethodId::PL2, false, true, "PlaneL2", "least-squares", "-"},
    {"pl1", MethodId::PL1, false, true, "PlaneL1", "lp", "-"},
    {"pli", MethodId::PLI, false, true, "PlaneLi", "lp", "-"},
    {"plrw", MethodId::PLRW, true, true, "PlaneRW", "reweighted", kExponent},
    {"pl1h", MethodId::PL1H, true, true, "PlaneL1H", "huber", kHuberWidth},
}};

}  // namespace

const std::array<MethodInfo, 12>& methodTable() { return kMethods; }

// Returns the address of a row in the static table, which stays valid for the whole run.
const MethodInfo* findMethod(const std::string& code) {
  for (const MethodInfo& m : kMethods)
    if (code == m.code) return &m;
  return nullptr;
}

std::string methodCodes() {
  std::string s;
  // The separator is added only once s holds a code, so there is no leading or trailing space: "p2
  // p2t p1 ...".
  for (const MethodInfo& m : kMethods) s += (s.empty() ? "" : " ") + std::string(m.code);
  return s;
}

std::string methodListText() {
  std::string s;
  for (const MethodInfo& m : kMethods)
    s += std::string(m.code) + '\t' + m.name + '\t' + (m.plane ? "plane" : "point") + '\t' +
         m.family + '\t' + m.param + '\n';
  return s;
}

}  // namespace icp
