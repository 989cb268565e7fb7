#pragma once

#include <string>
#include <vector>

// Queries of the host's network interfaces. Results are empty on failure; the reason goes to
// standard error.
class NetworkInfo {
  public:
    // First hardware address found on an interface other than "lo".
    static std::string getmac();
    // First IPv4 address found on an interface other than "lo".
    static std::string getip();
    static std::string getipaddress(const std::string& interfaceName);
    static std::string getmacaddress(const std::string& interfaceName);
    // Names of the host's interfaces, each once, in the order the system lists them.
    static std::vector<std::string> getavailableinterfaces();
};
