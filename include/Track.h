// One tracked object: the box that last matched it, its id and its life-cycle counters.
#ifndef VQSORTRACKING_TRACK_H
#define VQSORTRACKING_TRACK_H

#include "Matrix.h"
#include "VqSORTrackingBase.h"

// Life-cycle states of a track.
enum TrackState { Confirmed = 0, Tentative = 1, Deleted = 2 };

// Frames a Confirmed track may go unmatched before it is retired.
constexpr int TRACK_MAX_AGE = 30;
// Boxes (the start plus updates) that confirm a track.
constexpr int TRACK_CONFIRM_HITS = 3;

class VQSORT_API Track {
public:
    BBox* box;              // copy of the box that started or last updated the track, owned
    int id;                 // the pool slot, 0 to 99
    int state;              // TrackState
    int time_since_update;  // frames since the start or last update
    int miss_count;         // unmatched frames while Confirmed since the last update
    Matrix* posState;       // 8 x 1 filter state, owned; zeros, the tracker never filters
    Matrix* posNoiseCov;    // 8 x 8 filter covariance, owned; zeros
    int age;                // frames lived, the first one counting as 1
    int hits;               // boxes that started or updated the track

    Track();
    ~Track();

    // Owns its box and matrices through raw pointers: a copy would share them, and the first Deinit
    // of either would leave the other pointing at freed memory. Not copyable (nor, therefore,
    // movable); hold it by pointer or reference.
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    int MallocBuffer();
    int Deinit();
    int Init(const BBox& box, int id);
    int Reset();
    int Predict();
    int Update(const BBox& box);
    void Mark_deleted();
    void Mark_miss();
    void xyah2ltrb();

    // Update and Mark_deleted with the tracker's options in place of TRACK_CONFIRM_HITS and
    // TRACK_MAX_AGE.
    VQSORT_LOCAL int UpdateWithHits(const BBox& box, int confirm_hits);
    VQSORT_LOCAL void Mark_deleted_after(int max_age);
    // MallocBuffer for a track of a tracker's pool: the buffers are the pool's (zero matrices of
    // MallocBuffer's shapes), and Deinit leaves them to it.
    VQSORT_LOCAL void AdoptBuffers(BBox* box, Matrix* state, Matrix* cov);
};

#endif  // VQSORTRACKING_TRACK_H
