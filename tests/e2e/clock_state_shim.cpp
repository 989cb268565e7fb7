// The kernel's clock state as a test sets it, preloaded into the gateway (LD_PRELOAD): the
// gateway's ntp_adjtime and adjtimex read the first word of the file CLOCK_STATE_FILE names,
// "synced" for a synchronised clock and anything else (or no file) for an unsynchronised one.
// A read only: a request to change the clock is refused as the kernel refuses an unprivileged
// one. libfaketime fakes the wall clock beside it; the kernel's own state is untouched.
#include <sys/timex.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool injectedSynced() {
    const char* path = std::getenv("CLOCK_STATE_FILE");
    if (path == nullptr) {
        return false;
    }
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    char word[16] = {};
    const bool synced = std::fscanf(file, "%15s", word) == 1 && std::strcmp(word, "synced") == 0;
    std::fclose(file);
    return synced;
}

int injectedState(timex* state) {
    if (state->modes != 0) {
        errno = EPERM;
        return -1;
    }
    const bool synced = injectedSynced();
    *state = timex{};
    state->status = synced ? 0 : STA_UNSYNC;
    state->maxerror = synced ? 1000 : 16000000;
    state->esterror = synced ? 100 : 16000000;
    return synced ? TIME_OK : TIME_ERROR;
}

}  // namespace

extern "C" int ntp_adjtime(timex* state) {
    return injectedState(state);
}

extern "C" int adjtimex(timex* state) {
    return injectedState(state);
}
