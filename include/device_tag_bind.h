#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "console_line.h"

// Bindings of tag identifiers to device identifiers (application topics), at most 20, both
// compared byte for byte. The tag identifier is the key; an entry is never removed.
struct deviceTable {
    struct Entry {
        std::string tag_id;
        std::string device_id;
    };

    static constexpr size_t kCapacity = 20;

    std::vector<Entry> table;

    // Binds tag_id to device_id: rebinds an existing tag in place, appends a new one while
    // there is room.
    void set(const std::string& tag_id, const std::string& device_id) {
        for (Entry& entry : table) {
            if (entry.tag_id == tag_id) {
                entry.device_id = device_id;
                return;
            }
        }
        if (table.size() < kCapacity) {
            table.push_back(Entry{tag_id, device_id});
            return;
        }
        print_line(std::cerr, "设备表已满，无法插入更多数据！");
    }

    // The tag bound to device_id (the earliest entry if several are), or "empty".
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
            print_line(std::cout, "标签 ", entry.tag_id, " -> ", entry.device_id);
        }
    }
};
