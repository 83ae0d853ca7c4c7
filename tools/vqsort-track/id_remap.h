// Track ids unique over a whole sequence, from the library's ring of 100 slots.
#ifndef VQSORT_TRACK_ID_REMAP_H
#define VQSORT_TRACK_ID_REMAP_H

#include "VqSORTracking.h"

namespace vqtrack {

// The library's id is the pool slot of the track, and new tracks take the slots in a ring, so
// one slot serves many tracks over a sequence (even a live one is overwritten when the ring
// comes round to it). A track whose `hits` is 1 was started in this very frame: that is the
// moment its slot gets a fresh sequence id. Any later box from the slot belongs to the same
// track until the slot starts again.
class IdRemap {
public:
    IdRemap();
    // The sequence id of the box that the tracker output from `slot`; `started` is true when
    // the slot's track began in this frame. Ids count from 1 in order of first appearance.
    long Map(int slot, bool started);
    long Issued() const { return next_ - 1; }

private:
    static constexpr long kNone = 0;
    long uid_[TRACK_NUM_MAX];
    long next_;
};

// True when the track that the tracker just output from `slot` began in this frame. Reads the
// track pool behind the handle, which the exported headers declare for hosts to inspect.
bool TrackStartedNow(void* handle, int slot);
// True when that track is Confirmed.
bool TrackConfirmed(void* handle, int slot);

}  // namespace vqtrack

#endif  // VQSORT_TRACK_ID_REMAP_H
