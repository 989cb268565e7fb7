#pragma once

// The plane a tag's filter works in. Without a site the filter takes the raw coordinates and
// its speed gate is in raw units per second. With a site frame each report is mapped into
// metres once, filtered there with the gate in metres per second (a rotated or scaled frame
// changes the speed a raw figure stands for, so only metres give the setting one meaning); the
// stream publishes the filtered position in metres and, through the frame's inverse, in raw
// units beside the raw report.

#include <optional>

#include "position_filter.h"
#include "site_plan.h"
#include "tag_stream.h"

// The speed gate's default by plane (GATEWAY_FILTER_MAX_SPEED left empty): 3000 raw units per
// second suits coordinates in millimetres and tags at up to 3 m/s; with a site, 3 m/s.
constexpr double kDefaultMaxSpeedRaw = 3000;
constexpr double kDefaultMaxSpeedMetres = 3;

// The filter's settings for a speed setting (0: the plane's default), in metres per second or in
// raw units per second.
FilterSettings filterSettingsFor(double max_speed, bool metres);

// The inverse of an invertible frame (the site file refuses any other): raw = inverse(metres).
AffineFrame inverseFrame(const AffineFrame& frame);

class FilterPlane {
  public:
    FilterPlane(FilterSettings settings, std::optional<AffineFrame> frame);

    // The report through the filter into `out`; whether it was rejected as a jump. In a
    // frame's plane `metres` is the report already mapped by that frame (the zones map each
    // report too), or none for the filter to map it; the filtered position is left in metres
    // only (toRaw() maps it back, once per message rather than once per report). Inline: it
    // runs on the serial listener's thread for every report.
    bool update(double raw_x, double raw_y, const SitePoint* metres,
                PositionFilter::Clock::time_point at, FilteredReport& out) {
        if (!in_metres_) {
            const PositionFilter::Output filtered = filter_.update(raw_x, raw_y, at);
            out.x = filtered.x;
            out.y = filtered.y;
            out.in_metres = false;
            return filtered.rejected;
        }
        const SitePoint m = metres ? *metres : to_metres_.toMetres(raw_x, raw_y);
        const PositionFilter::Output filtered = filter_.update(m.x, m.y, at);
        out.in_metres = true;
        out.x_m = filtered.x;
        out.y_m = filtered.y;
        return filtered.rejected;
    }

    // A filtered position in metres back in raw units.
    SitePoint toRaw(double x_m, double y_m) const { return to_raw_.toMetres(x_m, y_m); }

    uint64_t rejected() const { return filter_.rejected(); }

  private:
    PositionFilter filter_;
    bool in_metres_;
    AffineFrame to_metres_;
    AffineFrame to_raw_;  // the inverse of to_metres_
};
