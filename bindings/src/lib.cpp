// Module entry: multi-phase initialisation and the registration of every
// function and class in one fixed order. Binding files register themselves
// by name; only what is built is added, in this order, and `__all__` lists
// the names in the same order.
#include <cstring>
#include <string>
#include <string_view>

#include "utils/arrow_result.h"
#include "utils/numpy_bridge.h"
#include "utils/py_messages.h"
#include "utils/python.h"

namespace trakelo::py {
namespace {

// The fixed order in which register_all adds bindings and fills `__all__`, so a name's position
// here is its position in the module. A listed name that is neither a built function nor a built
// class is skipped without error, while a registered binding missing from this list makes module
// execution fail.
constexpr const char* kRegistrationOrder[] = {
    "activity_counts",
    "interest_network",
    "mean_area_volume_arrow",
    "factorize_arrow",
    "activity_transition_counts",
    "daily_activity_percentages",
    "haversine_km",
    "haversine_m_batch",
    "visitation_distances_km",
    "visitation_distances",
    "bin_visitation_law_arrow",
    "aggregate_visitation_cells_arrow",
    "fit_truncated_powerlaw_grid",
    "daily_unique_location_histogram_arrow",
    "jump_lengths_km",
    "jump_lengths_presorted",
    "jump_lengths_indexed",
    "time_ordered_user_indices",
    "radius_of_gyration_presorted",
    "indexed_user_indices",
    "single_user_indices",
    "radius_of_gyration_indexed",
    "maximum_distance_presorted",
    "maximum_distance_indexed",
    "presorted_user_starts_ends",
    "validate_timestamps_sorted",
    "coordinates_all_finite",
    "validate_timestamps_within_ends",
    "value_run_boundaries",
    "total_distance_presorted",
    "total_distance_indexed",
    "k_radius_of_gyration_km",
    "k_radius_of_gyration_presorted",
    "k_radius_of_gyration_indexed",
    "number_of_visits_presorted",
    "number_of_visits_indexed",
    "number_of_locations_presorted",
    "number_of_locations_indexed",
    "location_frequency_values_indexed",
    "location_frequency_presorted",
    "frequency_rank_indexed",
    "frequency_rank_presorted",
    "recency_rank_values_indexed",
    "recency_rank_presorted",
    "individual_mobility_network_indexed",
    "individual_mobility_network_presorted",
    "max_distance_from_point_presorted",
    "max_distance_from_point_indexed",
    "home_location_presorted",
    "home_location_indexed",
    "waiting_times_presorted",
    "waiting_times_presorted_flat",
    "waiting_times_indexed",
    "waiting_times_indexed_flat",
    "square_displacement_km2",
    "mean_square_displacement_indexed",
    "uncorrelated_entropy_indexed",
    "contact_graph_metrics",
    "recast_local_clustering_coefficients",
    "recast_topological_overlaps",
    "recast_expected_degree_graph",
    "recast_aggregate_event_graphs",
    "recast_classify",
    "recast_event_graphs",
    "recast_rnd",
    "recast_t_rnd",
    "recast_validate",
    "canonical_adjacency_form",
    "encode_motif_purposes",
    "daily_motifs_indexed",
    "daily_motifs_presorted",
    "daily_motifs_indexed_joined",
    "daily_motifs_presorted_joined",
    "tripleg_lengths_attributed",
    "trips_from_timeline",
    "tours_from_trips",
    "RoadNetworkHandle",
    "subsample_waypoints",
    "nearest_nodes_arrow",
    "nearest_event_within_window",
    "FilterConfig",
    "filter_trajectory",
    "filter_trajectory_presorted",
    "filter_trajectory_indexed",
    "OutlierConfig",
    "outlier_trajectory_presorted",
    "outlier_trajectory_indexed",
    "compress_trajectory_batch",
    "compress_trajectory_representatives_presorted",
    "compress_trajectory_representatives_indexed",
    "SimplifyConfig",
    "simplify_trajectory_presorted",
    "simplify_trajectory_indexed",
    "SegmentConfig",
    "segment_trajectory_presorted",
    "segment_trajectory_indexed",
    "expand_5min_trajectory_batch_indexed",
    "expand_5min_trajectory_with_imputation_batch_indexed",
    "InterpolationConfig",
    "interpolate_trajectory_indexed",
    "interpolate_trajectory_presorted",
    "interpolate_at_indexed",
    "interpolate_at_presorted",
    "DistanceConfig",
    "trajectory_distance",
    "SmoothConfig",
    "smooth_trajectory_indexed",
    "smooth_trajectory_presorted",
    "trajectory_shape_signatures",
    "cluster_trajectory_shape_signatures",
    "cdr_approx_travel_minutes",
    "cdr_visitation_stays",
    "cdr_trip_indices",
    "latlng_to_h3_numpy",
    "latlng_to_h3_arrow",
    "h3_to_latlng_arrow",
    "latlng_to_h3_centered_arrow",
    "h3_polygons_to_cells",
    "h3_cells_to_boundaries",
    "od_edge_counts_presorted",
    "h3_cluster_labels_arrow",
    "trajectory_predictability_batch",
    "real_entropy_users",
    "diversity_users",
    "detect_stay_locations_batch_presorted",
    "detect_stay_locations_batch_indexed",
    "stvd_emd",
    "common_part_of_commuters",
    "common_part_of_commuters_u64",
    "common_part_of_links",
    "common_part_of_links_u64",
    "common_part_of_commuters_distance",
    "wasserstein",
    "jensen_shannon",
    "kullback_leibler_divergence",
    "cluster_kmeans",
    "cluster_standardized_kmeans_arrow",
    "cluster_gmm",
    "model_gravity_matrix_numpy",
    "model_gravity_od_row_numpy",
    "model_gravity_flows_arrow",
    "model_radiation_probabilities",
    "model_radiation_flows_arrow",
    "model_radiation_sample_flows_arrow",
    "model_truncated_power_law_samples",
    "model_distance_matrix_numpy",
    "model_epr_simulate_agents",
    "model_epr_simulate_agents_arrow",
    "model_social_graph_edges_to_csr",
    "model_social_graph_random_geometric",
    "model_social_graph_edges_to_csr_arrow",
    "model_social_graph_random_geometric_arrow",
    "markov_diary_update_chain",
    "markov_diary_normalize",
    "markov_diary_build_cdf",
    "markov_diary_fit_from_arrays",
    "markov_diary_fit_from_arrow",
    "markov_diary_batch_generate",
    "markov_diary_batch_generate_arrow",
    "markov_diary_generate",
    "NextLocationModels",
    "model_geosim_simulate_agents",
    "model_geosim_simulate_agents_arrow",
    "model_sts_epr_simulate_agents",
    "model_sts_epr_simulate_agents_arrow",
    "model_ditras_simulate_agents",
    "model_ditras_simulate_agents_arrow",
    "PrivacyRiskResult",
    "privacy_assess_risk"
};

// Sets obj on the module under its own `__name__`, or under fallback_name when it has none, and
// appends that same name object to `__all__`, so the attribute and the list entry always match.
// Returns 0, or -1 with a Python error set.
int add_object(PyObject* module, PyObject* obj, const char* fallback_name) {
  Ref name(PyObject_GetAttrString(obj, "__name__"));
  if (!name) {
    // The failed lookup's exception is cleared before the fallback, so the later calls do not run
    // with an error pending.
    PyErr_Clear();
    name = Ref(PyUnicode_FromString(fallback_name));
    if (!name) return -1;
  }
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means this is the first object; any other lookup error is passed on
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    // The empty list is stored on the module before anything is appended, so every later call
    // finds it and appends to it.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  // Something other than a list in `__all__` is refused, not appended to.
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, msg::kAllNotList);
    return -1;
  }
  if (PyList_Append(all.get(), name.get()) < 0) {
    // The append error is replaced by the module's internal error, when that type is available.
    PyErr_Clear();
    if (PyObject* t = internal_error_type()) PyErr_SetString(t, msg::kAllAppendFailed);
    return -1;
  }
  return PyObject_SetAttr(module, name.get(), obj);
}

// Holds the first name, in for_each_registered order, that is absent from kRegistrationOrder; it
// stays empty when every registered name is listed.
struct UnknownCheck {
  std::string unknown;
};

// Callback for for_each_registered: a linear scan of the list for each name, keeping only the
// first unknown one so the error names a single binding.
void check_known(const char* name, void* ctx) {
  for (const char* n : kRegistrationOrder)
    if (std::strcmp(n, name) == 0) return;
  auto* c = static_cast<UnknownCheck*>(ctx);
  if (c->unknown.empty()) c->unknown = name;
}

int register_all(PyObject* module) {
  // The binders are prepared before their names are enumerated and checked.
  if (prepare_binders() < 0) return -1;
  UnknownCheck check;
  for_each_registered(check_known, &check);
  // For example, a binding registered as "foo" but absent from the list stops module execution
  // with an error naming "foo", instead of leaving it unexported.
  if (!check.unknown.empty()) {
    if (PyObject* t = internal_error_type())
      PyErr_Format(t, msg::kUnregisteredBindingFmt, check.unknown.c_str());
    return -1;
  }
  // The module name is passed as each function's `__module__`.
  Ref modname(PyModule_GetNameObject(module));
  if (!modname) return -1;
  for (const char* name : kRegistrationOrder) {
    // A function is looked for first, then a class; a name found by neither is left out.
    if (PyMethodDef* def = find_function(name)) {
      // The module is bound as the C function's self argument.
      Ref fn(PyCMethod_New(def, module, modname.get(), nullptr));
      if (!fn || add_object(module, fn.get(), name) < 0) return -1;
    } else if (auto get_type = find_class(name)) {
      // A null type from get_type is treated as a failure, like a failed add.
      PyTypeObject* t = get_type();
      if (!t || add_object(module, reinterpret_cast<PyObject*>(t), name) < 0) return -1;
    }
  }
  return 0;
}

// The Py_mod_exec step of multi-phase initialisation: the internal error type, the Arrow array
// type and the NumPy API are set up before any function is registered.
int exec_module(PyObject* module) {
  // A non-module argument is refused with a message that includes its type name.
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, msg::kNotModuleFmt, Py_TYPE(module)->tp_name);
    return -1;
  }
  // Shared type and module objects are made here, once, before any function
  // exists that could race to make them.
  if (create_internal_error_type() < 0 || ready_arrow_array_type() < 0 || import_numpy_api() < 0) return -1;
  // Registration runs only after the shared objects above exist.
  return register_all(module);
}

// The exec step, plus, on builds that define Py_mod_gil, a declaration that the module does not
// need the GIL.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr}};

// Module "_core" with no per-module state (size 0) and no method table, so every function comes
// from register_all.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace trakelo::py

// Exported entry point whose name matches the module name "_core"; it returns the definition only,
// and exec_module runs afterwards.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core(void) {
  return PyModuleDef_Init(&trakelo::py::module_def);
}
