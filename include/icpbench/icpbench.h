// icpbench as a library: clouds and motions, the methods' steps, the
// registration loop, its reusable targets and the preparation of clouds.
#pragma once

#include "icpbench/geometry.h"
#include "icpbench/step.h"
#include "icpbench/methods.h"
#include "icpbench/align.h"
#include "icpbench/target.h"
#include "icpbench/prepare.h"
