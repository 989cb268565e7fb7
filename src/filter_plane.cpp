#include "filter_plane.h"

FilterSettings filterSettingsFor(double max_speed, bool metres) {
    FilterSettings settings;
    settings.max_speed =
        max_speed > 0 ? max_speed : (metres ? kDefaultMaxSpeedMetres : kDefaultMaxSpeedRaw);
    return settings;
}

AffineFrame inverseFrame(const AffineFrame& m) {
    const double det = m.a * m.e - m.b * m.d;
    AffineFrame inverse;
    inverse.a = m.e / det;
    inverse.b = -m.b / det;
    inverse.d = -m.d / det;
    inverse.e = m.a / det;
    inverse.c = -(inverse.a * m.c + inverse.b * m.f);
    inverse.f = -(inverse.d * m.c + inverse.e * m.f);
    return inverse;
}

FilterPlane::FilterPlane(FilterSettings settings, std::optional<AffineFrame> frame)
    : filter_(settings), to_metres_(frame), to_raw_(frame ? inverseFrame(*frame) : AffineFrame{}) {}

FilteredPoint FilterPlane::update(double raw_x, double raw_y,
                                  PositionFilter::Clock::time_point at) {
    if (!to_metres_) {
        const PositionFilter::Output out = filter_.update(raw_x, raw_y, at);
        return FilteredPoint{out.x, out.y, std::nullopt, out.rejected};
    }
    const SitePoint metres = to_metres_->toMetres(raw_x, raw_y);
    const PositionFilter::Output out = filter_.update(metres.x, metres.y, at);
    const SitePoint raw = to_raw_.toMetres(out.x, out.y);
    return FilteredPoint{raw.x, raw.y, SitePoint{out.x, out.y}, out.rejected};
}
