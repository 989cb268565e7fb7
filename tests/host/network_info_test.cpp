// Interface queries against the machine's real interfaces, and against private network
// namespaces that the tests set up themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>

#include "networkInfo.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Every IPv4 address of every interface, by interface, and the interface names in the order of
// their first entry, as the system lists them.
struct HostAddresses {
    std::vector<std::string> order;
    std::map<std::string, std::set<std::string>> ipv4;
};

// Walks the getifaddrs list, which holds one entry per address, so an interface with a link-level,
// an IPv4 and an IPv6 entry turns up three times but enters the order once. If the query fails,
// the result is empty, which looks to the tests like a host without interfaces.
HostAddresses hostAddresses() {
    HostAddresses host;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return host;
    }
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // An entry may carry no address at all; it has to be passed over before sa_family is read.
        if (ifa->ifa_addr == nullptr) {
            continue;
        }
        if (std::find(host.order.begin(), host.order.end(), ifa->ifa_name) == host.order.end()) {
            host.order.push_back(ifa->ifa_name);
        }
        if (ifa->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, text,
                      sizeof(text));
            host.ipv4[ifa->ifa_name].insert(text);
        }
    }
    freeifaddrs(list);
    return host;
}

bool isDottedQuad(const std::string& text) {
    // inet_pton returns 1 only when the whole text is an address, so an empty string or trailing
    // characters give false.
    in_addr parsed{};
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// Six upper-case hexadecimal pairs separated by ":".
bool isMacText(const std::string& text) {
    // Six pairs of two digits and five separators make 17 characters. The separators sit at
    // indexes 2, 5, 8, 11 and 14, exactly those with i % 3 == 2.
    if (text.size() != 17) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok =
            (i % 3 == 2) ? c == ':'
                         : (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
        if (!ok) {
            return false;
        }
    }
    return true;
}

TEST(NetworkInfo, ListsEveryInterfaceOnceInSystemOrder) {
    const std::vector<std::string> interfaces = NetworkInfo::getavailableinterfaces();
    EXPECT_EQ(interfaces, hostAddresses().order);
    EXPECT_EQ(std::count(interfaces.begin(), interfaces.end(), "lo"), 1);
}

TEST(NetworkInfo, SingleInterfaceQueries) {
    // One captured text covers both queries of a case, so the single expected line also shows that
    // the address query fails silently and only the MAC query reports. The message carries the
    // full name asked for, not the shortened one.
    const struct {
        std::string name;
        std::string ip;
        std::string mac;
        std::string err;
    } cases[] = {
        {"lo", "127.0.0.1", "00:00:00:00:00:00", ""},
        {"gw-missing0", "", "", "ioctl error for MAC on gw-missing0: No such device\n"},
        // Looked up under its first 15 characters, which name no interface either.
        {"gw-missing0-and-more", "", "",
         "ioctl error for MAC on gw-missing0-and-more: No such device\n"},
        {"lo-but-longer-than-15", "", "",
         "ioctl error for MAC on lo-but-longer-than-15: No such device\n"},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(NetworkInfo::getipaddress(c.name), c.ip) << c.name;
        EXPECT_EQ(NetworkInfo::getmacaddress(c.name), c.mac) << c.name;
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.name;
    }
}

TEST(NetworkInfo, FirstIpv4AddressBesideLoopback) {
    const HostAddresses host = hostAddresses();
    std::string owner;
    // The expected interface is worked out independently of NetworkInfo: the first in system order
    // that is not lo and has an IPv4 address.
    for (const std::string& name : host.order) {
        if (name != "lo" && host.ipv4.count(name) != 0) {
            owner = name;
            break;
        }
    }
    CaptureStderr();
    const std::string ip = NetworkInfo::getip();
    const std::string err = GetCapturedStderr();
    if (owner.empty()) {
        EXPECT_EQ(ip, "");
        EXPECT_EQ(err, "Error: Could not find a valid IP address on any interface.\n");
    } else {
        EXPECT_TRUE(isDottedQuad(ip)) << ip;
        // An interface can hold several IPv4 addresses, and any one of the owner's is accepted.
        EXPECT_EQ(host.ipv4.at(owner).count(ip), 1u) << ip << " is not an address of " << owner;
        EXPECT_EQ(err, "");
    }
}

TEST(NetworkInfo, FirstHardwareAddressBesideLoopback) {
    std::string first;
    for (const std::string& name : NetworkInfo::getavailableinterfaces()) {
        if (name != "lo") {
            first = name;
            break;
        }
    }
    if (first.empty()) {
        GTEST_SKIP() << "no interface beside lo";
    }
    CaptureStderr();
    const std::string mac = NetworkInfo::getmac();
    // This ends the capture begun above; the text is dropped because only the address matters
    // here.
    GetCapturedStderr();
    ASSERT_TRUE(isMacText(mac)) << mac;
    std::string expected;
    std::ifstream("/sys/class/net/" + first + "/address") >> expected;
    // The kernel's file has lower-case digits, hence the conversion before comparing. If the file
    // cannot be read, expected stays empty, and an address of another length is no six-byte one;
    // in both cases only the form checked above counts.
    if (expected.size() == 17) {
        std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
        EXPECT_EQ(mac, expected) << first;
    }
}

// What the queries answer inside a fresh network namespace after `setup` (ip commands) ran.
struct NamespaceAnswers {
    std::string interfaces;  // names joined by blanks
    std::string ip;
    std::string ip_err;
    std::string mac;
    std::string mac_err;
    std::string long_name_ip;  // getipaddress("gw-with-address-more")
};

// The child reports through its exit code: 10 becomes kNoNamespace and 11 kSetupFailed. A failed
// pipe or a child ended by a signal also counts as kNoNamespace.
enum class NamespaceResult { kDone, kNoNamespace, kSetupFailed };

// Runs the queries in a forked child, so that this process keeps the host's namespace.
NamespaceResult inNewNamespace(const std::vector<std::string>& setup, NamespaceAnswers& answers) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return NamespaceResult::kNoNamespace;
    }
    const pid_t child = fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The new namespace holds nothing but a loopback interface that is down and has no
        // address. Creating it needs privileges, so a refusal is an expected outcome. The child
        // leaves with _exit throughout, so that it neither runs the parent's exit handlers nor
        // flushes copied output buffers.
        if (unshare(CLONE_NEWNET) != 0) {
            _exit(10);
        }
        for (const std::string& command : setup) {
            // The shell and the ip command it starts inherit the child's namespace, so the host's
            // interfaces stay untouched.
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
                _exit(11);
            }
        }
        std::string interfaces;
        for (const std::string& name : NetworkInfo::getavailableinterfaces()) {
            interfaces += (interfaces.empty() ? "" : " ") + name;
        }
        CaptureStderr();
        const std::string ip = NetworkInfo::getip();
        const std::string ip_err = GetCapturedStderr();
        CaptureStderr();
        const std::string mac = NetworkInfo::getmac();
        const std::string mac_err = GetCapturedStderr();
        const std::string long_name_ip = NetworkInfo::getipaddress("gw-with-address-more");
        std::string record;
        // Each field ends with a NUL, so an empty one still occupies a place and error texts may
        // contain line feeds. The order here has to match the order in which the parent fills
        // NamespaceAnswers.
        for (const std::string& field : {interfaces, ip, ip_err, mac, mac_err, long_name_ip}) {
            record += field;
            record += '\0';
        }
        const bool sent =
            write(pipe_fds[1], record.data(), record.size()) == static_cast<ssize_t>(record.size());
        _exit(sent ? 0 : 12);
    }
    ::close(pipe_fds[1]);
    // read() returns 0 only when no write end is left open, so the parent has to close its own
    // copy before this loop or it would wait forever. The pipe is drained before waitpid, so the
    // child cannot get stuck on a full pipe while the parent waits for it.
    std::string record;
    char chunk[1024];
    ssize_t n;
    while ((n = read(pipe_fds[0], chunk, sizeof(chunk))) > 0) {
        record.append(chunk, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 10) {
        return NamespaceResult::kNoNamespace;
    }
    if (WEXITSTATUS(status) == 11) {
        return NamespaceResult::kSetupFailed;
    }
    std::vector<std::string> fields;
    // For "lo", NUL, NUL the first round finds end = 2 and takes "lo"; the second starts at 3,
    // finds end = 3 and takes an empty field.
    for (size_t start = 0, end; (end = record.find('\0', start)) != std::string::npos;
         start = end + 1) {
        fields.push_back(record.substr(start, end - start));
    }
    EXPECT_EQ(fields.size(), 6u);
    // The expectation above does not stop the function, so a short record is padded to keep the
    // six indexes below valid.
    fields.resize(6);
    answers = {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
    return NamespaceResult::kDone;
}

TEST(NetworkInfo, OnlyLoopback) {
    NamespaceAnswers answers;
    const NamespaceResult result = inNewNamespace({}, answers);
    if (result == NamespaceResult::kNoNamespace) {
        GTEST_SKIP() << "cannot create a network namespace here";
    }
    // With no setup commands kSetupFailed cannot occur, so anything but kDone is a real failure
    // here.
    ASSERT_EQ(result, NamespaceResult::kDone);
    EXPECT_EQ(answers.interfaces, "lo");
    EXPECT_EQ(answers.ip, "");
    EXPECT_EQ(answers.ip_err, "Error: Could not find a valid IP address on any interface.\n");
    EXPECT_EQ(answers.mac, "");
    EXPECT_EQ(answers.mac_err, "Error: Could not find a valid MAC address on any interface.\n");
}

TEST(NetworkInfo, InterfacesWithAndWithoutIpv4) {
    // No command brings a link up, so the addresses found belong to interfaces that are down.
    // "gw-with-address-more" is cut to its first 15 characters, "gw-with-address", which names an
    // interface in the first case and none in the second.
    const struct {
        const char* name;
        std::vector<std::string> setup;
        std::string ip;
        std::string long_name_ip;
    } cases[] = {
        {"interfaces without IPv4 are passed over silently, a down one with IPv4 is taken",
         {"ip link add gw-noaddr type veth peer name gw-noaddr-peer",
          "ip link add gw-with-address type veth peer name gw-peer",
          "ip addr add 192.0.2.10/24 dev gw-with-address"},
         "192.0.2.10",
         "192.0.2.10"},
        {"only the name lo is skipped",
         {"ip link add LO type veth peer name gw-peer", "ip addr add 198.51.100.7/24 dev LO"},
         "198.51.100.7",
         ""},
    };
    for (const auto& c : cases) {
        NamespaceAnswers answers;
        const NamespaceResult result = inNewNamespace(c.setup, answers);
        // A failed setup skips as well, since the ip tool or veth support may be absent. The skip
        // leaves the whole test, so the remaining cases do not run either.
        if (result != NamespaceResult::kDone) {
            GTEST_SKIP() << "cannot set up interfaces in a network namespace here";
        }
        EXPECT_EQ(answers.ip, c.ip) << c.name;
        EXPECT_EQ(answers.ip_err, "") << c.name;
        // The kernel picks the hardware addresses of the veth pair, so only their form can be
        // checked.
        EXPECT_TRUE(isMacText(answers.mac)) << c.name << ": " << answers.mac;
        EXPECT_EQ(answers.mac_err, "") << c.name;
        EXPECT_EQ(answers.long_name_ip, c.long_name_ip) << c.name;
    }
}

}  // namespace
