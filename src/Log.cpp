// The per-thread quiet flag of the log macro.
#include "Log.h"

#include <pthread.h>

namespace vqlog {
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

bool IsQuiet() {
    pthread_once(&g_once, MakeKey);
    return g_have_key && pthread_getspecific(g_key) != nullptr;
}

bool SetQuiet(bool quiet) {
    pthread_once(&g_once, MakeKey);
    return g_have_key && pthread_setspecific(g_key, quiet ? QuietValue() : nullptr) == 0;
}

}  // namespace vqlog
