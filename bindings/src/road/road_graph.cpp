// RoadNetworkHandle (prepared road network and its batched queries) and
// subsample_waypoints.
#include "road/road_graph.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "road/nearest.h"
#include "road/py_messages.h"
#include "road/road_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/method_class.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Non-negative ids and weights as machine-size values; the first negative
// value is refused with the column's name.
std::vector<std::uint64_t> usize_values(std::span<const std::int64_t> values, const char* name) {
  // Each value is checked before it is cast. Without the check, -1 would wrap to
  // 18446744073709551615 and pass as a valid id or weight.
  std::vector<std::uint64_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int64_t v = values[i];
    if (v < 0) raise_value_error(msg::must_be_non_negative(name));
    out[i] = static_cast<std::uint64_t>(v);
  }
  return out;
}

// The Python object layout is the standard header plus an owned RoadGraph pointer. handle_new sets
// the pointer and handle_dealloc deletes it.
struct HandleObject {
  PyObject_HEAD
  RoadGraph* graph;
};

// Expects self to be a RoadNetworkHandle whose graph handle_new has already set.
const RoadGraph& graph_of(PyObject* self) { return *reinterpret_cast<HandleObject*>(self)->graph; }

// Declares the constructor's binder and docstring. handle_new uses the binder to parse its six
// arguments, and handle_type uses the docstring.
TRAKELO_BINDING_RECORD(RoadNetworkHandle,
                       "RoadNetworkHandle(edge_from, edge_to, edge_weight_ds, edge_length_m, node_lat, node_lng)\n"
                       "--\n\n"
                       "A road (or rail) network prepared once (contraction hierarchy) and reused\n"
                       "for Arrow-native snapping and routing queries.");

// This is a C slot, so no C++ exception may leave it. Every failure goes through
// translate_current_exception and comes back as nullptr with a Python error set.
PyObject* handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  try {
    auto a = RoadNetworkHandle_binder.call(args, kwargs);
    Array arrays[6];
    // Arguments 0 to 2 are Int64 edge columns, 3 is the Float64 edge length, and 4 and 5 are
    // Float64 node coordinates.
    for (int i = 0; i < 6; ++i) arrays[i] = import_array(a[i]);
    auto from = values_of<std::int64_t>(as_i64_array(*arrays[0], "edge_from"));
    auto to = values_of<std::int64_t>(as_i64_array(*arrays[1], "edge_to"));
    auto weight = values_of<std::int64_t>(as_i64_array(*arrays[2], "edge_weight_ds"));
    auto length = f64_values(as_f64_array(*arrays[3], "edge_length_m"));
    auto lat = f64_values(as_f64_array(*arrays[4], "node_lat"));
    auto lng = f64_values(as_f64_array(*arrays[5], "node_lng"));
    // The three other edge columns must each match edge_from. The node columns only need to match
    // each other, so edge and node counts are independent.
    validate_equal_lengths(to.size(), from.size(), msg::kEdgeFromToLength);
    validate_equal_lengths(weight.size(), from.size(), msg::kEdgeArraysLength);
    validate_equal_lengths(length.size(), from.size(), msg::kEdgeArraysLength);
    validate_equal_lengths(lng.size(), lat.size(), msg::kNodeLatLngLength);
    // Negative ids and weights are refused before the graph build, so the build only ever sees
    // unsigned values.
    const std::vector<std::uint64_t> from_ids = usize_values(from, "edge_from");
    const std::vector<std::uint64_t> to_ids = usize_values(to, "edge_to");
    const std::vector<std::uint64_t> weights = usize_values(weight, "edge_weight_ds");
    // Preparation keeps the interpreter lock, as the handle's contract says.
    auto graph =
        std::make_unique<RoadGraph>(unwrap(RoadGraph::build_with_length_and_coords(from_ids, to_ids, weights, length,
                                                                                   lat, lng)));
    // The graph is still held by the unique_ptr here. If allocation fails, the unique_ptr frees
    // the graph, and ownership passes to the object only once it exists.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) throw_error_already_set();
    reinterpret_cast<HandleObject*>(self)->graph = graph.release();
    return self;
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

// The type is read before tp_free, since self must not be touched after it is freed. Instances of
// a type made by PyType_FromSpec hold a reference to that type, which is dropped last.
void handle_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<HandleObject*>(self)->graph;
  type->tp_free(self);
  Py_DECREF(type);
}

// Both id columns, typed and of one length.
struct NodePairs {
  // Keeps the imported arrays in the same struct as the spans read from them, so they travel
  // together out of node_pairs.
  Array from_array, to_array;
  std::span<const std::int64_t> from, to;
};

NodePairs node_pairs(Array from_array, Array to_array) {
  // The spans start empty. They are filled only after the arrays are moved into p, so they are
  // read from the arrays that p holds.
  NodePairs p{std::move(from_array), std::move(to_array), {}, {}};
  p.from = values_of<std::int64_t>(as_i64_array(*p.from_array, "from_nodes"));
  p.to = values_of<std::int64_t>(as_i64_array(*p.to_array, "to_nodes"));
  validate_equal_lengths(p.to.size(), p.from.size(), msg::kFromToNodesLength);
  return p;
}

// Snaps coordinates to the graph's own node coordinates, which serve as the reference set. The
// result has the same shape as nearest_nodes_arrow, including the distance cap.
TRAKELO_METHOD(RoadNetworkHandle, batch_nearest_nodes,
               "batch_nearest_nodes($self, latitudes, longitudes, max_distance_m)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array lat_array = import_array(a[0]);
  Array lng_array = import_array(a[1]);
  const double max_distance_m = arg_f64(a[2], "max_distance_m");
  auto lat = f64_values(as_f64_array(*lat_array, "latitudes"));
  auto lng = f64_values(as_f64_array(*lng_array, "longitudes"));
  validate_equal_lengths(lng.size(), lat.size(), msg::kLatLonLength);
  const RoadGraph& g = graph_of(self);
  // The graph is only read through a const reference while the lock is released.
  NearestPoints r = allow_threads([&] { return batch_nearest_coordinates(lat, lng, g.node_lat(), g.node_lng()); });
  return nearest_result(std::move(r), max_distance_m);
}

// Returns (distance_m as Float64, found as Bool), one entry per from/to pair.
TRAKELO_METHOD(RoadNetworkHandle, batch_distances, "batch_distances($self, from_nodes, to_nodes)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array from_array = import_array(a[0]);
  Array to_array = import_array(a[1]);
  NodePairs p = node_pairs(std::move(from_array), std::move(to_array));
  const RoadGraph& g = graph_of(self);
  RoadDistances r = allow_threads([&] { return batch_road_distances(g, p.from, p.to); });
  // found is passed by reference rather than moved.
  return result_tuple([&] { return f64_results_into_arrow(std::move(r.distance_m)); }, [&] { return bool_results_into_arrow(r.found); });
}

TRAKELO_METHOD(RoadNetworkHandle, batch_routes,
               "batch_routes($self, from_nodes, to_nodes, max_waypoints)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array from_array = import_array(a[0]);
  Array to_array = import_array(a[1]);
  // max_waypoints is read before node_pairs, so a bad limit is reported before any column error.
  const std::uint64_t max_waypoints = arg_u64(a[2], "max_waypoints");
  NodePairs p = node_pairs(std::move(from_array), std::move(to_array));
  const RoadGraph& g = graph_of(self);
  RoadRoutes r = allow_threads([&] { return batch_road_routes(g, p.from, p.to, max_waypoints); });
  // Six arrays in a fixed order: lat, lng, weight, found, starts and ends. The first three are
  // Float64, Float64 and Int64, then Bool and two UInt64.
  return result_tuple([&] { return f64_results_into_arrow(std::move(r.lat)); }, [&] { return f64_results_into_arrow(std::move(r.lng)); }, [&] { return i64_results_into_arrow(std::move(r.weight)); }, [&] { return bool_results_into_arrow(r.found); }, [&] { return u64_results_into_arrow(std::move(r.starts)); }, [&] { return u64_results_into_arrow(std::move(r.ends)); });
}

TRAKELO_METHOD(RoadNetworkHandle, route_edge_flows, "route_edge_flows($self, from_nodes, to_nodes, flows)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array from_array = import_array(a[0]);
  Array to_array = import_array(a[1]);
  Array flow_array = import_array(a[2]);
  // The columns are read here instead of through node_pairs, because flows also has to match the
  // node columns in length.
  auto from = values_of<std::int64_t>(as_i64_array(*from_array, "from_nodes"));
  auto to = values_of<std::int64_t>(as_i64_array(*to_array, "to_nodes"));
  auto flows = f64_values(as_f64_array(*flow_array, "flows"));
  validate_equal_lengths(to.size(), from.size(), msg::kFromToNodesLength);
  validate_equal_lengths(flows.size(), from.size(), msg::kNodeFlowLength);
  const RoadGraph& g = graph_of(self);
  RoadEdgeFlows r = allow_threads([&] { return batch_route_edge_flows(g, from, to, flows); });
  // The last item is a plain Python float of the unrouted total, not an array.
  return result_tuple([&] { return u64_results_into_arrow(std::move(r.from)); }, [&] { return u64_results_into_arrow(std::move(r.to)); }, [&] { return f64_results_into_arrow(std::move(r.flow)); }, [&] { return PyFloat_FromDouble(r.unrouted); });
}

// The zeroed PyMethodDef ends the table, as CPython requires.
PyMethodDef handle_methods[] = {RoadNetworkHandle_batch_nearest_nodes_method, RoadNetworkHandle_batch_distances_method,
                                RoadNetworkHandle_batch_routes_method, RoadNetworkHandle_route_edge_flows_method,
                                PyMethodDef{}};

// The function-local static builds the type on the first call and returns that same object on
// every later call.
PyTypeObject* handle_type() {
  // Created once, by module initialisation.
  static PyTypeObject* type = [] {
    // The slot list ends with {0, nullptr}. The doc slot points into the binder's stored
    // docstring, which must outlive the type.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(RoadNetworkHandle_binder.doc().c_str())},
        {Py_tp_new, reinterpret_cast<void*>(&handle_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&handle_dealloc)},
        {Py_tp_methods, handle_methods},
        {0, nullptr},
    };
    // basicsize is sizeof(HandleObject), so every instance has room for the graph pointer.
    // IMMUTABLETYPE stops Python code from setting attributes on the type.
    PyType_Spec type_def{"trakelo._core.RoadNetworkHandle", static_cast<int>(sizeof(HandleObject)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_def));
  }();
  return type;
}
// Registers the class with the module through the handle_type factory.
TRAKELO_CLASS(RoadNetworkHandle, &handle_type);

// Thins a timed track down to at most max_points waypoints. It returns (lat as Float64, lng as
// Float64, times as Int64).
TRAKELO_FUNCTION(subsample_waypoints, "subsample_waypoints(lats, lngs, times, max_points)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array lat_array = import_array(a[0]);
  Array lng_array = import_array(a[1]);
  Array time_array = import_array(a[2]);
  const std::uint64_t max_points = arg_u64(a[3], "max_points");
  auto lats = f64_values(as_f64_array(*lat_array, "lats"));
  auto lngs = f64_values(as_f64_array(*lng_array, "lngs"));
  auto times = values_of<std::int64_t>(as_i64_array(*time_array, "times"));
  // Both lngs and times are checked against lats, each with its own message.
  validate_equal_lengths(lngs.size(), lats.size(), msg::kLatsLngsLength);
  validate_equal_lengths(times.size(), lats.size(), msg::kCoordinatesTimesLength);
  Waypoints w = subsample_waypoints(lats, lngs, times, max_points);  // keeps the lock
  return result_tuple([&] { return f64_results_into_arrow(std::move(w.lat)); }, [&] { return f64_results_into_arrow(std::move(w.lng)); }, [&] { return i64_results_into_arrow(std::move(w.times)); });
}

}  // namespace
}  // namespace trakelo::py
