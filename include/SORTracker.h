// The tracker behind a handle: the pool of tracks and the per-frame pipeline.
#ifndef VQSORTRACKING_SORTRACKER_H
#define VQSORTRACKING_SORTRACKER_H

#include <cstdint>
#include <ctime>
#include <vector>

#include "Track.h"
#include "VqSORTrackingBase.h"

// Size of the track pool; also the bound on detections per frame and on both dimensions of
// the score matrix.
constexpr int TRACK_NUM_MAX = VQSORT_BOXES_MAX;
// Cascade levels: level L serves Confirmed tracks unseen for L + 1 frames.
constexpr int CASCADE_LEVELS = 30;
// Frames between two reports of the average processing time.
constexpr int COST_REPORT_FRAMES = 100;

struct TrackerOptions;
struct TrackStatus;
struct SORTrackerPrivate;
struct KMEdges;
struct DirectionColumns;

struct VQSORT_API Tracks {
    int count;                        // slots in use, 0 to TRACK_NUM_MAX
    Track* tracklets[TRACK_NUM_MAX];  // one owned Track per slot
};

class VQSORT_API SORTracker {
public:
    float m_cost_matrix[TRACK_NUM_MAX][TRACK_NUM_MAX];  // rows: candidate detections
    int m_match_result[TRACK_NUM_MAX];
    int m_detections_match_state[TRACK_NUM_MAX];  // detection index -> slot, or -1
    int m_tracklets_match_state[TRACK_NUM_MAX];   // slot -> detection index, or -1
    int id_count;                                 // slot and id of the next new track
    BBoxes* m_det_candidates;
    BBoxes* m_trk_candidates;
    Tracks* m_tracks;
    double m_total_cost_ms;
    int m_frame_count;

    // Options and the state that only makes frames cheaper: made by Init, released by
    // Deinit, null in between; defined in the library's own sources.
    SORTrackerPrivate* m_private;

    SORTracker();
    ~SORTracker();

    // Owns its track pool and box lists through raw pointers: a copy would share them, and the
    // first Deinit of either would leave the other pointing at freed memory. Not copyable (nor,
    // therefore, movable); hold it by pointer or reference.
    SORTracker(const SORTracker&) = delete;
    SORTracker& operator=(const SORTracker&) = delete;

    int Init();
    int Deinit();
    int Reset();
    int Process(BBoxes* detections, BBoxes* output);
    // Process with each detection's confidence (confidence[i] for detections->boxes[i]), for
    // the confidence rules of the options; without rules, or with a null `confidence`, the
    // same as Process. The output's `attribute` fields identify the detections as always.
    VQSORT_LOCAL int Process(BBoxes* detections, const float* confidence, BBoxes* output);
    int InitTrack(BBox box);
    int DeleteLostTrack();

    int CascadeMatching(BBoxes* detections);
    int KMMatching(BBoxes* detections);

    // Distance-IoU of two box vectors (left, top, right, bottom).
    float IoU(std::vector<float>& a, std::vector<float>& b);
    // matrix[i][j] = Distance-IoU of first's box i against second's box j.
    void CalcCostMatrix(BBoxes* first, BBoxes* second,
                        float (&matrix)[TRACK_NUM_MAX][TRACK_NUM_MAX]);

    // True between a successful Init and the next Deinit.
    bool IsReady() const;

    // Applies `options` to a ready tracker that holds no track (right after Init or Reset).
    // 0, or -1 with the tracker unchanged: a value out of range, tracks already started, or no
    // memory for the motion filters. Deinit returns every option to its default.
    VQSORT_LOCAL int Configure(const TrackerOptions& options);
    // What the C interface reports of each track that Process listed in `output` (by its id,
    // which is its slot), as this frame left it: status[k] for output->boxes[k].
    VQSORT_LOCAL void GetTrackStatuses(const BBoxes* output, TrackStatus* status) const;
    // The live tracks (not Deleted): the most records a predicted frame lists.
    VQSORT_LOCAL int CountLive() const;
    // A frame without detections from the detector: every live track one frame older and, with
    // motion, one frame ahead (as AgeLiveTracks); a Confirmed track then unseen for more than
    // max_age frames is retired; no miss is counted and Tentative tracks stay. Lists the others'
    // slots in `slots`, in slot order, and their status in `status` (filtered: the predicted box,
    // or the last box without motion). Their number, or -1 for a tracker that is not ready.
    VQSORT_LOCAL int Predict(int* slots, TrackStatus* status);

private:
    // The steps of Process, in their order. CheckFrame: the handle and the lists are usable
    // (false after its error line). AgeLiveTracks: every track not Deleted one frame older
    // (and, with coast_damping below 1, the coasting ones slowed as DampCoasting does); returns
    // them (slots in order) in `live`. UpdatePairedTracks: each paired track takes its detection
    // (-1 after Deinit on inconsistent match states). RetireUnpairedTracks: the unpaired live ones
    // retired or their misses counted. StartNewTracks: a track for every unpaired detection (-1
    // when a start failed). ClearMatchState: every match array back to -1. WriteOutput: the tracks
    // updated or started in this frame, out of the slots in play. AccountTime: the processor time,
    // and the average every COST_REPORT_FRAMES frames.
    VQSORT_LOCAL bool CheckFrame(BBoxes* detections, BBoxes* output);
    VQSORT_LOCAL int AgeLiveTracks(int* live);
    VQSORT_LOCAL int UpdatePairedTracks(BBoxes* detections);
    VQSORT_LOCAL void RetireUnpairedTracks();
    VQSORT_LOCAL int StartNewTracks(BBoxes* detections, int regular,
                                    const unsigned char* may_start);
    // The frame after CheckFrame: the regular stages over detections 0 .. regular - 1, the
    // low-confidence stage over the rest, starts for the regular ones that may (all of them
    // with a null may_start).
    VQSORT_LOCAL int RunFrame(BBoxes* detections, int regular, const unsigned char* may_start,
                              BBoxes* output, clock_t start);
    VQSORT_LOCAL void ClearMatchState();
    VQSORT_LOCAL void WriteOutput(BBoxes* output);
    VQSORT_LOCAL void AccountTime(clock_t start);

    // CascadeMatching and KMMatching over the pool slots in `slots` (increasing), which hold
    // at least every slot not Deleted: Process passes the live slots it aged, the exported
    // stages every slot in use. Deleted slots in the list are passed over as the stages do.
    // `last_level_read`: m_cost_matrix is read after the cascade, so its last level fills it
    // whole; false where a stage that rewrites the matrix follows (the global stage in
    // Process), so that every level fills only the scores that can pair.
    VQSORT_LOCAL void CascadeOverSlots(BBoxes* detections, const int* slots, int n_slots,
                                       bool last_level_read = true);
    VQSORT_LOCAL void KMOverSlots(BBoxes* detections, const int* slots, int n_slots);
    // The low-confidence stage: detections from `regular` on against the Confirmed tracks
    // among `slots` still unpaired.
    VQSORT_LOCAL void LowConfidenceStage(BBoxes* detections, int regular, const int* slots,
                                         int n_slots);
    // KMMatching in Process, right after the cascade: over the slots in play (the live ones)
    // that the cascade left unpaired.
    VQSORT_LOCAL void KMOverUnpairedInPlay(BBoxes* detections);
    // The global stage over the candidate tracks of the slots in `trk_map`, in that order.
    VQSORT_LOCAL void KMOverTracks(BBoxes* detections, const int* trk_map, int n);
    // The recovery stage: the regular detections still unpaired against the Confirmed tracks
    // among `slots` still unpaired and unseen for at most recover_frames frames, scored by
    // their last boxes; returns the pairs made (their slots in recovered_slots).
    VQSORT_LOCAL int RecoveryStage(BBoxes* detections, int regular, const int* slots, int n_slots);
    // After the update: the recovered tracks' filters start again from their detections.
    VQSORT_LOCAL void RestartRecoveredFilters(BBoxes* detections);
    // Before a predicted frame's predictions (motion on, coast_damping below 1): the velocity of
    // every live Confirmed track coasting since a missed detector frame multiplied by
    // coast_damping.
    VQSORT_LOCAL void DampCoasting();
    // With direction_weight: of the candidate columns in the bit set `which` (KM_WORDS words),
    // those whose direction term can be other than 0 (Confirmed tracks moving faster than the
    // term's threshold), with what the term needs of them, into `moving`; returns how many
    // (the column slots `trk_map` as MatchCandidates has them).
    VQSORT_LOCAL int FindDirectionColumns(const int* trk_map, const uint64_t* which,
                                          DirectionColumns* moving) const;
    // The direction term added to the edge cells of w whose column moves, and the edges whose
    // sum falls to the floor or below dropped (the candidate lists and the column slots
    // `trk_map` as MatchCandidates has them). With `solver_only` (nobody but the solver reads
    // w) an edge whose pairing no term can change may keep its plain score.
    VQSORT_LOCAL void AddDirectionTerms(const int* trk_map, bool solver_only,
                                        float (*w)[TRACK_NUM_MAX], KMEdges* edges);

    // Sets every cell of m_cost_matrix that a fill wrote back to 0.
    VQSORT_LOCAL void ClearCostMatrix();
    // Clears what the last fill wrote outside rows x cols; the fill that follows overwrites the
    // rest, so the matrix ends as if it had been cleared whole first.
    VQSORT_LOCAL void ClearOutside(int rows, int cols);
    // Fill, solve and write back one level or stage whose candidate lists are already built.
    // When `matrix_is_read` (the global stage, the last level of CascadeMatching) m_cost_matrix
    // holds every score afterwards, as the stage leaves it; otherwise it is left alone and only
    // the scores that can pair are computed, where the solver alone reads them. Returns the
    // pairs made.
    VQSORT_LOCAL int MatchCandidates(const int* det_map, const int* trk_map, bool matrix_is_read);
};

#endif  // VQSORTRACKING_SORTRACKER_H
