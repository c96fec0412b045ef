/*
 * Builds a contraction hierarchy over a weighted directed graph and answers shortest-route queries
 * on it. Contractor holds the arcs among nodes not yet contracted; build repeatedly contracts the
 * node of lowest priority, adding shortcuts where no witness path is found, and freezes its
 * remaining arcs as up (to later nodes) and down (from later nodes) lists, which are then
 * flattened into offset arrays. Each shortcut is linked to the two arcs it replaces, so Query can
 * run a bidirectional upward search with stalling and expand the meeting path back into input edge
 * indices. Node states in both searches are stamped by round, so repeated searches need no
 * clearing.
 */
#include "road/contraction_hierarchy.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>
#include <utility>

#include "road/messages.h"
#include "utils/result.h"

namespace trakelo {

namespace {

// Distance of an unreached node, and the starting best meeting weight.
constexpr std::uint64_t kInf = std::numeric_limits<std::uint64_t>::max();
using HeapEntry = std::pair<std::uint64_t, std::uint32_t>;

// Settled-node limits of the witness searches: while estimating a node's
// priority and while contracting it. A search cut short only adds a
// shortcut that was not needed, never a wrong distance.
constexpr std::uint32_t kSimulateSettleLimit = 20;
constexpr std::uint32_t kContractSettleLimit = 100;

// An arc in the working lists: node is the other end, middle the contracted node a shortcut passes
// (kNone for input edges), edge the input edge index, 0 for shortcuts until resolve_parts replaces
// it.
struct WorkArc {
  std::uint64_t weight;
  std::uint32_t node;
  std::uint32_t middle;
  std::uint32_t edge;
};

// Min-heap on (distance, node) through std::greater; stale entries stay in and callers skip them.
void push_heap_entry(std::vector<HeapEntry>& heap, std::uint64_t d, std::uint32_t v) {
  heap.emplace_back(d, v);
  std::push_heap(heap.begin(), heap.end(), std::greater<>());
}

HeapEntry pop_heap_entry(std::vector<HeapEntry>& heap) {
  std::pop_heap(heap.begin(), heap.end(), std::greater<>());
  HeapEntry e = heap.back();
  heap.pop_back();
  return e;
}

// Removes the first arc to node by moving the last arc into its place, so list order is not kept.
void remove_arc_to(std::vector<WorkArc>& arcs, std::uint32_t node) {
  for (std::size_t i = 0; i < arcs.size(); ++i)
    if (arcs[i].node == node) {
      arcs[i] = arcs.back();
      arcs.pop_back();
      return;
    }
}

// The graph being contracted: arcs among the nodes not yet contracted.
class Contractor {
 public:
  Contractor(std::size_t n, std::span<const ContractionHierarchy::InputEdge> edges)
      : out_(n), in_(n), dist_(n, kInf), stamp_(n, 0), target_(n, 0), deleted_(n, 0) {
    for (std::size_t e = 0; e < edges.size(); ++e) {
      const auto& ie = edges[e];
      // Each input edge appears in its tail's out list and its head's in list, tagged with its
      // input position.
      out_[ie.from].push_back({ie.weight, ie.to, ContractionHierarchy::kNone, static_cast<std::uint32_t>(e)});
      in_[ie.to].push_back(
          {ie.weight, ie.from, ContractionHierarchy::kNone, static_cast<std::uint32_t>(e)});
    }
  }

  // Shortcuts contracting v would add (added when `apply`).
  std::int64_t contract(std::uint32_t v, bool apply) {
    std::int64_t shortcuts = 0;
    const std::uint32_t limit = apply ? kContractSettleLimit : kSimulateSettleLimit;
    // Shortcuts join two other nodes, so v's own lists stay as they are.
    const std::vector<WorkArc>& ins = in_[v];
    const std::vector<WorkArc>& outs = out_[v];
    // Without outgoing arcs no path passes through v, so no shortcut is needed.
    if (outs.empty()) return 0;
    std::uint64_t max_out = 0;
    for (const WorkArc& o : outs) max_out = std::max(max_out, o.weight);
    for (const WorkArc& i : ins) {
      // For incoming neighbour u, each out-neighbour other than u is marked once as a target, and
      // the witness search from u may not pass v and stops at i.weight + max_out, the longest path
      // through v it could replace.
      next_round();
      std::uint32_t targets = 0;
      for (const WorkArc& o : outs)
        if (o.node != i.node && target_[o.node] != round_) {
          target_[o.node] = round_;
          ++targets;
        }
      witness_search(i.node, v, i.weight + max_out, limit, targets);
      for (const WorkArc& o : outs) {
        if (o.node == i.node) continue;
        const std::uint64_t via = i.weight + o.weight;
        // A witness no longer than u -> v -> w makes the shortcut unneeded; with in 3 and out 4,
        // via is 7, so a witness of 6 suppresses it and one of 8 does not. A target the search
        // never reached reads kInf and gets a shortcut.
        if (distance(o.node) <= via) continue;
        ++shortcuts;
        if (apply) add_shortcut(i.node, o.node, via, v);
      }
    }
    return shortcuts;
  }

  std::int64_t priority(std::uint32_t v) {
    const std::int64_t removed = static_cast<std::int64_t>(in_[v].size() + out_[v].size());
    // Twice the edge difference plus the count of contracted neighbours; lower is contracted
    // first. One in arc and one out arc needing one shortcut score 2 * (1 - 2) + 0 = -2.
    return 2 * (contract(v, false) - removed) + deleted_[v];
  }

  // Freezes v's arcs (all to nodes still to come) and removes v.
  void finish(std::uint32_t v, std::vector<WorkArc>& up, std::vector<WorkArc>& down) {
    // v's remaining arcs lead only to uncontracted nodes, so they become its up and down lists;
    // each neighbour loses its mirror entry and its deleted count rises by one per arc.
    up = std::move(out_[v]);
    down = std::move(in_[v]);
    out_[v] = {};
    in_[v] = {};
    for (const WorkArc& a : up) {
      remove_arc_to(in_[a.node], v);
      ++deleted_[a.node];
    }
    for (const WorkArc& a : down) {
      remove_arc_to(out_[a.node], v);
      ++deleted_[a.node];
    }
  }

  // Must be called before finish, which empties v's lists.
  template <class F>
  void for_each_neighbour(std::uint32_t v, F&& f) const {
    for (const WorkArc& a : out_[v]) f(a.node);
    for (const WorkArc& a : in_[v]) f(a.node);
  }

 private:
  // dist_ entries from earlier rounds read as unreached, so no reset is needed between searches.
  std::uint64_t distance(std::uint32_t v) const { return stamp_[v] == round_ ? dist_[v] : kInf; }

  void next_round() {
    // When the round counter wraps, stamps and target marks are cleared so old values cannot look
    // current.
    if (++round_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      std::fill(target_.begin(), target_.end(), 0);
      round_ = 1;
    }
  }

  // Dijkstra from `source` avoiding `skip`, up to `bound` and `limit` settled nodes.
  // Stops early once all `targets` (marked in target_) are settled.
  void witness_search(std::uint32_t source, std::uint32_t skip, std::uint64_t bound, std::uint32_t limit,
                      std::uint32_t targets) {
    heap_.clear();
    dist_[source] = 0;
    stamp_[source] = round_;
    push_heap_entry(heap_, 0, source);
    std::uint32_t settled = 0;
    while (!heap_.empty()) {
      const auto [d, x] = pop_heap_entry(heap_);
      if (d > dist_[x]) continue;
      // The source counts as settled; passing bound or limit ends the search and leaves farther
      // nodes unreached.
      if (d > bound || ++settled > limit) break;
      // Every marked target is settled, so their distances are final and the search can stop.
      if (target_[x] == round_ && --targets == 0) break;
      for (const WorkArc& a : out_[x]) {
        if (a.node == skip) continue;
        const std::uint64_t nd = d + a.weight;
        if (nd > bound) continue;
        if (stamp_[a.node] != round_ || nd < dist_[a.node]) {
          dist_[a.node] = nd;
          stamp_[a.node] = round_;
          push_heap_entry(heap_, nd, a.node);
        }
      }
    }
  }

  // An existing u -> w arc is replaced only by a lower weight, with its mirror in w's in list
  // updated the same way; a new shortcut's edge is a placeholder until resolve_parts.
  void add_shortcut(std::uint32_t u, std::uint32_t w, std::uint64_t weight, std::uint32_t middle) {
    for (WorkArc& a : out_[u])
      if (a.node == w) {
        if (a.weight <= weight) return;
        a.weight = weight;
        a.middle = middle;
        for (WorkArc& b : in_[w])
          if (b.node == u) {
            b.weight = weight;
            b.middle = middle;
            break;
          }
        return;
      }
    out_[u].push_back({weight, w, middle, 0});
    in_[w].push_back({weight, u, middle, 0});
  }

  std::vector<std::vector<WorkArc>> out_, in_;
  std::vector<std::uint64_t> dist_;
  std::vector<std::uint32_t> stamp_, target_;
  std::vector<std::int64_t> deleted_;
  std::vector<HeapEntry> heap_;
  std::uint32_t round_ = 0;
};

}  // namespace

ContractionHierarchy ContractionHierarchy::build(std::size_t node_count, std::span<const InputEdge> edges) {
  ContractionHierarchy ch;
  // kNone is a marker in 32-bit fields, so node and edge counts must stay below it, else
  // std::length_error.
  if (node_count >= kNone || edges.size() >= kNone) throw std::length_error(msg::kHierarchyTooLarge);
  const auto n = static_cast<std::uint32_t>(node_count);
  Contractor g(n, edges);

  // Min-queue on (priority, node); entries whose priority is outdated are skipped.
  using Entry = std::pair<std::int64_t, std::uint32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  std::vector<std::int64_t> current(n);
  std::vector<std::uint8_t> done(n, 0);
  for (std::uint32_t v = 0; v < n; ++v) {
    current[v] = g.priority(v);
    queue.emplace(current[v], v);
  }
  std::vector<std::vector<WorkArc>> up(n), down(n);
  std::vector<std::uint32_t> neighbours;
  while (!queue.empty()) {
    const auto [p, v] = queue.top();
    queue.pop();
    // Contracted nodes and entries superseded by a newer priority are skipped.
    if (done[v] || p != current[v]) continue;
    // Lazy update: contract only if still no worse than the next candidate.
    const std::int64_t fresh = g.priority(v);
    // A fresh priority worse than the next candidate sends v back to the queue; an equal or better
    // one is contracted now.
    if (fresh != p) {
      current[v] = fresh;
      if (!queue.empty() && fresh > queue.top().first) {
        queue.emplace(fresh, v);
        continue;
      }
    }
    g.contract(v, true);
    done[v] = 1;
    neighbours.clear();
    // Neighbours are collected before finish empties v's lists and deduplicated, since one node
    // can be both an in and an out neighbour; their priorities change with v gone, so each is
    // queued again and its older entries become stale.
    g.for_each_neighbour(v, [&](std::uint32_t x) { neighbours.push_back(x); });
    g.finish(v, up[v], down[v]);
    std::sort(neighbours.begin(), neighbours.end());
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
    for (std::uint32_t x : neighbours) {
      current[x] = g.priority(x);
      queue.emplace(current[x], x);
    }
  }

  auto flatten = [n](std::vector<std::vector<WorkArc>>& lists, std::vector<std::size_t>& offsets,
                     std::vector<Arc>& arcs) {
    offsets.assign(std::size_t{n} + 1, 0);
    for (std::uint32_t v = 0; v < n; ++v) offsets[v + 1] = offsets[v] + lists[v].size();
    // Arc positions are kept in 32-bit fields, so the total arc count must stay below kNone.
    if (offsets[n] >= kNone) throw std::length_error(msg::kHierarchyTooLarge);
    arcs.resize(offsets[n]);
    for (std::uint32_t v = 0; v < n; ++v) {
      std::size_t k = offsets[v];
      for (const WorkArc& a : lists[v]) arcs[k++] = Arc{a.weight, a.node, a.middle, a.edge, kNone};
      lists[v] = {};
    }
  };
  flatten(up, ch.up_offsets_, ch.up_);
  flatten(down, ch.down_offsets_, ch.down_);
  // Each shortcut keeps the arcs of its two parts, so unpacking never searches for them.
  for (std::uint32_t v = 0; v < n; ++v) {
    for (std::size_t k = ch.up_offsets_[v]; k < ch.up_offsets_[v + 1]; ++k)
      ch.resolve_parts(ch.up_[k], v, ch.up_[k].node);
    for (std::size_t k = ch.down_offsets_[v]; k < ch.down_offsets_[v + 1]; ++k)
      ch.resolve_parts(ch.down_[k], ch.down_[k].node, v);
  }
  return ch;
}

// Shortcut from -> to via middle replaces from -> middle, an arc into middle from a later node and
// so in middle's down list, and middle -> to in its up list; edge is reused for the first part's
// index. Both parts existed when middle was contracted, so both were frozen with it.
void ContractionHierarchy::resolve_parts(Arc& a, std::uint32_t from, std::uint32_t to) const {
  if (a.middle == kNone) return;
  a.edge = find_arc(a.middle, from, false);
  a.second = find_arc(a.middle, to, true);
}

std::uint32_t ContractionHierarchy::find_arc(std::uint32_t at, std::uint32_t node, bool upward) const {
  const auto& offsets = upward ? up_offsets_ : down_offsets_;
  const auto& arcs = upward ? up_ : down_;
  // Linear search of at's list; running off its end is treated as an internal failure.
  for (std::size_t k = offsets[at]; k < offsets[at + 1]; ++k)
    if (arcs[k].node == node) return static_cast<std::uint32_t>(k);
  internal_failure("contraction hierarchy: a shortcut's part is missing");
}

ContractionHierarchy::Query::Query(const ContractionHierarchy& ch) : ch_(ch) {
  const std::size_t n = ch.node_count();
  fwd_.nodes.assign(n, NodeState{});
  bwd_.nodes.assign(n, NodeState{});
}

void ContractionHierarchy::Query::reset(Side& side, std::uint32_t source) {
  side.heap.clear();
  // Only the source is initialised; every other node counts as unreached through its stamp.
  side.nodes[source] = NodeState{0, round_, kNone, kNone, 0};
  push_heap_entry(side.heap, 0, source);
}

void ContractionHierarchy::Query::next_round() {
  if (++round_ == 0) {
    for (Side* side : {&fwd_, &bwd_})
      for (NodeState& v : side->nodes) v.stamp = 0;
    round_ = 1;
  }
}

bool ContractionHierarchy::Query::expand(Side& side, bool forward, std::uint64_t d, std::uint32_t x) {
  // Arcs that can prove x reached too dearly, and those searched onward.
  const auto& stall = forward ? ch_.down_ : ch_.up_;
  const auto& stall_off = forward ? ch_.down_offsets_ : ch_.up_offsets_;
  for (std::size_t k = stall_off[x]; k < stall_off[x + 1]; ++k) {
    const Arc& a = stall[k];
    const NodeState& v = side.nodes[a.node];
    if (v.stamp == round_ && v.dist + a.weight < d) return false;
  }
  const auto& go = forward ? ch_.up_ : ch_.down_;
  const auto& go_off = forward ? ch_.up_offsets_ : ch_.down_offsets_;
  for (std::size_t k = go_off[x]; k < go_off[x + 1]; ++k) {
    const Arc& a = go[k];
    const std::uint64_t nd = d + a.weight;
    NodeState& v = side.nodes[a.node];
    if (v.stamp != round_ || nd < v.dist) {
      // Relaxing records the arc index and the predecessor used to recover the path.
      v = NodeState{nd, round_, static_cast<std::uint32_t>(k), x, 0};
      push_heap_entry(side.heap, nd, a.node);
    }
  }
  return true;
}

bool ContractionHierarchy::Query::route(std::uint32_t s, std::uint32_t t, std::uint64_t& weight,
                                        std::vector<std::uint32_t>& edges) {
  edges.clear();
  if (s == t) {
    weight = 0;
    return true;
  }
  next_round();
  reset(fwd_, s);
  reset(bwd_, t);
  std::uint64_t best = kInf;
  std::uint32_t meet = kNone;
  while (true) {
    // A side whose smallest key cannot improve the best meeting is finished.
    if (!fwd_.heap.empty() && fwd_.heap.front().first >= best) fwd_.heap.clear();
    if (!bwd_.heap.empty() && bwd_.heap.front().first >= best) bwd_.heap.clear();
    if (fwd_.heap.empty() && bwd_.heap.empty()) break;
    // The side with the smaller heap top moves; when one side is empty the other moves.
    const bool forward =
        bwd_.heap.empty() || (!fwd_.heap.empty() && fwd_.heap.front().first <= bwd_.heap.front().first);
    Side& side = forward ? fwd_ : bwd_;
    Side& other = forward ? bwd_ : fwd_;
    const auto [d, x] = pop_heap_entry(side.heap);
    if (d > side.nodes[x].dist) continue;
    // A node popped on one side and reached on the other yields a route through it; this is
    // checked before expand, so a stalled node can still become the meeting point.
    if (reached(other, x) && d + other.nodes[x].dist < best) {
      best = d + other.nodes[x].dist;
      meet = x;
    }
    expand(side, forward, d, x);
  }
  // No meeting node means t cannot be reached from s.
  if (meet == kNone) return false;
  weight = best;

  // Forward arcs from s to meet (walked back, then unpacked in travel order).
  tail_.clear();
  // Forward parents lead from meet back to s, so their up arcs are collected and unpacked in
  // reverse.
  for (std::uint32_t v = meet; fwd_.nodes[v].parent_arc != kNone; v = fwd_.nodes[v].parent)
    tail_.push_back(fwd_.nodes[v].parent_arc);
  for (auto it = tail_.rbegin(); it != tail_.rend(); ++it) unpack(*it, true, edges);
  // Backward parents lead from meet towards t, so their down arcs are already in travel order.
  for (std::uint32_t v = meet; bwd_.nodes[v].parent_arc != kNone; v = bwd_.nodes[v].parent)
    unpack(bwd_.nodes[v].parent_arc, false, edges);
  return true;
}

void ContractionHierarchy::Query::search_space(std::uint32_t source, bool forward, std::vector<Settled>& out) {
  // The steps of one side of route(), without the other side.
  out.clear();
  next_round();
  Side& side = forward ? fwd_ : bwd_;
  reset(side, source);
  while (!side.heap.empty()) {
    const auto [d, x] = pop_heap_entry(side.heap);
    NodeState& v = side.nodes[x];
    if (d > v.dist) continue;
    // position records where x sits in out; x is settled before expand relaxes its successors, so
    // a child always finds its parent's position already set.
    v.position = static_cast<std::uint32_t>(out.size());
    const bool root = v.parent == kNone;
    const NodeState& p = side.nodes[root ? x : v.parent];
    out.push_back(Settled{d, root ? 0 : p.dist + 1, x, root ? kNone : p.position, v.parent_arc});
    expand(side, forward, d, x);
  }
}

void ContractionHierarchy::Query::unpack(std::uint32_t arc, bool upward, std::vector<std::uint32_t>& out) {
  // A shortcut's first part is pushed last, so it unpacks first.
  stack_.clear();
  stack_.push_back({arc, upward});
  while (!stack_.empty()) {
    const auto [k, is_up] = stack_.back();
    stack_.pop_back();
    // Input arcs emit their edge; a shortcut pushes its second part (an up arc) and then its first
    // (a down arc), so for u -> w via v the edges of u -> v come out before those of v -> w.
    const Arc& a = is_up ? ch_.up_[k] : ch_.down_[k];
    if (a.middle == kNone) {
      out.push_back(a.edge);
      continue;
    }
    stack_.push_back({a.second, true});
    stack_.push_back({a.edge, false});
  }
}

}  // namespace trakelo
