// common_part_of_links(_u64), common_part_of_commuters(_u64),
// common_part_of_commuters_distance. All five keep the interpreter lock and
// run on the calling thread.
#include "measures/evaluation/cpc.h"

#include "measures/evaluation/py_messages.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Selects which of the two scores flow_score computes from the same edge counts.
enum class Score { Links, Commuters };

// The optional weight column: absent for None, else exact Float64 (nulls
// allowed).
const ColumnView* weights(const ImportedArray* w, const char* name) {
  // None gives nullptr, so the side keeps a null weight. A column of any type other than Float64
  // is refused.
  if (!w) return nullptr;
  if (w->type() != TypeId::Float64) raise_value_error(msg::weight_not_float64(name));
  return &w->view();
}

// None yields an empty Array, so the weight arguments may be None while the code columns may not.
Array import_optional(PyObject* o) { return is_none(o) ? nullptr : import_array(o); }

// The six arguments (origin_a, destination_a, weight_a, origin_b,
// destination_b, weight_b) checked in order, then the score.
template <int N>
PyObject* flow_score(const Args<N>& a, bool wide, Score score) {
  Array oa = import_array(a[0]);
  Array da = import_array(a[1]);
  Array wa = import_optional(a[2]);
  Array ob = import_array(a[3]);
  Array db = import_array(a[4]);
  Array wb = import_optional(a[5]);
  // wide selects UInt64 codes and otherwise UInt32. Both converters allow nulls.
  auto codes = [&](const ImportedArray& c, const char* name) -> const ColumnView& {
    return wide ? as_nullable_u64_array(c, name) : as_nullable_u32_array(c, name);
  };
  // The last field is the side's letter, which flow_lengths puts in its message. The weights are
  // filled in afterwards.
  const FlowSide side_a{codes(*oa, "origin_a"), codes(*da, "destination_a"), nullptr, 'a'};
  const FlowSide side_b{codes(*ob, "origin_b"), codes(*db, "destination_b"), nullptr, 'b'};
  FlowSide sides[2] = {side_a, side_b};
  sides[0].weight = weights(wa.get(), "weight_a");
  sides[1].weight = weights(wb.get(), "weight_b");
  // Only the commuters score requires each side's origin, destination and weight columns to share
  // one length. The links score goes to sparse_edge_counts without this check.
  if (score == Score::Commuters) {
    for (const FlowSide& s : sides) {
      const std::size_t n = s.origin.size();
      if (s.destination.size() != n || (s.weight && s.weight->size() != n))
        raise_value_error(msg::flow_lengths(s.name));
    }
  }
  // Each side is reduced to sparse counts per link. A kernel error is raised here, before any
  // score is computed.
  const EdgeCounts counts_a = unwrap(sparse_edge_counts(sides[0]));
  const EdgeCounts counts_b = unwrap(sparse_edge_counts(sides[1]));
  // The links score takes the number of links of side a from counts_a.size(). The commuters score
  // takes each side's total flow instead.
  const double value = score == Score::Links
                           ? common_part_of_links_from_counts(counts_a, counts_a.size(), counts_b)
                           : common_part_of_commuters_from_counts(counts_a, counts_b, counts_a.total, counts_b.total);
  return check(PyFloat_FromDouble(value));
}

// The UInt32 forms pass wide as false and the _u64 forms pass true. The Score tag picks the
// formula.
TRAKELO_FUNCTION(common_part_of_links, "common_part_of_links(origin_a, destination_a, weight_a, origin_b, destination_b, weight_b)\n--\n\n") {
  return flow_score(bind(args, nargs, kwnames), false, Score::Links);
}

TRAKELO_FUNCTION(common_part_of_commuters, "common_part_of_commuters(origin_a, destination_a, weight_a, origin_b, destination_b, weight_b)\n--\n\nCommon part of commuters of two flow networks with UInt32 codes: twice the flow both put on the same links, divided by their total flow.") {
  return flow_score(bind(args, nargs, kwnames), false, Score::Commuters);
}

TRAKELO_FUNCTION(common_part_of_links_u64, "common_part_of_links_u64(origin_a, destination_a, weight_a, origin_b, destination_b, weight_b)\n--\n\nCommon part of links of two flow networks with UInt64 codes: twice the number of links both contain, divided by the number of links of the two.") {
  return flow_score(bind(args, nargs, kwnames), true, Score::Links);
}

TRAKELO_FUNCTION(common_part_of_commuters_u64, "common_part_of_commuters_u64(origin_a, destination_a, weight_a, origin_b, destination_b, weight_b)\n--\n\nCommon part of commuters of two flow networks with UInt64 codes: twice the flow both put on the same links, divided by their total flow.") {
  return flow_score(bind(args, nargs, kwnames), true, Score::Commuters);
}

// Compares two Float64 columns directly. Only their types are checked here, and the views go to
// the kernel unchanged with the lock held.
TRAKELO_FUNCTION(common_part_of_commuters_distance, "common_part_of_commuters_distance(values_a, values_b)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array va = import_array(a[0]);
  Array vb = import_array(a[1]);
  if (va->type() != TypeId::Float64) raise_value_error(msg::kValuesANotFloat64);
  if (vb->type() != TypeId::Float64) raise_value_error(msg::kValuesBNotFloat64);
  return check(PyFloat_FromDouble(common_part_of_commuters_distance(va->view(), vb->view())));
}

}  // namespace
}  // namespace trakelo::py
