// Sequence-wide track ids over the library's slot ring.
#include "id_remap.h"

namespace vqtrack {

IdRemap::IdRemap() : next_(1) {
    for (long& u : uid_) u = kNone;
}

long IdRemap::Map(int slot, bool started) {
    if (slot < 0 || slot >= TRACK_NUM_MAX) return kNone;
    // A slot seen for the first time without a start cannot come from the tracker; numbering
    // it afresh still keeps ids unique.
    if (started || uid_[slot] == kNone) uid_[slot] = next_++;
    return uid_[slot];
}

static const Track* SlotTrack(void* handle, int slot) {
    const SORTracker* tracker = static_cast<const SORTracker*>(handle);
    if (tracker == nullptr || !tracker->IsReady() || slot < 0 || slot >= TRACK_NUM_MAX)
        return nullptr;
    return tracker->m_tracks->tracklets[slot];
}

bool TrackStartedNow(void* handle, int slot) {
    const Track* t = SlotTrack(handle, slot);
    return t != nullptr && t->hits == 1;
}

bool TrackConfirmed(void* handle, int slot) {
    const Track* t = SlotTrack(handle, slot);
    return t != nullptr && t->state == Confirmed;
}

}  // namespace vqtrack
