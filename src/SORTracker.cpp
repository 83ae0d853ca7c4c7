// The tracker's pool, id ring and per-frame pipeline.
#include "SORTracker.h"

#include <cstring>
#include <ctime>
#include <new>

#include "KuhnMunkres.h"
#include "Lanes.h"
#include "Log.h"
#include "SORTrackerPrivate.h"
#include "TrackMotion.h"
#include "TrackPool.h"
#include "TrackRules.h"
#include "TrackStatus.h"
#include "TrackerOptions.h"

static const char* const kTag = "SORTracker";

// The processor clock's ticks per second as the average is computed (the POSIX CLOCKS_PER_SEC),
// and milliseconds per second.
static const double kClockTicksPerSecond = 1000000.0;
static const double kMsPerSecond = 1000.0;
// -1 in every entry: their bytes are all 0xFF.
static void FillMinusOne(int* a) {
    static_assert(static_cast<unsigned>(-1) == 0xFFFFFFFFu, "two's complement int");
    std::memset(a, 0xFF, sizeof(int) * TRACK_NUM_MAX);
}

SORTracker::SORTracker()
    : id_count(0),
      m_det_candidates(nullptr),
      m_trk_candidates(nullptr),
      m_tracks(nullptr),
      m_total_cost_ms(0.0),
      m_frame_count(0),
      m_private(nullptr) {
    // Zeroed once here so that clearing later only has to undo the cells a fill wrote; cells
    // that are zero already are not written, so that the rows no frame uses stay unresident.
    ZeroUnlessZero(m_cost_matrix, sizeof(m_cost_matrix));
    FillMinusOne(m_match_result);
    FillMinusOne(m_detections_match_state);
    FillMinusOne(m_tracklets_match_state);
}

SORTracker::~SORTracker() {}

bool SORTracker::IsReady() const {
    return m_tracks != nullptr && m_det_candidates != nullptr && m_trk_candidates != nullptr &&
           m_private != nullptr;
}

int SORTracker::Init() {
    m_trk_candidates = new (std::nothrow) BBoxes;
    if (m_trk_candidates == nullptr) {
        VQ_LOGE(kTag, "Init", "create %s error, get nullptr.\n", "m_trk_candidates");
        Deinit();
        return -1;
    }
    m_trk_candidates->count = 0;
    m_det_candidates = new (std::nothrow) BBoxes;
    if (m_det_candidates == nullptr) {
        VQ_LOGE(kTag, "Init", "create %s error, get nullptr.\n", "m_det_candidates");
        Deinit();
        return -1;
    }
    m_det_candidates->count = 0;
    m_tracks = NewTrackPool();
    if (m_tracks == nullptr) {
        VQ_LOGE(kTag, "Init", "create %s error, get nullptr.\n", "m_tracks");
        Deinit();
        return -1;
    }
    // Made last, after the pool. The options at their defaults, the extents empty (nothing
    // written since the arrays below were set to -1), no slot in play; the level scores are
    // zeroed without writing the cells that are zero already.
    if (m_private == nullptr) {
        m_private = new (std::nothrow) SORTrackerPrivate;
        if (m_private == nullptr) {
            VQ_LOGE(kTag, "Init", "create %s error, get nullptr.\n", "m_private");
            Deinit();
            return -1;
        }
        ZeroUnlessZero(m_private->level_scores, sizeof(m_private->level_scores));
    }
    std::memset(m_private->slots_in_play, 0, sizeof(m_private->slots_in_play));
    FillMinusOne(m_match_result);
    FillMinusOne(m_detections_match_state);
    FillMinusOne(m_tracklets_match_state);
    m_private->match_result_written = 0;
    m_private->detections_state_written = 0;
    m_private->tracklets_state_written = 0;
    VQ_LOGI(kTag, "Init", "SORTracker Init.\n");
    return 0;
}

int SORTracker::Deinit() {
    id_count = 0;
    if (m_tracks != nullptr) m_tracks->count = 0;
    VQ_LOGI(kTag, "Reset", "ResetID succeed: id_count = %d | m_tracks->count = %d.\n", id_count,
            m_tracks != nullptr ? m_tracks->count : 0);
    DeleteTrackPool(m_tracks);
    m_tracks = nullptr;
    delete m_det_candidates;
    m_det_candidates = nullptr;
    delete m_trk_candidates;
    m_trk_candidates = nullptr;
    if (m_private != nullptr) {
        // The next Init starts from empty extents: the cells they cover go back to 0 first.
        ClearCostMatrix();
        delete m_private->motion;
        delete m_private;
        m_private = nullptr;
    }
    VQ_LOGI(kTag, "Deinit", "SORTracker Deinit.\n");
    return 0;
}

int SORTracker::Reset() {
    if (!IsReady()) {
        VQ_LOGE(kTag, "Reset", "Reset error: tracker is not initialised.\n");
        return -1;
    }
    id_count = 0;
    m_tracks->count = 0;
    std::memset(m_private->slots_in_play, 0, sizeof(m_private->slots_in_play));
    std::memset(m_private->started_slots, 0, sizeof(m_private->started_slots));
    VQ_LOGI(kTag, "Reset", "ResetID succeed: id_count = %d | m_tracks->count = %d.\n", id_count,
            m_tracks->count);
    return 0;
}

int SORTracker::DeleteLostTrack() {
    return 0;
}

int SORTracker::Configure(const TrackerOptions& o) {
    if (!IsReady() || id_count != 0) return -1;
    if (o.max_age < TRACK_MAX_AGE_MIN || o.max_age > TRACK_MAX_AGE_MAX ||
        o.confirm_hits < TRACK_CONFIRM_HITS_MIN || o.confirm_hits > TRACK_CONFIRM_HITS_MAX ||
        !(o.min_score >= TRACK_MIN_SCORE_MIN) || !(o.min_score < TRACK_MIN_SCORE_LIMIT) ||
        o.recover_frames < 0 || o.recover_frames > TRACK_MAX_AGE_MAX ||
        !(o.recover_min_score >= TRACK_RECOVER_SCORE_MIN) ||
        !(o.recover_min_score < TRACK_MIN_SCORE_LIMIT) ||
        !(o.recover_size_ratio >= TRACK_RECOVER_SIZE_RATIO_MIN) || (o.scaled_noise && !o.motion) ||
        !(o.coast_damping > 0.0f) || !(o.coast_damping <= TRACK_COAST_DAMPING_MAX) ||
        (o.coast_damping != 1.0f && !o.motion) || !(o.direction_weight >= 0.0f) ||
        !(o.direction_weight <= TRACK_DIRECTION_WEIGHT_MAX) ||
        (o.direction_weight != 0.0f && !o.motion))
        return -1;
    SORTrackerPrivate& p = *m_private;
    if (o.motion && p.motion == nullptr) {
        p.motion = new (std::nothrow) TrackMotion;
        if (p.motion == nullptr) return -1;
    } else if (!o.motion) {
        delete p.motion;
        p.motion = nullptr;
    }
    p.max_age = o.max_age;
    p.confirm_hits = o.confirm_hits;
    p.class_aware = o.class_aware;
    p.cascade = o.cascade;
    p.min_score = o.min_score;
    p.min_confidence = o.min_confidence;
    p.low_confidence = o.low_confidence;
    p.start_confidence = o.start_confidence;
    p.confidence_rules = HasConfidenceRules(o);
    if (p.motion != nullptr) p.motion->SetScaledNoise(o.scaled_noise);
    p.recover_frames = o.recover_frames;
    p.recover_min_score = o.recover_min_score;
    p.recover_size_ratio = o.recover_size_ratio;
    p.coast_damping = o.coast_damping;
    p.direction_weight = o.direction_weight;
    return 0;
}

void SORTracker::GetTrackStatuses(const BBoxes* output, TrackStatus* status) const {
    const TrackMotion* motion = m_private->motion;
    for (int k = 0; k < output->count; ++k) {
        const int slot = output->boxes[k].id;
        const Track* t = m_tracks->tracklets[slot];
        TrackStatus& s = status[k];
        s.state = t->state;
        s.hits = t->hits;
        s.time_since_update = t->time_since_update;
        if (motion != nullptr) {
            motion->Filtered(slot, s.filtered);
        } else {
            s.filtered[0] = t->box->left;
            s.filtered[1] = t->box->top;
            s.filtered[2] = t->box->right;
            s.filtered[3] = t->box->bottom;
        }
    }
}

int SORTracker::InitTrack(BBox box) {
    if (id_count > TRACK_NUM_MAX - 1) {
        id_count = static_cast<int>(static_cast<unsigned>(id_count) % TRACK_NUM_MAX);
        VQ_LOGI(kTag, "InitTrack",
                "Update id queue: tracks->count: %d exceeds TRACK_NUM_MAX. new id_count = %d.\n",
                m_tracks->count, id_count);
    }
    Track* track = m_tracks->tracklets[id_count];
    if (track->Init(box, id_count) != 0) {
        VQ_LOGE(kTag, "InitTrack", "%s : Track Init error.\n", "InitTrack");
        Deinit();
        return -1;
    }
    if (m_private->confirm_hits <= 1) track->state = Confirmed;
    if (m_private->motion != nullptr) m_private->motion->Start(id_count, box);
    m_private->slots_in_play[id_count / kSlotWordBits] |= SlotBit(id_count);
    m_private->started_slots[id_count / kSlotWordBits] |= SlotBit(id_count);
    if (m_tracks->count >= TRACK_NUM_MAX)
        m_tracks->count = TRACK_NUM_MAX;
    else
        m_tracks->count += 1;
    id_count += 1;
    VQ_LOGI(kTag, "InitTrack", "InitTracker succeed.\n");
    return 0;
}

bool SORTracker::CheckFrame(BBoxes* detections, BBoxes* output) {
    if (!IsReady()) {
        VQ_LOGE(kTag, "Process", "Process error: tracker is not initialised.\n");
        if (output != nullptr) output->count = 0;
        return false;
    }
    if (detections == nullptr || output == nullptr) {
        VQ_LOGE(kTag, "Process", "Process error: null box list (detections %p, output %p).\n",
                static_cast<void*>(detections), static_cast<void*>(output));
        if (output != nullptr) output->count = 0;
        return false;
    }
    const int det_count = detections->count;
    if (det_count < 0 || det_count > TRACK_NUM_MAX) {
        VQ_LOGE(kTag, "Process", "Process error: detection count %d is outside 0..%d.\n", det_count,
                TRACK_NUM_MAX);
        output->count = 0;
        return false;
    }
    return true;
}

// AgeLiveTracks over `tracks`' slots in play. With kDamp (coast_damping below 1, and so with
// motion), a Confirmed track missed at a detector frame since its last box has coasted at
// least one frame on its velocity: its velocity is slowed down before its prediction. Each
// slot's damping touches that slot's filter alone, so damping it just before its own ageing
// gives what a pass over every slot first would; the loop without damping is the one it always
// was.
template <bool kDamp>
static int AgeSlots(SORTrackerPrivate& p, Tracks* tracks, int* live) {
    int n = 0;
    const int count = tracks->count;
    for (int w = 0; w < kSlotWords; ++w) {
        for (uint64_t bits = p.slots_in_play[w]; bits != 0; bits &= bits - 1) {
            const int k = w * kSlotWordBits + __builtin_ctzll(bits);
            Track* t = tracks->tracklets[k];
            if (k >= count || t->state == Deleted) {
                p.slots_in_play[w] &= ~SlotBit(k);
                continue;
            }
            if (kDamp && t->state == Confirmed && t->miss_count > 0)
                p.motion->DampVelocity(k, p.coast_damping);
            AgeTrack(t);
            if (p.motion != nullptr) p.motion->Predict(k, *t->box);
            live[n++] = k;
        }
    }
    return n;
}

int SORTracker::AgeLiveTracks(int* live) {
    // Slot order. A slot leaves the set when its track is found Deleted (or past the slots in
    // use), which also covers a track retired by a caller of the stages themselves.
    if (m_private->coast_damping != 1.0f) return AgeSlots<true>(*m_private, m_tracks, live);
    return AgeSlots<false>(*m_private, m_tracks, live);
}

int SORTracker::UpdatePairedTracks(BBoxes* detections) {
    for (int i = 0; i < detections->count; ++i) {
        const int k = m_detections_match_state[i];
        if (k == -1) continue;
        if (m_tracklets_match_state[k] != i) {
            VQ_LOGE(kTag, "Process",
                    "m_detections_match_state[%d] = %d, "
                    "m_tracklets_match_state[m_detections_match_state[%d]] = %d.\n",
                    i, k, i, m_tracklets_match_state[k]);
            Deinit();
            return -1;
        }
        UpdateTrack(m_tracks->tracklets[k], detections->boxes[i], m_private->confirm_hits);
        if (m_private->motion != nullptr) m_private->motion->Update(k, detections->boxes[i]);
    }
    return 0;
}

void SORTracker::RetireUnpairedTracks() {
    // Only the slots live at the start of the frame can change: the others are Deleted, which
    // neither rule touches. Those are the slots in play until the first new track starts; of
    // them, the unpaired ones. Each slot's two rules depend on that slot alone.
    SORTrackerPrivate& p = *m_private;
    for (int w = 0; w < kSlotWords; ++w) {
        for (uint64_t bits = p.slots_in_play[w] & ~p.paired_slots[w]; bits != 0; bits &= bits - 1) {
            const int k = w * kSlotWordBits + __builtin_ctzll(bits);
            Track* t = m_tracks->tracklets[k];
            RetireIfLost(t, p.max_age);
            CountMiss(t);
            if (t->state == Deleted) p.slots_in_play[w] &= ~SlotBit(k);
        }
    }
}

int SORTracker::StartNewTracks(BBoxes* detections, int regular, const unsigned char* may_start) {
    for (int i = 0; i < regular; ++i) {
        if (m_detections_match_state[i] != -1) continue;
        if (may_start != nullptr && may_start[i] == 0) continue;
        // A failed start de-initialises the tracker: nothing below may touch the pool then.
        if (InitTrack(detections->boxes[i]) != 0) return -1;
    }
    return 0;
}

void SORTracker::ClearMatchState() {
    static_assert(TRACK_NUM_MAX % lanes::kLanes == 0, "whole groups of four");
    lanes::FillMinusOne4(m_match_result, m_private->match_result_written);
    lanes::FillMinusOne4(m_detections_match_state, m_private->detections_state_written);
    lanes::FillMinusOne4(m_tracklets_match_state, m_private->tracklets_state_written);
    m_private->match_result_written = 0;
    m_private->detections_state_written = 0;
    m_private->tracklets_state_written = 0;
}

void SORTracker::WriteOutput(BBoxes* output) {
    // Slot order. A track not Deleted whose time since update is 0 was paired in this frame
    // (the others in play were aged, and every slot not in play is Deleted) or started in it:
    // only those slots are looked at. The slots output are picked without a branch on each,
    // then written.
    SORTrackerPrivate& p = *m_private;
    int taken[TRACK_NUM_MAX];
    int n = 0;
    const int count = m_tracks->count;
    for (int w = 0; w < kSlotWords; ++w) {
        for (uint64_t bits = p.paired_slots[w] | p.started_slots[w]; bits != 0; bits &= bits - 1) {
            const int k = w * kSlotWordBits + __builtin_ctzll(bits);
            const Track* t = m_tracks->tracklets[k];
            taken[n] = k;
            n += static_cast<int>(k < count) & static_cast<int>(t->state != Deleted) &
                 static_cast<int>(t->time_since_update <= 0);
        }
        p.paired_slots[w] = 0;
        p.started_slots[w] = 0;
    }
    for (int i = 0; i < n; ++i) {
        const Track* t = m_tracks->tracklets[taken[i]];
        BBox& o = output->boxes[i];
        o.left = t->box->left;
        o.right = t->box->right;
        o.top = t->box->top;
        o.bottom = t->box->bottom;
        o.attribute = t->box->attribute;
        o.id = t->id;
    }
    output->count = n;
}

// The processor time of a frame is read only where its average can be logged: a quiet
// thread (a quiet C-interface handle's call) writes no line, so it reads no clock either.
// clock() is the whole process's processor time, a system call whose cost grows with the
// process's threads. Quiet is fixed for the whole of a call, so the start and the end of one
// frame agree on it.
static clock_t FrameStartTick() {
    return vqlog::IsQuiet() ? clock_t{0} : clock();
}

void SORTracker::AccountTime(clock_t start) {
    // A quiet frame neither reads the clock nor adds to the sum, whose average it would not log;
    // it still counts, so that the report keeps its place in the cycle of frames.
    if (!vqlog::IsQuiet()) {
        const clock_t end = clock();
        m_total_cost_ms += static_cast<double>(static_cast<int64_t>(end - start)) * kMsPerSecond /
                           kClockTicksPerSecond;
    }
    if (m_frame_count % COST_REPORT_FRAMES == 0) {
        VQ_LOGI(kTag, "Process", "Tracker average cost time is %f ms.\n",
                m_total_cost_ms / static_cast<double>(COST_REPORT_FRAMES));
        m_frame_count = 0;
        m_total_cost_ms = 0.0;
    }
}

int SORTracker::Process(BBoxes* detections, BBoxes* output) {
    if (!CheckFrame(detections, output)) return -1;
    m_frame_count += 1;
    const clock_t start = FrameStartTick();
    return RunFrame(detections, detections->count, nullptr, output, start);
}

int SORTracker::Process(BBoxes* detections, const float* confidence, BBoxes* output) {
    if (confidence == nullptr || !IsReady() || !m_private->confidence_rules)
        return Process(detections, output);
    if (!CheckFrame(detections, output)) return -1;
    m_frame_count += 1;
    const clock_t start = FrameStartTick();
    // The regular detections first and the low-confidence ones after them, each in list order:
    // the stages serve detections in list order, so every stage sees its own ones as it would
    // in the caller's list, and the tracks start in that order. A detection below both floors
    // takes no part at all.
    SORTrackerPrivate& p = *m_private;
    BBoxes& ruled = p.ruled;
    const int n = detections->count;
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (!(confidence[i] >= p.min_confidence)) continue;
        ruled.boxes[kept] = detections->boxes[i];
        p.may_start[kept] = confidence[i] >= p.start_confidence ? 1 : 0;
        ++kept;
    }
    const int regular = kept;
    for (int i = 0; i < n; ++i) {
        if (confidence[i] >= p.min_confidence || !(confidence[i] >= p.low_confidence)) continue;
        ruled.boxes[kept++] = detections->boxes[i];
    }
    ruled.count = kept;
    return RunFrame(&ruled, regular, p.may_start, output, start);
}

void SORTracker::DampCoasting() {
    // A track missed at a detector frame since its last box has coasted at least one frame on
    // its velocity: from its next prediction on, each step slows it down. A predicted frame
    // (vqsort_predict) is no miss: the first one after a box leaves the velocity as it is.
    // Before a predicted frame's ageing, in a pass of its own, so that a predicted frame without
    // damping runs its loop as it always did (a detector frame damps in AgeLiveTracks); every
    // slot in play that is not Deleted is live.
    SORTrackerPrivate& p = *m_private;
    const int count = m_tracks->count;
    for (int w = 0; w < kSlotWords; ++w) {
        for (uint64_t bits = p.slots_in_play[w]; bits != 0; bits &= bits - 1) {
            const int k = w * kSlotWordBits + __builtin_ctzll(bits);
            const Track* t = m_tracks->tracklets[k];
            if (k < count && t->state == Confirmed && t->miss_count > 0)
                p.motion->DampVelocity(k, p.coast_damping);
        }
    }
}

int SORTracker::RunFrame(BBoxes* detections, int regular, const unsigned char* may_start,
                         BBoxes* output, clock_t start) {
    if (id_count != 0) {
        // The ageing slows coasting tracks down too, when coast_damping is below 1.
        int live[TRACK_NUM_MAX];
        const int n_live = AgeLiveTracks(live);
        // Only the live slots can compete: every other one is Deleted, and neither stage
        // changes which are. The regular stages see the regular detections alone (only the
        // tracker's own list has others, and only it is shortened for them).
        const int all = detections->count;
        if (regular < all) detections->count = regular;
        // The global stage rewrites the score matrix (or clears it), whatever the cascade
        // left there: no cascade level's matrix is read.
        CascadeOverSlots(detections, live, n_live, false);
        KMOverUnpairedInPlay(detections);
        if (regular < all) {
            detections->count = all;
            LowConfidenceStage(detections, regular, live, n_live);
        }
        const bool recovered =
            m_private->recover_frames > 0 && RecoveryStage(detections, regular, live, n_live) > 0;
        if (UpdatePairedTracks(detections) != 0) return -1;
        if (recovered) RestartRecoveredFilters(detections);
        RetireUnpairedTracks();
    }
    if (StartNewTracks(detections, regular, may_start) != 0) return -1;
    ClearMatchState();
    WriteOutput(output);
    AccountTime(start);
    return 0;
}

int SORTracker::CountLive() const {
    // Every slot in play is live between frames: a track leaves the set as it is retired (by
    // a frame or a predicted frame), and a reset empties it.
    if (!IsReady()) return 0;
    int n = 0;
    for (int w = 0; w < kSlotWords; ++w) n += __builtin_popcountll(m_private->slots_in_play[w]);
    return n;
}

int SORTracker::Predict(int* slots, TrackStatus* status) {
    if (!IsReady() || slots == nullptr || status == nullptr) return -1;
    if (id_count == 0) return 0;
    SORTrackerPrivate& p = *m_private;
    TrackMotion* motion = p.motion;
    const int count = m_tracks->count;
    if (p.coast_damping != 1.0f) DampCoasting();
    int n = 0;
    // AgeLiveTracks and the listing in one pass over the slots in play, in slot order.
    for (int w = 0; w < kSlotWords; ++w) {
        for (uint64_t bits = p.slots_in_play[w]; bits != 0; bits &= bits - 1) {
            const int k = w * kSlotWordBits + __builtin_ctzll(bits);
            Track* t = m_tracks->tracklets[k];
            if (k >= count || t->state == Deleted) {
                p.slots_in_play[w] &= ~SlotBit(k);
                continue;
            }
            AgeTrack(t);
            // Time has passed: a Confirmed track unseen for longer than its lifetime is gone, as
            // on a frame with detections. A Tentative track waits for the next detections.
            if (t->state == Confirmed && t->time_since_update > p.max_age) {
                t->state = Deleted;
                p.slots_in_play[w] &= ~SlotBit(k);
                continue;
            }
            TrackStatus& s = status[n];
            // The filter's box of this frame is its prediction; without motion the box stays.
            if (motion != nullptr) {
                motion->PredictEdges(k, s.filtered);
            } else {
                const BBox* b = t->box;
                s.filtered[0] = b->left;
                s.filtered[1] = b->top;
                s.filtered[2] = b->right;
                s.filtered[3] = b->bottom;
            }
            s.state = t->state;
            s.hits = t->hits;
            s.time_since_update = t->time_since_update;
            slots[n++] = k;
        }
    }
    return n;
}

void SORTracker::RestartRecoveredFilters(BBoxes* detections) {
    SORTrackerPrivate& p = *m_private;
    for (int w = 0; w < kSlotWords; ++w) {
        for (uint64_t bits = p.recovered_slots[w]; bits != 0; bits &= bits - 1) {
            const int k = w * kSlotWordBits + __builtin_ctzll(bits);
            if (p.motion != nullptr)
                p.motion->Start(k, detections->boxes[m_tracklets_match_state[k]]);
        }
        p.recovered_slots[w] = 0;
    }
}
