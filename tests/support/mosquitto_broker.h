#pragma once

// A real mosquitto broker on a free loopback port, run as a child process in a directory of its
// own, with its log written to a file the tests can read (connections, subscriptions).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace test_support {

struct BrokerAccount {
    std::string user;
    std::string password;
};

// Asks the kernel for a loopback port nobody listens on right now.
inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind to a free loopback port failed");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// Runs a program found on PATH with its output sent to a file; returns its process id.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& output_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return pid;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class MosquittoBroker {
  public:
    // Anonymous clients allowed unless an account is given; then only that account gets in.
    explicit MosquittoBroker(std::vector<BrokerAccount> accounts = {})
        : MosquittoBroker(std::move(accounts), {}) {}

    // Anonymous clients may subscribe only the filters that the patterns cover (mosquitto's
    // ACL patterns); any other subscription is refused with the SUBACK failure code 0x80.
    // log_packets false leaves out the per-packet debug lines, which slow a broker under load.
    MosquittoBroker(std::vector<BrokerAccount> accounts, std::vector<std::string> subscribable,
                    bool log_packets = true)
        : accounts_(std::move(accounts)),
          subscribable_(std::move(subscribable)),
          log_packets_(log_packets) {
        write_password_file();
        start();
    }

    ~MosquittoBroker() { stop(); }

    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    int port() const { return port_; }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // Starts the broker, on the port it had before if it ran already. The log begins afresh.
    void start() {
        if (pid_ > 0) {
            return;
        }
        const bool keep_port = port_ != 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!keep_port) {
                port_ = free_loopback_port();
            }
            if (try_start()) {
                return;
            }
            // Someone took the port meanwhile (or it is not free again yet): try again.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("mosquitto did not start:\n" + read_file(dir_ / "mosquitto.out"));
    }

    void stop() {
        if (pid_ <= 0) {
            return;
        }
        resume();
        ::kill(pid_, SIGTERM);
        if (!reap(std::chrono::seconds(15))) {
            ::kill(pid_, SIGKILL);
            reap(std::chrono::seconds(15));
        }
        pid_ = -1;
    }

    // Freezes the broker (SIGSTOP): connections stay open but nothing is answered.
    void pause() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }

    std::string log() const { return read_file(log_path()); }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Waits until at least `times` log lines end with the text.
    bool wait_for_log_line_ending(const std::string& ending, std::size_t times = 1,
                                  std::chrono::seconds patience = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        do {
            std::size_t n = 0;
            for (const auto& line : log_lines()) {
                n += line.size() >= ending.size() &&
                             line.compare(line.size() - ending.size(), ending.size(), ending) == 0
                         ? 1
                         : 0;
            }
            if (n >= times) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // The broker has taken the client's subscription of the filter at QoS 0 (`times` times since
    // it started): a message published from now on reaches the client.
    bool wait_for_subscription(const std::string& client_id, const std::string& filter,
                               std::size_t times = 1, int qos = 0) const {
        return wait_for_log_line_ending(": " + client_id + " " + std::to_string(qos) + " " + filter,
                                        times);
    }

  private:
    std::filesystem::path log_path() const { return dir_ / "mosquitto.log"; }

    void write_password_file() {
        if (accounts_.empty()) {
            return;
        }
        bool first = true;
        for (const auto& account : accounts_) {
            std::vector<std::string> argv{"mosquitto_passwd", "-b"};
            if (first) {
                argv.push_back("-c");
            }
            argv.insert(argv.end(), {(dir_ / "passwd").string(), account.user, account.password});
            const pid_t pid = spawn(argv, (dir_ / "passwd.out").string());
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                throw std::runtime_error("mosquitto_passwd failed: " +
                                         read_file(dir_ / "passwd.out"));
            }
            first = false;
        }
    }

    void write_config() const {
        std::ofstream conf(dir_ / "mosquitto.conf");
        // Running as root, mosquitto would otherwise switch to a user that cannot read our files.
        conf << "user root\n"
             << "listener " << port_ << " 127.0.0.1\n"
             << "allow_anonymous " << (accounts_.empty() ? "true" : "false") << "\n"
             << "persistence false\n"
             << "log_dest file " << log_path().string() << "\n"
             << (log_packets_
                     ? "log_type all\n"
                     : "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n")
             << "connection_messages true\n";
        if (!accounts_.empty()) {
            conf << "password_file " << (dir_ / "passwd").string() << "\n";
        }
        if (!subscribable_.empty()) {
            write_subscription_acl();
            conf << "plugin " << dynamic_security_plugin().string() << "\n"
                 << "plugin_opt_config_file " << (dir_ / "dynsec.json").string() << "\n";
        }
    }

    // Installed with mosquitto under the multiarch directory of the broker's architecture.
    static std::filesystem::path dynamic_security_plugin() {
        for (const auto& entry : std::filesystem::directory_iterator("/usr/lib")) {
            auto candidate = entry.path() / "mosquitto_dynamic_security.so";
            if (std::filesystem::exists(candidate)) {
                return candidate;
            }
        }
        throw std::runtime_error("mosquitto_dynamic_security.so not found under /usr/lib");
    }

    // The dynamic security plugin is the part of mosquitto that checks subscriptions.
    void write_subscription_acl() const {
        std::ofstream acl(dir_ / "dynsec.json");
        acl << R"({"defaultACLAccess":{"publishClientSend":true,"publishClientReceive":true,)"
            << R"("subscribe":false,"unsubscribe":true},"clients":[],)"
            << R"("groups":[{"groupname":"anonymous","roles":[{"rolename":"anon"}]}],)"
            << R"("anonymousGroup":"anonymous","roles":[{"rolename":"anon","acls":[)";
        for (std::size_t k = 0; k < subscribable_.size(); ++k) {
            acl << (k ? "," : "") << R"({"acltype":"subscribePattern","topic":")"
                << subscribable_[k] << R"(","priority":0,"allow":true})";
        }
        acl << "]}]}\n";
    }

    bool try_start() {
        write_config();
        std::error_code ignored;
        std::filesystem::remove(log_path(), ignored);
        // setpriv makes the broker end with the test, should the test be killed.
        pid_ = spawn({"setpriv", "--pdeathsig", "TERM", "mosquitto", "-c",
                      (dir_ / "mosquitto.conf").string()},
                     (dir_ / "mosquitto.out").string());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // it gave up, most likely because the port was taken
                return false;
            }
            // "running" is logged once the listener is open: only then is the port ours.
            if (log().find(" running") != std::string::npos && port_accepts(port_)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        return false;
    }

    bool reap(std::chrono::seconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        do {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    std::vector<BrokerAccount> accounts_;
    std::vector<std::string> subscribable_;
    bool log_packets_ = true;
    TempDir temp_{"mqtt-broker"};
    const std::filesystem::path dir_ = temp_.path();
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace test_support
