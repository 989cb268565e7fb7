// The site file and its geometry: frames made from points and from a placement (exact round
// trips, singular ones refused), the zones' inside and outside, and the file's refusals, every
// problem on its own line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "site_plan.h"

namespace {

using ::testing::HasSubstr;

// `points` serves twice: it is the input of the fit and, where `made` is true, also the expected
// output, since each raw point must map back onto its own metres.
struct FrameCase {
    const char* what;
    std::vector<FramePoint> points;
    bool made;
};

// A good case must reproduce its points to 1e-9 with residuals as small. A refused case must give
// no frame and a non-empty problem text.
TEST(SiteFrame, FitsPointsExactlyAndRefusesDegenerateOnes) {
    // In the rotated case 100 raw units along x add 5 m to y, and 200 along y add 10 m to x, so
    // the scale is 0.05 with the axes swapped; its fourth point agrees with the other three, which
    // keeps the residuals at zero. The large raw units put 5535 units on 5 m far from the raw
    // origin, where a loss of precision would show. Metres on one line are refused although the
    // raw points are good, because such a frame would flatten the plane onto a line.
    const std::vector<FrameCase> cases{
        {"scale 0.05", {{{0, 0}, {0, 0}}, {{500, 0}, {25, 0}}, {{0, 500}, {0, 25}}}, true},
        {"rotated, shifted, flipped",
         {{{100, 100}, {2, 3}}, {{200, 100}, {2, 8}}, {{100, 300}, {12, 3}}, {{200, 300}, {12, 8}}},
         true},
        {"large raw units",
         {{{60000, 60000}, {0, 0}}, {{65535, 60000}, {5, 0}}, {{60000, 65535}, {0, 5}}},
         true},
        {"two points", {{{0, 0}, {0, 0}}, {{1, 0}, {1, 0}}}, false},
        {"raw on one line", {{{0, 0}, {0, 0}}, {{1, 1}, {1, 0}}, {{2, 2}, {0, 1}}}, false},
        {"raw all the same", {{{5, 5}, {0, 0}}, {{5, 5}, {1, 0}}, {{5, 5}, {0, 1}}}, false},
        {"metres on one line", {{{0, 0}, {0, 0}}, {{1, 0}, {1, 1}}, {{0, 1}, {2, 2}}}, false},
        {"metres all the same", {{{0, 0}, {3, 3}}, {{1, 0}, {3, 3}}, {{0, 1}, {3, 3}}}, false},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        const FrameResult result = fitFrame(c.points);
        // This has to be an ASSERT: the code below dereferences the frame whenever `made` is true.
        ASSERT_EQ(result.frame.has_value(), c.made) << result.problem;
        if (!c.made) {
            EXPECT_FALSE(result.problem.empty());
            continue;
        }
        ASSERT_EQ(result.residuals.size(), c.points.size());
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            const SitePoint m = result.frame->toMetres(c.points[i].raw.x, c.points[i].raw.y);
            EXPECT_NEAR(m.x, c.points[i].m.x, 1e-9);
            EXPECT_NEAR(m.y, c.points[i].m.y, 1e-9);
            EXPECT_LT(result.residuals[i], 1e-9);
        }
    }
}

// With four points the affine fit is overdetermined. On the corners of a square, a 0.4 m error at
// one corner is spread evenly by least squares, 0.4 / 4 = 0.1 m at each corner, so even the exact
// points get a residual.
TEST(SiteFrame, ReportsTheResidualOfAPointOffTheFit) {
    // Three points on a 0.1 m/unit frame and one 0.4 m off it: every residual is non-zero.
    const FrameResult result =
        fitFrame({{{0, 0}, {0, 0}}, {{10, 0}, {1, 0}}, {{0, 10}, {0, 1}}, {{10, 10}, {1.4, 1}}});
    ASSERT_TRUE(result.frame);
    ASSERT_EQ(result.residuals.size(), 4u);
    EXPECT_NEAR(result.residuals[3], 0.1, 1e-9);  // the fit shares the error out
    EXPECT_GT(result.residuals[0], 0.05);
}

// `origin` is in raw units and is the raw point that lands on (0, 0) metres; `rotation` is in
// degrees.
struct PlacementCase {
    const char* what;
    SitePoint origin;
    double scale;
    double rotation;
    bool flip;
    SitePoint raw;
    SitePoint metres;
};

TEST(SiteFrame, PlacesOriginScaleRotationAndFlip) {
    // The flip reverses raw y around the origin: with origin (0, 500) and scale 0.1, raw (10, 400)
    // is 10 across and -100 up, flipped to +100, which gives (1, 10). Flip and half turn takes (2,
    // 3) to (2, -3) and then to (-2, 3). The quarter turn sends +x to +y, so positive angles run
    // from x towards y.
    const std::vector<PlacementCase> cases{
        {"scale", {0, 0}, 0.05, 0, false, {500, 100}, {25, 5}},
        {"origin", {100, 200}, 0.01, 0, false, {100, 200}, {0, 0}},
        {"quarter turn", {0, 0}, 1, 90, false, {1, 0}, {0, 1}},
        {"flip", {0, 500}, 0.1, 0, true, {10, 400}, {1, 10}},
        {"flip and half turn", {0, 0}, 1, 180, true, {2, 3}, {-2, 3}},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.what);
        const FrameResult result = placementFrame(c.origin, c.scale, c.rotation, c.flip);
        ASSERT_TRUE(result.frame) << result.problem;
        const SitePoint m = result.frame->toMetres(c.raw.x, c.raw.y);
        EXPECT_NEAR(m.x, c.metres.x, 1e-9);
        EXPECT_NEAR(m.y, c.metres.y, 1e-9);
    }
    // The scale must be positive and finite; zero would put every raw point on the same spot.
    EXPECT_FALSE(placementFrame({0, 0}, 0, 0, false).frame);
    EXPECT_FALSE(placementFrame({0, 0}, -1, 0, false).frame);
    EXPECT_FALSE(placementFrame({0, 0}, INFINITY, 0, false).frame);
}

// Builds the zone through the parser instead of filling the struct by hand, so that the tests get
// a zone as a site file would produce it. The frame is there because a file without one is
// refused.
SiteZone polygon(std::vector<SitePoint> corners) {
    const std::string text = [&] {
        std::string t = R"({"frame":{"metres_per_unit":1},"zones":[{"id":"z","polygon_m":[)";
        for (std::size_t i = 0; i < corners.size(); ++i) {
            t += (i ? ",[" : "[") + std::to_string(corners[i].x) + "," +
                 std::to_string(corners[i].y) + "]";
        }
        return t + "]}]}";
    }();
    const SiteFileCheck check = parseSiteFile(text, "t");
    EXPECT_TRUE(check.site) << (check.problems.empty() ? "" : check.problems.front());
    // The EXPECT above does not end the test, so a refused polygon yields an empty zone here
    // instead of a read through an empty optional.
    return check.site ? check.site->zones.front() : SiteZone{};
}

TEST(SiteZoneGeometry, InsideAndDistanceOutside) {
    const SiteZone square = polygon({{1, 1}, {6, 1}, {6, 4}, {1, 4}});
    const SiteZone ell = polygon({{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 4}, {0, 4}});
    // This zone bypasses the parser, so its bounds have to be set by hand and kept in step with
    // the circle: 12 - 2.5 = 9.5 and 12 + 2.5 = 14.5.
    SiteZone circle;
    circle.circle = true;
    circle.center = {12, 12};
    circle.radius = 2.5;
    circle.low = {9.5, 9.5};
    circle.high = {14.5, 14.5};
    struct Case {
        const SiteZone* zone;
        SitePoint p;
        bool inside;
        double outside;
    };
    // Edges count as inside, at distance 0. Point (7, 5) is nearest to the square's corner (6, 4),
    // hence the square root of 1 + 1. Point (3, 3) lies within the bounding box of the L shape but
    // 2 m from both arms, so a box test alone would get it wrong. For the circle the distance is
    // the one to the centre less the radius: 3 - 2.5 = 0.5.
    const std::vector<Case> cases{
        {&square, {3, 2}, true, 0},      {&square, {1, 2}, true, 0},  // on an edge
        {&square, {0.5, 2}, false, 0.5}, {&square, {7, 5}, false, std::sqrt(2.0)},
        {&ell, {0.5, 3}, true, 0},       {&ell, {3, 3}, false, 2},  // in the notch
        {&circle, {12, 14}, true, 0},    {&circle, {12, 15}, false, 0.5},
        {&circle, {15, 12}, false, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y);
        EXPECT_EQ(zoneContains(*c.zone, c.p), c.inside);
        EXPECT_NEAR(zoneDistanceOutside(*c.zone, c.p), c.outside, 1e-9);
        // The 0.4 m limit falls between the distances in the table, 0 and 0.5 or more, so both
        // answers occur.
        EXPECT_EQ(zoneFartherThan(*c.zone, c.p, 0.4), c.outside > 0.4);
    }
}

TEST(SiteZoneGeometry, PolygonsThatCrossThemselvesAreFound) {
    struct Case {
        const char* what;
        std::vector<SitePoint> corners;
        bool crosses;
    };
    // Contact counts as crossing, not just edges that cut through each other as in the bow tie at
    // (0.5, 0.5). A repeated corner, a closing edge that runs back over the others, and a corner
    // resting on a distant edge, here (2, 0) on the edge from (0, 0) to (4, 0), are all found.
    const std::vector<Case> cases{
        {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, false},
        {"concave", {{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 4}, {0, 4}}, false},
        {"bow tie", {{0, 0}, {1, 1}, {1, 0}, {0, 1}}, true},
        {"corner twice", {{0, 0}, {1, 0}, {1, 0}, {0, 1}}, true},
        {"flat", {{0, 0}, {1, 0}, {2, 0}}, true},
        {"spike back along an edge", {{0, 0}, {2, 0}, {1, 0}, {1, 1}}, true},
        {"touching itself", {{0, 0}, {4, 0}, {4, 4}, {2, 0}, {0, 4}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(polygonCrossesItself(c.corners), c.crosses) << c.what;
    }
}

// The second zone has no name on purpose, to exercise the fallback to the id. The packaged example
// must publish the same message as this text, so a change to one needs the same change in the
// other.
const char* const kExample = R"({"frame": {"points": [{"raw": [0, 0], "m": [0.0, 0.0]},
    {"raw": [500, 0], "m": [25.0, 0.0]}, {"raw": [0, 500], "m": [0.0, 25.0]}]},
  "plan": {"image": "plan.png", "corners_m": [[0.0, 0.0], [25.0, 25.0]]},
  "zones": [{"id": "dock", "name": "Loading dock", "polygon_m": [[1, 1], [6, 1], [6, 4], [1, 4]]},
            {"id": "bay-2", "circle_m": {"center": [12, 12], "radius": 2.5}}],
  "hysteresis": {"margin_m": 0.3, "dwell_ms": 1000}})";

TEST(SiteFile, ReadsTheExampleAndPublishesItsForm) {
    const SiteFileCheck check = parseSiteFile(kExample, "site.json");
    ASSERT_TRUE(check.site) << check.problems.front();
    const SitePlan& site = *check.site;
    ASSERT_EQ(site.zones.size(), 2u);
    EXPECT_EQ(site.zones[1].name, "bay-2");  // the id when no name is given
    EXPECT_EQ(site.residuals.size(), 3u);
    nlohmann::json message = nlohmann::json::parse(siteMessage(site, 1700000000000));
    // Rows give metres x and y; the columns are the factors for raw x and raw y, then the offset.
    // The points put 500 units on 25 m, so the factor is 25 / 500 = 0.05.
    const std::vector<std::vector<double>> matrix{{0.05, 0, 0}, {0, 0.05, 0}};
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::size_t col = 0; col < 3; ++col) {
            EXPECT_NEAR(message["frame"]["matrix"][row][col].get<double>(), matrix[row][col],
                        1e-12);
        }
    }
    // The fitted matrix is compared with a tolerance above; without it the rest can be compared
    // for equality. Comparing parsed JSON ignores key order and treats 1 and 1.0 as equal.
    message.erase("frame");
    EXPECT_EQ(message, nlohmann::json::parse(R"({"plan":{"image":"plan.png","corners_m":[[0,0],
        [25,25]]},"zones":[{"id":"dock","name":"Loading dock","polygon_m":[[1,1],[6,1],[6,4],
        [1,4]]},{"id":"bay-2","name":"bay-2","circle_m":{"center":[12,12],"radius":2.5}}],
        "hysteresis":{"margin_m":0.3,"dwell_ms":1000},"ts":1700000000000})"));
    const std::vector<std::string> lines = siteCheckLines(site, "site.json");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[1], HasSubstr("残差 0.000 米"));
    // A site with a frame alone is valid, and its message still carries a null plan and an empty
    // zone list instead of leaving the keys out.
    const SiteFileCheck bare = parseSiteFile(R"({"frame":{"metres_per_unit":0.01}})", "s");
    ASSERT_TRUE(bare.site);
    EXPECT_THAT(siteMessage(*bare.site, 1), HasSubstr(R"("plan":null,"zones":[])"));
}

TEST(SiteFile, ThePackagedExampleIsAGoodSiteWithItsComments) {
    const SiteFileCheck check = readSiteFile(SITE_EXAMPLE_FILE);
    ASSERT_TRUE(check.site) << testing::PrintToString(check.problems);
    EXPECT_EQ(check.site->zones.size(), 2u);
    // Both messages get the same timestamp, so the texts can be compared whole.
    EXPECT_EQ(siteMessage(*check.site, 1), siteMessage(*parseSiteFile(kExample, "s").site, 1));
    EXPECT_THAT(readSiteFile("/nonexistent/site.json").problems,
                testing::ElementsAre("错误：场地文件 /nonexistent/site.json 无法读取"));
}

TEST(SiteFile, RefusesWhatIsNotItsFormEachProblemOnItsLine) {
    // The number of pieces matters as well: a problem too many or too few fails the case.
    struct Case {
        const char* text;
        std::vector<const char*> problems;  // a piece of each line, in order
    };
    // Adjacent raw strings join into one JSON text. The case with five zones shows that checking
    // goes on after a bad zone, with one line for each; id "x" occurs twice there, yet no
    // duplicate line is expected. In the hysteresis case the unknown key is reported before the
    // bad values although it comes last in the text.
    const std::vector<Case> cases{
        {"not json", {"不是有效的 JSON"}},
        {"[]", {"应为一个 JSON 对象"}},
        {"{}", {"缺少 frame"}},
        {R"({"frame":{"metres_per_unit":1},"colour":1})", {"colour 不是场地文件的键"}},
        {R"({"frame":{"metres_per_unit":1,"skew":2}})", {"frame.skew 不是场地文件的键"}},
        {R"({"frame":{"metres_per_unit":0}})", {"frame.metres_per_unit 应大于 0"}},
        {R"({"frame":{"points":[{"raw":[0,0],"m":[0,0]},{"raw":[1,1],"m":[1,0]},)"
         R"({"raw":[2,2],"m":[0,1]}]}})",
         {"frame.points 坐标系的原始点共线"}},
        {R"({"frame":{"points":[{"raw":[0,0],"m":[0,0]}]}})", {"frame.points 应为至少三个点"}},
        {R"({"frame":{"metres_per_unit":1},"plan":{"image":"","corners_m":[[0,0],[0,1]]}})",
         {"plan.image", "plan.corners_m 两个角"}},
        {R"({"frame":{"metres_per_unit":1},"zones":[{"id":"a b","circle_m":)"
         R"({"center":[0,0],"radius":1}},{"id":"x","polygon_m":[[0,0],[1,1],[1,0],[0,1]]},)"
         R"({"id":"y","circle_m":{"center":[0,0],"radius":-1}},{"id":"y2","polygon_m":[[0,0]],)"
         R"("circle_m":{"center":[0,0],"radius":1}},{"id":"x","circle_m":{"center":[0,"n"],)"
         R"("radius":1}}]})",
         {"zones[0].id", "zones[1].polygon_m 多边形的边自相交", "zones[2].circle_m.radius 应大于 0",
          "zones[3] 应有 polygon_m 或 circle_m 之一", "zones[4].circle_m.center[1] 应为有限的数"}},
        {R"({"frame":{"metres_per_unit":1},"zones":[{"id":"d","circle_m":{"center":[0,0],)"
         R"("radius":1}},{"id":"d","circle_m":{"center":[0,0],"radius":1}}]})",
         {"zones[1].id 区域标识 \"d\" 重复"}},
        {R"({"frame":{"metres_per_unit":1},"hysteresis":{"margin_m":-1,"dwell_ms":1.5,"x":0}})",
         {"hysteresis.x 不是场地文件的键", "hysteresis.margin_m", "hysteresis.dwell_ms"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SiteFileCheck check = parseSiteFile(c.text, "/etc/site.json");
        EXPECT_FALSE(check.site);
        // The sizes must match before the loop, which indexes both lists with the same `i`.
        ASSERT_EQ(check.problems.size(), c.problems.size())
            << testing::PrintToString(check.problems);
        for (std::size_t i = 0; i < c.problems.size(); ++i) {
            EXPECT_THAT(check.problems[i], HasSubstr("错误：场地文件 /etc/site.json："));
            EXPECT_THAT(check.problems[i], HasSubstr(c.problems[i]));
            EXPECT_EQ(check.problems[i].find('\n'), std::string::npos);
        }
    }
}

TEST(SiteFile, MetresCarryMillimetres) {
    // -0.0004 rounds to zero and must lose its minus sign. 0.0625 is exact in binary and so a true
    // tie at the third decimal; it goes away from zero to 0.063, and its negative to -0.063, where
    // rounding half to even would give 0.062.
    const std::vector<std::pair<double, const char*>> cases{
        {0, "0.000"},       {1.25, "1.250"},   {-0.3, "-0.300"},    {12.3456, "12.346"},
        {-0.0004, "0.000"}, {0.0625, "0.063"}, {-0.0625, "-0.063"},
    };
    for (const auto& [metres, text] : cases) {
        EXPECT_EQ(metresText(metres), text) << metres;
    }
}

}  // namespace
