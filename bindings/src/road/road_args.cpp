/*
 * Implements the shared length check and the nearest-point result: the distance cap changes the
 * search output before rows and distances become Arrow arrays.
 */
#include "road/road_args.h"

#include "utils/arrow_result.h"

namespace trakelo::py {

void validate_equal_lengths(std::size_t a, std::size_t b, const char* message) {
  if (a != b) raise_value_error(message);
}

PyObject* nearest_result(NearestPoints&& r, double max_distance_m) {
  apply_max_distance(r, max_distance_m);
  return result_tuple([&] { return i64_results_into_arrow(std::move(r.rows)); },
                      [&] { return f64_results_into_arrow(std::move(r.distance_m)); });
}

}  // namespace trakelo::py
