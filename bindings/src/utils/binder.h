// The scalar argument converters. Binding itself is the record of each
// function's text signature (utils/signature.h): inside TRAKELO_FUNCTION,
// `auto a = bind(args, nargs, kwnames)`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/python.h"

namespace trakelo::py {

// Re-raises a pending TypeError as "argument '{name}': {message}" chained to
// the original; any other pending exception is left unchanged. Always throws.
[[noreturn]] void rethrow_argument_error(const char* name);

double arg_f64(PyObject* o, const char* name);
std::int64_t arg_i64(PyObject* o, const char* name);
std::uint64_t arg_u64(PyObject* o, const char* name);
std::uint32_t arg_u32(PyObject* o, const char* name);
std::uint8_t arg_u8(PyObject* o, const char* name);
std::optional<std::uint64_t> arg_optional_u64(PyObject* o, const char* name);  // None or absent -> nullopt
bool arg_bool(PyObject* o, const char* name);
std::string arg_str(PyObject* o, const char* name);
bool is_none(PyObject* o);

}  // namespace trakelo::py
