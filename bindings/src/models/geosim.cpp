// model_geosim_simulate_agents (NumPy) and model_geosim_simulate_agents_arrow
// (Arrow): one event queue for all agents, on the calling thread, lock held.
#include "models/geosim.h"

#include "models/agent_args.h"

namespace trakelo::py {
namespace {

// Runs the GeoSim agent simulation on NumPy inputs (Arrow=false) or Arrow inputs (Arrow=true) and
// returns a (uid, latitude, longitude, time) tuple of the matching array kind. Four required
// columns take slots 0–3: latitudes, longitudes (float64), neighbor_starts and neighbors (int64).
// The optional starting_locs takes slot 4. Unlike the DITRAS and EPR bindings, this one reads no
// gravity parameters. The columns are read back by slot number only after every scalar has been
// parsed.
template <bool Arrow>
PyObject* simulate_geosim(const auto& a) {
  ColumnArgs<Arrow> cols;
  cols.bind(a[0], ColumnKind::F64, "latitudes");
  cols.bind(a[1], ColumnKind::F64, "longitudes");
  // neighbor_starts is required and is read back below as `starts`. It is a separate column from
  // the optional starting_locs, which is read as `locs`.
  cols.bind(a[2], ColumnKind::I64, "neighbor_starts");
  cols.bind(a[3], ColumnKind::I64, "neighbors");
  GeoSimParams p;
  p.rho = arg_f64(a[4], "rho");
  p.gamma = arg_f64(a[5], "gamma");
  p.alpha = arg_f64(a[6], "alpha");
  p.beta = arg_f64(a[7], "beta");
  p.tau = arg_f64(a[8], "tau");
  p.xmin = arg_f64(a[9], "xmin");
  p.start_ts = arg_i64(a[10], "start_ts");
  p.end_ts = arg_i64(a[11], "end_ts");
  p.indipendency_window_s = arg_i64(a[12], "indipendency_window_s");
  p.dt_update_mob_sim_s = arg_i64(a[13], "dt_update_mob_sim_s");
  p.n_agents = arg_u64(a[14], "n_agents");
  p.master_seed = arg_optional_u64(a[15], "master_seed");
  // bind_optional adds an entry even for None, so starting_locs always occupies slot 4 and
  // read_optional_i64 returns nullopt for a None.
  cols.bind_optional(a[16], ColumnKind::I64, "starting_locs");
  const auto lat = cols.template read<double>(0);
  const auto lng = cols.template read<double>(1);
  const auto starts = cols.template read<std::int64_t>(2);
  const auto neighbors = cols.template read<std::int64_t>(3);
  const auto locs = read_optional_i64(cols, 4);
  return trajectories_into_python<Arrow>(unwrap(simulate_geosim_impl(lat, lng, starts, neighbors, p, locs)));
}

TRAKELO_FUNCTION(model_geosim_simulate_agents,
                 "model_geosim_simulate_agents(latitudes, longitudes, neighbor_starts, neighbors, rho, gamma, alpha, "
                 "beta, tau, xmin, start_ts, end_ts, indipendency_window_s, dt_update_mob_sim_s, n_agents, "
                 "master_seed=None, starting_locs=None)\n--\n\n") {
  return simulate_geosim<false>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(model_geosim_simulate_agents_arrow,
                 "model_geosim_simulate_agents_arrow(latitudes, longitudes, neighbor_starts, neighbors, rho, gamma, "
                 "alpha, beta, tau, xmin, start_ts, end_ts, indipendency_window_s, dt_update_mob_sim_s, n_agents, "
                 "master_seed=None, starting_locs=None)\n--\n\n") {
  return simulate_geosim<true>(bind(args, nargs, kwnames));
}

}  // namespace
}  // namespace trakelo::py
