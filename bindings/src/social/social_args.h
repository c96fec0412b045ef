// Argument readers and result builders shared by the co-presence bindings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "social/pairs.h"
#include "utils/arrow_bridge.h"
#include "utils/python.h"

namespace trakelo::py {

std::span<const std::int64_t> i64_values(const ImportedArray& a, const char* name);
std::span<const std::uint32_t> u32_values(const ImportedArray& a, const char* name);
// Offsets of a windowed edge set (messages name "edge_offsets").
std::span<const std::uint64_t> u64_values(const ImportedArray& a);

// ValueError unless both endpoint lists are equally long.
void check_edge_lengths(std::size_t from, std::size_t to);
// ValueError at the first endpoint (edge_from first) not below node_count.
void check_endpoints(std::uint64_t node_count, std::span<const std::uint32_t> edge_from,
                     std::span<const std::uint32_t> edge_to);

// Takes over new references (each checked; all released on failure).
std::vector<Ref> own_all(std::vector<PyObject*>&& items);
// A tuple of new references (each checked; all released on failure).
PyObject* tuple_of(std::vector<PyObject*>&& items);
// The four Arrow arrays of a windowed edge set, as a tuple.
PyObject* windowed_edges_tuple(social::WindowedEdges&& edges);
// Splits ascending pair keys into first and second members.
void split_pairs(std::span<const social::PairKey> pairs, std::vector<std::uint32_t>& from, std::vector<std::uint32_t>& to);

}  // namespace trakelo::py
