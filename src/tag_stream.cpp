/*
 * Keeps the latest report of each tag and decides when it goes out as a message. report stores the
 * values and answers when due should run; due sends what is ready, at most one message per tag and
 * interval, and answers when to come back. current and markAllAbsent send without regard to the
 * interval. Messages are made in emit, which also ends the waiting state and restarts the
 * interval. Nothing here locks, so the caller must serialise the calls.
 */
#include "tag_stream.h"

#include <algorithm>

#include <cmath>

#include "json_writer.h"

std::string tagStreamPayload(const TagStreamMessage& message) {
    // The keys sorted, as the JSON library had them: a new member goes in at its place.
    JsonWriter json(message.filtered_metres ? 192 : 128);
    json.member("id", message.id).member("present", message.present).member("seq", message.seq);
    // Written only when false, so a reader takes a missing member as synced.
    if (!message.synced) {
        json.member("synced", false);
    }
    json.member("ts", message.ts).member("x", message.x);
    if (message.filtered) {
        // Kept to tenths: 123.46 is scaled to 1234.6, rounded to 1235 and written as 123.5.
        json.member("xf", std::round(message.filtered->first * 10) / 10);
    }
    if (message.filtered_metres) {
        json.memberThousandths("xmf", message.filtered_metres->first);
    }
    json.member("y", message.y);
    if (message.filtered) {
        json.member("yf", std::round(message.filtered->second * 10) / 10);
    }
    if (message.filtered_metres) {
        json.memberThousandths("ymf", message.filtered_metres->second);
    }
    return json.take();
}

std::chrono::seconds presentExpiry(const TagStreamTiming& timing) {
    // Rounded up, so never shorter than the sum: 2.5 s of absence time and a 0.2 s interval give
    // 7.7 s, hence 8 s.
    return std::chrono::ceil<std::chrono::seconds>(3 * timing.absent_after + timing.interval);
}

TagStream::TagStream(TagStreamTiming timing) : timing_(timing) {}

std::optional<TagStream::Clock::time_point> TagStream::report(int tag, uint16_t x, uint16_t y,
                                                              int64_t wall_ms,
                                                              Clock::time_point now, bool synced,
                                                              const FilteredReport* filtered) {
    if (tag < kFirstTag || tag > kLastTag) {
        return std::nullopt;
    }
    Tag& slot = tags_[static_cast<std::size_t>(tag)];
    slot.reported = true;
    // Counts reports, not messages, so a gap between two messages shows how many reports were
    // merged.
    ++slot.seq;
    // A wall clock that is set back does not take ts back with it.
    slot.ts = std::max(slot.ts, wall_ms);
    slot.synced = synced;
    slot.filtered_set = filtered != nullptr;
    // The caller may pass the slot's own storage, already filled in; then there is nothing to
    // copy.
    if (filtered && filtered != &slot.filtered) {
        slot.filtered = *filtered;
    }
    slot.x = x;
    slot.y = y;
    slot.last_report = now;
    // The due time was given out with the first waiting report; this one only replaces its values.
    if (slot.waiting) {
        return std::nullopt;
    }
    slot.waiting = true;
    // With a 200 ms interval and the last message at 1000 ms, a report at 1050 is due at 1200, and
    // one at 1500 at once.
    return slot.published ? std::max(now, slot.last_message + timing_.interval) : now;
}

bool TagStream::silent(const Tag& tag, Clock::time_point now) const {
    // Already true at exactly absent_after, the time that due hands out, so the pass made then
    // finds the tag silent.
    return now - tag.last_report >= timing_.absent_after;
}

void TagStream::emit(int id, Tag& tag, bool present, Clock::time_point now,
                     std::vector<TagStreamMessage>& out) {
    TagStreamMessage& message = out.emplace_back(
        TagStreamMessage{id, present, tag.seq, tag.ts, tag.x, tag.y, tag.synced, std::nullopt,
                         present ? timing_.present_expiry : std::chrono::seconds{0}});
    if (tag.filtered_set && tag.filtered.in_metres) {
        message.filtered_metres.emplace(tag.filtered.x_m, tag.filtered.y_m);
    } else if (tag.filtered_set) {
        message.filtered.emplace(tag.filtered.x, tag.filtered.y);
    }
    tag.present = present;
    tag.waiting = false;
    tag.published = true;
    tag.last_message = now;
}

std::optional<TagStream::Clock::time_point> TagStream::due(Clock::time_point now,
                                                           std::vector<TagStreamMessage>& out) {
    std::optional<Clock::time_point> next;
    const auto sooner = [&next](Clock::time_point at) { next = next ? std::min(*next, at) : at; };
    for (int id = kFirstTag; id <= kLastTag; ++id) {
        Tag& tag = tags_[static_cast<std::size_t>(id)];
        if (!tag.reported) {
            continue;
        }
        const bool may_send = !tag.published || now - tag.last_message >= timing_.interval;
        // A report that waited past the absence time goes out as what it has become: absent.
        if (may_send && (tag.waiting || (tag.present && silent(tag, now)))) {
            emit(id, tag, !silent(tag, now), now, out);
        }
        // Worked out after emit, which may just have moved last_message and cleared waiting.
        const Clock::time_point interval_end = tag.last_message + timing_.interval;
        if (tag.waiting) {
            sooner(interval_end);
        } else if (tag.present) {
            sooner(std::max(interval_end, tag.last_report + timing_.absent_after));
        }
    }
    return next;
}

void TagStream::current(Clock::time_point now, std::vector<TagStreamMessage>& out) {
    for (int id = kFirstTag; id <= kLastTag; ++id) {
        Tag& tag = tags_[static_cast<std::size_t>(id)];
        if (tag.reported) {
            // A waiting report is judged afresh; otherwise the last sent state is repeated, and a
            // new silence is left to due.
            emit(id, tag, tag.waiting ? !silent(tag, now) : tag.present, now, out);
        }
    }
}

void TagStream::markAllAbsent(std::vector<TagStreamMessage>& out) {
    for (int id = kFirstTag; id <= kLastTag; ++id) {
        Tag& tag = tags_[static_cast<std::size_t>(id)];
        if (tag.present || tag.waiting) {
            emit(id, tag, false, tag.last_message, out);
        }
    }
}
