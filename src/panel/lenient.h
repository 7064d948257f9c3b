#pragma once

// Readers for the numbers, switches and times that panels write in more than one way.

#include <cstdint>
#include <optional>

#include "base/json_fwd.h"

namespace nimbo {

/// Truncated toward zero and held within the range; NaN gives 0.
int64_t saturate_to_int64(double number);
uint64_t saturate_to_uint64(double number);

/// A number, or a text that holds one between blanks. From a text it may be NaN or infinite.
std::optional<double> value_as_double_lenient(const Json& value);

/// An integer from 0, or a text with a number from 0, which is truncated and saturates.
std::optional<uint64_t> value_as_u64_lenient(const Json& value);

/// An integer, or a text that is nothing but one; otherwise 0.
int64_t lenient_i64(const Json& value);

/// The low 32 bits of an integer from 0; otherwise 0.
uint32_t value_as_count(const Json& value);

/// A boolean, an integer, or "true", "false", "1" or "0" in any case; otherwise `fallback`.
bool value_truthy(const Json& value, bool fallback);

/// Unix seconds from an integer other than 0, or from "2026-01-31 23:59:59" at UTC+8.
std::optional<int64_t> sspanel_time_seconds(const Json& value);

/// Unix seconds from a number of seconds or of milliseconds.
std::optional<int64_t> normalize_epoch_seconds(const Json& value);

/// The same time when it lies in the years 1 to 9999, and so can be written as a date.
std::optional<int64_t> if_calendar_time(std::optional<int64_t> unix_seconds);

}  // namespace nimbo
