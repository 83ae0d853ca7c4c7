// What the C interface reports of one track, as the tracker hands it out
// (SORTracker::GetTrackStatuses), so that the interface never reads the pool itself.
#ifndef VQSORTRACKING_TRACKSTATUS_H
#define VQSORTRACKING_TRACKSTATUS_H

struct TrackStatus {
    int state;              // TrackState
    int hits;               // boxes that started or updated the track; 1 in its first frame
    int time_since_update;  // frames since the start or last update
    // With motion the filter's box as this frame left it, else the track's own box: left, top,
    // right, bottom.
    float filtered[4];
};

#endif  // VQSORTRACKING_TRACKSTATUS_H
