/*
 * Imports Python columns for the kernels, through the Arrow C data interface (an
 * `__arrow_c_array__` capsule pair or the chunks of an `__arrow_c_stream__`) or, for objects
 * without `__arrow_c_array__`, through the buffer protocol. A schema is first parsed into a
 * ParsedType tree, with limits on nesting, child counts and dictionary key types.
 * ImportedArray::from_c then takes ownership of the ArrowArray, checks that its tree has the
 * parsed shape, and build_view validates lengths, buffers, offsets, view cells and dictionary keys
 * into a ColumnView. Misaligned buffers are copied into storage the ImportedArray owns. Each
 * release of producer memory runs with the pending Python error set aside, so an error raised
 * during checking reaches the caller.
 */
#include "utils/arrow_bridge.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "utils/py_messages.h"

namespace trakelo::py {

namespace {

// Depth starts at 1 for the top schema, and each child or dictionary adds one, so 64 levels are
// accepted and a 65th raises before it is read.
constexpr int kMaxNestingDepth = 64;  // levels, the top-level schema being the first

// Both helpers are noreturn, so callers use them as one-line checks with no else branch.
[[noreturn]] void malformed(const std::string& what) { raise_value_error(msg::malformed_arrow_array(what)); }
[[noreturn]] void malformed_schema(const std::string& what) { raise_value_error(msg::malformed_arrow_schema(what)); }

// Holds the pending Python error (if any) aside for its lifetime. A
// producer's release callback may run Python code (a ctypes or cffi
// exporter) that clears or replaces it, and release often runs while an
// argument error unwinds to the caller.
class PendingErrorKept {
 public:
#if PY_VERSION_HEX >= 0x030C0000
  // From Python 3.12 the raised exception is held as a single object, or NULL if none is pending.
  // Setting it back replaces, and so discards, any error left by code that ran in between.
  PendingErrorKept() : exc_(PyErr_GetRaisedException()) {}
  ~PendingErrorKept() { PyErr_SetRaisedException(exc_); }
#else
  // Before 3.12 the same is done with the type, value and traceback triple; PyErr_Restore takes
  // back the references PyErr_Fetch handed out.
  PendingErrorKept() { PyErr_Fetch(&type_, &value_, &tb_); }
  ~PendingErrorKept() { PyErr_Restore(type_, value_, tb_); }
#endif
  // A copy would hand back the same references twice, so copying is deleted.
  PendingErrorKept(const PendingErrorKept&) = delete;
  PendingErrorKept& operator=(const PendingErrorKept&) = delete;

 private:
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc_;
#else
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
#endif
};

// Releases an owned Arrow structure (array, schema or stream) once.
template <class T>
void release_keeping_error(T* s) {
  // A null release marks a structure that is already released or moved from, so a second call does
  // nothing.
  if (!s->release) return;
  // The error is set aside only around the callback, and not when nothing is released.
  const PendingErrorKept kept;
  s->release(s);
}

// Releases on scope exit, including during exceptions. Once from_c or a move has nulled the
// release pointer, the guard does nothing.
template <class T>
struct ReleaseGuard {
  T* s;
  ~ReleaseGuard() { release_keeping_error(s); }
};

// Drops a reference while keeping the pending error (the object may be a
// producer's capsule whose destructor releases what it holds).
void drop_keeping_error(Ref& r) {
  // Assigning an empty Ref drops the reference; any destructor this triggers runs with the pending
  // error set aside.
  const PendingErrorKept kept;
  r = Ref();
}

// Maps single-character formats to TypeId. Any longer format, such as "tsm:" or "+l", gives Other
// here and is resolved by parse_plain_format or declared_children.
TypeId primitive_from_format(std::string_view f) {
  if (f.size() != 1) return TypeId::Other;
  switch (f[0]) {
    case 'n': return TypeId::Null;
    case 'b': return TypeId::Boolean;
    case 'c': return TypeId::Int8;
    case 'C': return TypeId::UInt8;
    case 's': return TypeId::Int16;
    case 'S': return TypeId::UInt16;
    case 'i': return TypeId::Int32;
    case 'I': return TypeId::UInt32;
    case 'l': return TypeId::Int64;
    case 'L': return TypeId::UInt64;
    case 'e': return TypeId::Float16;
    case 'f': return TypeId::Float32;
    case 'g': return TypeId::Float64;
    case 'u': return TypeId::Utf8;
    case 'U': return TypeId::LargeUtf8;
    case 'z': return TypeId::Binary;
    case 'Z': return TypeId::LargeBinary;
    default: return TypeId::Other;
  }
}

// Names used in messages. Returns nullptr for timestamps, dictionaries and Other, so display() can
// build a fuller name or fall back to the raw format.
const char* simple_name(TypeId t) {
  switch (t) {
    case TypeId::Null: return "null";
    case TypeId::Boolean: return "bool";
    case TypeId::Int8: return "int8";
    case TypeId::Int16: return "int16";
    case TypeId::Int32: return "int32";
    case TypeId::Int64: return "int64";
    case TypeId::UInt8: return "uint8";
    case TypeId::UInt16: return "uint16";
    case TypeId::UInt32: return "uint32";
    case TypeId::UInt64: return "uint64";
    case TypeId::Float16: return "halffloat";
    case TypeId::Float32: return "float";
    case TypeId::Float64: return "double";
    case TypeId::Date32: return "date32[day]";
    case TypeId::Date64: return "date64[ms]";
    case TypeId::Utf8: return "string";
    case TypeId::LargeUtf8: return "large_string";
    case TypeId::Utf8View: return "string_view";
    case TypeId::Binary: return "binary";
    case TypeId::LargeBinary: return "large_binary";
    case TypeId::BinaryView: return "binary_view";
    default: return nullptr;
  }
}

// Counts the unset bits of [offset, offset + length), least significant bit first. For example,
// offset 5 and length 4 read bits 5 to 7 of byte 0 and bit 0 of byte 1.
std::int64_t count_nulls(const std::uint8_t* bits, std::int64_t offset, std::int64_t length) {
  std::int64_t valid = 0;
  for (std::int64_t i = 0; i < length; ++i) {
    const std::uint64_t b = static_cast<std::uint64_t>(offset + i);
    valid += (bits[b >> 3] >> (b & 7)) & 1;
  }
  return length - valid;
}

// Computes (length + offset) * width and returns false on any signed overflow; length 10, offset 2
// and width 8 give 96.
bool checked_extent(std::int64_t length, std::int64_t offset, std::int64_t width, std::int64_t& out) {
  std::int64_t n;
  if (__builtin_add_overflow(length, offset, &n)) return false;
  return !__builtin_mul_overflow(n, width, &out);
}

}  // namespace

// Timestamps show their unit and any timezone, as in "timestamp[ms, tz=UTC]". Dictionaries nest
// their value type's display, with "?" for an absent value type or a non-simple index. Other types
// use simple_name or quote the raw format.
std::string ParsedType::display() const {
  if (id == TypeId::Timestamp) {
    // Indexed by the TimeUnit value cast to int, so this relies on Second, Milli, Micro and Nano
    // being 0 to 3.
    static const char* units[] = {"s", "ms", "us", "ns"};
    std::string s = std::string("timestamp[") + units[static_cast<int>(unit)];
    if (!timezone.empty()) s += ", tz=" + timezone;
    return s + "]";
  }
  if (id == TypeId::Dictionary) {
    const char* k = simple_name(index_id);
    return "dictionary<values=" + (value_type ? value_type->display() : std::string("?")) +
           ", indices=" + (k ? k : "?") + ">";
  }
  if (const char* s = simple_name(id)) return s;
  return "arrow format '" + format + "'";
}

namespace {

// Children a format declares; -1 where any number is allowed (structs and
// nested formats this importer does not read). Only nested formats start
// with '+'.
std::int64_t declared_children(std::string_view f) {
  // Non-nested formats have no children.
  if (f.empty() || f[0] != '+') return 0;
  // Lists, large lists, list views, maps and fixed-size lists ("+w:" followed by the size) have
  // one child; run-end encoded ("+r") has two.
  if (f == "+l" || f == "+L" || f == "+vl" || f == "+vL" || f == "+m" || f.starts_with("+w:")) return 1;
  if (f == "+r") return 2;
  if (f.starts_with("+ud:") || f.starts_with("+us:")) {
    // A union lists its type ids after the four-character prefix, separated by commas: "+ud:0,1,2"
    // gives 3 children, and "+ud:" gives 0.
    const std::string_view ids = f.substr(4);
    return ids.empty() ? 0 : 1 + std::count(ids.begin(), ids.end(), ',');
  }
  // Structs and any other '+' format accept any number of children.
  return -1;
}

// Non-dictionary formats other than the nested ones.
void parse_plain_format(ParsedType& t) {
  const std::string_view f = t.format;
  t.id = primitive_from_format(f);
  if (t.id != TypeId::Other) return;
  // "vu" and "vz" are the string and binary view formats; "tdD" and "tdm" are dates in days and in
  // milliseconds.
  if (f == "vu") {
    t.id = TypeId::Utf8View;
  } else if (f == "vz") {
    t.id = TypeId::BinaryView;
  } else if (f == "tdD") {
    t.id = TypeId::Date32;
  } else if (f == "tdm") {
    t.id = TypeId::Date64;
  } else if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':') {
    switch (f[2]) {
      case 's': t.unit = TimeUnit::Second; break;
      case 'm': t.unit = TimeUnit::Milli; break;
      case 'u': t.unit = TimeUnit::Micro; break;
      case 'n': t.unit = TimeUnit::Nano; break;
      // An unknown unit letter leaves the type Other: it is carried for its name but never read.
      default: return;
    }
    t.id = TypeId::Timestamp;
    t.timezone = std::string(f.substr(4));
  }
}

// parse_schema_at and parse_children recurse into each other.
ParsedType parse_schema_at(const ArrowSchema* schema, int depth);

// The child count must be non-negative, must equal the count the format declares where that is
// fixed, and each child pointer must be non-null. Each child is parsed one level deeper.
void parse_children(const ArrowSchema& schema, ParsedType& t, int depth) {
  const std::int64_t n = schema.n_children;
  if (n < 0) malformed_schema(msg::kNegativeChildCount);
  const std::int64_t declared = declared_children(t.format);
  // For example, "+l" with two children is refused here, before any child is read.
  if (declared >= 0 && n != declared) malformed_schema(msg::child_count_mismatch(declared, t.display(), n));
  if (n > 0 && !schema.children) malformed_schema(msg::kMissingChildList);
  for (std::int64_t i = 0; i < n; ++i) {
    const ArrowSchema* child = schema.children[i];
    if (!child) malformed_schema(msg::missing_child(i));
    t.children.push_back(parse_schema_at(child, depth + 1));
  }
}

ParsedType parse_schema_at(const ArrowSchema* schema, int depth) {
  // The depth is checked before the pointer is used, which bounds recursion through both children
  // and dictionaries.
  if (depth > kMaxNestingDepth) malformed_schema(msg::nested_too_deep(kMaxNestingDepth));
  if (!schema || !schema->release) malformed_schema(msg::kReleasedOrMissing);
  if (!schema->format) malformed_schema(msg::kMissingFormat);
  ParsedType t;
  t.format = schema->format;
  // For a dictionary-encoded field, the format names the index type, which must be an integer; the
  // value type comes from schema->dictionary.
  if (schema->dictionary) {
    t.index_id = primitive_from_format(t.format);
    if (!is_integer_type(t.index_id)) malformed_schema(msg::kDictionaryKeysNotIntegers);
    t.id = TypeId::Dictionary;
    t.value_type = std::make_unique<ParsedType>(parse_schema_at(schema->dictionary, depth + 1));
  } else {
    parse_plain_format(t);
  }
  // Children are parsed for every type, dictionary ones included.
  parse_children(*schema, t, depth);
  return t;
}

// The array tree has the shape its (already parsed) type declares: the same
// children, none missing or released, and a dictionary exactly when the type
// is dictionary-encoded. Only the shape is checked; children are not read.
void check_shape(const ArrowArray& a, const ParsedType& t) {
  const auto n = static_cast<std::int64_t>(t.children.size());
  // Counts are compared against the parsed type, so an array tree that differs from its schema is
  // refused before any buffer is read.
  if (a.n_children != n) malformed(msg::child_count_mismatch(n, t.display(), a.n_children));
  if (n > 0 && !a.children) malformed(msg::kMissingChildList);
  for (std::int64_t i = 0; i < n; ++i) {
    const ArrowArray* child = a.children[i];
    if (!child) malformed(msg::missing_child(i));
    if (!child->release) malformed(msg::released_child(i));
    // The recursion follows the type tree, whose depth the schema parse already bounded.
    check_shape(*child, t.children[static_cast<std::size_t>(i)]);
  }
  if (t.id != TypeId::Dictionary) {
    if (a.dictionary) malformed(msg::kDictionaryOnPlainType);
    return;
  }
  if (!a.dictionary) malformed(msg::kDictionaryMissing);
  if (!a.dictionary->release) malformed(msg::kDictionaryReleased);
  // The dictionary array is checked against the value type.
  check_shape(*a.dictionary, *t.value_type);
}

}  // namespace

// The top-level schema counts as depth 1.
ParsedType parse_schema(const ArrowSchema* schema) { return parse_schema_at(schema, 1); }

// Only owned structures are released. A dictionary child has owns_array_ false because the
// parent's release frees it. A buffer import releases its Py_buffer with the pending error set
// aside.
ImportedArray::~ImportedArray() {
  if (owns_array_) release_keeping_error(&array_);
  if (owns_buffer_) {
    const PendingErrorKept kept;
    PyBuffer_Release(&buffer_);
  }
}

// Buffers at any address are legal (a NumPy view at a byte offset, an Arrow
// buffer sliced anywhere), but elements wider than a byte are only read
// from aligned memory: a misaligned buffer is copied once, at import.
const void* ImportedArray::aligned(const void* p, std::int64_t bytes, std::size_t align) {
  // Returns p unchanged when it is null, empty or already aligned. Otherwise it copies into 64-bit
  // words, which are aligned for every width up to 8; 20 bytes take 3 words. The copy lives as
  // long as this ImportedArray.
  if (!p || bytes <= 0 || reinterpret_cast<std::uintptr_t>(p) % align == 0) return p;
  const auto n = static_cast<std::size_t>(bytes);
  std::vector<std::uint64_t>& copy = aligned_copies_.emplace_back((n + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  std::memcpy(copy.data(), p, n);
  return copy.data();
}

std::unique_ptr<ImportedArray> ImportedArray::from_c(ArrowArray* source, ParsedType type) {
  if (!source || !source->release) malformed(msg::kReleasedOrMissing);
  auto out = std::make_unique<ImportedArray>();
  // Take ownership first, so every failure below releases it exactly once.
  out->array_ = *source;
  // Nulling the source's release marks it as moved, so a caller's ReleaseGuard on it does nothing
  // afterwards.
  source->release = nullptr;
  out->owns_array_ = true;
  out->type_ = std::move(type);
  // check_shape and build_view may raise; destroying out then releases the taken array once.
  check_shape(out->array_, out->type_);
  out->build_view();
  return out;
}

void ImportedArray::build_view() {
  const ArrowArray& a = array_;
  ColumnView& v = view_;
  if (a.length < 0) malformed(msg::kNegativeLength);
  if (a.offset < 0) malformed(msg::kNegativeOffset);
  v.length = a.length;
  v.offset = a.offset;
  // For dictionaries the view keeps TypeId::Dictionary, while the buffers hold keys of the index
  // type.
  v.type = type_.id == TypeId::Dictionary ? TypeId::Dictionary : type_.id;
  v.unit = type_.unit;
  // For a dictionary the stored buffers hold the integer keys, so the checks below use the index
  // type.
  const TypeId physical = type_.id == TypeId::Dictionary ? type_.index_id : type_.id;
  std::int64_t bits_extent;
  // bits_extent is length + offset, the number of bits a boolean values buffer must cover.
  if (!checked_extent(a.length, a.offset, 1, bits_extent)) malformed(msg::kLengthOffsetOverflow);

  // The buffer count must equal n exactly, and the buffer list must exist when n is above 0.
  auto need_buffers = [&](std::int64_t n) {
    if (a.n_buffers != n)
      malformed(msg::buffer_count(n, type_.display(), a.n_buffers));
    if (n > 0 && !a.buffers) malformed(msg::kMissingBufferList);
  };

  // A null_count of -1 (unknown) is reported as 0 for these unread types.
  if (physical == TypeId::Other) {
    // Nested and other types are carried (for their type name) but never read.
    v.null_count = a.null_count < 0 ? 0 : a.null_count;
    return;
  }
  // The null type has no buffers to read, and every element counts as null.
  if (physical == TypeId::Null) {
    v.null_count = a.length;
    return;
  }

  // Validity bitmap.
  const std::int64_t n_buffers_expected = [&]() -> std::int64_t {
    switch (physical) {
      case TypeId::Utf8: case TypeId::LargeUtf8: case TypeId::Binary: case TypeId::LargeBinary: return 3;
      case TypeId::Utf8View: case TypeId::BinaryView: return -1;
      default: return 2;
    }
  }();
  if (n_buffers_expected >= 0) {
    need_buffers(n_buffers_expected);
  } else if (a.n_buffers < 3 || !a.buffers) {
    malformed(msg::view_buffer_count(type_.display(), a.n_buffers));
  }
  // A null bitmap means no element is null.
  v.validity = static_cast<const std::uint8_t*>(a.buffers[0]);
  // -1 means the count is unknown, so it is counted from the bitmap. A given count must not exceed
  // length, and a non-zero count needs a bitmap.
  if (a.null_count < 0) {
    v.null_count = v.validity ? count_nulls(v.validity, a.offset, a.length) : 0;
  } else {
    if (a.null_count > a.length) malformed(msg::kNullCountAboveLength);
    if (a.null_count > 0 && !v.validity) malformed(msg::kNullsWithoutBitmap);
    v.null_count = a.null_count;
  }

  const std::int64_t width = fixed_width_bytes(physical);
  // Booleans are bit-packed, so they are never copied for alignment; a values buffer is required
  // once offset + length is above 0.
  if (physical == TypeId::Boolean) {
    v.values = a.buffers[1];
    if (!v.values && bits_extent > 0) malformed(msg::kMissingValuesBuffer);
  } else if (width > 0) {
    std::int64_t bytes;
    // The byte extent is (length + offset) * width; 100 int32 values at offset 4 need 416 bytes.
    if (!checked_extent(a.length, a.offset, width, bytes)) malformed(msg::kBufferSizeOverflow);
    if (!a.buffers[1] && bytes > 0) malformed(msg::kMissingValuesBuffer);
    v.values = aligned(a.buffers[1], bytes, static_cast<std::size_t>(width));
  } else if (physical == TypeId::Utf8 || physical == TypeId::Binary || physical == TypeId::LargeUtf8 ||
             physical == TypeId::LargeBinary) {
    const bool large = physical == TypeId::LargeUtf8 || physical == TypeId::LargeBinary;
    std::int64_t bytes;
    // Offsets take length + 1 entries from offset, 4 or 8 bytes each; three strings at offset 0
    // read four int32 offsets.
    if (!checked_extent(a.length + 1, a.offset, large ? 8 : 4, bytes)) malformed(msg::kBufferSizeOverflow);
    v.values = a.buffers[1];
    v.data = static_cast<const std::uint8_t*>(a.buffers[2]);
    // With length 0 no offsets are read, and data_begin and data_end keep their defaults.
    if (a.length > 0) {
      if (!a.buffers[1]) malformed(msg::kMissingOffsetsBuffer);
      v.values = aligned(a.buffers[1], bytes, large ? 8 : 4);
      // The first offset must be non-negative, and none may decrease. Offsets 2, 5, 5, 9 give
      // data_begin 2 and data_end 9, and a data buffer is required only when that range is
      // non-empty.
      std::int64_t prev = 0, first = 0;
      for (std::int64_t i = 0; i <= a.length; ++i) {
        const std::int64_t o = large ? static_cast<const std::int64_t*>(v.values)[a.offset + i]
                                     : static_cast<const std::int32_t*>(v.values)[a.offset + i];
        if (i == 0) {
          if (o < 0) malformed(msg::kNegativeStringOffset);
          first = o;
        } else if (o < prev) {
          malformed(msg::string_offsets_decrease(i - 1));
        }
        prev = o;
      }
      if (prev > first && !v.data) malformed(msg::kMissingStringData);
      v.data_begin = first;
      v.data_end = prev;
    }
  } else {  // views
    // Buffers are validity, cells, n_var data buffers, then the sizes buffer; 3 buffers mean no
    // data buffers, and 5 mean two.
    const std::int64_t n_var = a.n_buffers - 3;
    if (!a.buffers[1] && a.length > 0) malformed(msg::kMissingViewsBuffer);
    if (n_var > 0 && !a.buffers[a.n_buffers - 1]) malformed(msg::kMissingVariadicSizes);
    std::int64_t cell_bytes, size_bytes;
    if (!checked_extent(a.length, a.offset, sizeof(BinaryViewCell), cell_bytes) ||
        !checked_extent(n_var, 0, sizeof(std::int64_t), size_bytes))
      malformed(msg::kBufferSizeOverflow);
    v.values = aligned(a.buffers[1], cell_bytes, alignof(BinaryViewCell));
    const auto* sizes =
        static_cast<const std::int64_t*>(aligned(a.buffers[a.n_buffers - 1], size_bytes, alignof(std::int64_t)));
    view_buffers_.resize(static_cast<std::size_t>(n_var));
    view_buffer_sizes_.resize(static_cast<std::size_t>(n_var));
    for (std::int64_t b = 0; b < n_var; ++b) {
      view_buffers_[b] = static_cast<const std::uint8_t*>(a.buffers[2 + b]);
      view_buffer_sizes_[b] = sizes[b];
      if (!view_buffers_[b] && view_buffer_sizes_[b] > 0) malformed(msg::kMissingViewData);
    }
    v.view_buffers = view_buffers_.data();
    v.view_buffer_sizes = view_buffer_sizes_.data();
    v.n_view_buffers = n_var;
    const auto* cells = static_cast<const BinaryViewCell*>(v.values);
    // Null cells are skipped. Lengths up to 12 are stored inside the cell. Longer ones name a data
    // buffer and an offset that must fit its given size: length 20 at offset 100 needs at least
    // 120 bytes.
    for (std::int64_t i = 0; i < a.length; ++i) {
      if (!v.is_valid(static_cast<std::size_t>(i))) continue;
      const BinaryViewCell& c = cells[a.offset + i];
      if (c.length < 0) malformed(msg::negative_view_length(i));
      if (c.length <= 12) continue;
      if (c.ref.buffer_index < 0 || c.ref.buffer_index >= n_var)
        malformed(msg::view_buffer_index(i));
      if (c.ref.offset < 0 ||
          static_cast<std::int64_t>(c.ref.offset) + c.length > view_buffer_sizes_[c.ref.buffer_index])
        malformed(msg::view_range_outside(i));
    }
  }

  // The dictionary becomes a non-owning child that receives the full value type. The parent keeps
  // a shallow copy (id, format, unit, timezone, no children) so display() still works.
  if (type_.id == TypeId::Dictionary) {
    if (!a.dictionary) malformed(msg::kDictionaryMissing);
    auto dict = std::make_unique<ImportedArray>();
    dict->array_ = *a.dictionary;  // owned by the parent array's release
    dict->owns_array_ = false;
    dict->type_ = std::move(*type_.value_type);
    type_.value_type = std::make_unique<ParsedType>();
    type_.value_type->id = dict->type_.id;
    type_.value_type->format = dict->type_.format;
    type_.value_type->unit = dict->type_.unit;
    type_.value_type->timezone = dict->type_.timezone;
    if (!dict->array_.release) malformed(msg::kDictionaryReleased);
    dict->build_view();
    const std::int64_t dict_len = dict->view_.length;
    // Keys of valid rows must lie in [0, dict_len); a dictionary of 4 values accepts keys 0 to 3.
    // The unsigned test refuses uint64 keys above the int64 maximum, which would turn negative
    // after the int64 cast and pass the first two tests.
    auto check_keys = [&](auto* keys) {
      for (std::int64_t i = 0; i < a.length; ++i) {
        if (!v.is_valid(static_cast<std::size_t>(i))) continue;
        const auto k = keys[a.offset + i];
        if (k < 0 || static_cast<std::int64_t>(k) >= dict_len || static_cast<std::uint64_t>(k) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          malformed(msg::dictionary_key_outside(static_cast<std::size_t>(i)));
      }
    };
    switch (type_.index_id) {
      case TypeId::Int8: check_keys(static_cast<const std::int8_t*>(v.values)); break;
      case TypeId::Int16: check_keys(static_cast<const std::int16_t*>(v.values)); break;
      case TypeId::Int32: check_keys(static_cast<const std::int32_t*>(v.values)); break;
      case TypeId::Int64: check_keys(static_cast<const std::int64_t*>(v.values)); break;
      case TypeId::UInt8: check_keys(static_cast<const std::uint8_t*>(v.values)); break;
      case TypeId::UInt16: check_keys(static_cast<const std::uint16_t*>(v.values)); break;
      case TypeId::UInt32: check_keys(static_cast<const std::uint32_t*>(v.values)); break;
      case TypeId::UInt64: check_keys(static_cast<const std::uint64_t*>(v.values)); break;
      default: break;
    }
    // Held in dictionary_, so v.dictionary points into memory this ImportedArray owns.
    dictionary_ = std::move(dict);
    v.dictionary = &dictionary_->view_;
  }
}

std::unique_ptr<ImportedArray> ImportedArray::from_buffer(PyObject* obj) {
  auto out = std::make_unique<ImportedArray>();
  // Strides and format are requested so that non-contiguous and typed buffers can be recognised
  // and refused below.
  if (PyObject_GetBuffer(obj, &out->buffer_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    // The buffer error is replaced with the not-array-like message.
    PyErr_Clear();
    raise_value_error(msg::kNotArrayLike);
  }
  out->owns_buffer_ = true;
  const Py_buffer& b = out->buffer_;
  // A buffer without a format is read as unsigned bytes, as the buffer protocol defines.
  std::string_view fmt = b.format ? b.format : "B";
  // The native, standard and little-endian prefixes are stripped. Big-endian and network order
  // become "?", which matches no type below, so the object is refused.
  if (!fmt.empty() && (fmt[0] == '@' || fmt[0] == '=' || fmt[0] == '<' || fmt[0] == '!' || fmt[0] == '>')) {
    if (fmt[0] == '>' || fmt[0] == '!') fmt = "?";  // big-endian data is not read here
    else fmt.remove_prefix(1);
  }
  TypeId id = TypeId::Other;
  if (fmt.size() == 1) {
    const bool is_signed = fmt[0] == 'b' || fmt[0] == 'h' || fmt[0] == 'i' || fmt[0] == 'l' || fmt[0] == 'q';
    const bool is_unsigned = fmt[0] == 'B' || fmt[0] == 'H' || fmt[0] == 'I' || fmt[0] == 'L' || fmt[0] == 'Q';
    if (is_signed || is_unsigned) {
      // The width comes from itemsize, not the letter: 'l' with itemsize 8 becomes Int64, and with
      // 4 becomes Int32.
      switch (b.itemsize) {
        case 1: id = is_signed ? TypeId::Int8 : TypeId::UInt8; break;
        case 2: id = is_signed ? TypeId::Int16 : TypeId::UInt16; break;
        case 4: id = is_signed ? TypeId::Int32 : TypeId::UInt32; break;
        case 8: id = is_signed ? TypeId::Int64 : TypeId::UInt64; break;
        default: break;
      }
    } else if (fmt[0] == 'f' && b.itemsize == 4) {
      id = TypeId::Float32;
    } else if (fmt[0] == 'd' && b.itemsize == 8) {
      id = TypeId::Float64;
    }
  }
  if (id == TypeId::Other || b.ndim < 1)
    raise_value_error(msg::kNotArrayLike);
  // Zero-length dimensions are refused before contiguity and more than one dimension after it:
  // shape (0,) fails on its length, and a C-contiguous (2, 3) array fails as not one-dimensional.
  for (int d = 0; d < b.ndim; ++d)
    if (b.shape[d] == 0) raise_value_error(msg::kZeroLengthDimension);
  if (!PyBuffer_IsContiguous(&b, 'C')) raise_value_error(msg::kBufferNotContiguous);
  if (b.ndim != 1) raise_value_error(msg::kBufferNotOneDimensional);
  out->type_.id = id;
  out->type_.format = std::string(fmt);
  ColumnView& v = out->view_;
  v.type = id;
  v.length = b.shape[0];
  // Buffer imports carry no bitmap, so null_count and validity keep their defaults; the Py_buffer
  // is released by the destructor.
  v.values = out->aligned(b.buf, b.len, static_cast<std::size_t>(b.itemsize));
  return out;
}

// Prefers `__arrow_c_array__`. Only an AttributeError falls back to the buffer protocol; any other
// lookup error propagates.
Array import_array(PyObject* obj) {
  Ref method(PyObject_GetAttrString(obj, "__arrow_c_array__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
    PyErr_Clear();
    return ImportedArray::from_buffer(obj);
  }
  Ref pair(PyObject_CallNoArgs(method.get()));
  if (!pair) throw_error_already_set();
  // The call must return at least (schema capsule, array capsule); any further items are ignored.
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) < 2)
    raise_value_error(msg::kArrowCArrayTuple);
  PyObject* schema_cap = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject* array_cap = PyTuple_GET_ITEM(pair.get(), 1);
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_cap, "arrow_schema"));
  // The array capsule is read only if the schema capsule was valid; either failure leaves the
  // capsule error pending.
  auto* array = schema ? static_cast<ArrowArray*>(PyCapsule_GetPointer(array_cap, "arrow_array")) : nullptr;
  if (!array) {
    // Dropping the tuple may run capsule destructors that release producer structures, with the
    // error kept through them.
    drop_keeping_error(pair);
    throw_error_already_set();
  }
  if (!array->release) malformed(msg::kReleasedOrMissing);
  // Parse the schema after taking the array, so a bad schema still releases
  // the array exactly once (through the owner's destructor).
  ArrowArray taken = *array;
  array->release = nullptr;
  const ReleaseGuard<ArrowArray> guard{&taken};
  // If parse_schema raises, the guard releases taken. After from_c nulls taken.release, the guard
  // does nothing.
  ParsedType type = parse_schema(schema);
  return ImportedArray::from_c(&taken, std::move(type));
}

// Unlike import_array, an object without `__arrow_c_array__` is refused with its argument name
// instead of falling back to the buffer protocol.
Array extract_arrow_array(PyObject* obj, const char* name) {
  Ref method(PyObject_GetAttrString(obj, "__arrow_c_array__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
    PyErr_Clear();
    raise_value_error(msg::not_arrow_array(name));
  }
  return import_array(obj);
}

// Returns one Array per chunk. The schema is fetched once and parsed again for each chunk because
// from_c takes its ParsedType by value.
std::vector<Array> import_stream(PyObject* obj, const char* name) {
  Ref method(PyObject_GetAttrString(obj, "__arrow_c_stream__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
    PyErr_Clear();
    raise_value_error(msg::not_arrow_stream(name));
  }
  Ref cap(PyObject_CallNoArgs(method.get()));
  if (!cap) throw_error_already_set();
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(cap.get(), "arrow_array_stream"));
  if (!stream) {
    drop_keeping_error(cap);
    throw_error_already_set();
  }
  if (!stream->release) raise_value_error(msg::kStreamReleased);
  ArrowArrayStream taken = *stream;
  stream->release = nullptr;
  const ReleaseGuard<ArrowArrayStream> sguard{&taken};
  // Both a null get_last_error and a null message give the generic stream error.
  auto last_error = [&]() {
    const char* e = taken.get_last_error ? taken.get_last_error(&taken) : nullptr;
    return std::string(e ? e : msg::kUnknownStreamError);
  };
  ArrowSchema schema{};
  // If get_schema fails, schema was never filled, and its guard is created only after success.
  if (taken.get_schema(&taken, &schema) != 0) raise_value_error(msg::arrow_stream_failed(last_error()));
  const ReleaseGuard<ArrowSchema> schguard{&schema};
  // An empty stream yields no chunks, but its schema is still checked.
  parse_schema(&schema);  // refuse a bad schema even for an empty stream
  std::vector<Array> chunks;
  for (;;) {
    ArrowArray next{};
    if (taken.get_next(&taken, &next) != 0) raise_value_error(msg::arrow_stream_failed(last_error()));
    // A returned array with null release marks the end of the stream.
    if (!next.release) break;
    // Releases next if parsing or from_c raises before ownership is taken; after from_c it does
    // nothing.
    const ReleaseGuard<ArrowArray> guard{&next};
    chunks.push_back(ImportedArray::from_c(&next, parse_schema(&schema)));
  }
  // On return the schema guard and then the stream guard release their structures; the chunks
  // moved out own their arrays.
  return chunks;
}

}  // namespace trakelo::py
