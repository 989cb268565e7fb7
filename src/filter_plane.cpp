/*
 * Prepares the position filter's settings and its frames between raw coordinates and metres;
 * without a frame both directions stay at the default.
 */
#include "filter_plane.h"

FilterSettings filterSettingsFor(double max_speed, bool metres) {
    FilterSettings settings;
    // Zero or a negative speed selects the default for the unit in use.
    settings.max_speed =
        max_speed > 0 ? max_speed : (metres ? kDefaultMaxSpeedMetres : kDefaultMaxSpeedRaw);
    return settings;
}

AffineFrame inverseFrame(const AffineFrame& m) {
    // Must not be zero. With a = e = 2, b = d = 0, c = 4, f = 6 it is 4, and the inverse has a = e
    // = 0.5, c = -2, f = -3.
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
    : filter_(settings),
      in_metres_(frame.has_value()),
      to_metres_(frame.value_or(AffineFrame{})),
      to_raw_(frame ? inverseFrame(*frame) : AffineFrame{}) {}
