// encode_motif_purposes: purpose strings (an Arrow stream of string chunks)
// to 16-bit codes by first appearance. Keeps the interpreter lock; each
// chunk's rows are still discovered and encoded on the worker pool.
#include "measures/individual/motif_purposes.h"

#include "measures/individual/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// The three Arrow string layouts are accepted: Utf8, LargeUtf8 and Utf8View.
bool is_purpose_chunk(TypeId t) { return t == TypeId::Utf8 || t == TypeId::LargeUtf8 || t == TypeId::Utf8View; }

TRAKELO_FUNCTION(encode_motif_purposes, "encode_motif_purposes(values)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  {
    // Probing the stream method first turns a missing attribute into a ValueError, while any other
    // lookup error is re-raised as is; the block drops the method reference before the import.
    Ref method(PyObject_GetAttrString(a[0], "__arrow_c_stream__"));
    if (!method) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
      PyErr_Clear();
      raise_value_error(msg::kNotArrowStream);
    }
  }
  std::vector<Array> chunks = import_stream(a[0], "values");
  // Every chunk's type is checked before discovery, so a wrong chunk fails the call before any
  // work starts.
  for (const Array& c : chunks)
    if (!is_purpose_chunk(c->type()))
      raise_value_error(msg::purpose_chunk_type(c->parsed_type().display()));

  PurposeDiscovery discovery;
  std::uint64_t base = 0;
  for (const Array& c : chunks) {
    // base is the chunk's global row offset, so first appearance is ordered across chunks: with
    // chunks of 3 and 2 rows, the second is discovered from base 3.
    merge_purpose_discovery(discovery, discover_purposes(c->view(), base));
    base += c->size();
  }
  // No table means there are too many distinct values for the 16-bit codes.
  std::optional<PurposeCodeTable> table = purpose_code_table(std::move(discovery));
  if (!table) raise_value_error(msg::kPurposeLimit);

  std::vector<std::uint16_t> codes(base);
  std::size_t at = 0;
  for (const Array& c : chunks) {
    encode_purpose_chunk(c->view(), *table, codes.data() + at);
    at += c->size();
  }
  auto home = table->codes.find("HOME");
  const std::uint16_t home_code = home == table->codes.end() ? kNoHomePurpose : home->second;
  const std::size_t distinct = table->size();
  return tuple_of(Ref(u16_results_into_arrow(std::move(codes))),
                  Ref(PyLong_FromUnsignedLong(home_code)),
                  Ref(PyLong_FromSize_t(distinct)));
}

}  // namespace
}  // namespace trakelo::py
