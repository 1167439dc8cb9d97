/*
 * Picks the matcher the settings name: a FlannMatcher searching on settings.threads threads for
 * Nanoflann, otherwise the ANN-tree Matcher, which takes no thread count.
 */
#include "loop/matching.h"

#include "loop/flann_matcher.h"
#include "loop/matcher.h"

namespace icp {

std::unique_ptr<NearestMatcher> makeMatcher(const std::vector<double>& records, int n,
                                            const MatchSettings& settings) {
  if (settings.kind == MatcherKind::Nanoflann) {
    FlannMatcher::Options options;
    options.threads = settings.threads;
    return std::make_unique<FlannMatcher>(records, n, options);
  }
  return std::make_unique<Matcher>(records, n);
}

}  // namespace icp
