#pragma once

// The processes a load tool started (gateways, floors), killed on any way out of the tool: a
// normal return or std::exit (atexit), an exception nobody catches (the terminate handler), a
// signal that ends it (SIGINT, SIGTERM, SIGHUP, SIGQUIT) or a crash (SIGSEGV, SIGBUS, SIGABRT).
// Without this a tool that died left its gateways running on the raw /dev/pts/N of a closed
// pseudo-terminal, reopening it every second and taking the next test's terminal of that name.
// Only a SIGKILL of the tool itself gets past it.
//
// The table is a fixed array of atomics, so that the signal handler may read it.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace bench {

class StartedProcesses {
  public:
    // Called right after the process was started.
    static void add(pid_t pid) {
        installOnce();
        for (auto& slot : slots()) {
            pid_t empty = 0;
            if (slot.compare_exchange_strong(empty, pid)) {
                return;
            }
        }
    }

    // Called once the process has been reaped (its pid may be reused).
    static void remove(pid_t pid) {
        for (auto& slot : slots()) {
            pid_t held = pid;
            if (slot.compare_exchange_strong(held, 0)) {
                return;
            }
        }
    }

    // SIGKILL to every process still in the table; async-signal-safe.
    static void killAll() {
        for (auto& slot : slots()) {
            const pid_t pid = slot.exchange(0);
            if (pid > 0) {
                ::kill(pid, SIGKILL);
            }
        }
    }

  private:
    static constexpr std::size_t kSlots = 256;

    static std::array<std::atomic<pid_t>, kSlots>& slots() {
        static std::array<std::atomic<pid_t>, kSlots> table{};
        return table;
    }

    static void onSignal(int signum) {
        killAll();
        ::signal(signum, SIG_DFL);  // then end as the signal would have ended the tool
        ::raise(signum);
    }

    static void installOnce() {
        static std::once_flag installed;
        std::call_once(installed, [] {
            std::atexit(killAll);
            static const std::terminate_handler previous = std::set_terminate([] {
                killAll();
                if (previous != nullptr) {
                    previous();
                }
                std::abort();
            });
            for (const int signum : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGABRT}) {
                struct sigaction action {};
                action.sa_handler = onSignal;
                sigemptyset(&action.sa_mask);
                struct sigaction old {};
                sigaction(signum, nullptr, &old);
                if (old.sa_handler == SIG_IGN) {
                    continue;  // a signal the tool was started to ignore stays ignored
                }
                sigaction(signum, &action, nullptr);
            }
        });
    }
};

}  // namespace bench
