// Its per-frame rules are src/TrackRules.h, shared with the tracker: docs/fast-paths.md.
// Tracklet: life cycle of one track in the pool.
#include "Track.h"

#include <new>

#include "Log.h"
#include "MatrixInternal.h"
#include "TrackPool.h"
#include "TrackRules.h"

// Runs one track from creation to retirement, with buffer ownership kept apart from the per-frame
// state. A new track has null buffers; MallocBuffer or AdoptBuffers must supply them before Init
// or Update writes through the box. Each frame, Predict ages the track, then a pairing refreshes
// it or the miss and retirement rules apply. These steps delegate to the inline rules, so a change
// there reaches both callers.
static const char* const kTag = "Track";

// Shape of the (unused by the tracker) filter state kept with every track.
static const int kStateDim = 8;

Track::Track()
    : box(nullptr),
      id(0),
      state(Tentative),
      time_since_update(0),
      miss_count(0),
      posState(nullptr),
      posNoiseCov(nullptr),
      age(1),
      hits(1) {}

// Frees nothing: buffers from MallocBuffer are released only by Deinit.
Track::~Track() {}

int Track::MallocBuffer() {
    box = new (std::nothrow) BBox;
    if (box == nullptr) {
        VQ_LOGE(kTag, "MallocBuffer", "Track Init failed: box is null.\n");
        return -1;
    }
    posState = NewZeroMatrix(kStateDim, 1);
    posNoiseCov = NewZeroMatrix(kStateDim, kStateDim);
    if (posState != nullptr && posNoiseCov != nullptr) {
        VQ_LOGI(kTag, "MallocBuffer", "%s: MallocBuffer success.\n", "MallocBuffer");
        return 0;
    }
    // The box stays allocated on this failure and is left for Deinit to delete.
    VQ_LOGE(kTag, "MallocBuffer", "Track Init failed: posState or posNoiseCov is null.\n");
    delete posState;
    posState = nullptr;
    delete posNoiseCov;
    posNoiseCov = nullptr;
    return -1;
}

void Track::AdoptBuffers(BBox* b, Matrix* state, Matrix* cov) {
    box = b;
    posState = state;
    posNoiseCov = cov;
    VQ_LOGI(kTag, "MallocBuffer", "%s: MallocBuffer success.\n", "MallocBuffer");
}

int Track::Deinit() {
    // Ownership is recognised from the three buffer addresses, so this test must come before any
    // pointer is cleared.
    if (IsPooledTrack(this)) {
        // The pool releases these with itself.
        posState = nullptr;
        posNoiseCov = nullptr;
        box = nullptr;
        return 0;
    }
    delete posState;
    posState = nullptr;
    delete posNoiseCov;
    posNoiseCov = nullptr;
    delete box;
    box = nullptr;
    return 0;
}

int Track::Init(const BBox& b, int track_id) {
    *box = b;
    id = track_id;
    state = Tentative;
    time_since_update = 0;
    age = 1;
    hits = 1;
    VQ_LOGI(kTag, "Init", "%s: Init success.\n", "Init");
    return 0;
}

int Track::Reset() {
    if (box != nullptr) {
        box->left = 0.0f;
        box->right = 0.0f;
        box->top = 0.0f;
        box->bottom = 0.0f;
        box->attribute = 0;
    }
    time_since_update = 0;
    id = 0;
    state = Deleted;
    age = 1;
    hits = 1;
    return 0;
}

int Track::Predict() {
    AgeTrack(this);
    return 0;
}

int Track::Update(const BBox& b) {
    return UpdateWithHits(b, TRACK_CONFIRM_HITS);
}

// With confirm_hits 3, Init leaves hits at 1; the first update makes it 2 and the second, finding
// 2 >= 3 - 1, confirms the track.
int Track::UpdateWithHits(const BBox& b, int confirm_hits) {
    UpdateTrack(this, b, confirm_hits);
    return 0;
}

void Track::Mark_deleted() {
    Mark_deleted_after(TRACK_MAX_AGE);
}

// The age test is strict: at max_age 30 a Confirmed track survives at 30 and goes at 31.
void Track::Mark_deleted_after(int max_age) {
    RetireIfLost(this, max_age);
}

void Track::Mark_miss() {
    CountMiss(this);
}

void Track::xyah2ltrb() {
    if (box == nullptr || posState == nullptr || posState->rows < 4 || posState->cols < 1) return;
    float** s = posState->p_mat;
    const float x = s[0][0];
    const float y = s[1][0];
    const float a = s[2][0];
    const float h = s[3][0];
    // Aspect is width over height: a 0.5 and h 20 give a half width of 5, so x 50 spans 45 to 55.
    const float w2 = (a * h) * 0.5f;
    box->left = x - w2;
    box->top = y - h * 0.5f;
    box->right = w2 + x;
    box->bottom = y + h * 0.5f;
}
