// Binding side of the time-ordering and index-builder kernels
// (core/src/layout/time_ordering.h), defined in layout/time_ordering.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "layout/time_ordering.h"
#include "utils/arrow_bridge.h"
#include "utils/python.h"

namespace trakelo::py {

// Raw 64-bit counts of a Timestamp column of any unit and time zone; null
// slots read as the missing-time marker (copied only when nulls exist).
struct TimestampValues {
  std::span<const std::int64_t> values;
  std::vector<std::int64_t> owned;
  TimestampValues() = default;
  TimestampValues(TimestampValues&& o) noexcept { *this = std::move(o); }
  TimestampValues& operator=(TimestampValues&& o) noexcept {
    const bool was_owned = !o.owned.empty() && o.values.data() == o.owned.data();
    owned = std::move(o.owned);
    values = was_owned ? std::span<const std::int64_t>(owned) : o.values;
    return *this;
  }
};

// ValueError "expected timestamp Arrow array for {name}" for another type.
TimestampValues timestamp_values(const ImportedArray& a, const char* name);

// An argument taken with extract_arrow_array and read as timestamps (as
// above) or as the UInt32 "uids" codes; `array` keeps the values alive.
struct TimestampArgument {
  Array array;
  TimestampValues ts;
};
TimestampArgument timestamp_argument(PyObject* obj, const char* name);
struct UidArgument {
  Array array;
  std::span<const std::uint32_t> codes;
};
UidArgument uid_argument(PyObject* obj);

// The tuple (sorted_indices, ends) of UInt64 Arrow arrays.
PyObject* layout_tuple(IndexLayout&& layout);

}  // namespace trakelo::py
