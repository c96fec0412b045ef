// Binding side of the location measures (defined in measures/individual/locations.cpp):
// the shared body of the location-frequency and frequency-rank bindings.
#pragma once

#include <vector>

#include "measures/individual/locations.h"
#include "utils/arrow_bridge.h"

namespace trakelo::py {

// Converts `latitudes`, `longitudes` (nullable Float64), `ends`, then
// `indices` (null for the presorted layout), checks the lengths and the
// layout, and gathers every group's ranked locations on the worker pool
// without releasing the interpreter lock.
std::vector<RankedLocations> ranked_locations_for_bindings(const ImportedArray& latitudes,
                                                           const ImportedArray& longitudes,
                                                           const ImportedArray* indices, const ImportedArray& ends);

}  // namespace trakelo::py
