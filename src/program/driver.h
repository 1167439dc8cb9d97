// The experiment driver: command line, input files, misalignment, the
// registration loop and its reports.
#pragma once

#include "program/cli.h"
#include "program/experiment.h"
#include "program/io.h"
#include "program/method_table.h"
#include "loop/registration.h"
