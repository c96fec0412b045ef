/*
 * Holds kernel results in a shared Storage block and exposes them to Python as `trakelo.Array`.
 * Each Python object keeps a heap-allocated shared_ptr to its Storage, and each array exported
 * through `__arrow_c_array__` holds another reference in its private data, so the buffers live
 * until the last of them is released. Builders move a kernel's vector into a shared holder and
 * point the Storage at its data, while slicing copies into new buffers. `ready_arrow_array_type`
 * must succeed before `wrap` allocates any object. NumPy conversion views fixed-width values in
 * place, but builds new arrays for booleans and strings.
 */
#include "utils/arrow_result.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "utils/arrow_c_abi.h"
#include "utils/numpy_bridge.h"
#include "utils/py_messages.h"

namespace trakelo::py {

namespace {

// Buffers shared by the Python object and every array it exports; freed
// when the last holder lets go, from any thread, without the lock.
struct Storage {
  TypeId type = TypeId::Null;
  // Schema capsules point at this string without copying it, so it must be a static string such as
  // an Arrow format literal.
  const char* format = "n";
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::shared_ptr<void> values;   // keeps the values buffer alive
  // Points into the object held by `values`: packed bits for Boolean, `length + 1` int32 offsets
  // for Utf8, and raw values otherwise.
  const void* values_ptr = nullptr;
  std::vector<std::uint8_t> validity;  // empty: no bitmap
  std::shared_ptr<void> data;     // string bytes
  const void* data_ptr = nullptr;
};

// The object comes from `tp_alloc`, which runs no C++ constructors, so the shared_ptr lives on the
// heap: `wrap` creates it and `array_dealloc` deletes it.
struct ArrayObject {
  PyObject_HEAD
  std::shared_ptr<Storage>* storage;
};

// Private data of an exported ArrowArray. The shared reference lets a consumer keep the buffers
// after the Python object is gone, and `buffers` must live as long as the ArrowArray because
// `a->buffers` points into it.
struct ExportedArray {
  std::shared_ptr<Storage> storage;
  const void* buffers[3];
};

// Deleting the private data drops the export's Storage reference. Clearing `release` marks the
// struct released, as the C Data Interface requires.
void release_exported_array(ArrowArray* a) {
  delete static_cast<ExportedArray*>(a->private_data);
  a->release = nullptr;
}

// The schema owns nothing: its format is static, its name is a literal and it has no children or
// metadata. Release therefore only marks it released.
void release_exported_schema(ArrowSchema* s) {
  s->release = nullptr;
}

// A consumer that moved the struct out has already cleared `release`, so only the struct memory is
// freed. Otherwise the export is released here first.
void capsule_release_array(PyObject* cap) {
  auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(cap, "arrow_array"));
  if (a) {
    if (a->release) a->release(a);
    delete a;
  }
}

void capsule_release_schema(PyObject* cap) {
  auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(cap, "arrow_schema"));
  if (s) {
    if (s->release) s->release(s);
    delete s;
  }
}

// Every exported field is nullable and unnamed. If the capsule cannot be made, the bare struct is
// deleted, since nothing else was allocated.
PyObject* make_schema_capsule(const Storage& st) {
  auto* s = new ArrowSchema{};
  s->format = st.format;  // static string
  s->name = "";
  s->metadata = nullptr;
  s->flags = ARROW_FLAG_NULLABLE;
  s->release = release_exported_schema;
  PyObject* cap = PyCapsule_New(s, "arrow_schema", capsule_release_schema);
  if (!cap) delete s;
  return cap;
}

// Buffers follow the Arrow layout: validity (null when there is no bitmap), then values or
// offsets, then string bytes. The offset is always 0 because slices own their copies.
PyObject* make_array_capsule(const std::shared_ptr<Storage>& st) {
  auto* priv = new ExportedArray{st, {nullptr, nullptr, nullptr}};
  priv->buffers[0] = st->validity.empty() ? nullptr : st->validity.data();
  priv->buffers[1] = st->values_ptr;
  priv->buffers[2] = st->data_ptr;
  auto* a = new ArrowArray{};
  a->length = st->length;
  a->null_count = st->null_count;
  a->offset = 0;
  a->n_buffers = st->type == TypeId::Utf8 ? 3 : 2;
  a->n_children = 0;
  a->buffers = priv->buffers;
  a->release = release_exported_array;
  a->private_data = priv;
  PyObject* cap = PyCapsule_New(a, "arrow_array", capsule_release_array);
  // A failed capsule never reaches a consumer, so the release callback frees the private data and
  // the struct is deleted here.
  if (!cap) {
    a->release(a);
    delete a;
  }
  return cap;
}

// `self` must be a `trakelo.Array`, because the cast is not checked.
Storage& storage_of(PyObject* self) { return **reinterpret_cast<ArrayObject*>(self)->storage; }

// Bits are LSB-first. For example, i = 10 reads byte 1, bit 2.
bool bit_at(const std::uint8_t* bits, std::int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

bool valid_at(const Storage& st, std::int64_t i) { return st.validity.empty() || bit_at(st.validity.data(), i); }

// Returns -1 for Boolean, Utf8 and Null. `to_numpy_impl` handles the first two before it calls
// this.
int numpy_type(TypeId t) {
  switch (t) {
    case TypeId::Float64: return NPY_FLOAT64;
    case TypeId::Float32: return NPY_FLOAT32;
    case TypeId::Int64: return NPY_INT64;
    case TypeId::Int32: return NPY_INT32;
    case TypeId::UInt64: return NPY_UINT64;
    case TypeId::UInt32: return NPY_UINT32;
    case TypeId::UInt16: return NPY_UINT16;
    case TypeId::UInt8: return NPY_UINT8;
    default: return -1;
  }
}

PyObject* to_numpy_impl(PyObject* self) {
  Storage& st = storage_of(self);
  // The checks come before any allocation, so an array with nulls raises without building
  // anything.
  if (st.null_count > 0) raise_value_error(msg::kNumpyFromNulls);
  ensure_numpy();
  npy_intp dims[1] = {static_cast<npy_intp>(st.length)};
  // Arrow booleans are bit-packed and NumPy bools take a byte each, so a new array is filled value
  // by value.
  if (st.type == TypeId::Boolean) {
    Ref arr(PyArray_SimpleNew(1, dims, NPY_BOOL));
    if (!arr) throw_error_already_set();
    auto* out = static_cast<std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    const auto* bits = static_cast<const std::uint8_t*>(st.values_ptr);
    for (std::int64_t i = 0; i < st.length; ++i) out[i] = bit_at(bits, i);
    return arr.release();
  }
  if (st.type == TypeId::Utf8) {
    Ref list(PyList_New(st.length));
    if (!list) throw_error_already_set();
    const auto* off = static_cast<const std::int32_t*>(st.values_ptr);
    const auto* bytes = static_cast<const char*>(st.data_ptr);
    for (std::int64_t i = 0; i < st.length; ++i) {
      // Entry i spans offsets i to i+1. With "replace", malformed UTF-8 becomes replacement
      // characters instead of raising.
      PyObject* s = PyUnicode_DecodeUTF8(bytes + off[i], off[i + 1] - off[i], "replace");
      if (!s) throw_error_already_set();
      PyList_SET_ITEM(list.get(), i, s);
    }
    Ref arr(PyArray_FROM_OTF(list.get(), NPY_OBJECT, NPY_ARRAY_DEFAULT));
    if (!arr) throw_error_already_set();
    return arr.release();
  }
  const int t = numpy_type(st.type);
  // A read-only view over the shared buffer; the array keeps this object alive.
  Ref arr(PyArray_New(&PyArray_Type, 1, dims, t, nullptr, st.length ? const_cast<void*>(st.values_ptr) : nullptr, 0,
                      0, nullptr));
  if (!arr) throw_error_already_set();
  // `PyArray_SetBaseObject` steals a reference, so this increment is what keeps `self`, and with
  // it the buffer, alive for the array.
  Py_INCREF(self);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), self) < 0) throw_error_already_set();
  return arr.release();
}

// Validity is checked first, so the 0 stored at null slots by the nullable builders never reaches
// Python. Float32 is widened to a Python float.
PyObject* item(const Storage& st, std::int64_t i) {
  if (!valid_at(st, i)) Py_RETURN_NONE;
  switch (st.type) {
    case TypeId::Float64: return PyFloat_FromDouble(static_cast<const double*>(st.values_ptr)[i]);
    case TypeId::Float32: return PyFloat_FromDouble(static_cast<const float*>(st.values_ptr)[i]);
    case TypeId::Int64: return PyLong_FromLongLong(static_cast<const std::int64_t*>(st.values_ptr)[i]);
    case TypeId::Int32: return PyLong_FromLong(static_cast<const std::int32_t*>(st.values_ptr)[i]);
    case TypeId::UInt64: return PyLong_FromUnsignedLongLong(static_cast<const std::uint64_t*>(st.values_ptr)[i]);
    case TypeId::UInt32: return PyLong_FromUnsignedLong(static_cast<const std::uint32_t*>(st.values_ptr)[i]);
    case TypeId::UInt16: return PyLong_FromUnsignedLong(static_cast<const std::uint16_t*>(st.values_ptr)[i]);
    case TypeId::UInt8: return PyLong_FromUnsignedLong(static_cast<const std::uint8_t*>(st.values_ptr)[i]);
    case TypeId::Boolean:
      return PyBool_FromLong(bit_at(static_cast<const std::uint8_t*>(st.values_ptr), i));
    case TypeId::Utf8: {
      const auto* off = static_cast<const std::int32_t*>(st.values_ptr);
      return PyUnicode_DecodeUTF8(static_cast<const char*>(st.data_ptr) + off[i], off[i + 1] - off[i], "replace");
    }
    default: Py_RETURN_NONE;
  }
}

// Bytes per value of the fixed-width types (0 for bits and strings).
std::size_t value_width(TypeId t) {
  switch (t) {
    case TypeId::Float64:
    case TypeId::Int64:
    case TypeId::UInt64: return 8;
    case TypeId::Float32:
    case TypeId::Int32:
    case TypeId::UInt32: return 4;
    case TypeId::UInt16: return 2;
    case TypeId::UInt8: return 1;
    default: return 0;
  }
}

// Bits at(0), ..., at(n - 1) of a bitmap, packed from bit 0.
template <class At>
std::vector<std::uint8_t> gather_bits(const std::uint8_t* bits, At at, std::size_t n) {
  // The output is zero-filled, so padding bits beyond n stay 0. For example, at(k) = 2 + 3k with n
  // = 3 copies source bits 2, 5 and 8 into bits 0, 1 and 2.
  std::vector<std::uint8_t> out((n + 7) / 8, 0);
  for (std::size_t k = 0; k < n; ++k)
    if (bit_at(bits, at(k))) out[k >> 3] |= static_cast<std::uint8_t>(1u << (k & 7));
  return out;
}

// Values start, start + step, ... (n of them, all in range) copied into new
// buffers of the same type; results are immutable, so a slice owns its copy.
std::shared_ptr<Storage> slice_of(const Storage& st, Py_ssize_t start, Py_ssize_t step, Py_ssize_t n) {
  auto out = std::make_shared<Storage>();
  out->type = st.type;
  out->format = st.format;
  out->length = n;
  const auto at = [&](std::size_t k) {
    // Computed in int64, so a negative step walks backwards. For example, start 4, step -2 and n 3
    // give 4, 2 and 0.
    return static_cast<std::int64_t>(start) + static_cast<std::int64_t>(k) * static_cast<std::int64_t>(step);
  };
  const std::size_t count = static_cast<std::size_t>(n);
  if (st.null_count > 0) {
    std::vector<std::uint8_t> validity = gather_bits(st.validity.data(), at, count);
    std::int64_t valid = 0;
    // Padding bits are zero, so popcount counts exactly the valid values among the first n.
    for (std::uint8_t b : validity) valid += std::popcount(b);
    // A slice with no nulls keeps an empty bitmap and a null count of 0, like every builder in
    // this file.
    if (valid < n) {
      out->validity = std::move(validity);
      out->null_count = n - valid;
    }
  }
  if (st.type == TypeId::Boolean) {
    auto packed =
        std::make_shared<std::vector<std::uint8_t>>(gather_bits(static_cast<const std::uint8_t*>(st.values_ptr), at, count));
    out->values_ptr = packed->data();
    out->values = std::move(packed);
  } else if (st.type == TypeId::Utf8) {
    const auto* off = static_cast<const std::int32_t*>(st.values_ptr);
    const auto* bytes = static_cast<const std::uint8_t*>(st.data_ptr);
    // Offsets are rebased to start at 0, because only the selected strings are copied into `data`.
    auto offsets = std::make_shared<std::vector<std::int32_t>>(count + 1, 0);
    auto data = std::make_shared<std::vector<std::uint8_t>>();
    for (std::size_t k = 0; k < count; ++k) {
      const std::int64_t i = at(k);
      data->insert(data->end(), bytes + off[i], bytes + off[i + 1]);
      (*offsets)[k + 1] = static_cast<std::int32_t>(data->size());  // within the source's 32-bit total
    }
    out->values_ptr = offsets->data();
    out->values = std::move(offsets);
    out->data_ptr = data->data();
    out->data = std::move(data);
  } else {
    const std::size_t w = value_width(st.type);
    // Whole 64-bit words, so that every value width stays aligned.
    auto values = std::make_shared<std::vector<std::uint64_t>>((count * w + 7) / 8);
    auto* dst = reinterpret_cast<std::uint8_t*>(values->data());
    const auto* src = static_cast<const std::uint8_t*>(st.values_ptr);
    for (std::size_t k = 0; k < count; ++k)
      std::memcpy(dst + k * w, src + static_cast<std::size_t>(at(k)) * w, w);
    out->values_ptr = values->data();
    out->values = std::move(values);
  }
  return out;
}

// These names appear in `repr` and in the `type` getter. Null and any unlisted type show as
// "null".
const char* type_name(TypeId t) {
  switch (t) {
    case TypeId::Float64: return "double";
    case TypeId::Float32: return "float";
    case TypeId::Int64: return "int64";
    case TypeId::Int32: return "int32";
    case TypeId::UInt64: return "uint64";
    case TypeId::UInt32: return "uint32";
    case TypeId::UInt16: return "uint16";
    case TypeId::UInt8: return "uint8";
    case TypeId::Boolean: return "bool";
    case TypeId::Utf8: return "string";
    default: return "null";
  }
}

// Exceptions must not cross into the interpreter, so this wrapper turns any C++ exception into a
// Python error and returns null. One wrapper is instantiated per method.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* method_guard(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) noexcept {
  try {
    return F(self, a, n, k);
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

PyObject* m_arrow_c_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // At most one positional argument (a requested schema) is accepted, and it is not consulted.
  if (nargs > 1) raise_type_error(msg::kArrowCArrayArgs);
  auto& sp = *reinterpret_cast<ArrayObject*>(self)->storage;
  Ref schema(make_schema_capsule(*sp));
  if (!schema) throw_error_already_set();
  Ref array(make_array_capsule(sp));
  if (!array) throw_error_already_set();
  // `PyTuple_Pack` takes its own references, and the `Ref`s drop theirs on return. A null result
  // leaves Python's error set for the caller.
  return PyTuple_Pack(2, schema.get(), array.get());
}

PyObject* m_arrow_c_schema(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  return make_schema_capsule(storage_of(self));
}

// With METH_FASTCALL | METH_KEYWORDS, keyword values follow the positional ones in `args`. The
// value for `kwnames[k]` is therefore `args[nargs + k]`.
PyObject* m_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* dtype = nargs > 0 ? args[0] : nullptr;
  PyObject* copy = nargs > 1 ? args[1] : nullptr;
  if (kwnames) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (PyUnicode_CompareWithASCIIString(key, "dtype") == 0) dtype = args[nargs + k];
      else if (PyUnicode_CompareWithASCIIString(key, "copy") == 0) copy = args[nargs + k];
      else raise_type_error(msg::kArrayUnexpectedKeyword);
    }
  }
  Ref arr(to_numpy_impl(self));
  if (dtype && dtype != Py_None) {
    PyArray_Descr* descr = nullptr;
    if (!PyArray_DescrConverter(dtype, &descr)) throw_error_already_set();
    // `PyArray_CastToType` takes over the reference to `descr` and returns a new array. An
    // explicit dtype skips the `copy` handling.
    Ref cast(PyArray_CastToType(reinterpret_cast<PyArrayObject*>(arr.get()), descr, 0));
    if (!cast) throw_error_already_set();
    return cast.release();
  }
  // Only `True` forces a copy. `False` and `None` both return the conversion as it is.
  if (copy == Py_True) {
    return PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(arr.get()), NPY_CORDER);
  }
  return arr.release();
}

PyObject* m_to_numpy(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject*) {
  if (nargs) raise_type_error(msg::kToNumpyArgs);
  return to_numpy_impl(self);
}

PyObject* m_to_pylist(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject*) {
  if (nargs) raise_type_error(msg::kToPylistArgs);
  Storage& st = storage_of(self);
  // `PyList_SET_ITEM` steals each new item. If an item fails, the `Ref` frees the partly filled
  // list.
  Ref list(PyList_New(st.length));
  if (!list) throw_error_already_set();
  for (std::int64_t i = 0; i < st.length; ++i) {
    PyObject* o = item(st, i);
    if (!o) throw_error_already_set();
    PyList_SET_ITEM(list.get(), i, o);
  }
  return list.release();
}

// Each entry goes through `method_guard`. The cast via `void (*)()` fits the
// fastcall-with-keywords signature into `PyCFunction`. Docstrings start with a "--" signature
// line, which CPython exposes as `__text_signature__`.
PyMethodDef array_methods[] = {
    {"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_guard<m_arrow_c_array>)),
     METH_FASTCALL | METH_KEYWORDS, "__arrow_c_array__($self, requested_schema=None, /)\n--\n\nExport through the Arrow PyCapsule Interface."},
    {"__arrow_c_schema__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_guard<m_arrow_c_schema>)),
     METH_FASTCALL | METH_KEYWORDS, "__arrow_c_schema__($self, /)\n--\n\nExport the field's type through the Arrow PyCapsule Interface."},
    {"__array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_guard<m_array>)),
     METH_FASTCALL | METH_KEYWORDS, "__array__($self, dtype=None, copy=None)\n--\n\nConvert to a NumPy array."},
    {"to_numpy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_guard<m_to_numpy>)),
     METH_FASTCALL | METH_KEYWORDS, "to_numpy($self, /)\n--\n\nA read-only NumPy view of the values (a new array for booleans)."},
    {"to_pylist", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_guard<m_to_pylist>)),
     METH_FASTCALL | METH_KEYWORDS, "to_pylist($self, /)\n--\n\nThe values as a list of Python objects, None for nulls."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* get_type_name(PyObject* self, void*) { return PyUnicode_FromString(type_name(storage_of(self).type)); }
PyObject* get_null_count(PyObject* self, void*) { return PyLong_FromLongLong(storage_of(self).null_count); }

PyGetSetDef array_getset[] = {
    {"type", get_type_name, nullptr, "Name of the element type.", nullptr},
    {"null_count", get_null_count, nullptr, "Number of null values.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Serves both the sequence and the mapping length slots.
Py_ssize_t array_len(PyObject* self) { return static_cast<Py_ssize_t>(storage_of(self).length); }

// Declared ahead because `array_subscript` needs it before `array_type` is defined.
PyObject* wrap(std::shared_ptr<Storage> st);

// Sequence item (also what iteration walks): Python adds the length to a
// negative index before it gets here.
PyObject* array_item(PyObject* self, Py_ssize_t i) noexcept {
  try {
    const Storage& st = storage_of(self);
    if (i < 0 || i >= st.length) {
      PyErr_SetString(PyExc_IndexError, msg::kArrayIndexOutOfRange);
      return nullptr;
    }
    return item(st, i);
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

// result[i] (negative counted from the end) or result[a:b:c], a new array.
PyObject* array_subscript(PyObject* self, PyObject* key) noexcept {
  try {
    const Storage& st = storage_of(self);
    if (PyIndex_Check(key)) {
      // Integers too large for Py_ssize_t raise IndexError rather than OverflowError.
      Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
      if (i == -1 && PyErr_Occurred()) return nullptr;
      // For example, with length 5, -1 becomes 4, while -7 becomes -2 and is rejected by
      // `array_item`.
      if (i < 0) i += static_cast<Py_ssize_t>(st.length);
      return array_item(self, i);
    }
    if (PySlice_Check(key)) {
      Py_ssize_t start = 0, stop = 0, step = 0;
      // A zero step fails here with Python's ValueError.
      if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
      // This clamps to the length and returns the count. For example, length 10 and [8:2:-3] give
      // start 8, step -3 and n = 2, which selects 8 and 5.
      const Py_ssize_t n = PySlice_AdjustIndices(static_cast<Py_ssize_t>(st.length), &start, &stop, step);
      return wrap(slice_of(st, start, step, n));
    }
    PyErr_Format(PyExc_TypeError, msg::kArrayIndexTypeFmt, Py_TYPE(key)->tp_name);
    return nullptr;
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

// A proper iterable, so that pandas and others take a result for a column
// rather than a scalar to broadcast.
PyObject* array_iter(PyObject* self) noexcept { return PySeqIter_New(self); }

PyObject* array_repr(PyObject* self) noexcept {
  try {
    Storage& st = storage_of(self);
    std::string head = std::string("trakelo.Array<") + type_name(st.type) + ">[";
    Ref parts(PyUnicode_FromString(head.c_str()));
    if (!parts) return nullptr;
    // Up to 10 values are shown in full. Longer arrays show the first 6, so length 25 prints six
    // values, then ", ... (25 values)".
    const std::int64_t shown = st.length <= 10 ? st.length : 6;
    std::string body;
    for (std::int64_t i = 0; i < shown; ++i) {
      Ref o(item(st, i));
      if (!o) return nullptr;
      Ref r(PyObject_Repr(o.get()));
      if (!r) return nullptr;
      if (i) body += ", ";
      body += PyUnicode_AsUTF8(r.get());
    }
    if (shown < st.length) body += ", ... (" + std::to_string(st.length) + " values)";
    return PyUnicode_FromString((head + body + "]").c_str());
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

// Deleting the heap shared_ptr drops only this object's reference. Exported arrays and NumPy views
// keep the Storage alive as described above.
void array_dealloc(PyObject* self) {
  delete reinterpret_cast<ArrayObject*>(self)->storage;
  Py_TYPE(self)->tp_free(self);
}

// These are static slot tables, filled once by `ready_arrow_array_type`.
PySequenceMethods array_sequence{};
PyMappingMethods array_mapping{};
PyTypeObject array_type{PyVarObject_HEAD_INIT(nullptr, 0)};

// The type must already be readied. Ownership of `st` moves into the new object.
PyObject* wrap(std::shared_ptr<Storage> st) {
  PyTypeObject* t = &array_type;
  PyObject* o = t->tp_alloc(t, 0);
  if (!o) throw_error_already_set();
  reinterpret_cast<ArrayObject*>(o)->storage = new std::shared_ptr<Storage>(std::move(st));
  return o;
}

// The vector is moved into the holder, so its heap buffer, and therefore `values_ptr`, stays where
// the kernel wrote it. The allocator parameter lets vectors with other allocators through as well.
template <class T, class A>
PyObject* from_vector(std::vector<T, A>&& v, TypeId type, const char* format) {
  auto st = std::make_shared<Storage>();
  st->type = type;
  st->format = format;
  st->length = static_cast<std::int64_t>(v.size());
  auto holder = std::make_shared<std::vector<T, A>>(std::move(v));
  st->values_ptr = holder->data();
  st->values = std::move(holder);
  return wrap(std::move(st));
}

// Each non-zero byte sets its bit, LSB-first. For example, {1, 0, 2} packs to 0b101.
std::vector<std::uint8_t> pack_bits(const std::uint8_t* bytes, std::size_t n) {
  std::vector<std::uint8_t> bits((n + 7) / 8, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i]) bits[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
  return bits;
}

}  // namespace

int ready_arrow_array_type() {
  PyTypeObject& t = array_type;
  // Readying twice is harmless: a type already marked ready returns 0 at once.
  if (t.tp_flags & Py_TPFLAGS_READY) return 0;
  // Both sequence and mapping slots are filled, so `len()`, iteration and integer or slice
  // subscripts all work.
  array_sequence.sq_length = array_len;
  array_sequence.sq_item = array_item;
  array_mapping.mp_length = array_len;
  array_mapping.mp_subscript = array_subscript;
  t.tp_name = "trakelo.Array";
  t.tp_basicsize = sizeof(ArrayObject);
  t.tp_dealloc = array_dealloc;
  t.tp_repr = array_repr;
  t.tp_as_sequence = &array_sequence;
  t.tp_as_mapping = &array_mapping;
  t.tp_iter = array_iter;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "An Arrow array returned by trakelo (Arrow PyCapsule Interface, NumPy and list conversion).";
  t.tp_methods = array_methods;
  t.tp_getset = array_getset;
  return PyType_Ready(&t);
}

PyTypeObject* arrow_array_type() { return &array_type; }

PyObject* f64_results_into_arrow(std::vector<double>&& v) { return from_vector(std::move(v), TypeId::Float64, "g"); }
PyObject* f64_results_into_arrow(UninitVector<double>&& v) { return from_vector(std::move(v), TypeId::Float64, "g"); }
PyObject* u32_results_into_arrow(UninitVector<std::uint32_t>&& v) {
  return from_vector(std::move(v), TypeId::UInt32, "I");
}
PyObject* u64_results_into_arrow(UninitVector<std::uint64_t>&& v) {
  return from_vector(std::move(v), TypeId::UInt64, "L");
}
PyObject* f32_results_into_arrow(std::vector<float>&& v) { return from_vector(std::move(v), TypeId::Float32, "f"); }
PyObject* i64_results_into_arrow(std::vector<std::int64_t>&& v) { return from_vector(std::move(v), TypeId::Int64, "l"); }
PyObject* i32_results_into_arrow(std::vector<std::int32_t>&& v) { return from_vector(std::move(v), TypeId::Int32, "i"); }
PyObject* u32_results_into_arrow(std::vector<std::uint32_t>&& v) { return from_vector(std::move(v), TypeId::UInt32, "I"); }
PyObject* u16_results_into_arrow(std::vector<std::uint16_t>&& v) { return from_vector(std::move(v), TypeId::UInt16, "S"); }
PyObject* u64_results_into_arrow(std::vector<std::uint64_t>&& v) { return from_vector(std::move(v), TypeId::UInt64, "L"); }
PyObject* u8_results_into_arrow(std::vector<std::uint8_t>&& v) { return from_vector(std::move(v), TypeId::UInt8, "C"); }

// Unlike the numeric builders, this copies: the bytes are packed into a new bit buffer.
PyObject* bool_results_into_arrow(const std::vector<std::uint8_t>& v) {
  auto st = std::make_shared<Storage>();
  st->type = TypeId::Boolean;
  st->format = "b";
  st->length = static_cast<std::int64_t>(v.size());
  auto bits = std::make_shared<std::vector<std::uint8_t>>(pack_bits(v.data(), v.size()));
  st->values_ptr = bits->data();
  st->values = std::move(bits);
  return wrap(std::move(st));
}

PyObject* bool_results_into_arrow(const std::vector<bool>& v) {
  // Widens `vector<bool>` to one byte per element so that the byte overload can pack it.
  std::vector<std::uint8_t> bytes(v.begin(), v.end());
  return bool_results_into_arrow(bytes);
}

// The bitmap is allocated all-ones only at the first non-finite value, so all-finite input keeps
// no bitmap. For example, {1.0, NaN, inf} gives the validity byte 0xF9 and a null count of 2.
PyObject* f64_results_into_arrow_nullable(std::vector<double>&& v) {
  std::vector<std::uint8_t> validity;
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) {
      if (validity.empty()) validity.assign((v.size() + 7) / 8, 0xFF);
      validity[i >> 3] &= static_cast<std::uint8_t>(~(1u << (i & 7)));
      v[i] = 0.0;
      ++nulls;
    }
  }
  Ref out(f64_results_into_arrow(std::move(v)));
  // Attaching the bitmap after `wrap` is fine because the object has not been handed out or
  // exported yet.
  if (nulls) {
    Storage& st = storage_of(out.get());
    st.validity = std::move(validity);
    st.null_count = nulls;
  }
  return out.release();
}

PyObject* u64_results_into_arrow_nullable(std::vector<std::uint64_t>&& v) {
  std::vector<std::uint8_t> validity;
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The all-ones value is the null sentinel, and it is replaced by 0.
    if (v[i] == ~std::uint64_t{0}) {
      if (validity.empty()) validity.assign((v.size() + 7) / 8, 0xFF);
      validity[i >> 3] &= static_cast<std::uint8_t>(~(1u << (i & 7)));
      v[i] = 0;
      ++nulls;
    }
  }
  Ref out(u64_results_into_arrow(std::move(v)));
  if (nulls) {
    Storage& st = storage_of(out.get());
    st.validity = std::move(validity);
    st.null_count = nulls;
  }
  return out.release();
}

PyObject* utf8_results_into_arrow(std::vector<std::int32_t>&& offsets, std::vector<std::uint8_t>&& bytes,
                                  std::vector<std::uint8_t>&& valid) {
  auto st = std::make_shared<Storage>();
  st->type = TypeId::Utf8;
  st->format = "u";
  // Empty offsets give a length-0 array with a single 0 offset, so the offsets buffer still has
  // its `length + 1` entries.
  st->length = offsets.empty() ? 0 : static_cast<std::int64_t>(offsets.size() - 1);
  if (offsets.empty()) offsets.push_back(0);
  auto off = std::make_shared<std::vector<std::int32_t>>(std::move(offsets));
  auto dat = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  st->values_ptr = off->data();
  st->values = off;
  st->data_ptr = dat->data();
  st->data = dat;
  // `valid` holds one byte per element, non-zero meaning valid. It becomes a bitmap only when at
  // least one entry is zero.
  if (!valid.empty()) {
    std::int64_t nulls = 0;
    for (auto b : valid) nulls += b ? 0 : 1;
    if (nulls) {
      st->validity = pack_bits(valid.data(), valid.size());
      st->null_count = nulls;
    }
  }
  return wrap(std::move(st));
}

}  // namespace trakelo::py
