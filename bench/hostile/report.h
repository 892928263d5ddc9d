#pragma once
// The figures of a scenario, in the order they were taken, printed as one
// JSON object at the end of the run.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace corvane::hostile {

class Report {
public:
    // v: a number, a text, or a JSON value.
    template <class T>
    void add(std::string_view key, T&& v) {
        figures_[key] = boost::json::value_from(std::forward<T>(v));
    }
    // count, p50, p99 and max of round trips in microseconds, under prefix.
    void latencies(const std::string& prefix, std::vector<double> us);
    void print() const;

private:
    boost::json::object figures_;
};

// How many of each kind: {"close 1009": 1, "eof": 3}.
boost::json::object tally(const std::map<std::string, int>& counts);

}  // namespace corvane::hostile
