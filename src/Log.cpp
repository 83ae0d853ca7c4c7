// The per-thread quiet flag of the log macro.
#include "Log.h"

#include <pthread.h>

namespace vqlog {

std::atomic<bool> g_quiet_ever{false};

namespace {

pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_key_t g_key;
bool g_have_key = false;

void MakeKey() {
    g_have_key = pthread_key_create(&g_key, nullptr) == 0;
}

// Any non-null value means quiet; the key's own address is one that needs no storage.
void* QuietValue() {
    return &g_key;
}

}  // namespace

bool IsQuietHere() {
    // Only called once g_quiet_ever was seen set, which SetQuiet does after the key exists.
    return pthread_getspecific(g_key) != nullptr;
}

bool SetQuiet(bool quiet) {
    if (!g_quiet_ever.load(std::memory_order_acquire)) {
        // While no thread has ever been quiet, making one not quiet changes nothing. The key
        // is made before the flag is set, so that whoever finds the flag set finds the key.
        // Stored once: a store on every call would move its cache line between the cores of
        // every thread that runs a quiet handle, frame after frame.
        if (!quiet) return true;
        pthread_once(&g_once, MakeKey);
        if (!g_have_key) return false;
        g_quiet_ever.store(true, std::memory_order_release);
    }
    return pthread_setspecific(g_key, quiet ? QuietValue() : nullptr) == 0;
}

}  // namespace vqlog
