// Writes the manual page positioning_gateway(8) to standard output; the build installs it.
// Usage: gateway_manual_page DATE

#include <iostream>

#include "manual_page.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: gateway_manual_page DATE\n";
        return 2;
    }
    std::cout << manualPage(argv[1]);
    return std::cout.good() ? 0 : 1;
}
