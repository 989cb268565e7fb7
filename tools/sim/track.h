#pragma once

// Scripted tracks with a known truth, for the tests and benches of the zones: a tag crossing a
// boundary a given number of times, a tag jittering around a point by a given amount; and, on
// any path, noise of a given spread and outliers (a report far off, now and then).

#include "common.h"

namespace sim {

struct Track {
    enum class Kind { none, cross, jitter };
    Kind kind = Kind::none;
    // cross: `inside` for `hold_s`, then `outside` for `hold_s`, `times` times; then outside.
    // jitter: around `inside`, `amount` raw units to either side in x, alternately per report.
    double inside_x = 0, inside_y = 0;
    double outside_x = 0, outside_y = 0;
    int times = 0;
    double hold_s = 1;
    double amount = 0;
};

// "cross:X0:Y0:X1:Y1:TIMES:HOLD_S" or "jitter:X:Y:AMOUNT"; none when the text is no track.
inline std::optional<Track> parseTrack(const std::string& text) {
    std::vector<double> fields;
    std::stringstream parts(text);
    std::string kind;
    std::getline(parts, kind, ':');
    for (std::string item; std::getline(parts, item, ':');) {
        char* end = nullptr;
        const double value = std::strtod(item.c_str(), &end);
        if (item.empty() || *end != '\0' || !std::isfinite(value)) {
            return std::nullopt;
        }
        fields.push_back(value);
    }
    Track track;
    if (kind == "cross" && fields.size() == 6 && fields[4] >= 0 && fields[5] > 0) {
        track.kind = Track::Kind::cross;
        track.inside_x = fields[0];
        track.inside_y = fields[1];
        track.outside_x = fields[2];
        track.outside_y = fields[3];
        track.times = static_cast<int>(fields[4]);
        track.hold_s = fields[5];
        return fields[4] == track.times ? std::optional<Track>(track) : std::nullopt;
    }
    if (kind == "jitter" && fields.size() == 3 && fields[2] >= 0) {
        track.kind = Track::Kind::jitter;
        track.inside_x = fields[0];
        track.inside_y = fields[1];
        track.amount = fields[2];
        return track;
    }
    return std::nullopt;
}

// The true position at `t` seconds into the stream, on the tag's `report`-th report.
inline std::pair<double, double> trackPosition(const Track& track, double t, uint64_t report) {
    if (track.kind == Track::Kind::jitter) {
        return {track.inside_x + (report % 2 == 0 ? track.amount : -track.amount), track.inside_y};
    }
    const double cycle = 2 * track.hold_s;
    const bool inside = t < cycle * track.times && std::fmod(t, cycle) < track.hold_s;
    return inside ? std::pair{track.inside_x, track.inside_y}
                  : std::pair{track.outside_x, track.outside_y};
}

// What the line reports of a true position: with noise (normal, `noise` raw units of spread in
// each axis) and outliers (with probability `outliers`, a point anywhere on the area).
class ReportShaper {
  public:
    ReportShaper(double noise, double outliers, int max_coord, uint64_t seed)
        : noise_(noise), outliers_(outliers), max_(max_coord), random_(seed) {}

    bool active() const { return noise_ > 0 || outliers_ > 0; }

    std::pair<uint16_t, uint16_t> shape(double x, double y) {
        if (outliers_ > 0 && std::uniform_real_distribution<>(0, 1)(random_) < outliers_) {
            std::uniform_real_distribution<> anywhere(0, max_);
            return {clamp(anywhere(random_)), clamp(anywhere(random_))};
        }
        if (noise_ > 0) {
            std::normal_distribution<> spread(0, noise_);
            x += spread(random_);
            y += spread(random_);
        }
        return {clamp(x), clamp(y)};
    }

  private:
    uint16_t clamp(double v) const {
        return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, static_cast<double>(max_))));
    }

    double noise_, outliers_;
    int max_;
    std::mt19937_64 random_;
};

}  // namespace sim
