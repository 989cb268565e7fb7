/*
 * Runs a body on a named thread that ends cooperatively: stop() raises a flag, calls the wake hook
 * and joins, so the body must poll the flag and return.
 */
#include "named_thread.h"

#include <pthread.h>

#include <utility>

NamedThread::NamedThread(const std::string& name, Wake wake)
    : name_(name.substr(0, kMaxName)), wake_(std::move(wake)) {}

NamedThread::~NamedThread() {
    stop();
}

void NamedThread::nameCurrent(const std::string& name) {
    // Best effort: a thread without its name still works.
    pthread_setname_np(pthread_self(), name.substr(0, kMaxName).c_str());
}

void NamedThread::start(std::function<void()> body) {
    // A body that has returned still counts as started until stop() joins it.
    if (thread_.joinable()) {
        return;
    }
    stopping_.store(false, std::memory_order_release);
    thread_ = std::thread([this, body = std::move(body)] {
        nameCurrent(name_);
        body();
        liveness_.clear();
    });
}

void NamedThread::stop() {
    // Set before the wake, so that a woken body finds it raised.
    stopping_.store(true, std::memory_order_release);
    if (!thread_.joinable()) {
        return;
    }
    if (wake_) {
        wake_();
    }
    thread_.join();
}

// Nothing can stop or join this thread, so the body must own what it uses.
void NamedThread::startDetached(const std::string& name, std::function<void()> body) {
    std::thread([name, body = std::move(body)] {
        nameCurrent(name);
        body();
    }).detach();
}
