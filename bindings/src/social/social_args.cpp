/*
 * Typed column readers, edge-list checks and result builders shared by the co-presence bindings.
 * The builders take new references and wrap them in Ref through own_all, so one failed item
 * releases the rest. They then move the references into the result.
 */
#include "social/social_args.h"

#include "social/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

std::span<const std::int64_t> i64_values(const ImportedArray& a, const char* name) {
  return values_of<std::int64_t>(as_i64_array(a, name));
}
std::span<const std::uint32_t> u32_values(const ImportedArray& a, const char* name) {
  return values_of<std::uint32_t>(as_u32_array(a, name));
}
std::span<const std::uint64_t> u64_values(const ImportedArray& a) {
  // Every error message names "edge_offsets", whichever column is read.
  return values_of<std::uint64_t>(as_u64_array(a, "edge_offsets"));
}

void check_edge_lengths(std::size_t from, std::size_t to) {
  if (from != to) raise_value_error(msg::kEdgeListLengths);
}

void check_endpoints(std::uint64_t node_count, std::span<const std::uint32_t> edge_from,
                     std::span<const std::uint32_t> edge_to) {
  // All of edge_from is checked before edge_to. The comparison is done in 64 bits, so a node_count
  // of 0 refuses every endpoint.
  for (auto list : {edge_from, edge_to})
    for (std::uint32_t v : list)
      if (v >= node_count) raise_value_error(msg::kNodeCountEndpoints);
}

std::vector<Ref> own_all(std::vector<PyObject*>&& items) {
  std::vector<Ref> refs;
  refs.reserve(items.size());
  // Everything is wrapped first and checked afterwards. That way a null in the middle still leaves
  // the later items owned, and they are released when the exception unwinds.
  for (PyObject* o : items) refs.emplace_back(o);
  for (const Ref& r : refs)
    if (!r) throw_error_already_set();
  return refs;
}

PyObject* tuple_of(std::vector<PyObject*>&& items) {
  std::vector<Ref> refs = own_all(std::move(items));
  Ref t(PyTuple_New(static_cast<Py_ssize_t>(refs.size())));
  if (!t) throw_error_already_set();
  // PyTuple_SET_ITEM takes over the reference, so each Ref gives its reference up.
  for (std::size_t i = 0; i < refs.size(); ++i) PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), refs[i].release());
  return t.release();
}

PyObject* windowed_edges_tuple(social::WindowedEdges&& e) {
  return tuple_of({i64_results_into_arrow(std::move(e.window_starts_ms)), u64_results_into_arrow(std::move(e.edge_offsets)),
                   u32_results_into_arrow(std::move(e.edge_from)), u32_results_into_arrow(std::move(e.edge_to))});
}

void split_pairs(std::span<const social::PairKey> pairs, std::vector<std::uint32_t>& from,
                 std::vector<std::uint32_t>& to) {
  // Both outputs are resized to the pair count, and any previous contents are overwritten.
  from.resize(pairs.size());
  to.resize(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    from[i] = social::pair_first(pairs[i]);
    to[i] = social::pair_second(pairs[i]);
  }
}

}  // namespace trakelo::py
