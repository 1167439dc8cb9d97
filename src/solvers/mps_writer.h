// A fixed-MPS writer for GLPK problems that gives the same text as GLPK's own
// glp_write_mps(lp, GLP_MPS_DECK, nullptr, file), byte for byte, and gzips it
// through zlib at its fastest level. GLPK's writer tries up to seven sprintf
// formats per number and compresses at zlib's default level: 1.5 s for the
// 46k-row pli problem of 23k pairs, most of a pli step.
//
// The text (GLPK 5.0, default control parameters): seven "*" comment lines
// (problem name, class, counts, format), NAME, ROWS (the objective row
// "R0000000" first unless some row is free), COLUMNS (the objective
// coefficient first, then the column's entries in GLPK's own list order, two
// per line, integer columns between MARKER lines), RHS, RANGES, BOUNDS and
// ENDATA. Unnamed (or longer than eight characters) rows and columns are
// "R%07d" and "C%07d".
#pragma once

#include <glpk.h>

#include <cstddef>
#include <functional>

namespace icp {

// Room for any number GLPK's writer accepts (12 characters) and the longer
// ones it rejects.
using MpsNumberField = char[32];

// `v` as GLPK's fixed-MPS writer formats it: the largest count of significant
// digits from 12 down to 6 that fits 12 characters, as "%.*G" would print
// it, or as "%.*E" (one digit fewer after the point) when 0 < |v| < 0.002;
// exponents without '+' or leading zeros ("1.5E-7", "1E300"). Returns the
// length (no terminating zero), or 0 when even six digits need 13
// characters (negative numbers below 1e-99 in magnitude), where GLPK's writer
// stops the program, and for infinities and NaN, which GLPK writes as "INF"
// or "NAN" and its reader then rejects.
int formatMpsNumber(double v, MpsNumberField& out);

enum class MpsWriteStatus {
  Written,
  Unwritable,   // a number that does not fit or is not finite, or an empty
                // column in a problem without rows (GLPK's writer stops the
                // program on all but the non-finite ones); text cut short
  WriteFailed,  // the output refused the text (see MpsWriteResult::error)
};

struct MpsWriteResult {
  MpsWriteStatus status = MpsWriteStatus::Written;
  int records = 0;       // lines written, as GLPK reports them
  int emptyColumns = 0;  // columns without a coefficient (GLPK warns of them)
  int error = 0;         // errno of a failed write or close
};

// Receives the text in pieces of about 64 KB; false stops the writing.
using MpsTextSink = std::function<bool(const char* text, std::size_t size)>;

// The fixed-MPS text of `lp`, handed to `sink`.
MpsWriteResult writeFixedMps(glp_prob* lp, const MpsTextSink& sink);

// The text gzip-compressed (zlib level 1) into the open file `fd`, from its
// current position; `fd` stays open.
MpsWriteResult writeFixedMpsGz(glp_prob* lp, int fd);

}  // namespace icp
