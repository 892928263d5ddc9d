#pragma once
// How the tools report: one JSON object a line on standard output, read by
// the driver (bench/driver); progress and diagnostics go to standard error.
#include <boost/json/object.hpp>

namespace corvane::bench {

// Writes o on a line of its own and flushes, so that a reader waiting for the
// line gets it at once.
void printLine(const boost::json::object& o);

// v to `digits` decimals: a figure as precise as it is meant to be read.
double rounded(double v, int digits = 1);

}  // namespace corvane::bench
