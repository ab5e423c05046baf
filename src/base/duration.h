// Durations in Go's text form: "1h30m0s", "1.5s", "250ms", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::base {

// d as Go's time.Duration.String prints it: hours, minutes and seconds with a trimmed fraction
// ("1h2m3.5s", "2m0s"); below one second the largest of ms, µs (U+00B5) and ns that fits
// ("1.5ms", "2µs", "7ns"); zero as "0s".
std::string format_duration(std::chrono::nanoseconds d);

// A duration in Go's time.ParseDuration syntax: an optional sign, then one or more decimal numbers,
// each with an optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), as in "1h30m" or
// "-1.5s"; "0" alone is zero. Errors read `time: invalid duration "x"`.
Result<std::chrono::nanoseconds> parse_duration(std::string_view s);

}  // namespace quillmar::base
