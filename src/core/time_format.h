// UTC time texts and the local calendar day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel {

// RFC 3339 in UTC with the offset "+00:00" and a fraction of 0, 3, 6 or 9
// digits, as few as represent the nanoseconds exactly.
std::string rfc3339_utc(int64_t epoch_secs, uint32_t nanos);
std::string rfc3339_from_ns(int64_t epoch_ns);

// Parses an RFC 3339 text with any offset into epoch nanoseconds.
std::optional<int64_t> parse_rfc3339_ns(const std::string& text);

// The text of strftime on the UTC broken-down time of `epoch_secs`.
std::string format_utc(int64_t epoch_secs, const char* pattern);

// Days since 1970-01-01 of the local calendar date of `epoch_secs` (the
// process's time zone, as `localtime_r` sees it).
int64_t local_day_number(int64_t epoch_secs);

// Days since 1970-01-01 of a civil date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace vantrel
