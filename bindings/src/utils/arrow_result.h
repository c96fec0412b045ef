// Results handed back to Python as Arrow arrays: the result array class
// (Arrow PyCapsule Interface, NumPy and list conversion) and the builders
// that move a kernel's vector into it without copying.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/arrow_column.h"
#include "utils/python.h"
#include "utils/uninit_vector.h"

namespace trakelo::py {

PyObject* f64_results_into_arrow(std::vector<double>&& v);
PyObject* f32_results_into_arrow(std::vector<float>&& v);
PyObject* i64_results_into_arrow(std::vector<std::int64_t>&& v);
PyObject* i32_results_into_arrow(std::vector<std::int32_t>&& v);
PyObject* u32_results_into_arrow(std::vector<std::uint32_t>&& v);
PyObject* u16_results_into_arrow(std::vector<std::uint16_t>&& v);
PyObject* u64_results_into_arrow(std::vector<std::uint64_t>&& v);
PyObject* u8_results_into_arrow(std::vector<std::uint8_t>&& v);
// The same from vectors that were filled without a zero fill first.
PyObject* f64_results_into_arrow(UninitVector<double>&& v);
PyObject* u32_results_into_arrow(UninitVector<std::uint32_t>&& v);
PyObject* u64_results_into_arrow(UninitVector<std::uint64_t>&& v);
// One byte per element (non-zero = true), packed into a Boolean array.
PyObject* bool_results_into_arrow(const std::vector<std::uint8_t>& v);
PyObject* bool_results_into_arrow(const std::vector<bool>& v);
// Non-finite values become nulls (0.0 stored).
PyObject* f64_results_into_arrow_nullable(std::vector<double>&& v);
// 18446744073709551615 becomes null (0 stored).
PyObject* u64_results_into_arrow_nullable(std::vector<std::uint64_t>&& v);
// Float64 result (the name the preprocessing and hierarchy families use).
inline PyObject* arrow_f64_output(std::vector<double>&& v) { return f64_results_into_arrow(std::move(v)); }
// Utf8 result from offsets (n + 1 entries) and bytes, optional validity bytes.
PyObject* utf8_results_into_arrow(std::vector<std::int32_t>&& offsets, std::vector<std::uint8_t>&& bytes,
                                  std::vector<std::uint8_t>&& valid = {});

// The result array class `trakelo.Array`: readied by module initialisation
// (0, or -1 with an exception set), then read-only.
int ready_arrow_array_type();
PyTypeObject* arrow_array_type();

}  // namespace trakelo::py
