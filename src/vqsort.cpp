// The C interface: plain records in and out, ids unique over a video, quiet handles. It drives
// the same SORTracker as the VqSORT* entry functions, one SORTracker::Process per frame, and
// owns every buffer a frame needs from vqsort_create on.
#include "vqsort.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "Log.h"
#include "SORTracker.h"
#include "TrackStatus.h"
#include "TrackerOptions.h"
#include "VqSORTVersion.h"

// Bindings declare these records by hand (ctypes, JNI, cffi): their layout is fixed.
static_assert(sizeof(vqsort_options) == 96, "vqsort_options is a 96-byte record");
static_assert(offsetof(vqsort_options, coast_damping) == 88,
              "the fields after the 88-byte record start past its padding");
static_assert(offsetof(vqsort_options, min_confidence) + sizeof(float) == VQSORT_OPTIONS_SIZE_V040,
              "the oldest record with tracking options ends after min_confidence");
static_assert(sizeof(vqsort_detection) == 24, "vqsort_detection is a 24-byte record");
static_assert(sizeof(vqsort_track) == 72, "vqsort_track is a 72-byte record");
static_assert(VQSORT_MAX_DETECTIONS == TRACK_NUM_MAX && VQSORT_MAX_TRACKS == TRACK_NUM_MAX,
              "the C limits are the tracker's");
static_assert(VQSORT_CONFIRMED == Confirmed && VQSORT_TENTATIVE == Tentative,
              "the C states are the tracker's");
static_assert((VQSORT_PREDICTED & (VQSORT_CONFIRMED | VQSORT_TENTATIVE | Deleted)) == 0,
              "the predicted flag is apart from every state");
static_assert(VQSORT_MAX_AGE_MIN == TRACK_MAX_AGE_MIN && VQSORT_MAX_AGE_MAX == TRACK_MAX_AGE_MAX &&
                  VQSORT_CONFIRM_HITS_MIN == TRACK_CONFIRM_HITS_MIN &&
                  VQSORT_CONFIRM_HITS_MAX == TRACK_CONFIRM_HITS_MAX &&
                  VQSORT_MIN_SCORE_MIN == TRACK_MIN_SCORE_MIN &&
                  VQSORT_MIN_SCORE_LIMIT == TRACK_MIN_SCORE_LIMIT &&
                  VQSORT_RECOVER_SCORE_MIN == TRACK_RECOVER_SCORE_MIN &&
                  VQSORT_RECOVER_SIZE_RATIO_MIN == TRACK_RECOVER_SIZE_RATIO_MIN &&
                  VQSORT_COAST_DAMPING_MAX == TRACK_COAST_DAMPING_MAX &&
                  VQSORT_DIRECTION_WEIGHT_MAX == TRACK_DIRECTION_WEIGHT_MAX,
              "the C option ranges are the tracker's");

namespace {

// Columns of vqsort_track_rows' rows: frame, left, top, right, bottom, then the optional
// confidence and class; and what a row without a confidence or class gets.
constexpr int kRowConfidence = 5;
constexpr int kRowClass = 6;
constexpr float kRowDefaultConfidence = 1.0f;
constexpr int32_t kRowDefaultClass = 0;

// The oldest vqsort_options a caller may hand in: struct_size, first_uid and quiet.
constexpr uint32_t kOptionsMinSize = offsetof(vqsort_options, quiet) + sizeof(int32_t);

// Defaults of the recovery stage's gates (they matter only once recover_frames or
// recover_seconds turns it on): any overlap left, and heights within half again of each other.
constexpr float kRecoverMinScoreDefault = 0.0f;
constexpr float kRecoverSizeRatioDefault = 1.5f;
// Off: velocities kept as the filter has them, no direction term.
constexpr float kCoastDampingDefault = 1.0f;
constexpr float kDirectionWeightDefault = 0.0f;

// The complete default record.
void DefaultRecord(vqsort_options* o) {
    std::memset(o, 0, sizeof(*o));
    o->struct_size = sizeof(vqsort_options);
    o->first_uid = 1;
    o->quiet = 1;
    o->motion = 0;
    o->max_age = TRACK_MAX_AGE;
    o->confirm_hits = TRACK_CONFIRM_HITS;
    o->class_aware = 0;
    o->min_confidence = -INFINITY;
    o->cascade = 1;
    o->min_score = 0.0f;
    o->low_confidence = INFINITY;
    o->start_confidence = -INFINITY;
    o->frame_rate = 0.0f;
    o->max_age_seconds = 0.0f;
    o->scaled_noise = 0;
    o->recover_frames = 0;
    o->recover_seconds = 0.0f;
    o->recover_min_score = kRecoverMinScoreDefault;
    o->recover_size_ratio = kRecoverSizeRatioDefault;
    o->coast_damping = kCoastDampingDefault;
    o->direction_weight = kDirectionWeightDefault;
}

// A detection competing for one of the tracker's TRACK_NUM_MAX places.
struct Candidate {
    float confidence;
    int index;  // into the caller's array
};

// The cap's order: higher confidence first, the earlier index first among equal confidences.
// Never sees NaN (rejected before), so this is a strict weak order.
bool Better(const Candidate& a, const Candidate& b) {
    return a.confidence > b.confidence || (a.confidence == b.confidence && a.index < b.index);
}

// The presets: named sets of tracking options, the one table every binding and the tool read
// through vqsort_options_preset. What each was tuned on: docs/tracking-options.md.
struct Preset {
    const char* name;
    int32_t motion;
    int32_t max_age;
    int32_t confirm_hits;
    float min_confidence;
    int32_t cascade;
    float min_score;
    float low_confidence;
    float start_confidence;
    // The fields added later, each at its default unless a preset sets it. A preset that
    // gives max_age_seconds states its lifetime in seconds: it takes effect where the host
    // also gives a frame_rate, and max_age counts frames otherwise.
    float max_age_seconds = 0.0f;
    int32_t scaled_noise = 0;
    int32_t recover_frames = 0;
    float recover_seconds = 0.0f;
    float recover_min_score = kRecoverMinScoreDefault;
    float recover_size_ratio = kRecoverSizeRatioDefault;
    float coast_damping = kCoastDampingDefault;
    float direction_weight = kDirectionWeightDefault;
};

const Preset kPresets[] = {
    // The tracker of the VqSORT* functions.
    {"default", 0, TRACK_MAX_AGE, TRACK_CONFIRM_HITS, -INFINITY, 1, 0.0f, INFINITY, -INFINITY},
    // Public pedestrian detections whose confidences rank them well (MOTChallenge-like): a
    // confidence floor and a higher one to start a track, predictions whose noise follows the
    // box and whose speed fades while unseen, a light direction term, one level and a pairing
    // floor, 3 s of life unseen and a recovery stage for tracks unseen up to 0.5 s. Without a
    // frame rate the spans count frames as at 20 frames a second (60 and 10). Tuned on six
    // MOT15 and four MOT17 sequences.
    {"mot", 1, 60, 3, 0.95f, 0, 0.2f, INFINITY, 0.97f, 3.0f, 1, 10, 0.5f, 0.1f, 1.1f, 0.985f,
     0.08f},
    // Confidences that carry no information: no floor at all; predictions, one level and a
    // lower pairing floor. Tuned on generated crossing scenes and the tool's demo scene.
    {"general", 1, TRACK_MAX_AGE, 2, -INFINITY, 0, 0.1f, INFINITY, -INFINITY},
};

// A preset's record: the defaults, then its tracking options.
void PresetRecord(const Preset& p, vqsort_options* o) {
    DefaultRecord(o);
    o->motion = p.motion;
    o->max_age = p.max_age;
    o->confirm_hits = p.confirm_hits;
    o->min_confidence = p.min_confidence;
    o->cascade = p.cascade;
    o->min_score = p.min_score;
    o->low_confidence = p.low_confidence;
    o->start_confidence = p.start_confidence;
    o->max_age_seconds = p.max_age_seconds;
    o->scaled_noise = p.scaled_noise;
    o->recover_frames = p.recover_frames;
    o->recover_seconds = p.recover_seconds;
    o->recover_min_score = p.recover_min_score;
    o->recover_size_ratio = p.recover_size_ratio;
    o->coast_damping = p.coast_damping;
    o->direction_weight = p.direction_weight;
}

// The first `size` bytes of `full` into the caller's record of `size` bytes, struct_size
// included: never a byte past what the caller's header declares.
void WriteSized(const vqsort_options& full, vqsort_options* o, uint32_t size) {
    if (size < sizeof(uint32_t)) return;
    const uint32_t n = size < sizeof(vqsort_options) ? size : uint32_t{sizeof(vqsort_options)};
    vqsort_options record = full;
    record.struct_size = n;
    std::memcpy(o, &record, n);
}
constexpr int kPresetCount = static_cast<int>(sizeof(kPresets) / sizeof(kPresets[0]));

}  // namespace

struct vqsort_tracker {
    SORTracker tracker;
    vqsort_options options;            // complete and valid (struct_size is sizeof)
    uint64_t slot_uid[TRACK_NUM_MAX];  // uid of the track that holds each ring slot
    uint64_t next_uid;
    // Confidence and class of the last detection of the track in each slot, for the records of
    // predicted frames.
    float slot_confidence[TRACK_NUM_MAX];
    int32_t slot_class[TRACK_NUM_MAX];
    // One frame's scratch, sized for the cap, so that no frame allocates.
    BBoxes in;                          // the kept detections, `attribute` = position in this list
    BBoxes out;                         // the tracker's output of the frame
    Candidate selected[TRACK_NUM_MAX];  // the kept detections while they are chosen
    int kept_index[TRACK_NUM_MAX];      // caller's index of each kept detection, ascending
    float kept_confidence[TRACK_NUM_MAX];
    int32_t kept_class[TRACK_NUM_MAX];
    vqsort_track records[TRACK_NUM_MAX];  // one frame's records on their way into rows of doubles
};

namespace {

// A span given in seconds as frames: round(seconds * frame_rate), within
// TRACK_MAX_AGE_MIN..MAX, when both are given (above 0); else `frames`, the span in frames.
int FramesOf(float seconds, float frame_rate, int frames) {
    if (!(seconds > 0.0f) || !(frame_rate > 0.0f)) return frames;
    const double n = std::round(static_cast<double>(seconds) * static_cast<double>(frame_rate));
    if (n < TRACK_MAX_AGE_MIN) return TRACK_MAX_AGE_MIN;
    if (n > TRACK_MAX_AGE_MAX) return TRACK_MAX_AGE_MAX;
    return static_cast<int>(n);
}

// Every tracking option, mapped onto the tracker: the one place that knows how. With a null
// tracker it only tells whether these options can be applied (ReadOptions has checked their
// ranges, and the tracker takes every value in them). The class of class_aware pairing travels
// in the detection boxes' `id` fields (SelectDetections).
int ApplyTrackingOptions(SORTracker* tracker, const vqsort_options& o) {
    TrackerOptions to;
    to.max_age = FramesOf(o.max_age_seconds, o.frame_rate, o.max_age);
    to.scaled_noise = o.scaled_noise != 0;
    to.recover_frames = FramesOf(o.recover_seconds, o.frame_rate, o.recover_frames);
    to.recover_min_score = o.recover_min_score;
    to.recover_size_ratio = o.recover_size_ratio;
    to.coast_damping = o.coast_damping;
    to.direction_weight = o.direction_weight;
    to.confirm_hits = o.confirm_hits;
    to.class_aware = o.class_aware != 0;
    to.motion = o.motion != 0;
    to.cascade = o.cascade != 0;
    to.min_score = o.min_score;
    to.min_confidence = o.min_confidence;
    to.low_confidence = o.low_confidence;
    to.start_confidence = o.start_confidence;
    if (tracker == nullptr) return VQSORT_OK;
    // The ranges are checked, and the tracker is fresh: only the filters' storage can fail.
    return tracker->Configure(to) == 0 ? VQSORT_OK : VQSORT_E_NOMEM;
}

bool IsFlag(int32_t v) {
    return v == 0 || v == 1;
}

// 0 (not given) up to `max`: no NaN, no infinity.
bool InSpan(float v, float max) {
    return v >= 0.0f && v <= max;
}

// The ranges of the fields from frame_rate on. Scaled noise, coast damping and the direction
// term are rules of the motion filter, so they need motion: without, they would silently do
// nothing.
bool LaterFieldsValid(const vqsort_options& o) {
    return InSpan(o.frame_rate, VQSORT_FRAME_RATE_MAX) &&
           InSpan(o.max_age_seconds, VQSORT_SECONDS_MAX) && IsFlag(o.scaled_noise) &&
           (o.scaled_noise == 0 || o.motion == 1) && o.recover_frames >= 0 &&
           o.recover_frames <= VQSORT_MAX_AGE_MAX &&
           InSpan(o.recover_seconds, VQSORT_SECONDS_MAX) &&
           o.recover_min_score >= VQSORT_RECOVER_SCORE_MIN &&
           o.recover_min_score < VQSORT_MIN_SCORE_LIMIT &&
           o.recover_size_ratio >= VQSORT_RECOVER_SIZE_RATIO_MIN && o.coast_damping > 0.0f &&
           o.coast_damping <= VQSORT_COAST_DAMPING_MAX &&
           (o.coast_damping == kCoastDampingDefault || o.motion == 1) &&
           o.direction_weight >= 0.0f && o.direction_weight <= VQSORT_DIRECTION_WEIGHT_MAX &&
           (o.direction_weight == kDirectionWeightDefault || o.motion == 1);
}

// The confidence below which a detection is dropped before the cap: min_confidence, or the
// lower low_confidence when that keeps the band below it for the last stage.
float KeepFloor(const vqsort_options& o) {
    return o.low_confidence < o.min_confidence ? o.low_confidence : o.min_confidence;
}

// The ranges of the fields after min_confidence. low_confidence is off (INFINITY) or below
// min_confidence: a band that is empty, or one with min_confidence at -INFINITY (nothing below
// it), would silently do nothing.
bool ConfidenceRulesValid(const vqsort_options& o) {
    if (!IsFlag(o.cascade) || !(o.min_score >= VQSORT_MIN_SCORE_MIN) ||
        !(o.min_score < VQSORT_MIN_SCORE_LIMIT) || std::isnan(o.start_confidence) ||
        std::isnan(o.low_confidence))
        return false;
    return o.low_confidence == INFINITY || o.low_confidence < o.min_confidence;
}

// The caller's options as a complete record: the fields that lie wholly inside its struct_size
// are taken, the rest keep their defaults. VQSORT_OK or VQSORT_E_OPTIONS.
int ReadOptions(const vqsort_options* o, vqsort_options* out) {
    DefaultRecord(out);
    if (o == nullptr) return VQSORT_OK;
    const uint32_t size = o->struct_size;
    if (size < kOptionsMinSize || size > sizeof(vqsort_options)) return VQSORT_E_OPTIONS;
#define VQSORT_TAKE(field) \
    if (offsetof(vqsort_options, field) + sizeof(o->field) <= size) out->field = o->field
    VQSORT_TAKE(first_uid);
    VQSORT_TAKE(quiet);
    VQSORT_TAKE(motion);
    VQSORT_TAKE(max_age);
    VQSORT_TAKE(confirm_hits);
    VQSORT_TAKE(class_aware);
    VQSORT_TAKE(min_confidence);
    VQSORT_TAKE(cascade);
    VQSORT_TAKE(min_score);
    VQSORT_TAKE(low_confidence);
    VQSORT_TAKE(start_confidence);
    VQSORT_TAKE(frame_rate);
    VQSORT_TAKE(max_age_seconds);
    VQSORT_TAKE(scaled_noise);
    VQSORT_TAKE(recover_frames);
    VQSORT_TAKE(recover_seconds);
    VQSORT_TAKE(recover_min_score);
    VQSORT_TAKE(recover_size_ratio);
    VQSORT_TAKE(coast_damping);
    VQSORT_TAKE(direction_weight);
#undef VQSORT_TAKE
    if (!IsFlag(out->quiet) || !IsFlag(out->motion) || !IsFlag(out->class_aware) ||
        out->max_age < VQSORT_MAX_AGE_MIN || out->max_age > VQSORT_MAX_AGE_MAX ||
        out->confirm_hits < VQSORT_CONFIRM_HITS_MIN ||
        out->confirm_hits > VQSORT_CONFIRM_HITS_MAX || std::isnan(out->min_confidence) ||
        !ConfidenceRulesValid(*out) || !LaterFieldsValid(*out))
        return VQSORT_E_OPTIONS;
    return ApplyTrackingOptions(nullptr, *out);
}

void ForgetUids(vqsort_tracker* t) {
    for (uint64_t& u : t->slot_uid) u = 0;
    for (float& c : t->slot_confidence) c = 0.0f;
    for (int32_t& c : t->slot_class) c = 0;
    t->next_uid = t->options.first_uid;
}

// Chooses the frame's detections: those at or above KeepFloor and, of those, the
// TRACK_NUM_MAX best by Better(). They are listed in t->kept_* in their original order, since
// the assignment serves detections in list order. Returns their number or VQSORT_E_CONFIDENCE;
// only scratch is written.
// A frame's detections as SelectFrom reads them: the caller's records (vqsort_update,
// vqsort_track_frames) ...
struct Records {
    const vqsort_detection* d;
    float Confidence(int i) const { return d[i].confidence; }
    vqsort_detection Read(int i) const { return d[i]; }
};

// ... or rows of doubles: frame, left, top, right, bottom[, confidence[, class]]
// (vqsort_track_rows), or the same without the frame (`first` 0: vqsort_update_rows), converted
// as a cast to float (and a checked class to int32) converts them.
struct Rows {
    const double* rows;
    int width;
    int first = 1;  // the column of left
    const double* Row(int i) const { return rows + static_cast<int64_t>(i) * width; }
    int ConfidenceColumn() const { return first + kRowConfidence - 1; }
    int ClassColumn() const { return first + kRowClass - 1; }
    float Confidence(int i) const {
        return width > ConfidenceColumn() ? static_cast<float>(Row(i)[ConfidenceColumn()])
                                          : kRowDefaultConfidence;
    }
    vqsort_detection Read(int i) const {
        const double* r = Row(i) + first;
        vqsort_detection out;
        out.left = static_cast<float>(r[0]);
        out.top = static_cast<float>(r[1]);
        out.right = static_cast<float>(r[2]);
        out.bottom = static_cast<float>(r[3]);
        out.confidence = Confidence(i);
        out.class_id =
            width > ClassColumn() ? static_cast<int32_t>(Row(i)[ClassColumn()]) : kRowDefaultClass;
        return out;
    }
    // True when every row's class, if the rows have one, is a whole number in int32's range:
    // the values that convert to int32 as themselves.
    bool ClassesValid(int n) const {
        if (width <= ClassColumn()) return true;
        for (int i = 0; i < n; ++i) {
            const double k = Row(i)[ClassColumn()];
            if (!(k >= INT32_MIN && k <= INT32_MAX && k == std::floor(k))) return false;
        }
        return true;
    }
};

template <class Source>
int SelectFrom(vqsort_tracker* t, const Source& d, int n) {
    const float min_confidence = KeepFloor(t->options);
    Candidate* sel = t->selected;
    int count = 0;
    bool full = false;  // sel is a heap with the worst kept candidate on top
    for (int i = 0; i < n; ++i) {
        const float c = d.Confidence(i);
        if (std::isnan(c)) return VQSORT_E_CONFIDENCE;
        if (!(c >= min_confidence)) continue;
        if (count < TRACK_NUM_MAX) {
            sel[count++] = Candidate{c, i};
            continue;
        }
        if (!full) {
            std::make_heap(sel, sel + count, Better);
            full = true;
        }
        // A later index loses every tie, so only a strictly higher confidence gets in.
        if (c > sel[0].confidence) {
            std::pop_heap(sel, sel + count, Better);
            sel[count - 1] = Candidate{c, i};
            std::push_heap(sel, sel + count, Better);
        }
    }
    if (full)
        std::sort(sel, sel + count,
                  [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
    for (int k = 0; k < count; ++k) {
        const vqsort_detection src = d.Read(sel[k].index);
        BBox& b = t->in.boxes[k];
        b.left = src.left;
        b.right = src.right;
        b.top = src.top;
        b.bottom = src.bottom;
        b.attribute = k;
        // The tracker pairs on the id field with class_aware, and a track keeps it.
        b.id = t->options.class_aware != 0 ? src.class_id : -1;
        t->kept_index[k] = sel[k].index;
        t->kept_confidence[k] = src.confidence;
        t->kept_class[k] = src.class_id;
    }
    t->in.count = count;
    return count;
}

int SelectDetections(vqsort_tracker* t, const vqsort_detection* d, int n) {
    return SelectFrom(t, Records{d}, n);
}

// Tracks the detections SelectDetections has chosen and writes one record per listed track to
// `out`. Returns their number or VQSORT_E_FAILED.
int TrackSelected(vqsort_tracker* t, vqsort_track* out) {
    if (t->tracker.Process(&t->in, t->kept_confidence, &t->out) != 0) return VQSORT_E_FAILED;
    TrackStatus status[TRACK_NUM_MAX];
    t->tracker.GetTrackStatuses(&t->out, status);
    for (int k = 0; k < t->out.count; ++k) {
        const BBox& b = t->out.boxes[k];
        const int slot = b.id;
        const TrackStatus& track = status[k];
        // A listed track with one box started in this frame, whatever its slot held before.
        if (track.hits == 1) t->slot_uid[slot] = t->next_uid++;
        vqsort_track& r = out[k];
        r.left = b.left;
        r.top = b.top;
        r.right = b.right;
        r.bottom = b.bottom;
        r.uid = t->slot_uid[slot];
        r.slot = slot;
        r.detection = t->kept_index[b.attribute];
        r.state = track.state;
        r.hits = track.hits;
        r.time_since_update = track.time_since_update;
        r.confidence = t->kept_confidence[b.attribute];
        r.class_id = t->kept_class[b.attribute];
        for (int e = 0; e < 4; ++e) r.filtered[e] = track.filtered[e];
        t->slot_confidence[slot] = r.confidence;
        t->slot_class[slot] = r.class_id;
    }
    return t->out.count;
}

// A predicted frame (vqsort_predict), once the room is known to suffice: one record per track
// the tracker lists. Returns their number or VQSORT_E_FAILED.
int PredictSelected(vqsort_tracker* t, vqsort_track* out) {
    int slots[TRACK_NUM_MAX];
    TrackStatus status[TRACK_NUM_MAX];
    const int n = t->tracker.Predict(slots, status);
    if (n < 0) return VQSORT_E_FAILED;
    for (int k = 0; k < n; ++k) {
        const int slot = slots[k];
        const TrackStatus& track = status[k];
        vqsort_track& r = out[k];
        r.left = track.filtered[0];
        r.top = track.filtered[1];
        r.right = track.filtered[2];
        r.bottom = track.filtered[3];
        r.uid = t->slot_uid[slot];
        r.slot = slot;
        r.detection = -1;
        r.state = track.state | VQSORT_PREDICTED;
        r.hits = track.hits;
        r.time_since_update = track.time_since_update;
        r.confidence = t->slot_confidence[slot];
        r.class_id = t->slot_class[slot];
        for (int e = 0; e < 4; ++e) r.filtered[e] = track.filtered[e];
    }
    return n;
}

// vqsort_track_frames' checks of every frame before the first is tracked: the records the
// frames can list (the sum of their kept detections), or VQSORT_E_COUNT, VQSORT_E_NULL,
// VQSORT_E_CONFIDENCE. Reads the detections once more than tracking does, which costs far less
// than the tracking and keeps a refused sequence from changing anything.
int64_t CheckFrames(const vqsort_tracker* t, const vqsort_detection* d, const int32_t* counts,
                    int64_t n_frames) {
    const float min_confidence = KeepFloor(t->options);
    int64_t needed = 0;
    const vqsort_detection* frame = d;
    for (int64_t f = 0; f < n_frames; ++f) {
        const int32_t n = counts[f];
        if (n < 0) return VQSORT_E_COUNT;
        if (n > 0 && frame == nullptr) return VQSORT_E_NULL;
        int kept = 0;
        for (int32_t i = 0; i < n; ++i) {
            const float c = frame[i].confidence;
            if (std::isnan(c)) return VQSORT_E_CONFIDENCE;
            kept += c >= min_confidence ? 1 : 0;
        }
        needed += std::min(kept, TRACK_NUM_MAX);
        if (frame != nullptr) frame += n;
    }
    return needed;
}

// vqsort_track_rows' checks of every row before the first frame is tracked: the records the
// rows can list (the sum over their frames of the kept detections), or VQSORT_E_FRAME,
// VQSORT_E_CONFIDENCE, VQSORT_E_CLASS with the row in *bad_row, or VQSORT_E_COUNT for a
// frame of more rows than an int counts. Extends *last to the last row's frame.
// With `detected`, a row on a frame past n_frames or on a predicted frame is VQSORT_E_FRAME.
int64_t CheckRows(const vqsort_tracker* t, const double* rows, int64_t n_rows, int width,
                  int64_t n_frames, const uint8_t* detected, int64_t* last, int64_t* bad_row) {
    const float min_confidence = KeepFloor(t->options);
    int64_t needed = 0;
    int64_t kept = 0;      // of the current frame
    int64_t in_frame = 0;  // rows of the current frame
    double frame = 0.0;
    for (int64_t i = 0; i < n_rows; ++i) {
        const double* r = rows + i * width;
        const double f = r[0];
        int64_t code = VQSORT_OK;
        // Whole, in range, and not before the row above (NaN fails every comparison).
        if (!(f >= 1.0 && f <= VQSORT_MAX_FRAME && f == std::floor(f) && f >= frame) ||
            (detected != nullptr &&
             (f > static_cast<double>(n_frames) || detected[static_cast<int64_t>(f) - 1] == 0))) {
            code = VQSORT_E_FRAME;
        } else {
            const float c = width > kRowConfidence ? static_cast<float>(r[kRowConfidence])
                                                   : kRowDefaultConfidence;
            if (std::isnan(c)) {
                code = VQSORT_E_CONFIDENCE;
            } else if (width > kRowClass) {
                const double k = r[kRowClass];
                if (!(k >= INT32_MIN && k <= INT32_MAX && k == std::floor(k)))
                    code = VQSORT_E_CLASS;
            }
            if (code == VQSORT_OK) {
                if (f != frame) {
                    needed += std::min<int64_t>(kept, TRACK_NUM_MAX);
                    kept = 0;
                    in_frame = 0;
                    frame = f;
                }
                if (++in_frame > INT32_MAX) return VQSORT_E_COUNT;
                kept += c >= min_confidence ? 1 : 0;
            }
        }
        if (code != VQSORT_OK) {
            if (bad_row != nullptr) *bad_row = i;
            return code;
        }
    }
    needed += std::min<int64_t>(kept, TRACK_NUM_MAX);
    *last = std::max(*last, static_cast<int64_t>(frame));
    return needed;
}

// The rows the predicted frames of vqsort_track_rows_detected may list: each one the live
// tracks it can have, which are at most the `live` ones at the call and one more for each
// detection kept on a frame before it, and at most TRACK_NUM_MAX. The rows are checked: none lies
// on a predicted frame.
int64_t PredictedRoom(const vqsort_tracker* t, const double* rows, int64_t n_rows, int width,
                      int64_t last, const uint8_t* detected, int live) {
    const float min_confidence = KeepFloor(t->options);
    int64_t room = 0;
    int64_t possible = live;
    int64_t i = 0;
    for (int64_t f = 1; f <= last; ++f) {
        if (detected[f - 1] == 0) {
            room += possible;
            continue;
        }
        int64_t kept = 0;
        for (; i < n_rows && rows[i * width] == static_cast<double>(f); ++i) {
            const double* r = rows + i * width;
            const float c = width > kRowConfidence ? static_cast<float>(r[kRowConfidence])
                                                   : kRowDefaultConfidence;
            kept += c >= min_confidence ? 1 : 0;
        }
        possible =
            std::min<int64_t>(possible + std::min<int64_t>(kept, TRACK_NUM_MAX), TRACK_NUM_MAX);
    }
    return room;
}

// vqsort_track_rows and vqsort_track_rows_detected: `detected` null for every frame detected;
// `query` lets a null `out` with capacity 0 ask for the room.
int64_t TrackRows(vqsort_tracker* t, const double* rows, int64_t n_rows, int32_t width,
                  int64_t n_frames, const uint8_t* detected, double* out, int64_t capacity,
                  int64_t* bad_row, bool query);

// A track record as rows of doubles: its box, uid, confidence, class and `detection` (the row
// it came from), eight columns from o on.
void TrackRow(const vqsort_track& r, int64_t detection, double* o) {
    o[0] = r.left;
    o[1] = r.top;
    o[2] = r.right;
    o[3] = r.bottom;
    o[4] = static_cast<double>(r.uid);
    o[5] = r.confidence;
    o[6] = r.class_id;
    o[7] = static_cast<double>(detection);
}

int64_t TrackRows(vqsort_tracker* t, const double* rows, int64_t n_rows, int32_t width,
                  int64_t n_frames, const uint8_t* detected, double* out, int64_t capacity,
                  int64_t* bad_row, bool query) {
    if (t == nullptr) return VQSORT_E_NULL;
    vqlog::QuietScope quiet(t->options.quiet != 0);
    if (n_rows < 0 || n_frames < 0 || n_frames > VQSORT_MAX_FRAME ||
        width < VQSORT_ROW_COLUMNS_MIN || width > VQSORT_ROW_COLUMNS_MAX)
        return VQSORT_E_COUNT;
    const bool asks_room = query && out == nullptr && capacity == 0;
    if ((rows == nullptr && n_rows > 0) || (out == nullptr && !asks_room)) return VQSORT_E_NULL;
    if (!t->tracker.IsReady()) return VQSORT_E_FAILED;
    int64_t last = n_frames;
    int64_t needed = CheckRows(t, rows, n_rows, width, n_frames, detected, &last, bad_row);
    if (needed < 0) return needed;
    if (detected != nullptr)
        needed += PredictedRoom(t, rows, n_rows, width, last, detected, t->tracker.CountLive());
    if (asks_room) return needed;
    if (capacity < needed) return VQSORT_E_CAPACITY;

    int64_t written = 0;
    int64_t at = 0;  // the first row of frame f
    for (int64_t f = 1; f <= last; ++f) {
        const bool predicted = detected != nullptr && detected[f - 1] == 0;
        int64_t end = at;
        while (end < n_rows && rows[end * width] == static_cast<double>(f)) ++end;
        int listed;
        if (predicted) {
            // Checked above: no row lies on this frame, and the room holds every live track.
            listed = PredictSelected(t, t->records);
        } else {
            // Checked above: frames in order, no NaN confidence, whole classes, and the room.
            SelectFrom(t, Rows{rows + at * width, width}, static_cast<int>(end - at));
            listed = TrackSelected(t, t->records);
        }
        if (listed < 0) return listed;
        for (int k = 0; k < listed; ++k) {
            const vqsort_track& r = t->records[k];
            double* o = out + (written + k) * VQSORT_OUT_ROW_COLUMNS;
            o[0] = static_cast<double>(f);
            TrackRow(r, predicted ? -1 : at + r.detection, o + 1);
        }
        written += listed;
        at = end;
    }
    return written;
}

}  // namespace

extern "C" {

void vqsort_options_init_sized(vqsort_options* o, uint32_t size) {
    if (o == nullptr) return;
    vqsort_options full;
    DefaultRecord(&full);
    WriteSized(full, o, size);
}

int vqsort_options_preset_sized(vqsort_options* o, const char* name, uint32_t size) {
    if (o == nullptr || name == nullptr) return VQSORT_E_NULL;
    for (const Preset& p : kPresets) {
        if (std::strcmp(p.name, name) != 0) continue;
        vqsort_options full;
        PresetRecord(p, &full);
        WriteSized(full, o, size);
        return VQSORT_OK;
    }
    return VQSORT_E_OPTIONS;
}

// The symbols that hosts built before the sized calls have: their record is the one of
// VQSORT_OPTIONS_SIZE_V040 bytes.
void(vqsort_options_init)(vqsort_options* o) {
    vqsort_options_init_sized(o, VQSORT_OPTIONS_SIZE_V040);
}

int(vqsort_options_preset)(vqsort_options* o, const char* name) {
    return vqsort_options_preset_sized(o, name, VQSORT_OPTIONS_SIZE_V040);
}

const char* vqsort_preset_name(int index) {
    return index >= 0 && index < kPresetCount ? kPresets[index].name : nullptr;
}

int vqsort_options_check(const vqsort_options* o) {
    vqsort_options full;
    return ReadOptions(o, &full);
}

vqsort_tracker* vqsort_create(const vqsort_options* o) {
    vqsort_options options;
    if (ReadOptions(o, &options) != VQSORT_OK) return nullptr;
    vqlog::QuietScope quiet(options.quiet != 0);
    vqsort_tracker* t = new (std::nothrow) vqsort_tracker;
    if (t == nullptr) return nullptr;
    t->options = options;
    t->in.count = 0;
    t->out.count = 0;
    ForgetUids(t);
    // A failed Init has released what it created already.
    if (t->tracker.Init() != 0) {
        delete t;
        return nullptr;
    }
    if (ApplyTrackingOptions(&t->tracker, t->options) != VQSORT_OK) {
        t->tracker.Deinit();
        delete t;
        return nullptr;
    }
    return t;
}

int vqsort_update(vqsort_tracker* t, const vqsort_detection* d, int n, vqsort_track* out,
                  int capacity) {
    if (t == nullptr) return VQSORT_E_NULL;
    vqlog::QuietScope quiet(t->options.quiet != 0);
    if (n < 0) return VQSORT_E_COUNT;
    if ((d == nullptr && n > 0) || out == nullptr) return VQSORT_E_NULL;
    if (!t->tracker.IsReady()) return VQSORT_E_FAILED;
    const int kept = SelectDetections(t, d, n);
    if (kept < 0) return kept;
    // A frame lists at most one track per kept detection: known before anything changes.
    if (capacity < kept) return VQSORT_E_CAPACITY;
    // From here on `d` is not read again, so `out` may share its storage.
    return TrackSelected(t, out);
}

int64_t vqsort_track_frames(vqsort_tracker* t, const vqsort_detection* d, const int32_t* counts,
                            int64_t n_frames, vqsort_track* out, int64_t capacity,
                            int64_t* out_frame) {
    if (t == nullptr) return VQSORT_E_NULL;
    vqlog::QuietScope quiet(t->options.quiet != 0);
    if (n_frames < 0) return VQSORT_E_COUNT;
    if ((counts == nullptr && n_frames > 0) || out == nullptr) return VQSORT_E_NULL;
    if (!t->tracker.IsReady()) return VQSORT_E_FAILED;
    const int64_t needed = CheckFrames(t, d, counts, n_frames);
    if (needed < 0) return needed;
    if (capacity < needed) return VQSORT_E_CAPACITY;

    int64_t written = 0;
    const vqsort_detection* frame = d;
    for (int64_t f = 0; f < n_frames; ++f) {
        const int n = counts[f];
        // Checked above: no NaN, so selecting cannot fail, and the room suffices.
        SelectDetections(t, frame, n);
        const int listed = TrackSelected(t, out + written);
        if (listed < 0) return listed;
        if (out_frame != nullptr)
            for (int k = 0; k < listed; ++k) out_frame[written + k] = f;
        written += listed;
        frame += n;
    }
    return written;
}

int vqsort_update_rows(vqsort_tracker* t, const double* rows, int n, int width, double* out,
                       int capacity) {
    if (t == nullptr) return VQSORT_E_NULL;
    vqlog::QuietScope quiet(t->options.quiet != 0);
    if (n < 0 || width < VQSORT_UPDATE_COLUMNS_MIN || width > VQSORT_UPDATE_COLUMNS_MAX)
        return VQSORT_E_COUNT;
    if ((rows == nullptr && n > 0) || out == nullptr) return VQSORT_E_NULL;
    const Rows frame{rows, width, 0};
    // The classes first, as a binding that converts them itself refuses them before its call.
    if (!frame.ClassesValid(n)) return VQSORT_E_CLASS;
    if (!t->tracker.IsReady()) return VQSORT_E_FAILED;
    const int kept = SelectFrom(t, frame, n);
    if (kept < 0) return kept;
    if (capacity < kept) return VQSORT_E_CAPACITY;
    const int listed = TrackSelected(t, t->records);
    for (int k = 0; k < listed; ++k) {
        const vqsort_track& r = t->records[k];
        TrackRow(r, r.detection, out + static_cast<int64_t>(k) * VQSORT_UPDATE_OUT_COLUMNS);
    }
    return listed;
}

int64_t vqsort_track_rows(vqsort_tracker* t, const double* rows, int64_t n_rows, int32_t width,
                          int64_t n_frames, double* out, int64_t capacity, int64_t* bad_row) {
    return TrackRows(t, rows, n_rows, width, n_frames, nullptr, out, capacity, bad_row, false);
}

int64_t vqsort_track_rows_detected(vqsort_tracker* t, const double* rows, int64_t n_rows,
                                   int32_t width, int64_t n_frames, const uint8_t* detected,
                                   double* out, int64_t capacity, int64_t* bad_row) {
    return TrackRows(t, rows, n_rows, width, n_frames, detected, out, capacity, bad_row, true);
}

int vqsort_predict(vqsort_tracker* t, vqsort_track* out, int capacity) {
    if (t == nullptr || out == nullptr) return VQSORT_E_NULL;
    vqlog::QuietScope quiet(t->options.quiet != 0);
    if (!t->tracker.IsReady()) return VQSORT_E_FAILED;
    if (capacity < t->tracker.CountLive()) return VQSORT_E_CAPACITY;
    return PredictSelected(t, out);
}

int vqsort_reset(vqsort_tracker* t) {
    if (t == nullptr) return VQSORT_E_NULL;
    vqlog::QuietScope quiet(t->options.quiet != 0);
    if (t->tracker.IsReady()) {
        t->tracker.Reset();
    } else {
        // A tracker that failed inside has released its pool: build it again.
        t->tracker.Deinit();
        if (t->tracker.Init() != 0) return VQSORT_E_NOMEM;
        const int applied = ApplyTrackingOptions(&t->tracker, t->options);
        if (applied != VQSORT_OK) {
            t->tracker.Deinit();
            return applied;
        }
    }
    ForgetUids(t);
    return VQSORT_OK;
}

void vqsort_destroy(vqsort_tracker* t) {
    if (t == nullptr) return;
    vqlog::QuietScope quiet(t->options.quiet != 0);
    t->tracker.Deinit();
    delete t;
}

uint64_t vqsort_next_uid(const vqsort_tracker* t) {
    return t == nullptr ? 0 : t->next_uid;
}

const char* vqsort_strerror(int code) {
    if (code >= 0) return "success";
    switch (code) {
        case VQSORT_E_NULL:
            return "null tracker, detection array or output array";
        case VQSORT_E_COUNT:
            return "negative detection count";
        case VQSORT_E_CAPACITY:
            return "output array smaller than the number of kept detections";
        case VQSORT_E_CONFIDENCE:
            return "a detection confidence is NaN";
        case VQSORT_E_OPTIONS:
            return "invalid or unsupported options, or a bad struct_size";
        case VQSORT_E_FAILED:
            return "the tracker failed inside; reset or destroy it";
        case VQSORT_E_NOMEM:
            return "out of memory";
        case VQSORT_E_FRAME:
            return "a row's frame is not a whole number from 1, or comes before the row above";
        case VQSORT_E_CLASS:
            return "a row's class is not a whole number within int32";
        default:
            return "unknown error code";
    }
}

int vqsort_set_thread_quiet(int quiet) {
    const int before = vqlog::IsQuiet() ? 1 : 0;
    if (!vqlog::SetQuiet(quiet != 0)) return VQSORT_E_NOMEM;
    return before;
}

const char* vqsort_version(void) {
    return VQSORT_VERSION_STRING;
}

}  // extern "C"
