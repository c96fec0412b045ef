// A contraction hierarchy over a directed graph with positive integer
// weights: nodes are contracted one at a time in the order of their edge
// difference (shortcuts a contraction would add minus edges it removes, plus
// the neighbours already contracted), each shortcut checked by a bounded
// witness search. Queries are bidirectional Dijkstra searches over the
// upward arcs with stall-on-demand; shortcuts unpack through their middle
// node into the original edges.
//
// Nodes are dense ids 0 .. node_count - 1; every weight sum a search can form
// must fit in uint64 (the builder's caller guarantees it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trakelo {

class ContractionHierarchy {
 public:
  struct InputEdge {
    std::uint32_t from;
    std::uint32_t to;
    std::uint64_t weight;  // >= 1
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // Input edges are original edge ids 0 .. edges.size() - 1; at most one
  // edge per ordered pair, no self loops.
  static ContractionHierarchy build(std::size_t node_count, std::span<const InputEdge> edges);

  std::size_t node_count() const { return up_offsets_.empty() ? 0 : up_offsets_.size() - 1; }

  // Reusable search state for one thread at a time.
  class Query {
   public:
    explicit Query(const ContractionHierarchy& ch);
    // The minimum total weight from s to t and the original edge ids of one
    // minimum-weight route, in travel order (empty for s == t). False when t
    // cannot be reached.
    bool route(std::uint32_t s, std::uint32_t t, std::uint64_t& weight, std::vector<std::uint32_t>& edges);

   private:
    struct Side {
      std::vector<std::uint64_t> dist;
      std::vector<std::uint32_t> parent_arc;  // arc index the node was reached by
      std::vector<std::uint32_t> parent;      // the node that arc leaves from (search order)
      std::vector<std::uint32_t> stamp;
      std::vector<std::pair<std::uint64_t, std::uint32_t>> heap;
    };
    void reset(Side& side, std::uint32_t source);
    bool reached(const Side& side, std::uint32_t v) const { return side.stamp[v] == round_; }
    // Appends the original edges of `arc` (of `owner`'s up or down list).
    void unpack(std::uint32_t arc, std::uint32_t owner, bool upward, std::vector<std::uint32_t>& out);
    struct ArcRef {
      std::uint32_t arc, owner;
      bool upward;
    };

    const ContractionHierarchy& ch_;
    Side fwd_, bwd_;
    std::uint32_t round_ = 0;
    std::vector<ArcRef> stack_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tail_;
  };

 private:
  // An arc of the search graphs. Upward arcs of v lead from v to a higher
  // node; downward arcs of v list the higher nodes with an edge into v.
  struct Arc {
    std::uint64_t weight;
    std::uint32_t node;
    std::uint32_t middle;  // kNone for an original edge
    std::uint32_t edge;    // original edge id when middle == kNone
  };
  // The arc (of `upward` or downward lists of `at`) to or from `node`.
  std::uint32_t find_arc(std::uint32_t at, std::uint32_t node, bool upward) const;

  std::vector<std::size_t> up_offsets_, down_offsets_;
  std::vector<Arc> up_, down_;
};

}  // namespace trakelo
