// icpbench-scan: rays against analytic scenes, the noise model, seeds, pairs and refusals.
#include <gtest/gtest.h>
