// model_epr_simulate_agents (NumPy) and model_epr_simulate_agents_arrow
// (Arrow): the agents run on the pool while the caller keeps the lock.
#include "models/epr.h"

#include "models/agent_args.h"

namespace trakelo::py {
namespace {

// Runs the EPR agent simulation on NumPy inputs (Arrow=false) or Arrow inputs (Arrow=true) and
// returns a (uid, latitude, longitude, time) tuple of the matching array kind. The three float64
// location columns take slots 0–2 and the optional starting_locs takes slot 3. All scalars are
// read between binding and reading. deterrence_type is kept in a local string that the
// GravityParams view points into, so it must outlive the simulation call.
template <bool Arrow>
PyObject* simulate_epr(const auto& a) {
  ColumnArgs<Arrow> cols;
  for (int i = 0; i < 3; ++i) cols.bind(a[i], ColumnKind::F64, a.name(i));
  EprParams p;
  p.rho = arg_f64(a[3], "rho");
  p.gamma = arg_f64(a[4], "gamma");
  p.beta = arg_f64(a[5], "beta");
  p.tau = arg_f64(a[6], "tau");
  p.xmin = arg_f64(a[7], "xmin");
  p.start_ts = arg_i64(a[8], "start_ts");
  p.end_ts = arg_i64(a[9], "end_ts");
  std::string deterrence_type;
  // Here the gravity arguments come after start_ts and end_ts, at positions 10..13, unlike the
  // DITRAS layout.
  p.gravity = gravity_params(a, 10, deterrence_type);
  p.n_agents = arg_u64(a[14], "n_agents");
  p.random_state = arg_optional_u64(a[15], "random_state");
  // A None still adds an entry, so slot 3 always exists and read_optional_i64 returns nullopt
  // instead of reading some other column.
  cols.bind_optional(a[16], ColumnKind::I64, "starting_locs");
  const auto lat = cols.template read<double>(0);
  const auto lng = cols.template read<double>(1);
  const auto rel = cols.template read<double>(2);
  const auto starts = read_optional_i64(cols, 3);
  return trajectories_into_python<Arrow>(unwrap(simulate_epr_agents_from_cached_od_impl(lat, lng, rel, p, starts)));
}

TRAKELO_FUNCTION(model_epr_simulate_agents,
                 "model_epr_simulate_agents(latitudes, longitudes, relevances, rho, gamma, beta, tau, xmin, start_ts, "
                 "end_ts, deterrence_type, deterrence_arg, origin_exp, destination_exp, n_agents, random_state=None, "
                 "starting_locs=None)\n--\n\n") {
  return simulate_epr<false>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(model_epr_simulate_agents_arrow,
                 "model_epr_simulate_agents_arrow(latitudes, longitudes, relevances, rho, gamma, beta, tau, xmin, "
                 "start_ts, end_ts, deterrence_type, deterrence_arg, origin_exp, destination_exp, n_agents, "
                 "random_state=None, starting_locs=None)\n--\n\n") {
  return simulate_epr<true>(bind(args, nargs, kwnames));
}

}  // namespace
}  // namespace trakelo::py
