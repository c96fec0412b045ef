// Message table of the binding services (argument binding and conversion,
// the Arrow and NumPy bridges, the result array, the module). Kernels'
// texts live in core's tables (utils/messages.h and each family's
// messages.h); a text the bindings of several families raise lives here.
// Texts passed to PyErr_Format / PyUnicode_FromFormat end in `Fmt`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/messages.h"

namespace trakelo::msg {

// ---- argument binding (CPython's own wording) -------------------------------

inline std::string too_many_positional(std::string_view fname, std::size_t n_required, std::size_t n_params,
                                       std::size_t nargs) {
  const std::string f = std::string(fname) + "()";
  const char* verb = nargs == 1 ? "was" : "were";
  if (n_required < n_params)
    return f + " takes from " + std::to_string(n_required) + " to " + std::to_string(n_params) +
           " positional arguments but " + std::to_string(nargs) + " " + verb + " given";
  return f + " takes " + std::to_string(n_params) + " positional argument" + (n_params == 1 ? "" : "s") + " but " +
         std::to_string(nargs) + " " + verb + " given";
}
inline std::string unexpected_keyword(std::string_view fname, std::string_view keyword) {
  return std::string(fname) + "() got an unexpected keyword argument '" + std::string(keyword) + "'";
}
inline std::string multiple_values(std::string_view fname, std::string_view name) {
  return std::string(fname) + "() got multiple values for argument '" + std::string(name) + "'";
}
// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
inline std::string missing_positional(std::string_view fname, const std::vector<const char*>& names) {
  std::string list;
  const std::size_t k = names.size();
  for (std::size_t i = 0; i < k; ++i) {
    if (i > 0) list += (k == 2) ? " and " : (i + 1 == k ? ", and " : ", ");
    list += "'";
    list += names[i];
    list += "'";
  }
  return std::string(fname) + "() missing " + std::to_string(k) + " required positional argument" +
         (k == 1 ? "" : "s") + ": " + list;
}
// A conversion's TypeError re-raised with the parameter's name.
inline constexpr const char* kArgumentPrefixFmt = "argument '%s': %U";

// ---- scalar and sequence conversion -----------------------------------------

inline constexpr const char* kIntegerOutOfRange = "out of range integral type conversion attempted";
// Type name (at most 200 characters shown), then the target ('bool', 'str',
// 'Sequence', 'tuple'); cannot_convert shows the whole type name.
inline constexpr const char* kCannotConvertFmt = "'%.200s' object cannot be converted to '%s'";
inline std::string cannot_convert(std::string_view type_name, std::string_view target) {
  std::string s = "'";  // appended piecewise: GCC 12 misreports a chain of + here (-Wrestrict)
  s += type_name;
  s += "' object cannot be converted to '";
  s += target;
  s += "'";
  return s;
}
inline std::string pair_length(std::size_t length) {
  return "expected tuple of length 2, but got tuple of length " + std::to_string(length);
}

// ---- config classes (layout/per_row_args.h) -----------------------------------

inline std::string not_an_instance(std::string_view type_name, std::string_view class_name) {
  return "argument 'config': '" + std::string(type_name) + "' object is not an instance of '" +
         std::string(class_name) + "'";
}
inline constexpr const char* kNoDeleter = "property has no deleter";
// `what` is the family of methods ("outlier", "segment", "simplify").
inline std::string unknown_method(std::string_view what, std::string_view name) {
  return "unknown " + std::string(what) + " method: \"" + std::string(name) + "\"";
}
// The same with the name already written as a quoted string literal.
inline std::string unknown_method_quoted(std::string_view what, std::string_view quoted) {
  return "unknown " + std::string(what) + " method: " + std::string(quoted);
}

// ---- Arrow import -----------------------------------------------------------

// What is malformed in an imported schema or array follows a prefix:
// malformed_arrow_schema here, msg::malformed_arrow_array (utils/messages.h,
// kernels reading dictionary keys raise it too) for arrays.
inline std::string malformed_arrow_schema(std::string_view what) {
  return "malformed Arrow schema: " + std::string(what);
}
inline constexpr const char* kReleasedOrMissing = "released or missing";  // schema or array
inline constexpr const char* kMissingFormat = "missing format";
inline constexpr const char* kDictionaryKeysNotIntegers = "dictionary keys must be integers";
inline constexpr const char* kStreamReleased = "malformed Arrow stream: released";
inline std::string arrow_stream_failed(std::string_view error) { return "Arrow stream failed: " + std::string(error); }
inline constexpr const char* kUnknownStreamError = "unknown error";
inline std::string not_arrow_array(std::string_view name) { return "expected Arrow array for " + std::string(name); }
inline std::string not_arrow_stream(std::string_view name) { return "expected Arrow stream for " + std::string(name); }
inline constexpr const char* kArrowCArrayTuple =
    "__arrow_c_array__ must return a tuple of (schema capsule, array capsule)";
inline constexpr const char* kNotArrayLike =
    "Expected object with __arrow_c_array__ method or implementing buffer protocol.";
inline constexpr const char* kZeroLengthDimension = "0-length dimension not currently supported.";
inline constexpr const char* kBufferNotContiguous = "Buffer is not C contiguous";
inline constexpr const char* kBufferNotOneDimensional = "Expected a one-dimensional buffer";

// The shape of the schema and array trees (schema or array prefix).
inline constexpr const char* kNegativeChildCount = "negative child count";
inline constexpr const char* kMissingChildList = "missing child list";
inline std::string missing_child(std::int64_t index) { return "missing child " + std::to_string(index); }
inline std::string released_child(std::int64_t index) { return "released child " + std::to_string(index); }
inline std::string nested_too_deep(int levels) { return "nested deeper than " + std::to_string(levels) + " levels"; }
// "expected 1 child for {type}, found {n}" (no children, 2 children, ...).
inline std::string child_count_mismatch(std::int64_t expected, std::string_view type_display, std::int64_t found) {
  const std::string want = expected == 0   ? std::string("no children")
                           : expected == 1 ? std::string("1 child")
                                           : std::to_string(expected) + " children";
  return "expected " + want + " for " + std::string(type_display) + ", found " + std::to_string(found);
}
inline constexpr const char* kDictionaryOnPlainType = "dictionary attached to a non-dictionary type";
inline constexpr const char* kDictionaryMissing = "dictionary-encoded array without a dictionary";
inline constexpr const char* kDictionaryReleased = "released dictionary";

// What is malformed in an imported array's buffers (array prefix).
inline constexpr const char* kNegativeLength = "negative length";
inline constexpr const char* kNegativeOffset = "negative offset";
inline constexpr const char* kLengthOffsetOverflow = "length plus offset overflows";
inline constexpr const char* kMissingBufferList = "missing buffer list";
inline std::string buffer_count(std::int64_t expected, std::string_view type_display, std::int64_t found) {
  return "expected " + std::to_string(expected) + " buffers for " + std::string(type_display) + ", found " +
         std::to_string(found);
}
inline std::string view_buffer_count(std::string_view type_display, std::int64_t found) {
  return "expected at least 3 buffers for " + std::string(type_display) + ", found " + std::to_string(found);
}
inline constexpr const char* kNullCountAboveLength = "null count exceeds length";
inline constexpr const char* kNullsWithoutBitmap = "null count above zero without a validity bitmap";
inline constexpr const char* kMissingValuesBuffer = "missing values buffer";
inline constexpr const char* kBufferSizeOverflow = "buffer size overflows";
inline constexpr const char* kMissingOffsetsBuffer = "missing offsets buffer";
inline constexpr const char* kNegativeStringOffset = "negative string offset";
inline std::string string_offsets_decrease(std::int64_t row) {
  return "string offsets decrease at row " + std::to_string(row);
}
inline constexpr const char* kMissingStringData = "missing string data buffer";
inline constexpr const char* kMissingViewsBuffer = "missing views buffer";
inline constexpr const char* kMissingVariadicSizes = "missing variadic buffer sizes";
inline constexpr const char* kMissingViewData = "missing view data buffer";
inline std::string negative_view_length(std::int64_t row) {
  return "negative view length at row " + std::to_string(row);
}
inline std::string view_buffer_index(std::int64_t row) {
  return "view buffer index out of range at row " + std::to_string(row);
}
inline std::string view_range_outside(std::int64_t row) {
  return "view range outside its data buffer at row " + std::to_string(row);
}

// ---- typed columns (utils/py_helpers.h) ---------------------------------------

inline std::string wrong_arrow_type(std::string_view type_word, std::string_view name) {
  return "expected " + std::string(type_word) + " Arrow array for " + std::string(name);
}
inline std::string arrow_array_nulls(std::string_view name) {
  return "Arrow array for " + std::string(name) + " must not contain nulls";
}
inline constexpr const char* kIndexArrayType = "expected uint64 Arrow index array";
inline constexpr const char* kIndexArrayNulls = "Arrow index arrays must not contain nulls";

// ---- NumPy ------------------------------------------------------------------

inline constexpr const char* kNotNdarrayFmt = "expected a one-dimensional numpy.ndarray, got %.200s";
inline constexpr const char* kNdarrayDtypeFmt =
    "expected a one-dimensional numpy.ndarray of dtype %S, got a %d-dimensional array of dtype %S";
inline constexpr const char* kNumpyImportFailed = "numpy could not be imported";  // when NumPy gave no error value
inline constexpr const char* kArrayNotContiguous = "The given array is not contiguous or is misaligned.";

// ---- the result array (trakelo.Array) -----------------------------------------

inline constexpr const char* kNumpyFromNulls = "Cannot create numpy array from arrow array with nulls.";
inline constexpr const char* kArrowCArrayArgs = "__arrow_c_array__() takes at most 1 argument";
inline constexpr const char* kArrayUnexpectedKeyword = "__array__() got an unexpected keyword argument";
inline constexpr const char* kToNumpyArgs = "to_numpy() takes no arguments";
inline constexpr const char* kToPylistArgs = "to_pylist() takes no arguments";
inline constexpr const char* kArrayIndexOutOfRange = "trakelo.Array index out of range";
inline constexpr const char* kArrayIndexTypeFmt = "trakelo.Array indices must be integers or slices, not %.200s";

// ---- utility functions --------------------------------------------------------

inline constexpr const char* kHaversineBatchLengths = "lat1, lng1, lat2, and lng2 must have the same length";

// ---- the module and the exception edge ------------------------------------------

inline constexpr const char* kAllNotList = "'__all__' of the module must be a list";
inline constexpr const char* kNotModuleFmt = "expected a module, got %.200s";
// Internal errors (broken invariants of the extension itself).
inline constexpr const char* kAllAppendFailed = "could not append __name__ to __all__";
inline constexpr const char* kUnreadableDefaultFmt = "%s: unreadable default '%s' of parameter '%s'";
inline constexpr const char* kConfigFieldsDisagreeFmt = "%s: the text signature and the field table disagree";
inline constexpr const char* kUnregisteredBindingFmt = "binding '%s' is not in the module's registration list";
inline constexpr const char* kErrorIndicatorLost = "error indicator lost";
inline constexpr const char* kUnknownCppException = "unknown C++ exception";

}  // namespace trakelo::msg
