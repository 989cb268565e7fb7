// positioning_master_sim: plays the positioning master on a pseudo-terminal, so that the gateway
// can be run and tested without the device.
//
// The simulator is a Modbus RTU slave at unit 1 with 256 holding registers. Writing 4 to
// register 0x003B starts a stream of report frames (register read responses) for a set of tags
// that move on smooth paths; writing 0 stops it. The stream is paced like a real serial line,
// and line faults can be injected for tests. Run with --help for the options.

#include <signal.h>
#include <sys/signalfd.h>

#include <random>

#include "sim/options.h"
#include "sim/simulator.h"
#include "sim/terminal.h"

using namespace sim;

int main(int argc, char** argv) {
    int exit_code = 0;
    const auto options = parseOptions(argc, argv, exit_code);
    if (!options) {
        return exit_code;
    }

    // Signals arrive through a descriptor, so the loop handles them like any other event. A
    // process started in the background of a script inherits SIGINT ignored, and an ignored
    // signal never reaches the descriptor: take the default disposition back first.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);  // power cycle
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        Log::error(systemError("signalfd failed"));
        return 1;
    }

    PseudoTerminal pty;
    if (!pty.open()) {
        return 1;
    }
    Log::bare("slave: " + pty.slavePath());
    SlaveLink link;
    if (!options->link.empty()) {
        if (!link.create(options->link, pty.slavePath())) {
            return 1;
        }
        Log::bare("link: " + options->link + " -> " + pty.slavePath());
    }
    const uint64_t seed = options->seed ? *options->seed : std::random_device{}();
    Log::bare("unit 1, " + std::to_string(options->baud) + " baud 8N1, seed " +
              std::to_string(seed) + "; waiting for requests");

    Simulator simulator(*options, pty.master(), signal_fd, seed);
    const int status = simulator.run();
    ::close(signal_fd);
    return status;
}
