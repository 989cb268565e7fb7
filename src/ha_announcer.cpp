/*
 * Announces the gateway and its tags to Home Assistant and remembers in a state file which topics
 * were announced, so that a later run can clear those no longer wanted. announceAll() and a birth
 * message only set a flag; tick() does the publishing, either of everything when the flag is set
 * or of newly reporting tags. One mutex guards the tag set and the topic list, and tick() holds it
 * while publish_ runs.
 */
#include "ha_announcer.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>

#include "console_line.h"
#include "file_operations.h"

namespace {

// Far more than the 87 configs of a gateway with 20 tags.
constexpr std::streamsize kMaxStateFileBytes = 1 << 16;

std::vector<std::string> read_announced(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {};  // nothing announced yet
    }
    std::string text(static_cast<std::size_t>(kMaxStateFileBytes), '\0');
    file.read(text.data(), kMaxStateFileBytes);
    // A file shorter than the buffer leaves the stream in a failed state but still delivers its
    // bytes; gcount() says how many to keep.
    text.resize(static_cast<std::size_t>(file.gcount()));
    return haParseAnnounced(text);
}

}  // namespace

// topics_announced_ is read from state_file_, so the class must declare state_file_ first: members
// initialise in declaration order.
HaAnnouncer::HaAnnouncer(bool enabled, HaDiscoveryTopics topics, std::string state_file,
                         Publish publish)
    : enabled_(enabled),
      topics_(std::move(topics)),
      state_file_(std::move(state_file)),
      publish_(std::move(publish)),
      topics_announced_(read_announced(state_file_)) {
    // Tags known from an earlier run count as present before they report again; otherwise the
    // first full announcement would clear their configs.
    if (enabled_) {
        tags_ = haAnnouncedTags(topics_, topics_announced_);
    }
}

void HaAnnouncer::announceAll() {
    // Requests made before the next tick merge into one. Relaxed order is enough because the flag
    // guards no other data.
    all_due_.store(true, std::memory_order_relaxed);
}

void HaAnnouncer::birthMessage(const std::string& payload) {
    if (haBirthSaysOnline(payload)) {
        announceAll();
    }
}

bool HaAnnouncer::publishAll(const std::vector<HaConfig>& messages) {
    for (const HaConfig& message : messages) {
        if (!publish_(message.topic, message.payload)) {
            return false;
        }
    }
    return true;
}

void HaAnnouncer::tick(uint32_t reported) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> new_tags;
    if (enabled_) {
        for (int tag = 1; tag <= 20; ++tag) {
            // Bit n stands for tag n and bit 0 is ignored: a mask of binary 1010 means tags 1 and
            // 3. insert().second is true only for a tag not yet in the set.
            if ((reported & (uint32_t{1} << tag)) != 0 && tags_.insert(tag).second) {
                new_tags.push_back(tag);
            }
        }
    }
    // The flag is cleared before the work, so a request that arrives during publishing is kept for
    // the next tick.
    if (all_due_.exchange(false, std::memory_order_relaxed)) {
        std::vector<HaConfig> current =
            enabled_ ? haGatewayConfigs(topics_) : std::vector<HaConfig>{};
        for (const int tag : tags_) {
            const std::vector<HaConfig> configs = haTagConfigs(topics_, tag);
            current.insert(current.end(), configs.begin(), configs.end());
        }
        const std::vector<HaConfig> messages =
            haConnectionMessages(enabled_, current, topics_announced_);
        if (messages.empty()) {
            return;
        }
        if (!publishAll(messages)) {
            return;  // the next connection sends them all again
        }
        // The list changes only after every message was accepted; after a failure it still names
        // the topics that need clearing.
        std::vector<std::string> now_announced;
        now_announced.reserve(current.size());
        for (const HaConfig& c : current) {
            now_announced.push_back(c.topic);
        }
        if (now_announced != topics_announced_) {
            topics_announced_ = std::move(now_announced);
            save();
        }
        if (!enabled_ && topics_announced_.empty()) {
            print_info("Home Assistant 发现已关闭：先前公布的配置已清除。");
        }
        return;
    }
    // A tag's first report: its device appears at once, not only at the next connection.
    bool grown = false;
    for (const int tag : new_tags) {
        for (const HaConfig& c : haTagConfigs(topics_, tag)) {
            publish_(c.topic, c.payload);  // lost while disconnected: the connection resends
            // The topic is recorded even if the publish failed, so that it can be cleared later.
            if (std::find(topics_announced_.begin(), topics_announced_.end(), c.topic) ==
                topics_announced_.end()) {
                topics_announced_.push_back(c.topic);
                grown = true;
            }
        }
    }
    if (grown) {
        save();
    }
}

std::vector<std::string> HaAnnouncer::announced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return topics_announced_;
}

// Runs with the mutex already held by tick(). A failed write only warns, and the list in memory
// stays valid.
void HaAnnouncer::save() {
    if (state_file_.empty()) {
        return;
    }
    const WriteResult result =
        write_file_atomically(state_file_, haRenderAnnounced(topics_announced_));
    if (!result.ok()) {
        print_warning("警告：无法保存 Home Assistant 发现状态 ", quoted_for_log(state_file_, 300),
                      "：", describe(result));
    }
}
