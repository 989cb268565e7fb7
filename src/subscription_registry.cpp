/*
 * Keeps a callback, QoS and identifier for each topic filter and hands a message to the callbacks
 * whose filters match. Beside these entries, under a second mutex, it tracks which filters were
 * granted and which requests await an answer: requested starts the wait, answered ends it, and
 * unanswered looks for one that took too long. connectionEnded clears this second part while the
 * entries stay. Where both locks are needed, mutex_ comes before granted_mutex_; the reverse order
 * could deadlock.
 */
#include "subscription_registry.h"

#include <algorithm>

// Walks both strings once, without backtracking. With "a/+/c" and "a/b/c", the "+" steps over "b"
// and the rest compares literally.
bool SubscriptionRegistry::matches(const std::string& sub, const std::string& topic) {
    auto sub_it = sub.begin();
    auto topic_it = topic.begin();
    while (sub_it != sub.end() && topic_it != topic.end()) {
        if (*sub_it == *topic_it) {
            ++sub_it;
            ++topic_it;
        } else if (*sub_it == '+') {
            // "+" swallows the rest of the current level, possibly nothing, but not the "/".
            ++sub_it;
            while (topic_it != topic.end() && *topic_it != '/') {
                ++topic_it;
            }
        } else if (*sub_it == '#') {
            // "#" counts only as the filter's last character: "a/#" takes "a/b/c", while "a/#/c"
            // does not.
            return sub_it + 1 == sub.end();
        } else {
            return false;
        }
    }
    // "a/#" also covers "a", the topic made of the levels before it.
    if (topic_it == topic.end() && sub_it != sub.end() && *sub_it == '/' &&
        sub_it + 1 != sub.end() && *(sub_it + 1) == '#' && sub_it + 2 == sub.end()) {
        return true;
    }
    return sub_it == sub.end() && topic_it == topic.end();
}

std::uint32_t SubscriptionRegistry::draw_identifier() {
    constexpr std::uint32_t kLargestIdentifier = 268435455;  // a variable byte integer's
    // Runs from 1 to the largest value and then starts again at 1 (268435455 % 268435455 + 1). It
    // never yields 0, which marks an entry without an identifier. The caller holds mutex_.
    last_id_ = last_id_ % kLargestIdentifier + 1;
    return last_id_;
}

void SubscriptionRegistry::add(const std::string& filter, int qos, MessageCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[filter];
    entry.callback = std::move(callback);
    entry.qos = qos;
    // Kept for the filter's lifetime in the registry: a message still on its way under the old
    // identifier finds the same one.
    if (entry.id == 0) {
        entry.id = draw_identifier();
    }
    count_ = entries_.size();
}

std::uint32_t SubscriptionRegistry::addShared(const std::vector<std::string>& filters, int qos,
                                              const MessageCallback& callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One identifier for the whole batch; an empty list uses none up and returns 0.
    const std::uint32_t id = filters.empty() ? 0 : draw_identifier();
    for (const std::string& filter : filters) {
        // Unlike add, this replaces the whole entry: a filter registered before gives up its old
        // identifier for the batch's.
        entries_[filter] = Entry{callback, qos, id};
    }
    count_ = entries_.size();
    return id;
}

void SubscriptionRegistry::remove(const std::string& filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(filter);
    count_ = entries_.size();
    // Bind churn goes through ever new topics: what is gone must not stay behind here either.
    std::lock_guard<std::mutex> granted_lock(granted_mutex_);
    granted_.erase(filter);
    awaiting_.erase(filter);
}

std::optional<std::uint32_t> SubscriptionRegistry::identifier(const std::string& filter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = entries_.find(filter);
    if (entry == entries_.end()) {
        return std::nullopt;
    }
    return entry->second.id;
}

std::vector<std::pair<std::string, int>> SubscriptionRegistry::filters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so that the caller can go through it, and change the registry meanwhile, without
    // holding the lock.
    std::vector<std::pair<std::string, int>> all;
    all.reserve(entries_.size());
    for (const auto& [filter, entry] : entries_) {
        all.emplace_back(filter, entry.qos);
    }
    return all;
}

bool SubscriptionRegistry::dispatch(const std::string& topic, const std::string& payload,
                                    const std::vector<std::uint32_t>& through) const {
    // Held while the callbacks run, so a callback must not call a method that takes mutex_, such
    // as add or remove: it would wait for itself.
    std::lock_guard<std::mutex> lock(mutex_);
    bool matched = false;
    for (const auto& [filter, entry] : entries_) {
        if (!entry.callback || !matches(filter, topic)) {
            continue;
        }
        // With no identifiers given, each matching filter gets the message. With "a/#" under 7 and
        // "a/b" under 8, a message on "a/b" through {7} reaches "a/#" alone.
        if (!through.empty() &&
            std::find(through.begin(), through.end(), entry.id) == through.end()) {
            continue;  // another copy of this message is that filter's
        }
        entry.callback(topic, payload);
        matched = true;
    }
    return matched;
}

bool SubscriptionRegistry::grant(const std::string& filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A grant can arrive after the filter was removed. mutex_ stays held up to the insert, so that
    // no remove fits in between and leaves a granted filter without an entry.
    if (entries_.count(filter) == 0) {
        return false;
    }
    std::lock_guard<std::mutex> granted_lock(granted_mutex_);
    granted_.insert(filter);
    return true;
}

bool SubscriptionRegistry::isGranted(const std::string& filter) const {
    std::lock_guard<std::mutex> lock(granted_mutex_);
    return granted_.count(filter) != 0;
}

void SubscriptionRegistry::connectionEnded() {
    std::lock_guard<std::mutex> lock(granted_mutex_);
    granted_.clear();
    awaiting_.clear();
}

void SubscriptionRegistry::requested(const std::vector<std::string>& filters,
                                     Clock::time_point now) {
    std::lock_guard<std::mutex> lock(granted_mutex_);
    for (const std::string& filter : filters) {
        // emplace keeps the time already there, so asking again does not restart the patience of a
        // filter still waiting.
        awaiting_.emplace(filter, now);
    }
}

void SubscriptionRegistry::answered(const std::vector<std::string>& filters) {
    std::lock_guard<std::mutex> lock(granted_mutex_);
    for (const std::string& filter : filters) {
        awaiting_.erase(filter);
    }
}

std::optional<std::string> SubscriptionRegistry::unanswered(
    Clock::time_point now, std::chrono::seconds patience,
    std::optional<Clock::time_point> last_arrival) {
    std::lock_guard<std::mutex> lock(granted_mutex_);
    for (const auto& [filter, since] : awaiting_) {
        // An arrival at or after the request excuses the filter, however long it waits. With a
        // patience of 10 s and a request at 0 s, an arrival at 3 s keeps it from being reported at
        // 12 s.
        if (now - since >= patience && !(last_arrival && *last_arrival >= since)) {
            // Copied first, because clear destroys the key that filter refers to. Clearing
            // everything means one report for all the requests waiting now.
            std::string found = filter;
            awaiting_.clear();
            return found;
        }
    }
    return std::nullopt;
}
