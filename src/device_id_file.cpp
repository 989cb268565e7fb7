/*
 * Reads the gateway's device identifier from its file and turns the outcome into a value or into
 * lines to print. read_device_id_file() takes a bounded read from the FileReader, has
 * command_rules check the text, and fills in either an identifier or an error line, with warnings
 * for what was stripped. When the file cannot be read, the directory is searched for similarly
 * named files to give a hint.
 */
#include "device_id_file.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "command_rules.h"
#include "console_line.h"

namespace {

const char kFileName[] = "Deviceld.txt";

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // the bytes of a UTF-8 name can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    // Keeps at least one character, so "/Deviceld.txt" gives "/" and not an empty path; "a/b"
    // gives "a", and a bare name gives ".".
    return slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
}

std::string code_point_name(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof(text), "U+%04X", static_cast<unsigned>(c));
    return text;
}

}  // namespace

std::vector<std::string> look_alike_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        const std::string folded = lower(name);
        // The l of "Deviceld" read as an I, case and a separator aside.
        if (name != kFileName &&
            (folded == "deviceld.txt" || folded == "deviceid.txt" || folded == "device_id.txt" ||
             folded == "device-id.txt" || folded == "deviceld" || folded == "deviceid")) {
            names.push_back(name);
        }
    }
    ::closedir(listing);
    // readdir() promises no order; sorting makes the name shown in the hint the same on each
    // start.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives back a device_id or an error_line, not both; warnings gathered before a refusal are kept.
DeviceIdFile read_device_id_file(FileReader& reader) {
    const std::string& path = reader.path();
    DeviceIdFile result;
    const auto stop = [&](const std::string& why) {
        result.error_line =
            "错误：设备标识文件 " + quoted_for_log(path, 300) + " " + why + "，启动中止。";
        return result;
    };
    // Room for a byte order mark and a line end around the longest identifier.
    const std::optional<std::string> content = reader.readSmall(kMaxDeviceIdBytes + 5);
    if (!content) {
        const int error = reader.failure().error;
        // Shortages of descriptors or memory may pass, unlike a wrong file: readGatewayStart()
        // exits with 1 for them and with kExitConfigError otherwise.
        result.resource_failure = error == EMFILE || error == ENFILE || error == ENOMEM;
        std::string why = describe(reader.failure());
        for (const std::string& name : look_alike_names(directory_of(path))) {
            why += "（同一目录下有 " + quoted_for_log(name) + "：文件名应为 " + kFileName +
                   "，Device 后是小写字母 l）";
            break;
        }
        return stop(why);
    }
    // readSmall() does not fail on a long file but returns up to one byte more than its limit, so
    // the size has to be checked here.
    if (content->size() > kMaxDeviceIdBytes + 4) {
        return stop("超过 " + std::to_string(kMaxDeviceIdBytes) + " 字节");
    }
    const command_rules::DeviceIdCheck check = command_rules::check_device_id(*content);
    if (check.bom_removed) {
        result.warning_lines.push_back(
            "警告：设备标识文件以字节顺序标记（BOM）开头，已去掉该标记。");
    }
    if (check.line_end_removed) {
        result.warning_lines.push_back("警告：设备标识文件以换行结尾，已去掉该换行。");
    }
    // Tested before the general problem, so that an invisible character is named by its code
    // point, such as U+00A0, which the quoted identifier might not reveal.
    if (check.edge_character != 0) {
        return stop("中的设备标识 " + quoted_for_log(check.device_id) + " 的开头或结尾有空白或" +
                    "不可见字符（" + code_point_name(check.edge_character) + "）");
    }
    if (check.problem != command_rules::TopicProblem::none) {
        // The line every refused identifier has had: tools look for it.
        result.error_line = "错误：设备标识 " + quoted_for_log(check.device_id) +
                            " 不能用作主题（" + command_rules::describe(check.problem) +
                            "），启动中止。";
        return result;
    }
    result.device_id = check.device_id;
    return result;
}
