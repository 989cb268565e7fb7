/*
 * Makes a paced byte stream of position reports, with faults mixed in on request. ReportStream
 * decides when a report is due and builds its frame, LineWriter gives the bytes their times on the
 * simulated line and later writes them, and both draw faults from one shared FaultInjector.
 * Nothing here waits by itself: the caller calls tick to queue reports and flush to write what is
 * due, and learns from nextWake and nextDue when to come back.
 */
#pragma once

// Line faults, the paced line and the continuous report output.

#include "device.h"
#include "options.h"
#include "track.h"

namespace sim {

// Both users draw from the one generator, so a run repeats with its seed only if the draws come in
// the same order. An added or moved draw changes the faults that follow it.
class FaultInjector {
  public:
    FaultInjector(const Options& options, uint64_t seed)
        : garbage_(options.garbage),
          split_(options.split),
          exceptions_(options.exceptions),
          corrupt_(options.corrupt),
          crlf_(options.crlf),
          random_(seed),
          seed_(seed) {}

    // A fault left at 0 takes no number from the generator, so it does not shift the others. The
    // draw lies in [0, 1), hence p = 1 holds for the whole range.
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(random_) < p; }
    bool garbage() { return chance(garbage_); }
    bool split() { return chance(split_); }
    bool exception() { return chance(exceptions_); }
    bool corrupt() { return chance(corrupt_); }
    bool crlf() { return chance(crlf_); }

    // Changes one byte of the body (between the byte count and the CRC), the CRC left as it is.
    void corruptBody(Bytes& frame) {
        // For a 21-byte report the index runs from 3 to 18, the CRC being bytes 19 and 20. The
        // mask starts at 1 because XOR with 0 would leave the byte as it was. The frame needs 6
        // bytes or more, else the range is empty.
        const size_t at = std::uniform_int_distribution<size_t>(3, frame.size() - 3)(random_);
        frame[at] ^= static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(random_));
    }

    // A coordinate whose two bytes are each 0x0D or 0x0A (or 0x00).
    uint16_t crlfCoordinate() {
        static constexpr std::array<uint8_t, 3> kBytes{0x0D, 0x0A, 0x00};
        std::uniform_int_distribution<size_t> pick(0, kBytes.size() - 1);
        const uint16_t value =
            static_cast<uint16_t>(kBytes[pick(random_)] << 8 | kBytes[pick(random_)]);
        // Two zero bytes would hold neither CR nor LF, so they become 0x0D0A. The result takes no
        // account of the coordinate limit; the largest is 0x0D0D = 3341.
        return value == 0 ? 0x0D0A : value;
    }

    Bytes garbageBytes() {
        Bytes bytes(std::uniform_int_distribution<size_t>(1, 8)(random_));
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(random_));
        }
        return bytes;
    }

    // Sorted distinct cut points strictly inside [begin, end).
    std::vector<size_t> cutPoints(size_t begin, size_t end) {
        // Cuts from begin + 1 to end - 1 leave no piece empty, which takes at least two bytes. Two
        // equal draws merge into one, so a frame meant for three pieces may get two.
        std::vector<size_t> cuts;
        if (end - begin < 2) {
            return cuts;
        }
        const int pieces = std::uniform_int_distribution<int>(2, 3)(random_);
        for (int i = 1; i < pieces; ++i) {
            cuts.push_back(std::uniform_int_distribution<size_t>(begin + 1, end - 1)(random_));
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        return cuts;
    }

    // The seed of the track's noise and outliers: of the same run, apart from the faults'.
    uint64_t trackSeed() const { return seed_ ^ 0x9E3779B97F4A7C15ULL; }

    std::chrono::microseconds pause() {
        return std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 5000)(random_));
    }

  private:
    double garbage_, split_, exceptions_, corrupt_, crlf_;
    std::mt19937_64 random_;
    uint64_t seed_;
};

// A pty has no line rate, so the writer keeps a timeline of the simulated line: every byte
// occupies one character time (10 bits at 8N1), and a frame goes out when the line is free.
class LineWriter {
  public:
    // A byte lasts about 87 microseconds at 115200 baud and 1.04 ms at 9600. `fd` has to be
    // non-blocking for the EAGAIN branch in flush to work; a blocking write would hold up the
    // caller. `faults` and `log` are kept by reference and must outlive the writer.
    LineWriter(int fd, long baud, FaultInjector& faults, const Log& log, bool verbose)
        : fd_(fd),
          byte_time_(std::chrono::duration_cast<Clock::duration>(Seconds(10.0 / baud))),
          faults_(faults),
          log_(log),
          verbose_(verbose),
          line_free_at_(Clock::now()) {}

    // Queues `frame` for the line, not before `earliest`; garbage and splitting may be added.
    void send(const Bytes& frame, Clock::time_point earliest) {
        const auto now = Clock::now();
        // A start slightly in the past is kept, so late wake-ups do not push the timeline back and
        // lower the rate.
        auto start = std::max(earliest, line_free_at_);
        // Once far behind (a stalled process), restart the timeline rather than burst.
        if (start < now - std::chrono::milliseconds(20)) {
            start = now;
        }
        Bytes bytes;
        if (faults_.garbage()) {
            bytes = faults_.garbageBytes();
            ++garbage_count_;
            if (verbose_) {
                log_.line("fault: garbage " + modbus::hex(bytes));
            }
        }
        const size_t frame_begin = bytes.size();
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        std::vector<size_t> cuts;
        if (faults_.split()) {
            cuts = faults_.cutPoints(frame_begin, bytes.size());
            if (!cuts.empty()) {
                ++split_count_;
                if (verbose_) {
                    std::string at;
                    for (size_t c : cuts) {
                        at += " " + std::to_string(c - frame_begin);
                    }
                    log_.line("fault: split " + std::to_string(frame.size()) + "-byte frame at" +
                              at);
                }
            }
        }
        // The end counts as the last cut, so an unsplit frame is one chunk. A 21-byte frame cut at
        // 8 becomes 8 bytes due at `start` and 13 bytes due 8 byte times plus a pause later; the
        // line is free 13 byte times after that.
        cuts.push_back(bytes.size());
        size_t from = 0;
        auto due = start;
        for (size_t cut : cuts) {
            Chunk chunk{Bytes(bytes.begin() + from, bytes.begin() + cut), due};
            due += byte_time_ * static_cast<long>(cut - from);
            if (cut != bytes.size()) {
                due += faults_.pause();
            }
            pending_bytes_ += chunk.bytes.size();
            queue_.push_back(std::move(chunk));
            from = cut;
        }
        line_free_at_ = due;
    }

    // Writes what is due. Bytes that the pty cannot take now (nobody reads the slave) stay
    // queued; a pty that fails the write drops the queue.
    void flush(Clock::time_point now) {
        blocked_ = false;
        while (!queue_.empty() && queue_.front().due <= now) {
            Chunk& chunk = queue_.front();
            const ssize_t n = ::write(fd_, chunk.bytes.data(), chunk.bytes.size());
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    // The chunk stays at the front for the next flush. blocked_ makes nextDue
                    // return nothing, since a due time already past would wake the caller without
                    // pause.
                    blocked_ = true;
                    return;
                }
                dropped_bytes_ += pending_bytes_;
                // The count must follow the queue: left high, it would make ReportStream::tick go
                // on dropping reports.
                pending_bytes_ = 0;
                queue_.clear();
                if (!write_error_logged_) {
                    log_.line(systemError("write to pty failed, dropping output"));
                    write_error_logged_ = true;
                }
                return;
            }
            write_error_logged_ = false;
            pending_bytes_ -= static_cast<size_t>(n);
            // If the pty takes 8 of 21 bytes, the other 13 stay at the front with their old due
            // time, ahead of later chunks.
            if (static_cast<size_t>(n) < chunk.bytes.size()) {
                chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + n);
                blocked_ = true;
                return;
            }
            queue_.pop_front();
        }
    }

    std::optional<Clock::time_point> nextDue() const {
        if (queue_.empty() || blocked_) {
            return std::nullopt;
        }
        return queue_.front().due;
    }
    bool blocked() const { return blocked_; }
    size_t pendingBytes() const { return pending_bytes_; }
    Clock::time_point lineFreeAt() const { return line_free_at_; }
    Clock::duration byteTime() const { return byte_time_; }
    unsigned long garbageCount() const { return garbage_count_; }
    unsigned long splitCount() const { return split_count_; }

  private:
    struct Chunk {
        Bytes bytes;
        Clock::time_point due;
    };

    int fd_;
    Clock::duration byte_time_;
    FaultInjector& faults_;
    const Log& log_;
    bool verbose_;
    Clock::time_point line_free_at_;
    std::deque<Chunk> queue_;
    size_t pending_bytes_ = 0;
    unsigned long dropped_bytes_ = 0;
    bool blocked_ = false;
    bool write_error_logged_ = false;
    unsigned long garbage_count_ = 0;
    unsigned long split_count_ = 0;
};

// The continuous output: one report per tick, round-robin over the tags.
class ReportStream {
  public:
    // The shaper gets a seed of its own, so noise and outliers do not disturb the sequence of
    // faults. `line`, `faults` and `log` must outlive the stream.
    ReportStream(const Options& options, LineWriter& line, FaultInjector& faults, const Log& log)
        : paths_(options.tags, options.max_coord),
          track_(options.track),
          shaper_(options.noise, options.outliers, options.max_coord, faults.trackSeed()),
          rate_(options.rate),
          verbose_(options.verbose),
          line_(line),
          faults_(faults),
          log_(log) {}

    bool running() const { return running_; }

    // A second start while running changes nothing, so the tags do not jump back on their paths.
    // The first report is due at once. The sequence number, the next tag and the counts of
    // exceptions and corrupted reports carry on from the previous run.
    void start(Clock::time_point now) {
        if (running_) {
            return;
        }
        running_ = true;
        started_at_ = now;
        next_at_ = now;
        next_summary_at_ = now + std::chrono::seconds(1);
        sent_ = dropped_ = 0;
        sent_in_second_ = dropped_in_second_ = 0;
        log_.line("stream: started for tags " + tagList() + " at " + rateText());
    }

    void stop() {
        if (!running_) {
            return;
        }
        running_ = false;
        log_.line("stream: stopped after " + std::to_string(sent_) + " reports (" +
                  std::to_string(dropped_) + " dropped)");
    }

    // Emits the reports that are due at `now`.
    void tick(Clock::time_point now) {
        if (!running_) {
            return;
        }
        while (now >= dueAt()) {
            // The limit is 4 * 21 = 84 unsent bytes, so a fixed rate above what the line carries
            // also ends in drops.
            if (line_.blocked() || line_.pendingBytes() > 4 * kReportFrameSize) {
                // Nobody reads the slave: a real device keeps sending into the void.
                ++dropped_;
                ++dropped_in_second_;
                advance(now);
                // Dropping leaves the line's free time as it was, so at line rate the loop
                // condition would stay true without this exit.
                if (rate_ == 0) {
                    break;  // at line rate, try again on the next wake-up
                }
                continue;
            }
            emitOne(now);
            advance(now);
        }
        if (now >= next_summary_at_) {
            std::string line = "reports: " + std::to_string(sent_in_second_) +
                               " in the last second, " + std::to_string(sent_) + " in all";
            if (dropped_in_second_ > 0) {
                line += ", " + std::to_string(dropped_in_second_) + " dropped (slave not read)";
            }
            if (line_.garbageCount() + line_.splitCount() + exception_count_ + corrupt_count_ > 0) {
                line += "; faults so far: " + std::to_string(line_.garbageCount()) + " garbage, " +
                        std::to_string(line_.splitCount()) + " split, " +
                        std::to_string(exception_count_) + " exceptions, " +
                        std::to_string(corrupt_count_) + " corrupted";
            }
            log_.line(line);
            sent_in_second_ = dropped_in_second_ = 0;
            // Stepping from the planned time keeps summaries on a one-second grid. Planned for 5.0
            // and run at 5.1, the next is at 6.0; run at 7.3, it is at 8.3.
            next_summary_at_ += std::chrono::seconds(1);
            if (next_summary_at_ <= now) {
                next_summary_at_ = now + std::chrono::seconds(1);
            }
        }
    }

    // When the stream next needs the loop to wake up.
    std::optional<Clock::time_point> nextWake() const {
        if (!running_) {
            return std::nullopt;
        }
        return std::min(dueAt(), next_summary_at_);
    }

  private:
    // At line rate a report is made as soon as the line is about to be free; otherwise on the
    // rate's clock.
    Clock::time_point dueAt() const {
        if (rate_ == 0) {
            // The 1 ms lead lets the next frame be queued before the current one ends; send still
            // starts it at the free time, so no gap opens.
            return line_.lineFreeAt() - std::chrono::milliseconds(1);
        }
        return next_at_;
    }

    void advance(Clock::time_point now) {
        if (rate_ == 0) {
            next_at_ = now;
            return;
        }
        // Counted from the planned time, not from `now`, so lateness does not add up: at 10
        // reports per second the steps stay 100 ms.
        next_at_ += std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / rate_));
        if (next_at_ < now - std::chrono::seconds(1)) {
            next_at_ = now;  // fell far behind: do not make up for it in a burst
        }
    }

    void emitOne(Clock::time_point now) {
        // next_at_ still holds this report's own time, because tick calls advance after emitOne.
        const auto earliest = rate_ == 0 ? now : next_at_;
        if (faults_.exception()) {
            const Bytes exception = modbus::withCrc({kUnit, 0x83, 0x04});
            ++exception_count_;
            if (verbose_) {
                log_.line("fault: exception " + modbus::hex(exception));
            }
            line_.send(exception, earliest);
        }
        const size_t index = next_tag_;
        next_tag_ = (next_tag_ + 1) % paths_.size();
        const double t = Seconds(now - started_at_).count();
        auto [x, y] = paths_.position(index, t);
        if (track_ || shaper_.active()) {
            // The last argument counts full rounds: with 3 tags, reports 0 to 2 get 0 and reports
            // 3 to 5 get 1.
            const auto [true_x, true_y] = track_ ? trackPosition(*track_, t, sent_ / paths_.size())
                                                 : std::pair<double, double>{x, y};
            const std::pair<uint16_t, uint16_t> reported = shaper_.shape(true_x, true_y);
            x = reported.first;
            y = reported.second;
        }
        // Replaces the coordinates before the frame is built, so the CRC fits them; corruptBody
        // comes after, so that the CRC no longer fits.
        if (faults_.crlf()) {
            x = faults_.crlfCoordinate();
            y = faults_.crlfCoordinate();
        }
        Bytes frame = reportFrame(sequence_++, paths_.tag(index), x, y);
        if (faults_.corrupt()) {
            faults_.corruptBody(frame);
            ++corrupt_count_;
            if (verbose_) {
                log_.line("fault: body changed, old CRC kept " + modbus::hex(frame));
            }
        }
        line_.send(frame, earliest);
        ++sent_;
        ++sent_in_second_;
        if (verbose_) {
            log_.line("tx: " + modbus::hex(frame) + " (report tag " +
                      std::to_string(paths_.tag(index)) + " x=" + std::to_string(x) +
                      " y=" + std::to_string(y) + ")");
        }
    }

    std::string tagList() const {
        std::string list;
        for (size_t i = 0; i < paths_.size(); ++i) {
            list += (i ? "," : "") + std::to_string(paths_.tag(i));
        }
        return list;
    }

    std::string rateText() const {
        if (rate_ == 0) {
            // At 115200 baud 21 bytes take about 1.82 ms, which gives 549.
            const double per_second =
                1.0 / (Seconds(line_.byteTime()).count() * static_cast<double>(kReportFrameSize));
            return "line rate (about " + std::to_string(std::lround(per_second)) + " reports/s)";
        }
        std::ostringstream text;
        text << rate_ << " reports/s";
        return text.str();
    }

    TagPaths paths_;
    std::optional<Track> track_;
    ReportShaper shaper_;
    double rate_;
    bool verbose_;
    LineWriter& line_;
    FaultInjector& faults_;
    const Log& log_;
    bool running_ = false;
    Clock::time_point started_at_{};
    Clock::time_point next_at_{};
    Clock::time_point next_summary_at_{};
    size_t next_tag_ = 0;
    // Wraps from 65535 to 0, as the register it fills has 16 bits.
    uint16_t sequence_ = 0;
    unsigned long sent_ = 0, dropped_ = 0, exception_count_ = 0, corrupt_count_ = 0;
    unsigned long sent_in_second_ = 0, dropped_in_second_ = 0;
};

}  // namespace sim
