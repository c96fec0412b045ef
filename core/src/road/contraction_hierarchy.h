// A contraction hierarchy over a directed graph with positive integer
// weights: nodes are contracted one at a time in the order of their edge
// difference (shortcuts a contraction would add minus edges it removes, plus
// the neighbours already contracted), each shortcut checked by a bounded
// witness search. Queries are bidirectional Dijkstra searches over the
// upward arcs with stall-on-demand; shortcuts unpack through the arcs of
// their two parts into the original edges. One side of a query can also run
// on its own, so that many queries share their searches and still meet
// where the bidirectional query would.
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

  // A node one side of a query settles: its distance from that side's
  // source, and when that distance became final (1 + the distance of the
  // node it was reached from; 0 at the source).
  struct Settled {
    std::uint64_t dist;
    std::uint64_t final_at;
    std::uint32_t node;
    std::uint32_t parent;  // position of the node it was reached from in the same list; kNone at the source
    std::uint32_t arc;     // the arc it was reached by
  };

  // Where route() meets the two sides at a node both settle, as a key that
  // orders the candidates: the smallest key over the common nodes is the
  // meeting route() picks, so shared searches give the same routes.
  struct Meeting {
    std::uint64_t total;
    std::uint64_t at;         // distance at the first event that sees `total`
    std::uint64_t side_node;  // then the backward side after the forward one, then the node
    bool operator<(const Meeting& o) const {
      if (total != o.total) return total < o.total;
      if (at != o.at) return at < o.at;
      return side_node < o.side_node;
    }
  };
  static Meeting meeting(const Settled& fwd, std::uint64_t bwd_dist, std::uint64_t bwd_final_at) {
    // route() settles the nodes of both sides in the order of (distance,
    // forward before backward, node) and records a meeting only below the
    // best so far. Settling x on one side sees x's final total when the
    // other side already holds x's final distance; one of the two does.
    const bool forward_sees = bwd_final_at <= fwd.dist;
    const bool backward_sees = fwd.final_at <= bwd_dist + 1;
    if (backward_sees && (!forward_sees || bwd_dist < fwd.dist))
      return {fwd.dist + bwd_dist, bwd_dist, (std::uint64_t{1} << 32) | fwd.node};
    return {fwd.dist + bwd_dist, fwd.dist, fwd.node};
  }

  // Reusable search state for one thread at a time.
  class Query {
   public:
    explicit Query(const ContractionHierarchy& ch);
    // The minimum total weight from s to t and the original edge ids of one
    // minimum-weight route, in travel order (empty for s == t). False when t
    // cannot be reached.
    bool route(std::uint32_t s, std::uint32_t t, std::uint64_t& weight, std::vector<std::uint32_t>& edges);

    // One side of route() (forward from s, or backward from t) run until
    // its queue is empty: every node it settles, stalled ones included, in
    // settle order. Whatever the other side, route() settles a prefix of
    // this list with the same distances and parents.
    void search_space(std::uint32_t source, bool forward, std::vector<Settled>& out);
    // Appends the original edges of arc `arc` of the up (forward) or down
    // (backward) lists in travel order: the pieces of the routes above.
    void unpack(std::uint32_t arc, bool upward, std::vector<std::uint32_t>& out);

   private:
    struct NodeState {
      std::uint64_t dist;
      std::uint32_t stamp;       // the round that reached the node
      std::uint32_t parent_arc;  // arc index the node was reached by
      std::uint32_t parent;      // the node that arc leaves from (search order)
      std::uint32_t position;    // search_space(): the node's place in the output
    };
    struct Side {
      std::vector<NodeState> nodes;
      std::vector<std::pair<std::uint64_t, std::uint32_t>> heap;
    };
    void next_round();
    void reset(Side& side, std::uint32_t source);
    bool reached(const Side& side, std::uint32_t v) const { return side.nodes[v].stamp == round_; }
    // Settles x at distance d: false when an arc proves x reached too
    // dearly (stalled), otherwise its arcs are relaxed.
    bool expand(Side& side, bool forward, std::uint64_t d, std::uint32_t x);
    struct ArcRef {
      std::uint32_t arc;
      bool upward;
    };

    const ContractionHierarchy& ch_;
    Side fwd_, bwd_;
    std::uint32_t round_ = 0;
    std::vector<ArcRef> stack_;
    std::vector<std::uint32_t> tail_;
  };

 private:
  // An arc of the search graphs. Upward arcs of v lead from v to a higher
  // node; downward arcs of v list the higher nodes with an edge into v.
  struct Arc {
    std::uint64_t weight;
    std::uint32_t node;
    std::uint32_t middle;  // kNone for an original edge
    // The original edge id; for a shortcut p -> q via middle m, the arcs of
    // its two parts: p -> m (a down-arc of m) and m -> q (an up-arc of m).
    std::uint32_t edge;
    std::uint32_t second;
  };
  // The arc (of `upward` or downward lists of `at`) to or from `node`.
  std::uint32_t find_arc(std::uint32_t at, std::uint32_t node, bool upward) const;
  // Fills a shortcut's part arcs (`edge`, `second`); from -> to is the arc's direction.
  void resolve_parts(Arc& a, std::uint32_t from, std::uint32_t to) const;

  std::vector<std::size_t> up_offsets_, down_offsets_;
  std::vector<Arc> up_, down_;
};

}  // namespace trakelo
