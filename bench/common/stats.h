#pragma once
// Percentiles as every tool takes them, so that figures of different tools
// compare: the value at index p * (n - 1) of the sorted samples.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvane::bench {

// Of samples already sorted; 0 when there are none.
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// Sorts v first.
inline double percentileOf(std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    return percentile(v, p);
}

}  // namespace corvane::bench
