#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "console_line.h"

// Bindings of tag identifiers to device identifiers (application topics), at most 20, both
// compared byte for byte: "5" and "05" are different tag identifiers. A device identifier is
// held by one tag at most: binding it to another tag moves it there, the latest binding wins.
struct deviceTable {
    struct Entry {
        std::string tag_id;
        std::string device_id;
    };

    // What a binding did.
    struct BindResult {
        bool stored = false;  // false only when the table was full
        // A device identifier that no tag holds any more since this binding.
        std::optional<std::string> released;
    };

    static constexpr size_t kCapacity = 20;

    std::vector<Entry> table;

    // Binds tag_id to device_id. An entry that held device_id for another tag is removed; the
    // tag's entry is rebound in place, or appended while there is room. With the table full a
    // new tag is refused (one line) and nothing changes.
    BindResult set(const std::string& tag_id, const std::string& device_id) {
        Entry* tag_entry = nullptr;
        Entry* device_entry = nullptr;
        for (Entry& entry : table) {
            if (entry.tag_id == tag_id) {
                tag_entry = &entry;
            }
            if (entry.device_id == device_id) {
                device_entry = &entry;
            }
        }
        BindResult result;
        if (tag_entry != nullptr && tag_entry == device_entry) {
            result.stored = true;  // bound like this already
            return result;
        }
        if (tag_entry == nullptr && device_entry != nullptr) {
            // The device identifier moves to the new tag in the entry that held it.
            device_entry->tag_id = tag_id;
            result.stored = true;
            return result;
        }
        if (tag_entry != nullptr) {
            result.released = tag_entry->device_id;
            tag_entry->device_id = device_id;
            if (device_entry != nullptr) {
                table.erase(table.begin() + (device_entry - table.data()));
            }
            result.stored = true;
            return result;
        }
        if (table.size() < kCapacity) {
            table.push_back(Entry{tag_id, device_id});
            result.stored = true;
            return result;
        }
        print_error("设备表已满，无法插入更多数据！");
        return result;
    }

    // The tag bound to device_id, or "empty". By value: that is the table's fixed interface.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    std::string find(std::string device_id) const {
        for (const Entry& entry : table) {
            if (entry.device_id == device_id) {
                return entry.tag_id;
            }
        }
        return "empty";
    }

    // One line per binding, for debugging.
    void print() const {
        for (const Entry& entry : table) {
            print_info("标签 ", quoted_for_log(entry.tag_id), " -> ", entry.device_id);
        }
    }
};
