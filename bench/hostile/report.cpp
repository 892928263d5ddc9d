/*
 * Condenses a scenario's raw round trips and counts into figures, and prints what has been
 * gathered as one line.
 */
#include "report.h"

#include <algorithm>

#include "json_line.h"
#include "stats.h"

namespace corvane::hostile {

void Report::latencies(const std::string& prefix, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    add(prefix + "count", us.size());
    add(prefix + "p50_us", bench::rounded(bench::percentile(us, 0.5)));
    add(prefix + "p99_us", bench::rounded(bench::percentile(us, 0.99)));
    // The sort put the largest last; back() needs an element, so no round trips give 0.
    add(prefix + "max_us", bench::rounded(us.empty() ? 0 : us.back()));
}

void Report::print() const {
    bench::printLine(figures_);
}

boost::json::object tally(const std::map<std::string, int>& counts) {
    boost::json::object o;
    for (const auto& [k, n] : counts) o[k] = n;
    return o;
}

}  // namespace corvane::hostile
