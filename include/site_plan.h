#pragma once

// The site: how the device's raw units become metres on the floor plan (an affine frame), the
// plan image's placement, the zones and the hysteresis of their enter and leave events. Read
// from one JSON file (GATEWAY_SITE_FILE) and checked whole: every problem is one line, a key
// that is not part of the form is refused, a frame that cannot be inverted is refused. Pure
// functions, without a clock or a broker.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct SitePoint {
    double x = 0;
    double y = 0;

    bool operator==(const SitePoint&) const = default;
};

// metres = [a b; d e] * raw + [c; f]
struct AffineFrame {
    double a = 1, b = 0, c = 0;
    double d = 0, e = 1, f = 0;

    SitePoint toMetres(double raw_x, double raw_y) const {
        return {a * raw_x + b * raw_y + c, d * raw_x + e * raw_y + f};
    }
};

// One raw <-> metre pair of a fitted frame.
struct FramePoint {
    SitePoint raw;
    SitePoint m;
};

struct FrameResult {
    std::optional<AffineFrame> frame;
    std::string problem;            // empty when the frame was made
    std::vector<double> residuals;  // metres from each point's fixed position (a fit only)
};

// The least-squares affine fit of three or more points; refused when the raw points are fewer,
// on one line, or the metre points make the frame singular.
FrameResult fitFrame(const std::vector<FramePoint>& points);

// The frame of an origin (in raw units), a scale, a rotation (degrees, counter-clockwise) and an
// optional flip of the y axis: metres = rotation * scale * flip * (raw - origin).
FrameResult placementFrame(SitePoint origin_raw, double metres_per_unit, double rotation_deg,
                           bool flip_y);

struct SiteZone {
    std::string id;    // letters, digits, '-' and '_'
    std::string name;  // the id when the file gives none
    bool circle = false;
    std::vector<SitePoint> corners;  // a polygon, at least 3, not crossing itself
    SitePoint center;                // a circle
    double radius = 0;
    // The bounding box (of the polygon or the circle), so that most zones far from a tag cost a
    // few comparisons.
    SitePoint low, high;
};

// Whether `p` is inside the zone (its boundary included).
bool zoneContains(const SiteZone& zone, SitePoint p);
// How far `p` is outside the zone, in metres (0 inside).
double zoneDistanceOutside(const SiteZone& zone, SitePoint p);
// Whether `p` is farther than `margin` outside the zone; the bounding box answers for most.
bool zoneFartherThan(const SiteZone& zone, SitePoint p, double margin);

// Whether the polygon's edges cross or touch anywhere but at the corners they share.
bool polygonCrossesItself(const std::vector<SitePoint>& corners);

struct SitePlanImage {
    std::string image;
    SitePoint corner_low, corner_high;  // the image's two opposite corners, in metres
};

struct SiteHysteresis {
    double margin_m = 0.3;
    int64_t dwell_ms = 1000;
};

struct SitePlan {
    AffineFrame frame;
    std::vector<FramePoint> fit_points;  // the points of a fitted frame (none for a placement)
    std::vector<double> residuals;       // of each fit point, metres
    std::optional<SitePlanImage> plan;
    std::vector<SiteZone> zones;  // in the file's order
    SiteHysteresis hysteresis;
};

struct SiteFileCheck {
    std::optional<SitePlan> site;       // set when there is no problem
    std::vector<std::string> problems;  // every problem, one line each
};

// Checks the file's text (`name` starts each problem's line).
SiteFileCheck parseSiteFile(const std::string& text, const std::string& name);
// Reads and checks the file at `path`.
SiteFileCheck readSiteFile(const std::string& path);

// The lines --check prints for a good file: one with the frame and zones, one per fit point with
// its residual.
std::vector<std::string> siteCheckLines(const SitePlan& site, const std::string& path);

// The retained site message: {"frame":{"matrix":[[a,b,c],[d,e,f]]},"plan":{...}|null,
// "zones":[...],"hysteresis":{...},"ts":T}.
std::string siteMessage(const SitePlan& site, int64_t ts);

// "1.250": millimetres, as the stream's xm and ym carry them.
std::string metresText(double metres);
