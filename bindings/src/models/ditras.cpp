// model_ditras_simulate_agents (NumPy) and model_ditras_simulate_agents_arrow
// (Arrow): the agents run on the pool while the caller keeps the lock.
#include "models/ditras.h"

#include "models/agent_args.h"

namespace trakelo::py {
namespace {

// Runs the DITRAS agent simulation on NumPy inputs (Arrow=false) or Arrow inputs (Arrow=true) and
// returns a (uid, latitude, longitude, time) tuple of the matching array kind. Columns go into
// ColumnArgs slots in binding order: the three location columns into slots 0–2, the four diary
// columns into 3–6 and the optional starting_locs into 7. The reads below use those same slot
// numbers. deterrence_type lives in a local string because the GravityParams view points into it,
// so it must outlive the simulation call.
template <bool Arrow>
PyObject* simulate_ditras(const auto& a) {
  ColumnArgs<Arrow> cols;
  for (int i = 0; i < 3; ++i) cols.bind(a[i], ColumnKind::F64, a.name(i));
  bind_diary(cols, a, 3);
  DitrasParams p;
  std::string deterrence_type;
  // Argument positions 7..10 hold deterrence_type, deterrence_arg, origin_exp and destination_exp.
  p.gravity = gravity_params(a, 7, deterrence_type);
  p.rho = arg_f64(a[11], "rho");
  p.gamma = arg_f64(a[12], "gamma");
  p.start_ts = arg_i64(a[13], "start_ts");
  p.end_ts = arg_i64(a[14], "end_ts");
  p.n_agents = arg_u64(a[15], "n_agents");
  p.master_seed = arg_optional_u64(a[16], "master_seed");
  // bind_optional adds an entry even for None, so starting_locs always occupies slot 7;
  // read_optional_i64 then returns nullopt for it.
  cols.bind_optional(a[17], ColumnKind::I64, "starting_locs");
  const auto lat = cols.template read<double>(0);
  const auto lng = cols.template read<double>(1);
  const auto rel = cols.template read<double>(2);
  const DiaryInput d = read_diary(cols, 3);
  const auto starts = read_optional_i64(cols, 7);
  return trajectories_into_python<Arrow>(unwrap(simulate_ditras_agents_impl(lat, lng, rel, d, p, starts)));
}

TRAKELO_FUNCTION(model_ditras_simulate_agents,
                 "model_ditras_simulate_agents(latitudes, longitudes, relevances, diary_timestamps, diary_abs_locs, "
                 "diary_starts, diary_ends, deterrence_type, deterrence_arg, origin_exp, destination_exp, rho, gamma, "
                 "start_ts, end_ts, n_agents, master_seed=None, starting_locs=None)\n--\n\n") {
  return simulate_ditras<false>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(model_ditras_simulate_agents_arrow,
                 "model_ditras_simulate_agents_arrow(latitudes, longitudes, relevances, diary_timestamps, "
                 "diary_abs_locs, diary_starts, diary_ends, deterrence_type, deterrence_arg, origin_exp, "
                 "destination_exp, rho, gamma, start_ts, end_ts, n_agents, master_seed=None, "
                 "starting_locs=None)\n--\n\n") {
  return simulate_ditras<true>(bind(args, nargs, kwnames));
}

}  // namespace
}  // namespace trakelo::py
