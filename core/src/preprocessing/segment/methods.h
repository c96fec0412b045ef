// The per-method segmentation rules (one file each where they are more than
// a line or two).
#pragma once

#include <cstdint>
#include <span>

#include "preprocessing/segment/segment.h"

namespace trakelo::segment {

// Speed of step i (points i-1 to i) in km/h; 0 when the time does not rise.
double step_speed_kmh(const PointsView& p, std::size_t i);

void angle_change(const PointsView& p, const SegmentSettings& s, std::span<std::uint32_t> ids);
void speed_runs(const PointsView& p, const SegmentSettings& s, std::span<std::uint32_t> ids);
void stop_stretches(const PointsView& p, const SegmentSettings& s, SegmentScratch& sc, std::span<std::uint32_t> ids);

}  // namespace trakelo::segment
