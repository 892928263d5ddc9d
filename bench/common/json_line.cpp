/*
 * Serializes results to stdout as compact JSON and rounds figures by decimal scaling.
 */
#include "json_line.h"

#include <cmath>
#include <cstdio>

#include <boost/json/serialize.hpp>

namespace corvane::bench {

void printLine(const boost::json::object& o) {
    const std::string line = boost::json::serialize(o);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

double rounded(double v, int digits) {
    // With digits 2, 1.237 scales to 123.7, rounds to 124 and gives 1.24.
    const double scale = std::pow(10.0, digits);
    return std::round(v * scale) / scale;
}

}  // namespace corvane::bench
