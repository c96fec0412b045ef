// model_sts_epr_simulate_agents (NumPy) and
// model_sts_epr_simulate_agents_arrow (Arrow): the per-window agent steps run
// on the pool while the caller keeps the lock.
#include "models/sts_epr.h"

#include "models/agent_args.h"

namespace trakelo::py {
namespace {

// Column slots follow binding order. Slots 0 to 3 hold the location columns, 4 and 5 the CSR pair,
// 6 to 9 the diary bound from argument 6, and 10 the optional starting_locs. The reads below rely
// on this order. Scalars come from arguments 10 to 18 and the mode flag from 20.
template <bool Arrow>
PyObject* simulate_sts_epr(const auto& a) {
  ColumnArgs<Arrow> cols;
  // The four location columns are Float64 and are named in errors by their argument names:
  // latitudes, longitudes, relevances, distances.
  for (int i = 0; i < 4; ++i) cols.bind(a[i], ColumnKind::F64, a.name(i));
  cols.bind(a[4], ColumnKind::I64, "neighbor_starts");
  cols.bind(a[5], ColumnKind::I64, "neighbors");
  bind_diary(cols, a, 6);
  StsEprParams p;
  p.rho = arg_f64(a[10], "rho");
  p.gamma = arg_f64(a[11], "gamma");
  p.alpha = arg_f64(a[12], "alpha");
  p.start_ts = arg_i64(a[13], "start_ts");
  p.end_ts = arg_i64(a[14], "end_ts");
  p.indipendency_window_s = arg_i64(a[15], "indipendency_window_s");
  p.dt_update_mob_sim_s = arg_i64(a[16], "dt_update_mob_sim_s");
  p.n_agents = arg_u64(a[17], "n_agents");
  p.master_seed = arg_optional_u64(a[18], "master_seed");
  // Bound after the diary, so it takes slot 10, the index later passed to read_optional_i64.
  cols.bind_optional(a[19], ColumnKind::I64, "starting_locs");
  p.starting_locs_mode_relevance = arg_bool(a.value(20), "starting_locs_mode_relevance");
  // The columns are read only after every scalar has been parsed, so parameter errors are raised
  // before any column view exists.
  std::span<const double> f[4];
  for (int i = 0; i < 4; ++i) f[i] = cols.template read<double>(i);
  const auto starts = cols.template read<std::int64_t>(4);
  const auto neighbors = cols.template read<std::int64_t>(5);
  const DiaryInput d = read_diary(cols, 6);
  const auto locs = read_optional_i64(cols, 10);
  // The simulation runs with the lock held. Its trajectories become lists or Arrow arrays
  // according to Arrow.
  return trajectories_into_python<Arrow>(
      unwrap(simulate_sts_epr_impl(f[0], f[1], f[2], f[3], starts, neighbors, d, p, locs)));
}

TRAKELO_FUNCTION(model_sts_epr_simulate_agents,
                 "model_sts_epr_simulate_agents(latitudes, longitudes, relevances, distances, neighbor_starts, "
                 "neighbors, diary_timestamps, diary_abs_locs, diary_starts, diary_ends, rho, gamma, alpha, start_ts, "
                 "end_ts, indipendency_window_s, dt_update_mob_sim_s, n_agents, master_seed=None, starting_locs=None, "
                 "starting_locs_mode_relevance=False)\n--\n\n") {
  return simulate_sts_epr<false>(bind(args, nargs, kwnames));
}

// Same arguments and defaults as the NumPy entry point. Only the Arrow flag differs.
TRAKELO_FUNCTION(model_sts_epr_simulate_agents_arrow,
                 "model_sts_epr_simulate_agents_arrow(latitudes, longitudes, relevances, distances, neighbor_starts, "
                 "neighbors, diary_timestamps, diary_abs_locs, diary_starts, diary_ends, rho, gamma, alpha, start_ts, "
                 "end_ts, indipendency_window_s, dt_update_mob_sim_s, n_agents, master_seed=None, starting_locs=None, "
                 "starting_locs_mode_relevance=False)\n--\n\n") {
  return simulate_sts_epr<true>(bind(args, nargs, kwnames));
}

}  // namespace
}  // namespace trakelo::py
