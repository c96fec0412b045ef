// Import of array arguments: the Arrow PyCapsule Interface (arrays and
// streams) over the C Data Interface, and the buffer protocol. Every buffer
// is checked against the declared length and offset at import, so kernels
// can index the resulting ColumnView freely; the tree of children and
// dictionaries must have the shape the schema declares, to a fixed depth.
// Imported arrays must be dropped with the interpreter lock held; a pending
// Python error survives their release.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/arrow_c_abi.h"
#include "utils/arrow_column.h"
#include "utils/python.h"

namespace trakelo::py {

struct ParsedType {
  TypeId id = TypeId::Other;
  TimeUnit unit = TimeUnit::Second;
  std::string timezone;
  std::string format;
  TypeId index_id = TypeId::Other;           // Dictionary: the key type
  std::unique_ptr<ParsedType> value_type;    // Dictionary: the value type
  std::vector<ParsedType> children;          // Nested types: one per child field
  std::string display() const;
};

class ImportedArray {
 public:
  ImportedArray() = default;
  ImportedArray(const ImportedArray&) = delete;
  ImportedArray& operator=(const ImportedArray&) = delete;
  ~ImportedArray();

  const ColumnView& view() const { return view_; }
  TypeId type() const { return type_.id; }
  const ParsedType& parsed_type() const { return type_; }
  std::size_t size() const { return view_.size(); }
  std::int64_t null_count() const { return view_.null_count; }

  // Takes over a live ArrowArray (marking the source released) described
  // by `type`; validates it and throws ValueError when it is malformed.
  static std::unique_ptr<ImportedArray> from_c(ArrowArray* source, ParsedType type);
  static std::unique_ptr<ImportedArray> from_buffer(PyObject* obj);

 private:
  void build_view();
  // `p` when it is aligned for elements of `align` bytes, else an owned
  // aligned copy of its first `bytes` bytes.
  const void* aligned(const void* p, std::int64_t bytes, std::size_t align);

  ParsedType type_;
  ArrowArray array_{};     // owned when array_.release != nullptr
  bool owns_array_ = false;
  Py_buffer buffer_{};
  bool owns_buffer_ = false;
  ColumnView view_{};
  std::vector<const std::uint8_t*> view_buffers_;
  std::vector<std::int64_t> view_buffer_sizes_;
  std::unique_ptr<ImportedArray> dictionary_;
  std::vector<std::vector<std::uint64_t>> aligned_copies_;
};

using Array = std::unique_ptr<ImportedArray>;

// Any object with __arrow_c_array__, else the buffer protocol; ValueError
// otherwise.
Array import_array(PyObject* obj);
// Only objects with __arrow_c_array__: ValueError "expected Arrow array for {name}".
Array extract_arrow_array(PyObject* obj, const char* name);
// An object with __arrow_c_stream__, read to its end: one array per chunk,
// all of the stream schema's type. ValueError "expected Arrow stream for {name}".
std::vector<Array> import_stream(PyObject* obj, const char* name);

ParsedType parse_schema(const ArrowSchema* schema);

}  // namespace trakelo::py
