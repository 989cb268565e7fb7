// The metrics file: the health facts in Prometheus's text format, and a file that is replaced
// whole and readable by the collector's user.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "metrics_file.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The same facts go through two outputs here, the metrics text and the health message, so the
// figures are picked to make a wrong conversion visible. 30999 ms must be cut to 30 s, 250 ms must
// become 0.25, and 4096 kB must become 4194304 bytes. The text is first checked as a string, then
// written to a real file in a temporary directory. The last case drives the reporter to show that
// file and message are fed from one gathering.
HealthFacts sample_facts() {
    HealthFacts facts;
    facts.version = "1.2.0";
    facts.wall_ms = 1767225600123;
    facts.uptime = std::chrono::milliseconds(90500);
    facts.connected_for = std::chrono::milliseconds(30999);
    facts.serial = SerialStatus::streaming;
    facts.last_report_age = std::chrono::milliseconds(250);
    facts.tags_seen = 3;
    facts.tags_present = 2;
    facts.rss_kb = 4096;
    facts.counts.reports = 1200;
    facts.counts.crc_errors = 4;
    facts.counts.dropped_bytes = 17;
    facts.counts.reopens = 1;
    facts.counts.connections = 2;
    facts.counts.losses = 1;
    facts.counts.oversized = 0;
    facts.counts.answered = 55;
    facts.counts.refused = 3;
    facts.counts.bindings = 5;
    return facts;
}

TEST(MetricsText, EveryFigureOfTheHealthMessageWithItsHelpAndType) {
    // The quotes in the device id must come out escaped with a backslash, or they would end the
    // label value early.
    const std::string text = metricsText(sample_facts(), "gw-\"1\"");
    // The newline closing each sample belongs to the check: without it, a value of 90 would also
    // match 905. For the serial state all four names are listed, with 1 for the current one and 0
    // for the others.
    const std::vector<std::string> samples = {
        "positioning_gateway_info{version=\"1.2.0\",device_id=\"gw-\\\"1\\\"\"} 1\n",
        "positioning_gateway_health_timestamp_seconds 1767225600.123\n",
        "positioning_gateway_uptime_seconds 90\n",
        "positioning_gateway_broker_connected 1\n",
        "positioning_gateway_broker_connected_seconds 30\n",
        "positioning_gateway_broker_connections_total 2\n",
        "positioning_gateway_broker_losses_total 1\n",
        "positioning_gateway_serial_state{state=\"opening\"} 0\n",
        "positioning_gateway_serial_state{state=\"streaming\"} 1\n",
        "positioning_gateway_serial_state{state=\"silent\"} 0\n",
        "positioning_gateway_serial_state{state=\"lost\"} 0\n",
        "positioning_gateway_serial_reports_total 1200\n",
        "positioning_gateway_serial_crc_errors_total 4\n",
        "positioning_gateway_serial_dropped_bytes_total 17\n",
        "positioning_gateway_serial_reopens_total 1\n",
        "positioning_gateway_serial_last_report_age_seconds 0.25\n",
        "positioning_gateway_requests_answered_total 55\n",
        "positioning_gateway_requests_refused_total 3\n",
        "positioning_gateway_requests_oversized_total 0\n",
        "positioning_gateway_tags_seen 3\n",
        "positioning_gateway_tags_present 2\n",
        "positioning_gateway_bindings 5\n",
        "positioning_gateway_resident_memory_bytes 4194304\n",
    };
    for (const std::string& sample : samples) {
        EXPECT_THAT(text, HasSubstr(sample));
    }
    // Every sample line belongs to a family announced right before with its help and type.
    std::istringstream lines(text);
    std::string family;
    std::string type;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# HELP ", 0) == 0) {
            // The name starts at column 7, after "# HELP ", and ends at the next space.
            family = line.substr(7, line.find(' ', 7) - 7);
            // Forgets the previous family's type, so a family with HELP but no TYPE fails at its
            // first sample.
            type.clear();
        } else if (line.rfind("# TYPE ", 0) == 0) {
            EXPECT_EQ(line.substr(7, family.size()), family) << line;
            // Skips the seven characters of "# TYPE ", the name and one space, leaving the bare
            // type.
            type = line.substr(8 + family.size());
        } else {
            // A sample's name ends at its labels if it has any, otherwise at the space before the
            // value.
            EXPECT_EQ(line.substr(0, line.find_first_of("{ ")), family) << line;
            // Ties the type to the name: what ends in _total must be a counter, the rest gauges.
            // The size is tested first because size() - 6 would wrap around for a shorter name.
            EXPECT_EQ(type, family.size() > 6 && family.substr(family.size() - 6) == "_total"
                                ? "counter"
                                : "gauge")
                << line;
        }
    }
}

TEST(MetricsText, WhatTheHealthMessageGivesAsMinusOneIsLeftOut) {
    HealthFacts facts = sample_facts();
    // Both durations are optional. Unset, the whole family goes, its HELP and TYPE lines included,
    // because a -1 would be drawn and averaged as if it were a measurement. That the broker is
    // away is still told by broker_connected 0.
    facts.connected_for.reset();
    facts.last_report_age.reset();
    const std::string text = metricsText(facts, "gw");
    EXPECT_THAT(text, HasSubstr("positioning_gateway_broker_connected 0\n"));
    EXPECT_THAT(text, Not(HasSubstr("positioning_gateway_broker_connected_seconds")));
    EXPECT_THAT(text, Not(HasSubstr("last_report_age")));
}

TEST(MetricsText, SecondsAndDecimalsAsPrometheusReadsThem) {
    // Trailing zeros are dropped, so 1500 gives 1.5 and 60000 gives 60. The last pair guards the
    // sign: -1 / 1000 is 0 in integer division, which alone would lose the minus.
    const std::vector<std::pair<int64_t, std::string>> seconds = {
        {0, "0"}, {1, "0.001"}, {1234, "1.234"}, {60000, "60"}, {1500, "1.5"}, {-1, "-0.001"},
    };
    for (const auto& [ms, text] : seconds) {
        EXPECT_EQ(MetricsText::seconds(ms), text) << ms;
    }
    EXPECT_EQ(MetricsText::decimal(2.5), "2.5");
    // Prometheus's text format has its own spellings for these values, which differ from what C++
    // streams usually print.
    EXPECT_EQ(MetricsText::decimal(std::nan("")), "NaN");
    EXPECT_EQ(MetricsText::decimal(1.0 / 0.0), "+Inf");
}

TEST(MetricsFile, IsReplacedWholeAndReadableByTheCollector) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("metrics-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "gw.prom").string();
    // Under this mask a newly created file would get mode 0600 at most, so the 0644 expected below
    // shows that the writer sets the mode itself. The mask holds for the whole process and is put
    // back right after the writes.
    const mode_t old_mask = ::umask(0077);  // the service's
    EXPECT_THAT(describeMetricsWrite(writeMetricsFile(path, "a 1\n"), path), IsEmpty());
    // The second write meets an existing file and must leave its own text alone, neither appended
    // nor mixed.
    EXPECT_THAT(describeMetricsWrite(writeMetricsFile(path, "a 2\n"), path), IsEmpty());
    ::umask(old_mask);
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), "a 2\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    // The writer works through a file with .tmp added to the name, in the same directory; after
    // success only the target may remain.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file left";
    // The parent directory does not exist, so creating the temporary file fails first. The text
    // therefore names the .tmp path and the system's reason for ENOENT.
    const std::string missing = (dir / "missing" / "gw.prom").string();
    const WriteResult result = writeMetricsFile(missing, "a 1\n");
    EXPECT_EQ(result.problem, WriteProblem::cannot_create);
    EXPECT_THAT(describeMetricsWrite(result, missing), HasSubstr("cannot create"));
    EXPECT_EQ(describeMetricsWrite(result, missing),
              "cannot create " + missing + ".tmp: " + std::strerror(ENOENT));
    std::filesystem::remove_all(dir);
}

TEST(HealthReporter, HandsTheFactsOfEachMessageToTheMetricsFileWithOrWithoutAClient) {
    using Clock = HealthReporter::Clock;
    int gathered = 0;
    HealthReporter reporter(std::chrono::seconds(10), [&](Clock::time_point) {
        HealthFacts facts = sample_facts();
        // Numbers each gathering in the facts, so two messages can be equal only if they come from
        // the same one.
        facts.counts.reports = static_cast<uint64_t>(++gathered);
        return facts;
    });
    std::vector<std::string> observed;
    std::vector<std::string> published;
    // The observer gets the facts and not the text; rendering them here makes them comparable with
    // what was published.
    reporter.setObserve(
        [&](const HealthFacts& facts) { observed.push_back(healthPayload(facts)); });
    const Clock::time_point start{};
    reporter.tick(start);  // no client yet: the file is written all the same
    reporter.setPublish([&](const std::string& payload) { published.push_back(payload); });
    reporter.tick(start + std::chrono::seconds(5));  // not due
    reporter.tick(start + std::chrono::seconds(10));
    reporter.publishNow(start + std::chrono::seconds(11));
    // Three gatherings, at 0, 10 and 11 seconds; the tick at 5 adds none. The client came after
    // the first, so the published list matches the observed one from its second entry on.
    ASSERT_EQ(observed.size(), 3u);
    EXPECT_EQ(gathered, 3) << "one gathering per message, for the file and the message alike";
    EXPECT_EQ(std::vector<std::string>(observed.begin() + 1, observed.end()), published);
}

}  // namespace
