#include "networkInfo.h"
#include "console_line.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace {

// An IPv4 datagram socket to put interface requests to; -1 (after the error line) on failure.
int openQuerySocket() {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        print_error("Error creating socket: ", std::strerror(errno));
    }
    return sock;
}

// An interface request naming `interfaceName`; longer names are cut to IFNAMSIZ - 1 bytes.
ifreq requestFor(const std::string& interfaceName) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    return ifr;
}

// The first non-empty answer of `query` for the host's interfaces in the system's order; only
// the one named "lo" is passed over.
std::string firstAnswerBesidesLoopback(std::string (*query)(const std::string&)) {
    for (const std::string& ifaceName : NetworkInfo::getavailableinterfaces()) {
        if (ifaceName == "lo") {
            continue;
        }
        std::string answer = query(ifaceName);
        if (!answer.empty()) {
            return answer;
        }
    }
    return "";
}

}  // namespace

std::string NetworkInfo::getmac() {
    std::string mac = firstAnswerBesidesLoopback(&NetworkInfo::getmacaddress);
    if (mac.empty()) {
        print_error("Error: Could not find a valid MAC address on any interface.");
    }
    return mac;
}

std::string NetworkInfo::getip() {
    std::string ip = firstAnswerBesidesLoopback(&NetworkInfo::getipaddress);
    if (ip.empty()) {
        print_error("Error: Could not find a valid IP address on any interface.");
    }
    return ip;
}

std::string NetworkInfo::getipaddress(const std::string& interfaceName) {
    const int sock = openQuerySocket();
    if (sock < 0) {
        return "";
    }
    ifreq ifr = requestFor(interfaceName);
    // No IPv4 address (or no such interface) is an ordinary answer here, not an error.
    if (ioctl(sock, SIOCGIFADDR, &ifr) < 0) {
        close(sock);
        return "";
    }
    close(sock);
    sockaddr_in addr{};
    std::memcpy(&addr, &ifr.ifr_addr, sizeof(addr));
    return std::string(inet_ntoa(addr.sin_addr));
}

std::string NetworkInfo::getmacaddress(const std::string& interfaceName) {
    const int sock = openQuerySocket();
    if (sock < 0) {
        return "";
    }
    ifreq ifr = requestFor(interfaceName);
    if (ioctl(sock, SIOCGIFHWADDR, &ifr) < 0) {
        print_error("ioctl error for MAC on ", interfaceName, ": ", std::strerror(errno));
        close(sock);
        return "";
    }
    close(sock);

    const auto* mac_addr = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    std::stringstream ss;
    ss << std::hex << std::setfill('0');
    for (int i = 0; i < 6; ++i) {
        ss << std::setw(2) << static_cast<unsigned>(mac_addr[i]);
        if (i < 5) {
            ss << ":";
        }
    }
    std::string mac = ss.str();
    std::transform(mac.begin(), mac.end(), mac.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return mac;
}

std::vector<std::string> NetworkInfo::getavailableinterfaces() {
    std::vector<std::string> interfaces;
    ifaddrs* ifaddr = nullptr;
    if (getifaddrs(&ifaddr) == -1) {
        perror("getifaddrs");
        return interfaces;
    }
    // One entry per address and family; keep each name once, at its first entry.
    for (ifaddrs* ifa = ifaddr; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr) {
            continue;
        }
        bool found = false;
        for (const std::string& name : interfaces) {
            if (name == ifa->ifa_name) {
                found = true;
                break;
            }
        }
        if (!found) {
            interfaces.emplace_back(ifa->ifa_name);
        }
    }
    freeifaddrs(ifaddr);
    return interfaces;
}
