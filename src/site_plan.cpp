/*
 * Turns the JSON text of a site into a SitePlan and answers geometric questions about its zones.
 * readSiteFile passes the text to parseSiteFile, whose read_ helpers fill one plan and note what
 * is wrong in one shared Problems list; the plan is handed out only when that list stays empty.
 * The frame is either fitted to measured points or placed by origin, scale and rotation, and both
 * ways end in the same test for a singular frame. Zones get their bounding box while being read,
 * and the containment and distance queries rely on it. The last functions render a finished plan
 * as check lines and as a message.
 */
#include "site_plan.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <numbers>
#include <set>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The refusal messages further down spell these limits out in their text, so a changed limit needs
// its message changed too.
constexpr std::size_t kMostZones = 1000;
constexpr std::size_t kMostCorners = 1000;
constexpr std::size_t kMostIdBytes = 64;
// Counted in bytes of UTF-8: a Chinese character usually takes three, so 200 bytes hold about 66
// of them.
constexpr std::size_t kMostNameBytes = 200;
constexpr int64_t kMostDwellMs = 3'600'000;
constexpr double kMostMarginM = 100.0;
// A frame whose linear part shrinks areas below this share of its own scale is taken for
// singular: the positions it gives would be numerical noise.
constexpr double kSingularShare = 1e-9;

// Twice the signed area of the triangle o, a, b: positive when b lies to the left of the line from
// o to a, negative to the right, zero when all three are in line. For o (0, 0), a (2, 0), b (1, 3)
// it gives 2 * 3 - 0 * 1 = 6.
double cross(SitePoint o, SitePoint a, SitePoint b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Tests the box around a and b only, so the answer means "on the segment" just for a point already
// known to be in line with them (cross is 0).
bool on_segment(SitePoint p, SitePoint a, SitePoint b) {
    return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
           p.y <= std::max(a.y, b.y);
}

int sign(double v) {
    return (v > 0) - (v < 0);
}

// Two segments cross when the ends of each lie on opposite sides of the other. For (0, 0)-(2, 2)
// and (0, 2)-(2, 0) the signs are -1, 1 and 1, -1, so they meet. Touching counts as meeting too.
bool segments_meet(SitePoint p1, SitePoint p2, SitePoint q1, SitePoint q2) {
    const int d1 = sign(cross(q1, q2, p1));
    const int d2 = sign(cross(q1, q2, p2));
    const int d3 = sign(cross(p1, p2, q1));
    const int d4 = sign(cross(p1, p2, q2));
    if (d1 != d2 && d3 != d4 && d1 != 0 && d2 != 0 && d3 != 0 && d4 != 0) {
        return true;
    }
    // A zero sign puts an end on the other segment's line; it touches only if it also falls within
    // that segment. This covers an end resting on an edge and two overlapping segments in one
    // line.
    return (d1 == 0 && on_segment(p1, q1, q2)) || (d2 == 0 && on_segment(p2, q1, q2)) ||
           (d3 == 0 && on_segment(q1, p1, p2)) || (d4 == 0 && on_segment(q2, p1, p2));
}

// `t` is where the perpendicular from p falls along a-b, clamped to the ends. For p (5, 4), a (0,
// 0), b (2, 0) it is 10 / 4 = 2.5, cut to 1, so the distance is that to b: hypot(3, 4) = 5. A
// segment of no length keeps t at 0 and measures to a.
double segment_distance(SitePoint p, SitePoint a, SitePoint b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    double t = length2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// The last step of both fitFrame and placementFrame: a result has either a frame or a problem.
FrameResult checked(const AffineFrame& frame) {
    FrameResult result;
    const double scale =
        frame.a * frame.a + frame.b * frame.b + frame.d * frame.d + frame.e * frame.e;
    const double det = frame.a * frame.e - frame.b * frame.d;
    const bool finite = std::isfinite(frame.a) && std::isfinite(frame.b) &&
                        std::isfinite(frame.c) && std::isfinite(frame.d) &&
                        std::isfinite(frame.e) && std::isfinite(frame.f);
    // The determinant is held against the squared size of the matrix, so small units are not
    // mistaken for a singular frame: at 0.001 metres per unit it is 1e-6 against a scale of 2e-6,
    // a share of 0.5.
    if (!finite || !(scale > 0) || std::fabs(det) <= kSingularShare * scale) {
        result.problem = "坐标系退化（不可逆），原始单位无法换算为米";
        return result;
    }
    result.frame = frame;
    return result;
}

// The problems of one file, each with where it is ("zones[1].id").
class Problems {
  public:
    explicit Problems(std::string name) : name_(std::move(name)) {}

    // An empty `where` stands for the whole document and leaves no stray space in the line.
    void add(const std::string& where, const std::string& what) {
        lines_.push_back("错误：场地文件 " + name_ + "：" + (where.empty() ? "" : where + " ") +
                         what);
    }
    bool any() const { return !lines_.empty(); }
    // Not const so that parseSiteFile can move the lines out once reading is over.
    std::vector<std::string>& lines() { return lines_; }

  private:
    std::string name_;
    std::vector<std::string> lines_;
};

// Refuses the keys of `object` that are not among `known`.
void refuse_unknown(const json& object, std::initializer_list<std::string_view> known,
                    const std::string& where, Problems& problems) {
    // The caller has made sure that `object` is a JSON object. Without this check a misspelt
    // optional key would pass unnoticed and its default would stay in force. Reading goes on after
    // a refusal, so one run lists them all.
    for (const auto& [key, value] : object.items()) {
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            std::string path = where;
            if (!path.empty()) {
                path += '.';
            }
            path += key;
            problems.add(path, "不是场地文件的键");
        }
    }
}

// An empty return means the problem is already in the list; callers of this and of point() need
// not add another.
std::optional<double> number(const json& value, const std::string& where, Problems& problems) {
    if (!value.is_number() || !std::isfinite(value.get<double>())) {
        problems.add(where, "应为有限的数");
        return std::nullopt;
    }
    return value.get<double>();
}

std::optional<SitePoint> point(const json& value, const std::string& where, Problems& problems) {
    if (!value.is_array() || value.size() != 2) {
        problems.add(where, "应为两个数 [x, y]");
        return std::nullopt;
    }
    // Both coordinates are read before either is judged, so two bad ones give two problems.
    const auto x = number(value[0], where + "[0]", problems);
    const auto y = number(value[1], where + "[1]", problems);
    if (!x || !y) {
        return std::nullopt;
    }
    return SitePoint{*x, *y};
}

// Bytes from 0x80 up are accepted, which lets UTF-8 text through. The cast matters: where char is
// signed those bytes are negative and would count as below 0x20.
bool text_ok(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool id_ok(const std::string& id) {
    return !id.empty() && id.size() <= kMostIdBytes &&
           std::all_of(id.begin(), id.end(), [](char c) {
               // Plain ASCII ranges, so the answer does not depend on the locale, and the length
               // in bytes is also the length in characters.
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// Accepts two forms: `points` to fit, or a scale with optional origin, rotation and flip. `points`
// decides the form, and the keys of the other are then refused as unknown. Each return that leaves
// site.frame unset has put a problem in the list.
void read_frame(const json& frame, SitePlan& site, Problems& problems) {
    if (!frame.is_object()) {
        problems.add("frame",
                     "应为对象（points，或 origin_raw、metres_per_unit、rotation_deg、flip_y）");
        return;
    }
    if (frame.contains("points")) {
        refuse_unknown(frame, {"points"}, "frame", problems);
        const json& points = frame["points"];
        if (!points.is_array() || points.size() < 3) {
            problems.add("frame.points", "应为至少三个点 {\"raw\": [x, y], \"m\": [x, y]}");
            return;
        }
        // A bad point does not stop the loop, so the later ones are checked as well, but a fit
        // over the remaining points would hide the gap and is not tried.
        bool all_read = true;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const std::string where = "frame.points[" + std::to_string(i) + "]";
            const json& entry = points[i];
            if (!entry.is_object() || !entry.contains("raw") || !entry.contains("m")) {
                problems.add(where, "应为 {\"raw\": [x, y], \"m\": [x, y]}");
                all_read = false;
                continue;
            }
            refuse_unknown(entry, {"raw", "m"}, where, problems);
            const auto raw = point(entry["raw"], where + ".raw", problems);
            const auto m = point(entry["m"], where + ".m", problems);
            if (raw && m) {
                site.fit_points.push_back({*raw, *m});
            } else {
                all_read = false;
            }
        }
        if (!all_read) {
            return;
        }
        FrameResult fit = fitFrame(site.fit_points);
        if (!fit.frame) {
            problems.add("frame.points", fit.problem);
            return;
        }
        site.frame = *fit.frame;
        // residuals[i] belongs to fit_points[i]; siteCheckLines pairs them by index.
        site.residuals = std::move(fit.residuals);
        return;
    }
    refuse_unknown(frame, {"origin_raw", "metres_per_unit", "rotation_deg", "flip_y"}, "frame",
                   problems);
    SitePoint origin;
    if (frame.contains("origin_raw")) {
        const auto given = point(frame["origin_raw"], "frame.origin_raw", problems);
        // A bad origin is already in the list; the fallback value just lets the remaining keys be
        // checked.
        origin = given.value_or(SitePoint{});
    }
    if (!frame.contains("metres_per_unit")) {
        problems.add("frame", "缺少 points 或 metres_per_unit");
        return;
    }
    const auto scale = number(frame["metres_per_unit"], "frame.metres_per_unit", problems);
    if (scale && !(*scale > 0)) {
        problems.add("frame.metres_per_unit", "应大于 0");
        return;
    }
    // A missing rotation means 0 degrees, while an unreadable one empties the optional and stops
    // the placement below.
    std::optional<double> rotation = 0.0;
    if (frame.contains("rotation_deg")) {
        rotation = number(frame["rotation_deg"], "frame.rotation_deg", problems);
    }
    bool flip = false;
    if (frame.contains("flip_y")) {
        if (!frame["flip_y"].is_boolean()) {
            problems.add("frame.flip_y", "应为 true 或 false");
        } else {
            flip = frame["flip_y"].get<bool>();
        }
    }
    if (!scale || !rotation) {
        return;
    }
    FrameResult placed = placementFrame(origin, *scale, *rotation, flip);
    if (!placed.frame) {
        problems.add("frame", placed.problem);
        return;
    }
    site.frame = *placed.frame;
}

// An explicit null means the same as leaving the key out: a site without an image.
void read_plan(const json& plan, SitePlan& site, Problems& problems) {
    if (plan.is_null()) {
        return;
    }
    if (!plan.is_object()) {
        problems.add("plan", "应为 {\"image\": ..., \"corners_m\": [[x0, y0], [x1, y1]]} 或 null");
        return;
    }
    refuse_unknown(plan, {"image", "corners_m"}, "plan", problems);
    SitePlanImage image;
    // The order of the tests matters: a missing key must not be looked up in a const object, and
    // get<std::string>() throws on another type.
    if (!plan.contains("image") || !plan["image"].is_string() ||
        plan["image"].get<std::string>().empty() || !text_ok(plan["image"].get<std::string>())) {
        problems.add("plan.image", "应为图像文件名（非空、无控制字符）");
    } else {
        image.image = plan["image"].get<std::string>();
    }
    // A missing key becomes a null value, which fails the array test below and so shares its
    // message.
    const json corners = plan.contains("corners_m") ? plan["corners_m"] : json();
    if (!corners.is_array() || corners.size() != 2) {
        problems.add("plan.corners_m", "应为两个角 [[x0, y0], [x1, y1]]");
        return;
    }
    const auto low = point(corners[0], "plan.corners_m[0]", problems);
    const auto high = point(corners[1], "plan.corners_m[1]", problems);
    if (!low || !high) {
        return;
    }
    // Equal x or y would give the image no width or no height. The corners are kept in the order
    // given, so corner_low may hold the larger coordinates.
    if (low->x == high->x || low->y == high->y) {
        problems.add("plan.corners_m", "两个角的 x 和 y 都应不同");
        return;
    }
    image.corner_low = *low;
    image.corner_high = *high;
    // The name is still empty if it was refused above; the corners were checked all the same.
    if (!image.image.empty()) {
        site.plan = image;
    }
}

// Computes the box that zoneContains and zoneFartherThan test first, so it must run before any
// query and again if the shape changes. A circle at (5, 5) with radius 2 gets (3, 3) to (7, 7). A
// polygon needs at least one corner here; read_zone ensures three.
void bound(SiteZone& zone) {
    if (zone.circle) {
        zone.low = {zone.center.x - zone.radius, zone.center.y - zone.radius};
        zone.high = {zone.center.x + zone.radius, zone.center.y + zone.radius};
        return;
    }
    zone.low = zone.high = zone.corners.front();
    for (const SitePoint& c : zone.corners) {
        zone.low = {std::min(zone.low.x, c.x), std::min(zone.low.y, c.y)};
        zone.high = {std::max(zone.high.x, c.x), std::max(zone.high.y, c.y)};
    }
}

// An empty return has its reason in the list. The reverse does not hold: an unknown key is
// reported and the zone still returned, and parseSiteFile then withholds the whole plan.
std::optional<SiteZone> read_zone(const json& entry, const std::string& where, Problems& problems) {
    if (!entry.is_object()) {
        problems.add(where, "应为对象 {\"id\": ..., \"polygon_m\" 或 \"circle_m\": ...}");
        return std::nullopt;
    }
    refuse_unknown(entry, {"id", "name", "polygon_m", "circle_m"}, where, problems);
    SiteZone zone;
    bool good = true;
    if (!entry.contains("id") || !entry["id"].is_string() ||
        !id_ok(entry["id"].get<std::string>())) {
        problems.add(where + ".id", "应为 1 到 64 个字母、数字、- 或 _");
        good = false;
    } else {
        zone.id = entry["id"].get<std::string>();
    }
    if (entry.contains("name")) {
        const json& name = entry["name"];
        if (!name.is_string() || name.get<std::string>().size() > kMostNameBytes ||
            !text_ok(name.get<std::string>())) {
            problems.add(where + ".name", "应为至多 200 字节、无控制字符的文字");
            good = false;
        } else {
            zone.name = name.get<std::string>();
        }
    }
    // A missing or empty name falls back to the identifier.
    if (zone.name.empty()) {
        zone.name = zone.id;
    }
    const bool polygon = entry.contains("polygon_m");
    const bool circle = entry.contains("circle_m");
    // Equal means both shapes were given or neither.
    if (polygon == circle) {
        problems.add(where, "应有 polygon_m 或 circle_m 之一");
        return std::nullopt;
    }
    if (polygon) {
        const json& corners = entry["polygon_m"];
        if (!corners.is_array() || corners.size() < 3 || corners.size() > kMostCorners) {
            problems.add(where + ".polygon_m", "应为 3 到 1000 个角 [[x, y], ...]");
            return std::nullopt;
        }
        for (std::size_t i = 0; i < corners.size(); ++i) {
            const auto corner =
                point(corners[i], where + ".polygon_m[" + std::to_string(i) + "]", problems);
            good = good && corner.has_value();
            if (corner) {
                zone.corners.push_back(*corner);
            }
        }
        // Tested only while all is good: with an unreadable corner left out, its neighbours would
        // be joined by an edge the file does not have.
        if (good && polygonCrossesItself(zone.corners)) {
            problems.add(where + ".polygon_m", "多边形的边自相交或重合");
            good = false;
        }
    } else {
        zone.circle = true;
        const json& c = entry["circle_m"];
        if (!c.is_object() || !c.contains("center") || !c.contains("radius")) {
            problems.add(where + ".circle_m", "应为 {\"center\": [x, y], \"radius\": r}");
            return std::nullopt;
        }
        refuse_unknown(c, {"center", "radius"}, where + ".circle_m", problems);
        const auto center = point(c["center"], where + ".circle_m.center", problems);
        const auto radius = number(c["radius"], where + ".circle_m.radius", problems);
        if (radius && !(*radius > 0)) {
            problems.add(where + ".circle_m.radius", "应大于 0");
        }
        // The short circuit keeps an empty radius from being dereferenced.
        good = good && center && radius && *radius > 0;
        if (good) {
            zone.center = *center;
            zone.radius = *radius;
        }
    }
    if (!good) {
        return std::nullopt;
    }
    bound(zone);
    return zone;
}

void read_zones(const json& zones, SitePlan& site, Problems& problems) {
    if (!zones.is_array() || zones.size() > kMostZones) {
        problems.add("zones", "应为至多 1000 个区域的数组");
        return;
    }
    std::set<std::string> ids;
    for (std::size_t i = 0; i < zones.size(); ++i) {
        const std::string where = "zones[" + std::to_string(i) + "]";
        std::optional<SiteZone> zone = read_zone(zones[i], where, problems);
        if (!zone) {
            continue;
        }
        // The first zone with an identifier is kept and later ones are reported. Zones that failed
        // to read are not in the set, so they cause no duplicates.
        if (!ids.insert(zone->id).second) {
            problems.add(where + ".id", "区域标识 \"" + zone->id + "\" 重复");
            continue;
        }
        site.zones.push_back(std::move(*zone));
    }
}

// Either key may be missing; the plan then keeps the value it was created with.
void read_hysteresis(const json& hysteresis, SitePlan& site, Problems& problems) {
    if (!hysteresis.is_object()) {
        problems.add("hysteresis", "应为 {\"margin_m\": ..., \"dwell_ms\": ...}");
        return;
    }
    refuse_unknown(hysteresis, {"margin_m", "dwell_ms"}, "hysteresis", problems);
    if (hysteresis.contains("margin_m")) {
        const auto margin = number(hysteresis["margin_m"], "hysteresis.margin_m", problems);
        if (margin && (*margin < 0 || *margin > kMostMarginM)) {
            problems.add("hysteresis.margin_m", "应为 0 到 100 的米数");
        } else if (margin) {
            site.hysteresis.margin_m = *margin;
        }
    }
    if (hysteresis.contains("dwell_ms")) {
        const json& dwell = hysteresis["dwell_ms"];
        // 500.0 and 1e3 are parsed as floating point and refused. An unsigned number too large for
        // int64_t turns negative in the conversion and fails the test for below 0.
        if (!dwell.is_number_integer() || dwell.get<int64_t>() < 0 ||
            dwell.get<int64_t>() > kMostDwellMs) {
            problems.add("hysteresis.dwell_ms", "应为 0 到 3600000 的整毫秒数");
        } else {
            site.hysteresis.dwell_ms = dwell.get<int64_t>();
        }
    }
}

nlohmann::ordered_json point_json(SitePoint p) {
    return nlohmann::ordered_json::array({p.x, p.y});
}

}  // namespace

// Least squares fit of an affine map from raw units to metres. Three points determine the six
// values exactly, so their residuals are near zero whatever was mismeasured; it takes a fourth
// point for them to reveal an error.
FrameResult fitFrame(const std::vector<FramePoint>& points) {
    FrameResult result;
    if (points.size() < 3) {
        result.problem = "坐标系至少需要三个点";
        return result;
    }
    // Centred sums: the normal equations of x_m = a*rx + b*ry + c (and y_m alike) stay well
    // conditioned for raw units in the tens of thousands.
    const double n = static_cast<double>(points.size());
    SitePoint raw_mean, m_mean;
    for (const FramePoint& p : points) {
        raw_mean.x += p.raw.x / n;
        raw_mean.y += p.raw.y / n;
        m_mean.x += p.m.x / n;
        m_mean.y += p.m.y / n;
    }
    // x and y are the centred raw coordinates, u and v the centred metres; sxu is the sum of x *
    // u, and so on.
    double sxx = 0, sxy = 0, syy = 0, sxu = 0, syu = 0, sxv = 0, syv = 0;
    for (const FramePoint& p : points) {
        const double x = p.raw.x - raw_mean.x;
        const double y = p.raw.y - raw_mean.y;
        const double u = p.m.x - m_mean.x;
        const double v = p.m.y - m_mean.y;
        sxx += x * x;
        sxy += x * y;
        syy += y * y;
        sxu += x * u;
        syu += y * u;
        sxv += x * v;
        syv += y * v;
    }
    const double det = sxx * syy - sxy * sxy;
    const double spread = sxx + syy;
    // The determinant is zero for raw points in one line. Dividing by the squared spread makes the
    // test independent of the unit: (0, 0), (1000, 0), (0, 1000) give about 3.33e11 / 1.78e12 =
    // 0.19, far above the limit.
    if (!(spread > 0) || det <= kSingularShare * spread * spread) {
        result.problem = "坐标系的原始点共线或重合，无法拟合";
        return result;
    }
    AffineFrame frame;
    // Cramer's rule on two 2 by 2 systems that share a determinant: a and b give x in metres, d
    // and e give y.
    frame.a = (sxu * syy - syu * sxy) / det;
    frame.b = (syu * sxx - sxu * sxy) / det;
    frame.d = (sxv * syy - syv * sxy) / det;
    frame.e = (syv * sxx - sxv * sxy) / det;
    // The shift is chosen so that the mean raw point lands exactly on the mean point in metres.
    frame.c = m_mean.x - frame.a * raw_mean.x - frame.b * raw_mean.y;
    frame.f = m_mean.y - frame.d * raw_mean.x - frame.e * raw_mean.y;
    // Well spread raw points can still give a singular frame, when their points in metres lie in
    // one line or coincide.
    result = checked(frame);
    if (result.frame) {
        for (const FramePoint& p : points) {
            const SitePoint at = frame.toMetres(p.raw.x, p.raw.y);
            result.residuals.push_back(std::hypot(at.x - p.m.x, at.y - p.m.y));
        }
    }
    return result;
}

// Maps origin_raw to (0, 0) metres, flipping raw y first if asked, then rotating counter-clockwise
// and scaling. With origin (100, 200), 0.01 metres per unit, 90 degrees and no flip, b is -0.01, d
// is 0.01, c is 2 and f is -1, so raw (200, 200) becomes (0, 1).
FrameResult placementFrame(SitePoint origin_raw, double metres_per_unit, double rotation_deg,
                           bool flip_y) {
    // Written as !(x > 0) so that NaN is refused too.
    if (!(metres_per_unit > 0) || !std::isfinite(metres_per_unit) || !std::isfinite(rotation_deg)) {
        FrameResult refused;
        refused.problem = "坐标系的比例应为大于 0 的有限数";
        return refused;
    }
    const double angle = rotation_deg * std::numbers::pi / 180.0;
    const double cosine = std::cos(angle);
    const double sine = std::sin(angle);
    const double flip = flip_y ? -1.0 : 1.0;
    AffineFrame frame;
    frame.a = metres_per_unit * cosine;
    frame.b = -metres_per_unit * sine * flip;
    frame.d = metres_per_unit * sine;
    frame.e = metres_per_unit * cosine * flip;
    frame.c = -(frame.a * origin_raw.x + frame.b * origin_raw.y);
    frame.f = -(frame.d * origin_raw.x + frame.e * origin_raw.y);
    return checked(frame);
}

// Needs the box set by bound(). The border belongs to the zone, for circles and polygons alike.
bool zoneContains(const SiteZone& zone, SitePoint p) {
    if (p.x < zone.low.x || p.x > zone.high.x || p.y < zone.low.y || p.y > zone.high.y) {
        return false;
    }
    if (zone.circle) {
        const double dx = p.x - zone.center.x;
        const double dy = p.y - zone.center.y;
        return dx * dx + dy * dy <= zone.radius * zone.radius;
    }
    // Crossings of a ray to the right; a point on an edge counts as inside.
    bool inside = false;
    const std::size_t n = zone.corners.size();
    // j trails i by one and starts at the last corner, so the closing edge is covered as well.
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const SitePoint a = zone.corners[i];
        const SitePoint b = zone.corners[j];
        // Has to come before the counting, which would take a point on the border as inside on
        // some edges and outside on others.
        if (cross(a, b, p) == 0 && on_segment(p, a, b)) {
            return true;
        }
        // Comparing with > at both ends counts a corner shared by two edges once when the ray
        // passes through it, and skips level edges, so the division is never by zero. In the
        // square (0, 0) to (4, 4), the point (1, 2) has only the right edge ahead of it: one flip,
        // inside.
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) {
            inside = !inside;
        }
    }
    return inside;
}

double zoneDistanceOutside(const SiteZone& zone, SitePoint p) {
    if (zoneContains(zone, p)) {
        return 0;
    }
    if (zone.circle) {
        // The point is outside here, so this is the gap to the rim: for radius 2 around (0, 0),
        // the point (3, 4) is 5 - 2 = 3 away.
        return std::hypot(p.x - zone.center.x, p.y - zone.center.y) - zone.radius;
    }
    double nearest = INFINITY;
    const std::size_t n = zone.corners.size();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        nearest = std::min(nearest, segment_distance(p, zone.corners[j], zone.corners[i]));
    }
    return nearest;
}

// The widened box gives a quick yes, since a point beyond it is farther than the margin from the
// whole zone. The corners still need the real distance: for the square (0, 0) to (4, 4) and margin
// 0.5, (4.4, 4.4) is within the box but 0.57 away. A distance equal to the margin is not farther.
bool zoneFartherThan(const SiteZone& zone, SitePoint p, double margin) {
    if (p.x < zone.low.x - margin || p.x > zone.high.x + margin || p.y < zone.low.y - margin ||
        p.y > zone.high.y + margin) {
        return true;
    }
    return zoneDistanceOutside(zone, p) > margin;
}

// Also true for shapes that enclose nothing: fewer than three corners, a repeated corner or zero
// area. Edges are compared pair by pair, up to 498500 pairs for the 1000 corners read_zone allows.
bool polygonCrossesItself(const std::vector<SitePoint>& corners) {
    const std::size_t n = corners.size();
    if (n < 3) {
        return true;
    }
    double area2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const SitePoint a = corners[i];
        const SitePoint b = corners[(i + 1) % n];
        // The shoelace sum, twice the signed area. Its sign depends on the direction of the
        // corners, and both directions are accepted.
        area2 += a.x * b.y - b.x * a.y;
        if (a == b) {
            return true;  // a corner given twice: an edge of no length
        }
    }
    if (area2 == 0) {
        return true;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const SitePoint a1 = corners[i];
        const SitePoint a2 = corners[(i + 1) % n];
        // Two edges in a row meet at their shared corner only, unless the second turns back
        // along the first.
        const SitePoint next = corners[(i + 2) % n];
        // In line and pointing back means overlap: from (0, 0) over (4, 0) to (1, 0) the product
        // is -3 * -4 = 12. Going straight on to (6, 0) gives 2 * -4 = -8, which is allowed.
        if (cross(a1, a2, next) == 0 &&
            (next.x - a2.x) * (a1.x - a2.x) + (next.y - a2.y) * (a1.y - a2.y) > 0) {
            return true;
        }
        // Starts two edges on, because the next edge shares a corner and would be reported as
        // meeting.
        for (std::size_t j = i + 2; j < n; ++j) {
            if (i == 0 && j == n - 1) {
                continue;  // the closing edge shares the first corner
            }
            if (segments_meet(a1, a2, corners[j], corners[(j + 1) % n])) {
                return true;
            }
        }
    }
    return false;
}

// Returns either a site or the problems, not both. `name` serves only to identify the file in the
// messages.
SiteFileCheck parseSiteFile(const std::string& text, const std::string& name) {
    SiteFileCheck check;
    Problems problems(name);
    json document;
    try {
        // A site file is written by hand: comments are allowed.
        document = json::parse(text, nullptr, true, true);
    } catch (const json::parse_error& e) {
        problems.add("", std::string("不是有效的 JSON（") + e.what() + "）");
        check.problems = std::move(problems.lines());
        return check;
    }
    if (!document.is_object()) {
        problems.add("", "应为一个 JSON 对象");
        check.problems = std::move(problems.lines());
        return check;
    }
    refuse_unknown(document, {"frame", "plan", "zones", "hysteresis"}, "", problems);
    SitePlan site;
    // The one required key; the other three may be left out.
    if (!document.contains("frame")) {
        problems.add("", "缺少 frame");
    } else {
        read_frame(document["frame"], site, problems);
    }
    if (document.contains("plan")) {
        read_plan(document["plan"], site, problems);
    }
    if (document.contains("zones")) {
        read_zones(document["zones"], site, problems);
    }
    if (document.contains("hysteresis")) {
        read_hysteresis(document["hysteresis"], site, problems);
    }
    // Judged after all sections were read, so that one run shows the problems of all of them.
    if (problems.any()) {
        check.problems = std::move(problems.lines());
    } else {
        check.site = std::move(site);
    }
    return check;
}

SiteFileCheck readSiteFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        SiteFileCheck check;
        check.problems.push_back("错误：场地文件 " + path + " 无法读取");
        return check;
    }
    std::ostringstream text;
    // An empty file leaves the text empty, which parseSiteFile then reports as invalid JSON.
    text << file.rdbuf();
    return parseSiteFile(text.str(), path);
}

std::vector<std::string> siteCheckLines(const SitePlan& site, const std::string& path) {
    std::vector<std::string> lines;
    std::ostringstream summary;
    summary << "场地文件 " << path << "：" << site.zones.size() << " 个区域，迟滞 "
            << site.hysteresis.margin_m << " 米 / " << site.hysteresis.dwell_ms << " 毫秒"
            << (site.plan ? "，平面图 " + site.plan->image : std::string("，无平面图")) << "。";
    lines.push_back(summary.str());
    // A frame placed by origin and scale has no fitted points, so the summary stands alone.
    for (std::size_t i = 0; i < site.fit_points.size() && i < site.residuals.size(); ++i) {
        const FramePoint& p = site.fit_points[i];
        std::ostringstream line;
        line << "坐标系点 " << i << "：原始 (" << p.raw.x << ", " << p.raw.y << ") -> (" << p.m.x
             << ", " << p.m.y << ") 米，残差 " << metresText(site.residuals[i]) << " 米";
        lines.push_back(line.str());
    }
    return lines;
}

std::string siteMessage(const SitePlan& site, int64_t ts) {
    nlohmann::ordered_json message;
    const AffineFrame& f = site.frame;
    // The frame goes out as its final matrix, whichever form the file used. Rows that start with a
    // number keep the nested braces an array; the library would make an object of pairs that start
    // with a string.
    message["frame"] = {{"matrix", {{f.a, f.b, f.c}, {f.d, f.e, f.f}}}};
    if (site.plan) {
        message["plan"] = {
            {"image", site.plan->image},
            {"corners_m", {point_json(site.plan->corner_low), point_json(site.plan->corner_high)}}};
    } else {
        message["plan"] = nullptr;
    }
    // Set before the loop so that a site without zones sends [] and not null.
    message["zones"] = nlohmann::ordered_json::array();
    for (const SiteZone& zone : site.zones) {
        nlohmann::ordered_json entry{{"id", zone.id}, {"name", zone.name}};
        if (zone.circle) {
            entry["circle_m"] = {{"center", point_json(zone.center)}, {"radius", zone.radius}};
        } else {
            entry["polygon_m"] = nlohmann::ordered_json::array();
            for (const SitePoint& c : zone.corners) {
                entry["polygon_m"].push_back(point_json(c));
            }
        }
        message["zones"].push_back(std::move(entry));
    }
    message["hysteresis"] = {{"margin_m", site.hysteresis.margin_m},
                             {"dwell_ms", site.hysteresis.dwell_ms}};
    message["ts"] = ts;
    return message.dump();
}

// Rounds to whole millimetres and writes the digits from integers, so there are always three
// decimals: -0.05 becomes -50 and then "-0.050". A value that rounds to zero loses its sign, as
// -0.0004 gives "0.000".
std::string metresText(double metres) {
    const long long mm = std::llround(metres * 1000.0);
    // Negated as unsigned, because the smallest long long has no positive counterpart.
    const unsigned long long magnitude =
        mm < 0 ? 0ULL - static_cast<unsigned long long>(mm) : static_cast<unsigned long long>(mm);
    std::string text = mm < 0 ? "-" : "";
    text += std::to_string(magnitude / 1000);
    const unsigned long long fraction = magnitude % 1000;
    text.push_back('.');
    text.push_back(static_cast<char>('0' + fraction / 100));
    text.push_back(static_cast<char>('0' + fraction / 10 % 10));
    text.push_back(static_cast<char>('0' + fraction % 10));
    return text;
}
