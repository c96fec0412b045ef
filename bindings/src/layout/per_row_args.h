// Binding side of the per-user preprocessing frame: the `ranges` argument,
// the presorted column checks, configuration classes and the bridge from the
// indexed adapter to the kernel frame (core/src/layout/per_row.h).
//
// Indexed form (latitudes, longitudes, timestamps_ms, sorted_indices, ends,
// config): import the five arrays in order, borrow the config, then
// run_indexed_timed_coordinate_arrow_ms(...) with a kernel that calls
// indexed_input(in) and the core driver.
//
// Presorted form (latitudes, longitudes, timestamps_s, ranges, config):
// import the three arrays, convert_ranges(ranges), borrow the config, then
// prepare_presorted(...) (non-nullable Float64 columns, pairs validated
// against every column's length and, for per-row outputs, for overlap),
// release the lock and run presorted_per_row on cols.n rows.
//
// Configuration classes: a PyObject_HEAD followed by a plain settings record;
// ConfigField lists the attributes (getters and setters without range checks)
// and make_config_type builds the heap type once.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "layout/trajectory_args.h"
#include "layout/per_row.h"
#include "utils/arrow_bridge.h"
#include "utils/helpers.h"
#include "utils/python.h"

namespace trakelo::py {

// A Python sequence (not a str) of (start, end) tuples of non-negative
// integers. TypeErrors are prefixed "argument '{name}': "; a tuple of the
// wrong length raises ValueError "expected tuple of length 2, but got tuple
// of length {}"; a negative or too large integer raises OverflowError.
std::vector<Range> convert_ranges(PyObject* obj, const char* name = "ranges");

// TypeError "argument 'config': '{}' object is not an instance of '{}'"
// unless obj is an instance of `type` (class_name is its Python name).
void check_config(PyObject* obj, PyTypeObject* type, const char* class_name);

// The three presorted row columns as non-nullable Float64.
struct PresortedColumns {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::span<const double> times;
  std::size_t n = 0;  // rows of the output: the length of `latitudes`
};
// Checks the columns in order (latitudes, longitudes, then the time column
// named `time_name`), then the pairs: start <= end <= the shortest column,
// and no overlap when `disjoint`. ValueError on the first failure.
PresortedColumns prepare_presorted(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                   const ImportedArray& times, std::span<const Range> ranges, bool disjoint,
                                   const char* time_name = "timestamps_s");

// The kernel frame's view of what the indexed adapter prepared.
IndexedInput indexed_input(const IndexedCoordinates& in);

// ---- configuration classes -------------------------------------------------

enum class FieldKind { F64, U64, Bool };

struct ConfigField {
  const char* name;
  FieldKind kind;
  std::size_t offset;  // from the start of the Python object
};

// Getter/setter pair for a PyGetSetDef whose closure is a ConfigField*.
// Deleting raises AttributeError "property has no deleter"; a TypeError of the
// conversion is prefixed "argument 'v': ".
PyObject* config_field_get(PyObject* self, void* closure);
int config_field_set(PyObject* self, PyObject* value, void* closure);

// Converts `value` into the field of `self` (used by constructors too, with
// the parameter's name in the TypeError prefix).
void config_field_store(PyObject* self, const ConfigField& field, PyObject* value, const char* arg_name);

// Binds tp_new's (args, kwargs) to `names` (all optional) as bind() does for
// functions; out[i] is nullptr when absent.
void bind_init_arguments(const char* fname, PyObject* args, PyObject* kwargs, const char* const* names,
                         int n_params, PyObject** out);

// A heap type "trakelo._core.{name}" with the given doc (text signature
// first), object size, constructor and attributes (one per field; `fields`
// must outlive the type).
PyTypeObject* make_config_type(const char* qualified_name, const char* doc, std::size_t basicsize, newfunc tp_new,
                               std::span<const ConfigField> fields);

// Allocates an instance of `type` (settings zeroed); throws on failure.
PyObject* alloc_config(PyTypeObject* type);

// ValueError "unknown {what} method: \"{name}\"".
[[noreturn]] void raise_unknown_method(const char* what, const std::string& name);

}  // namespace trakelo::py
