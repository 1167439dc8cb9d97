// icpbench as a library: clouds and motions, the methods' steps and
// the registration loop.
#pragma once

#include "icpbench/geometry.h"
#include "icpbench/step.h"
#include "icpbench/methods.h"
#include "icpbench/align.h"
