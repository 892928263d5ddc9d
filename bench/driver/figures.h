#pragma once
// A tool's figures as the driver reads them, and how they become cells. A
// figure a cell asks for that the tool did not print is an error, never an
// empty cell.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane::driver {

// Fails the case or scenario at hand, with what went wrong.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Figures {
public:
    Figures(std::string source, boost::json::object figures)
        : source_(std::move(source)), figures_(std::move(figures)) {}
    const boost::json::value& at(std::string_view key) const;
    // A figure that must be a number.
    double number(std::string_view key) const;
    const boost::json::object& object() const { return figures_; }

private:
    std::string source_;  // the tool, for the message
    boost::json::object figures_;
};

// A value as a cell shows it: whole numbers without decimals, arrays joined
// with commas, objects as name:count pairs ("-" when empty).
std::string cellText(const boost::json::value& v);
std::string fixed(double v, int digits);
// "{key}" and "{key:N}" (N decimals) in text replaced by the figures.
std::string fill(std::string_view text, const Figures& f);

// The median of values (the lower one of an even count).
double median(std::vector<double> values);
// The median of one figure over several runs.
double medianOf(const std::vector<Figures>& runs, std::string_view key);
// Values with digits decimals, separated by spaces: "1.101 1.041 1.101".
std::string joined(const std::vector<double>& values, int digits);

}  // namespace corvane::driver
