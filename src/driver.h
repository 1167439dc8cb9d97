// The experiment driver: command line, input files, misalignment, the
// registration loop and its reports.
#pragma once

#include "cli.h"
#include "experiment.h"
#include "io.h"
#include "method_table.h"
#include "registration.h"
