// The C interface of libVqSORTmot: plain C records and opaque handles over the tool's C++ code
// (tools/vqsort-track), with every exception caught here and turned into a status and a
// message, so that no failure of the C++ side (std::bad_alloc above all) crosses into a C host.
#include "vqsort_mot.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "interpolate.h"
#include "metrics.h"
#include "mot_io.h"
#include "smooth.h"
#include "tracking.h"
#include "vqsort.h"

// Owns C++ values on behalf of a C caller and moves them between the tool's readers, tracker,
// scorer and formatters. Rows enter from a file, bytes, doubles or the tracker, and leave as
// doubles, formatted text, a score or a changed copy of themselves. Calls with an error buffer do
// their work inside Guarded, directly or through a sibling call, after checking their arguments.
// Calls that make a handle null the caller's pointer first and set it only on success. Options
// cross in both directions as size-prefixed records completed from the tool's defaults. The caller
// frees each handle with the free function of its type.
struct vqsort_mot_rows {
    // Row indexes used by the calls below (first and count, source, the row number in a message)
    // are zero-based positions in this vector. The order is the producer's, and only smoothing
    // checks it.
    std::vector<vqtrack::MotRow> rows;
};

// Holds formatted output together with its length. No call here changes the bytes after NewBuffer
// has made them, so the pointer from vqsort_mot_buffer_data holds until the buffer is freed.
struct vqsort_mot_buffer {
    std::string bytes;
};

namespace {

using vqtrack::MotRow;

// The record's sizes these calls know: a caller's struct_size below them is an older header,
// whose fields are the first ones of this layout.
constexpr size_t kOptionsSize = sizeof(vqsort_mot_options);
// The smallest options record that makes sense: struct_size and quiet.
constexpr size_t kOptionsMinSize = offsetof(vqsort_mot_options, motion);
// Largest whole number a double holds exactly, for frames and ids given as doubles.
constexpr double kExactDouble = 9007199254740992.0;  // 2^53
// Room for "out of memory while STEP", made without allocating.
constexpr size_t kOutOfMemoryText = 160;
// Name given to bytes that come without one.
const char kBytesName[] = "<bytes>";

// The C header carries its own copies of these limits. The calls below check arguments against the
// C constants and then hand them to the tool, so a difference between the two has to stop the
// build.
static_assert(VQSORT_MOT_MAX_FRAME == vqtrack::kMaxFrame, "the frame limit is the tool's");
static_assert(VQSORT_MOT_MAX_INTERPOLATE == vqtrack::kMaxInterpolateGap,
              "the gap limit is the tool's");
static_assert(VQSORT_MOT_INTERPOLATED_CONF == vqtrack::kInterpolatedConf,
              "interpolated rows' conf is the tool's");
// CopyCounts loops to this count over the hota arrays of both record types, so both sides have to
// agree on it.
static_assert(VQSORT_MOT_HOTA_ALPHAS == vqtrack::kHotaAlphas, "HOTA's thresholds are the tool's");
static_assert(VQSORT_MOT_DETECT_EVERY_MAX == vqtrack::kMaxDetectEvery,
              "the detect-every limit is the tool's");

// Copies `message` into the caller's buffer: cut to size - 1 bytes, always NUL-terminated.
// Allocates nothing, so that it also serves after std::bad_alloc.
void SetError(char* error, size_t size, const char* message, size_t length) {
    // A null or zero-sized buffer means that the caller wants no text. The zero test also protects
    // the next line, where size - 1 would wrap round to a huge value.
    if (error == nullptr || size == 0) return;
    // One byte is kept for the terminator: with a size of 8, the nine letters of "malformed" are
    // cut to "malform" plus the NUL. The cut counts bytes, so it can fall inside a multi-byte
    // character of a path or name.
    const size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(error, message, n);
    error[n] = '\0';
}

void SetError(char* error, size_t size, const std::string& message) {
    SetError(error, size, message.data(), message.size());
}

// Runs `body` (which returns a status and fills `message` on failure), with every exception
// caught: out of memory as VQSORT_MOT_E_NOMEM "out of memory while STEP", anything else as
// VQSORT_MOT_E_ARGUMENT with its text.
template <typename Body>
int Guarded(const char* step, char* error, size_t error_size, Body body) {
    try {
        // Lives inside the try so that an allocation made while the body writes its message is
        // caught as well.
        std::string message;
        const int status = body(&message);
        // Success writes an empty string, so a caller who reuses one buffer does not see the text
        // of an earlier failure. On failure the message is copied first, and if that copy runs out
        // of memory the handler below replaces the status with VQSORT_MOT_E_NOMEM.
        SetError(error, error_size, status == VQSORT_MOT_OK ? std::string() : message);
        return status;
    } catch (const std::bad_alloc&) {
        // The text is built on the stack because the heap has just refused a request. snprintf
        // returns the length it wanted rather than the length that fitted, so step has to stay
        // short: the fixed words take 20 characters, which leaves 139 for step beside the NUL.
        char text[kOutOfMemoryText];
        const int n = std::snprintf(text, sizeof(text), "out of memory while %s", step);
        SetError(error, error_size, text, n > 0 ? static_cast<size_t>(n) : 0);
        return VQSORT_MOT_E_NOMEM;
    } catch (const std::length_error&) {
        // Standard containers throw length_error when asked for more than max_size, for instance
        // by a reserve with an enormous row count. It is not a bad_alloc, and without its own
        // handler ahead of std::exception it would be reported as a wrong argument.
        char text[kOutOfMemoryText];
        const int n = std::snprintf(text, sizeof(text), "out of memory while %s", step);
        SetError(error, error_size, text, n > 0 ? static_cast<size_t>(n) : 0);
        return VQSORT_MOT_E_NOMEM;
    } catch (const std::exception& e) {
        // The text goes straight from the exception to the caller's buffer, without a std::string
        // that could throw again inside the handler.
        SetError(error, error_size, e.what(), std::strlen(e.what()));
        return VQSORT_MOT_E_ARGUMENT;
    } catch (...) {
        // Catches thrown values that are not derived from std::exception and so carry no text.
        // sizeof counts the terminator, hence the minus one.
        const char text[] = "unexpected failure";
        SetError(error, error_size, text, sizeof(text) - 1);
        return VQSORT_MOT_E_ARGUMENT;
    }
}

// Only success and an unreadable file have statuses of their own. The default branch turns each
// other ReadStatus, including one added later, into malformed input.
int StatusOf(vqtrack::ReadStatus st) {
    switch (st) {
        case vqtrack::ReadStatus::kOk:
            return VQSORT_MOT_OK;
        case vqtrack::ReadStatus::kUnreadable:
            return VQSORT_MOT_E_UNREADABLE;
        default:
            return VQSORT_MOT_E_MALFORMED;
    }
}

// Has to be asked before RuleOf, which turns a value it does not know into the MOT15 rule instead
// of refusing it.
bool KnownRule(int32_t rule) {
    return rule == VQSORT_MOT_RULE_MOT15 || rule == VQSORT_MOT_RULE_MOT17;
}

vqtrack::GtRule RuleOf(int32_t rule) {
    return rule == VQSORT_MOT_RULE_MOT17 ? vqtrack::GtRule::kMot17 : vqtrack::GtRule::kMot15;
}

// In the readers below, the kind decides only whether the ground truth check runs. Detections and
// results are read in the same way.
bool KnownKind(int32_t kind) {
    return kind == VQSORT_MOT_DETECTIONS || kind == VQSORT_MOT_GROUND_TRUTH ||
           kind == VQSORT_MOT_RESULTS;
}

// A whole double within [lo, hi], exactly.
bool WholeIn(double v, double lo, double hi) {
    // Tested before a value is cast to an integer, because the cast would silently drop a
    // fraction. 3.0 passes within 1 to 10; 3.5, NaN, the infinities and 11 do not. Both bounds are
    // included.
    return std::isfinite(v) && v == std::floor(v) && v >= lo && v <= hi;
}

// Row `index` of caller values as a row without text; "" or what is wrong with it.
std::string RowOfValues(const double* v, int32_t columns, int64_t index, MotRow* row) {
    // The message's start, made only for a row that is refused.
    const auto where = [index] { return "row " + std::to_string(index) + ": "; };
    // The checks stop at the first bad column, so the message names one problem even where the row
    // has several. The index in it is zero-based, while frames start at 1.
    if (!WholeIn(v[VQSORT_MOT_COLUMN_FRAME], 1, VQSORT_MOT_MAX_FRAME))
        return where() + "frame is not a whole number from 1 to " +
               std::to_string(VQSORT_MOT_MAX_FRAME);
    // ids above 2^53 cannot come whole through a double; within it, every id is exact.
    if (!WholeIn(v[VQSORT_MOT_COLUMN_ID], -kExactDouble, kExactDouble))
        return where() + "id is not a whole number within +-2^53";
    // Indexed by the distance from VQSORT_MOT_COLUMN_LEFT, so the names must stay in the order of
    // the column constants, and those five constants must stay consecutive.
    static const char* const kNames[] = {"left", "top", "width", "height", "conf"};
    for (int c = VQSORT_MOT_COLUMN_LEFT; c <= VQSORT_MOT_COLUMN_CONF; ++c)
        if (!std::isfinite(v[c]))
            return where() + kNames[c - VQSORT_MOT_COLUMN_LEFT] + " is not a finite number";
    // Zero is accepted for both width and height; only values below zero are refused.
    if (v[VQSORT_MOT_COLUMN_WIDTH] < 0) return where() + "width is negative";
    if (v[VQSORT_MOT_COLUMN_HEIGHT] < 0) return where() + "height is negative";
    *row = MotRow{static_cast<long>(v[VQSORT_MOT_COLUMN_FRAME]),
                  static_cast<long>(v[VQSORT_MOT_COLUMN_ID]),
                  v[VQSORT_MOT_COLUMN_LEFT],
                  v[VQSORT_MOT_COLUMN_TOP],
                  v[VQSORT_MOT_COLUMN_WIDTH],
                  v[VQSORT_MOT_COLUMN_HEIGHT],
                  v[VQSORT_MOT_COLUMN_CONF],
                  0};
    // The 8th and 9th fields where given (a file's x and y), else as a line without them.
    for (int c : {VQSORT_MOT_COLUMN_X, VQSORT_MOT_COLUMN_Y}) {
        // Rows that end before this column keep the default that MotRow gives the field: an array
        // that reaches x but not y fills x alone. The line column is not read from caller values
        // at all.
        if (columns <= c || c >= VQSORT_MOT_COLUMNS_MAX) continue;
        if (!std::isfinite(v[c]))
            return where() + (c == VQSORT_MOT_COLUMN_X ? "x" : "y") + " is not a finite number";
        (c == VQSORT_MOT_COLUMN_X ? row->x : row->y) = v[c];
    }
    return "";
}

std::string RowsOfValues(const double* values, int64_t count, int32_t columns,
                         std::vector<MotRow>* rows) {
    // The caller must have run ValuesArgumentsOk, since a negative count would become a huge size
    // in the cast below. A count that is merely too large makes reserve throw, which Guarded
    // reports as out of memory.
    rows->clear();
    rows->reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        MotRow row{};
        // Rows lie one after another without gaps, so row i starts at i * columns: with 7 columns,
        // row 2 starts at element 14. The first bad row ends the loop and leaves the earlier ones
        // in the vector, which the caller then drops.
        const std::string bad = RowOfValues(values + i * columns, columns, i, &row);
        if (!bad.empty()) return bad;
        rows->push_back(std::move(row));
    }
    return "";
}

bool ValuesArgumentsOk(const double* values, int64_t count, int32_t columns, int32_t max_columns,
                       std::string* message) {
    // A null array is accepted when the count is zero, which gives an empty set of rows. The upper
    // limit comes from the caller: storing rows allows only known columns, while formatting treats
    // the number as a mere step between rows.
    if (count < 0 || (count > 0 && values == nullptr) || columns < VQSORT_MOT_COLUMNS_MIN ||
        columns > max_columns) {
        *message = "values: a null array, a negative count or " + std::to_string(columns) +
                   " columns (" + std::to_string(VQSORT_MOT_COLUMNS_MIN) + " or more)";
        return false;
    }
    return true;
}

// The pointer is assigned only after the allocation has succeeded. If new throws, *out keeps the
// null that the calling function stored there.
int NewBuffer(std::string&& bytes, vqsort_mot_buffer** out) {
    *out = new vqsort_mot_buffer{std::move(bytes)};
    return VQSORT_MOT_OK;
}

// The caller's options record as the tool's, with defaults past its struct_size.
int ToTrackOptions(const vqsort_mot_options* given, vqtrack::TrackOptions* t,
                   std::string* message) {
    // Starts as a complete record of defaults and is then overlaid with the caller's bytes. A null
    // record therefore means all defaults, and a shorter one keeps defaults in the fields it does
    // not reach.
    vqsort_mot_options o;
    vqsort_mot_options_init_sized(&o, sizeof(o));
    if (given != nullptr) {
        // This also refuses a record that was only zeroed, because its struct_size is 0.
        if (given->struct_size < kOptionsMinSize) {
            *message = "options: struct_size " + std::to_string(given->struct_size) +
                       " is below the smallest record (" + std::to_string(kOptionsMinSize) +
                       " bytes); fill it with vqsort_mot_options_init";
            return VQSORT_MOT_E_ARGUMENT;
        }
        // Copies no more than the smaller of the two sizes. A 40-byte record replaces the first 40
        // bytes and leaves the rest at defaults, while a record larger than this layout has its
        // extra fields ignored.
        const size_t n = given->struct_size < kOptionsSize ? given->struct_size : kOptionsSize;
        std::memcpy(&o, given, n);
        // The copy has just overwritten struct_size with the caller's value, but the merged record
        // is now a full one.
        o.struct_size = static_cast<uint32_t>(kOptionsSize);
    }
    *t = vqtrack::DefaultTrackOptions();
    // The sense flips here: quiet in the C record is the opposite of library_log in the tool. The
    // other flags keep their sense, with any nonzero value taken as true. Fields of TrackOptions
    // that are not set below stay at the tool's defaults.
    t->library_log = o.quiet == 0;
    t->motion = o.motion != 0;
    t->max_age = o.max_age;
    t->confirm_hits = o.confirm_hits;
    t->cascade = o.cascade;
    t->min_score = o.min_score;
    t->low_conf = o.low_confidence;
    t->start_conf = o.start_confidence;
    t->min_conf = o.min_confidence;
    t->smooth = o.smooth != 0;
    t->interpolate = o.interpolate;
    t->detect_every = o.detect_every;
    t->frame_rate = o.frame_rate;
    t->max_age_seconds = o.max_age_seconds;
    t->scaled_noise = o.scaled_noise != 0;
    t->recover_frames = o.recover_frames;
    t->recover_seconds = o.recover_seconds;
    t->recover_min_score = o.recover_min_score;
    t->recover_size_ratio = o.recover_size_ratio;
    t->coast_damping = o.coast_damping;
    t->direction_weight = o.direction_weight;
    // Checked here because the conversion below would turn an unknown number into kAll, after
    // which CheckTrackOptions could no longer tell that it was wrong.
    if (o.emit != VQSORT_MOT_EMIT_ALL && o.emit != VQSORT_MOT_EMIT_CONFIRMED) {
        *message = "emit must be VQSORT_MOT_EMIT_ALL or VQSORT_MOT_EMIT_CONFIRMED, not " +
                   std::to_string(o.emit);
        return VQSORT_MOT_E_ARGUMENT;
    }
    t->emit = o.emit == VQSORT_MOT_EMIT_CONFIRMED ? vqtrack::Emit::kConfirmed : vqtrack::Emit::kAll;
    *message = vqtrack::CheckTrackOptions(*t);
    // CheckTrackOptions answers with text, and an empty text means that the options are accepted.
    // On refusal *t is already filled in, so callers look at the status before they use it.
    return message->empty() ? VQSORT_MOT_OK : VQSORT_MOT_E_ARGUMENT;
}

// The tool's options as a full record.
void FromTrackOptions(const vqtrack::TrackOptions& t, vqsort_mot_options* o) {
    // Has to cover the same fields as ToTrackOptions. Callers pass a zeroed record, and
    // ToTrackOptions begins from defaults made here, so a field left out of this list would reach
    // the tracker as zero instead of the tool's default. struct_size is left to CopyOut.
    o->quiet = t.library_log ? 0 : 1;
    o->motion = t.motion ? 1 : 0;
    o->max_age = t.max_age;
    o->confirm_hits = t.confirm_hits;
    o->cascade = t.cascade;
    o->min_score = t.min_score;
    o->low_confidence = t.low_conf;
    o->start_confidence = t.start_conf;
    o->min_confidence = t.min_conf;
    o->emit = t.emit == vqtrack::Emit::kConfirmed ? VQSORT_MOT_EMIT_CONFIRMED : VQSORT_MOT_EMIT_ALL;
    o->smooth = t.smooth ? 1 : 0;
    o->interpolate = t.interpolate;
    o->detect_every = t.detect_every;
    o->frame_rate = t.frame_rate;
    o->max_age_seconds = t.max_age_seconds;
    o->scaled_noise = t.scaled_noise ? 1 : 0;
    o->recover_frames = t.recover_frames;
    o->recover_seconds = t.recover_seconds;
    o->recover_min_score = t.recover_min_score;
    o->recover_size_ratio = t.recover_size_ratio;
    o->coast_damping = t.coast_damping;
    o->direction_weight = t.direction_weight;
}

// Copies the first `size` bytes of a full record into the caller's (an older header's record
// is a prefix of this one), struct_size set to what was written.
void CopyOut(vqsort_mot_options* full, vqsort_mot_options* o, size_t size) {
    // A size beyond the known layout writes only the known bytes and leaves the rest of the
    // caller's memory untouched. With a size of 24, 24 bytes are written and struct_size reads 24,
    // which ToTrackOptions later uses as the length to read back.
    const size_t n = size < kOptionsSize ? size : kOptionsSize;
    // Set before the copy, because struct_size is itself part of the bytes that are copied.
    full->struct_size = static_cast<uint32_t>(n);
    std::memcpy(o, full, n);
}

void Stats(const vqtrack::SequenceResult& r, vqsort_mot_stats* s) {
    // The statistics are optional, and a null pointer means that the caller does not want them.
    if (s == nullptr) return;
    s->frames = r.frames;
    s->detections = r.detections;
    s->below_conf = r.below_conf;
    s->capped_frames = r.capped_frames;
    s->capped_detections = r.capped_detections;
    s->skipped_frames = r.skipped_frames;
    s->tracks = r.tracks;
    s->confirmed_tracks = r.confirmed_tracks;
    // Counted from the rows still held in the result, so this has to run before they are moved out
    // or released. Both tracking calls keep that order.
    s->boxes = static_cast<int64_t>(r.rows.size());
    s->tracking_seconds = r.tracking_seconds;
}

// The C record and the scorer's counts carry the same fields under the same names: one copy
// serves both ways.
template <class To, class From>
To CopyCounts(const From& f) {
    // Everything starts at zero, so a field that is not listed below comes out as zero. That
    // applies to boxes_dropped, which travels beside the C record as a separate argument.
    To t{};
    t.gt = f.gt;
    t.boxes = f.boxes;
    t.tp = f.tp;
    t.fp = f.fp;
    t.fn = f.fn;
    t.idsw = f.idsw;
    t.frag = f.frag;
    t.gt_ids = f.gt_ids;
    t.mt = f.mt;
    t.pt = f.pt;
    t.ml = f.ml;
    t.idtp = f.idtp;
    t.idfp = f.idfp;
    t.idfn = f.idfn;
    t.iou_sum = f.iou_sum;
    t.gt_outside = f.gt_outside;
    t.boxes_outside = f.boxes_outside;
    for (int k = 0; k < VQSORT_MOT_HOTA_ALPHAS; ++k) {
        t.hota_tp[k] = f.hota_tp[k];
        t.hota_ass[k] = f.hota_ass[k];
        t.hota_loc[k] = f.hota_loc[k];
    }
    return t;
}

vqtrack::MetricCounts ToCounts(const vqsort_mot_counts& c) {
    return CopyCounts<vqtrack::MetricCounts>(c);
}

vqsort_mot_counts FromCounts(const vqtrack::MetricCounts& m) {
    return CopyCounts<vqsort_mot_counts>(m);
}

// The named counts of a table or JSON call; false on a null argument.
bool NamedCountsOf(const char* const* names, const vqsort_mot_counts* counts,
                   const int64_t* dropped, int64_t n, std::vector<vqtrack::NamedCounts>* out,
                   vqtrack::MetricCounts* total, std::string* message) {
    // With n equal to 0, null arrays are accepted and the result is no lines and a total of zeros.
    // The output vector is appended to rather than cleared, so callers pass an empty one.
    if (n < 0 || (n > 0 && (names == nullptr || counts == nullptr))) {
        *message = "names and counts: null arrays or a negative count";
        return false;
    }
    *total = vqtrack::MetricCounts{};
    for (int64_t i = 0; i < n; ++i) {
        // A failure at this point leaves the entries before i in the vector. Both callers return
        // at once and discard them.
        if (names[i] == nullptr) {
            *message = "names: entry " + std::to_string(i) + " is null";
            return false;
        }
        out->push_back(vqtrack::NamedCounts{names[i], ToCounts(counts[i])});
        // Must come before the counts go into the total, because ToCounts leaves boxes_dropped at
        // zero. A null dropped array keeps it there for each line.
        if (dropped != nullptr) out->back().counts.boxes_dropped = dropped[i];
        vqtrack::AddCounts(out->back().counts, total);
    }
    return true;
}

}  // namespace

extern "C" {

const char* vqsort_mot_buffer_data(const vqsort_mot_buffer* b) {
    // An empty buffer still gives a non-null pointer to a NUL, so null comes back only for a null
    // handle. The bytes are NUL-terminated, but the size is what counts if they contain a NUL of
    // their own.
    return b == nullptr ? nullptr : b->bytes.data();
}

size_t vqsort_mot_buffer_size(const vqsort_mot_buffer* b) {
    return b == nullptr ? 0 : b->bytes.size();
}

void vqsort_mot_buffer_free(vqsort_mot_buffer* b) {
    // Null is accepted, as delete ignores it. The memory came from new in this library, so a host
    // must release it here and not with its own free.
    delete b;
}

int vqsort_mot_read_file(const char* path, int32_t kind, vqsort_mot_rows** rows, char* error,
                         size_t error_size) {
    // Done outside Guarded and before any check, so after each kind of failure the caller holds
    // null and may pass it to vqsort_mot_rows_free.
    if (rows != nullptr) *rows = nullptr;
    return Guarded("reading the file", error, error_size, [&](std::string* message) {
        if (path == nullptr || rows == nullptr || !KnownKind(kind)) {
            *message = "read_file: a null path or rows, or an unknown kind";
            return VQSORT_MOT_E_ARGUMENT;
        }
        // Keeps ownership while the file is read and checked. An early return or an exception
        // frees the rows, and release hands them over only once the status is known to be OK.
        auto held = std::make_unique<vqsort_mot_rows>();
        int st = StatusOf(vqtrack::ReadMotFile(path, &held->rows, message));
        // Ground truth has to pass a further check once its text has been parsed. A failure counts
        // as malformed input, the same status as a line that cannot be parsed.
        if (st == VQSORT_MOT_OK && kind == VQSORT_MOT_GROUND_TRUTH &&
            !vqtrack::CheckGroundTruthRows(path, held->rows, message))
            st = VQSORT_MOT_E_MALFORMED;
        if (st == VQSORT_MOT_OK) *rows = held.release();
        return st;
    });
}

int vqsort_mot_read_bytes(const char* name, const char* bytes, size_t size, int32_t kind,
                          vqsort_mot_rows** rows, char* error, size_t error_size) {
    if (rows != nullptr) *rows = nullptr;
    return Guarded("reading the bytes", error, error_size, [&](std::string* message) {
        // Null bytes with a size of 0 are accepted as an empty input. Null bytes with a size above
        // 0 are refused before anything reads them.
        if ((bytes == nullptr && size > 0) || rows == nullptr || !KnownKind(kind)) {
            *message = "read_bytes: null bytes or rows, or an unknown kind";
            return VQSORT_MOT_E_ARGUMENT;
        }
        const std::string shown = name != nullptr ? name : kBytesName;
        auto held = std::make_unique<vqsort_mot_rows>();
        // Refers to the caller's bytes without copying them, so they must stay unchanged during
        // the call. The size sets the end and no terminator is needed. For a size of 0 the parser
        // gets an empty literal, whatever pointer was passed.
        const std::string_view text(size > 0 ? bytes : "", size);
        if (!vqtrack::ParseMotBytes(shown, text, &held->rows, message))
            return VQSORT_MOT_E_MALFORMED;
        if (kind == VQSORT_MOT_GROUND_TRUTH &&
            !vqtrack::CheckGroundTruthRows(shown, held->rows, message))
            return VQSORT_MOT_E_MALFORMED;
        *rows = held.release();
        return VQSORT_MOT_OK;
    });
}

int vqsort_mot_rows_from_values(const double* values, int64_t count, int32_t columns,
                                vqsort_mot_rows** rows, char* error, size_t error_size) {
    if (rows != nullptr) *rows = nullptr;
    return Guarded("storing the rows", error, error_size, [&](std::string* message) {
        // A null rows pointer ends the test before ValuesArgumentsOk can write anything, which is
        // how the next line tells the two failures apart.
        if (rows == nullptr ||
            !ValuesArgumentsOk(values, count, columns, VQSORT_MOT_COLUMNS_MAX, message)) {
            if (message->empty()) *message = "rows_from_values: null rows";
            return VQSORT_MOT_E_ARGUMENT;
        }
        auto held = std::make_unique<vqsort_mot_rows>();
        *message = RowsOfValues(values, count, columns, &held->rows);
        // A bad value inside a row is malformed input, while a wrong shape of the array itself was
        // already refused above as an argument error.
        if (!message->empty()) return VQSORT_MOT_E_MALFORMED;
        *rows = held.release();
        return VQSORT_MOT_OK;
    });
}

int64_t vqsort_mot_rows_count(const vqsort_mot_rows* rows) {
    // Null counts as no rows. vqsort_mot_format_values relies on this when it is called without
    // texts.
    return rows == nullptr ? 0 : static_cast<int64_t>(rows->rows.size());
}

// Whether [first, first + count) lies within the rows.
static bool RangeOk(const vqsort_mot_rows* rows, int64_t first, int64_t count) {
    // The end is compared by subtraction, so a huge first plus count cannot overflow. With 10
    // rows, first 8 and count 3 fail because 3 is more than 10 - 8. First 10 with count 0 passes
    // as an empty range.
    return rows != nullptr && first >= 0 && count >= 0 &&
           first <= static_cast<int64_t>(rows->rows.size()) &&
           count <= static_cast<int64_t>(rows->rows.size()) - first;
}

int vqsort_mot_rows_values(const vqsort_mot_rows* rows, int64_t first, int64_t count,
                           int32_t columns, double* out) {
    // Nothing is allocated here, so the call runs outside Guarded and answers with a status alone.
    // All checks come before the first write, and out needs room for count * columns doubles.
    if (!RangeOk(rows, first, count) || (count > 0 && out == nullptr) ||
        columns < VQSORT_MOT_COLUMNS_MIN || columns > VQSORT_MOT_COLUMNS_MAX)
        return VQSORT_MOT_E_ARGUMENT;
    for (int64_t i = 0; i < count; ++i) {
        const MotRow& r = rows->rows[static_cast<size_t>(first + i)];
        double* v = out + i * columns;
        v[VQSORT_MOT_COLUMN_FRAME] = static_cast<double>(r.frame);
        // A double is exact for whole numbers only up to 2^53, so a larger id is rounded here.
        // vqsort_mot_rows_ids gives the same ids as integers.
        v[VQSORT_MOT_COLUMN_ID] = static_cast<double>(r.id);
        v[VQSORT_MOT_COLUMN_LEFT] = r.left;
        v[VQSORT_MOT_COLUMN_TOP] = r.top;
        v[VQSORT_MOT_COLUMN_WIDTH] = r.width;
        v[VQSORT_MOT_COLUMN_HEIGHT] = r.height;
        v[VQSORT_MOT_COLUMN_CONF] = r.conf;
        // Columns beyond the smallest set are written only where the caller's rows are wide
        // enough. Without these tests a narrow array would have its next row, or the memory after
        // its end, overwritten.
        if (columns > VQSORT_MOT_COLUMN_LINE)
            v[VQSORT_MOT_COLUMN_LINE] = static_cast<double>(r.line);
        if (columns > VQSORT_MOT_COLUMN_X) v[VQSORT_MOT_COLUMN_X] = r.x;
        if (columns > VQSORT_MOT_COLUMN_Y) v[VQSORT_MOT_COLUMN_Y] = r.y;
    }
    return VQSORT_MOT_OK;
}

int vqsort_mot_rows_ids(const vqsort_mot_rows* rows, int64_t first, int64_t count, int64_t* frames,
                        int64_t* ids) {
    if (!RangeOk(rows, first, count)) return VQSORT_MOT_E_ARGUMENT;
    for (int64_t i = 0; i < count; ++i) {
        const MotRow& r = rows->rows[static_cast<size_t>(first + i)];
        // Either array may be null when only the other is wanted. The index i counts from the
        // start of the range, not from the start of the rows.
        if (frames != nullptr) frames[i] = r.frame;
        if (ids != nullptr) ids[i] = r.id;
    }
    return VQSORT_MOT_OK;
}

void vqsort_mot_rows_free(vqsort_mot_rows* rows) {
    delete rows;
}

int vqsort_mot_rows_format(const vqsort_mot_rows* rows, vqsort_mot_buffer** out, char* error,
                           size_t error_size) {
    if (out != nullptr) *out = nullptr;
    return Guarded("formatting the rows", error, error_size, [&](std::string* message) {
        if (rows == nullptr || out == nullptr) {
            *message = "rows_format: null rows or out";
            return VQSORT_MOT_E_ARGUMENT;
        }
        return NewBuffer(vqtrack::FormatMotRows(rows->rows), out);
    });
}

int vqsort_mot_format_values(const double* values, int64_t count, int32_t columns,
                             const int64_t* source, const vqsort_mot_rows* texts,
                             vqsort_mot_buffer** out, char* error, size_t error_size) {
    if (out != nullptr) *out = nullptr;
    return Guarded("formatting the rows", error, error_size, [&](std::string* message) {
        // The two comparisons with null must agree: source and texts come together or not at all,
        // since each index in source points into texts.
        if (out == nullptr || (source == nullptr) != (texts == nullptr) ||
            !ValuesArgumentsOk(values, count, columns, std::numeric_limits<int32_t>::max(),
                               message)) {
            if (message->empty()) *message = "format_values: a null out, or source without texts";
            return VQSORT_MOT_E_ARGUMENT;
        }
        std::vector<MotRow> rows;
        rows.reserve(static_cast<size_t>(count));
        // Zero when texts is null. In that case source is null too, and the lookup below is
        // skipped.
        const int64_t n_texts = vqsort_mot_rows_count(texts);
        for (int64_t i = 0; i < count; ++i) {
            // The row is read with the smallest column count but stepped over with the real one,
            // so a caller may keep columns of its own at the end of each row. They are neither
            // checked nor written out.
            MotRow row{};
            *message = RowOfValues(values + i * columns, VQSORT_MOT_COLUMNS_MIN, i, &row);
            if (!message->empty()) return VQSORT_MOT_E_MALFORMED;
            // A negative source marks a row that has no original, and it is formatted from its
            // numbers alone.
            if (source != nullptr && source[i] >= 0) {
                if (source[i] >= n_texts) {
                    *message = "row " + std::to_string(i) + ": source " +
                               std::to_string(source[i]) + " is beyond the " +
                               std::to_string(n_texts) + " rows of texts";
                    return VQSORT_MOT_E_ARGUMENT;
                }
                // The box text covers four numbers as one piece, so it is taken over only if all
                // four are equal. If left moves from 10 to 10.5, the box loses its old text even
                // though top, width and height still match.
                const MotRow& s = texts->rows[static_cast<size_t>(source[i])];
                // A number's text is repeated only where the number is that text's.
                if (s.left == row.left && s.top == row.top && s.width == row.width &&
                    s.height == row.height)
                    row.box_text = s.box_text;
                // Judged apart from the box: a row that has moved but kept its confidence still
                // keeps that text.
                if (s.conf == row.conf) row.conf_text = s.conf_text;
            }
            rows.push_back(std::move(row));
        }
        return NewBuffer(vqtrack::FormatMotRows(rows), out);
    });
}

int vqsort_mot_rows_interpolate(vqsort_mot_rows* rows, int32_t max_gap, char* error,
                                size_t error_size) {
    return Guarded("interpolating", error, error_size, [&](std::string* message) {
        // A gap of 0 is within the accepted range. The upper limit equals the tool's own, as
        // asserted near the top.
        if (rows == nullptr || max_gap < 0 || max_gap > VQSORT_MOT_MAX_INTERPOLATE) {
            *message = "interpolate: null rows, or a gap outside 0 to " +
                       std::to_string(VQSORT_MOT_MAX_INTERPOLATE);
            return VQSORT_MOT_E_ARGUMENT;
        }
        // On a copy: rows that run out of memory half way stay as they were.
        std::vector<MotRow> work = rows->rows;
        vqtrack::InterpolateTracks(max_gap, &work);
        // Swapping vectors cannot fail, so the handle changes in a single step after all the work
        // that can throw, and the old rows are released together with work. Callers should read
        // the row count again, as earlier counts and indexes may no longer fit.
        rows->rows.swap(work);
        return VQSORT_MOT_OK;
    });
}

int vqsort_mot_rows_smooth(vqsort_mot_rows* rows, char* error, size_t error_size) {
    return Guarded("smoothing", error, error_size, [&](std::string* message) {
        if (rows == nullptr) {
            *message = "smooth: null rows";
            return VQSORT_MOT_E_ARGUMENT;
        }
        // Starts at 1, so empty and single-row sets pass. Equal neighbouring frames are in order
        // too; frames 1, 3, 2 are refused with row 2 named, counting from zero.
        for (size_t i = 1; i < rows->rows.size(); ++i) {
            if (rows->rows[i].frame < rows->rows[i - 1].frame) {
                *message =
                    "smooth: the rows are not sorted by frame (row " + std::to_string(i) + ")";
                return VQSORT_MOT_E_ARGUMENT;
            }
        }
        // Smooths a copy and swaps it in at the end, for the same reason as interpolation: a
        // failure half way leaves the handle's rows as they were.
        std::vector<MotRow> work = rows->rows;
        vqtrack::SmoothTracks(&work);
        rows->rows.swap(work);
        return VQSORT_MOT_OK;
    });
}

// seqinfo.ini's record from the tool's.
static void ToSeqInfo(const vqtrack::SeqInfo& s, vqsort_mot_seqinfo* info) {
    *info = vqsort_mot_seqinfo{};
    // Keeps one byte of the fixed array for the terminator. A name of exactly
    // VQSORT_MOT_NAME_CAPACITY - 1 bytes still fits whole, and one byte more is cut and flagged in
    // name_truncated.
    const size_t n =
        s.name.size() < VQSORT_MOT_NAME_CAPACITY - 1 ? s.name.size() : VQSORT_MOT_NAME_CAPACITY - 1;
    std::memcpy(info->name, s.name.data(), n);
    info->name[n] = '\0';
    info->name_truncated = n < s.name.size() ? 1 : 0;
    info->length = s.length;
    info->width = s.width;
    info->height = s.height;
    info->frame_rate = s.frame_rate;
}

int vqsort_mot_seqinfo_read_file(const char* path, vqsort_mot_seqinfo* info, char* error,
                                 size_t error_size) {
    return Guarded("reading seqinfo.ini", error, error_size, [&](std::string* message) {
        if (path == nullptr || info == nullptr) {
            *message = "seqinfo_read_file: a null path or info";
            return VQSORT_MOT_E_ARGUMENT;
        }
        vqtrack::SeqInfo s{};
        const int st = StatusOf(vqtrack::ReadSeqInfo(path, &s, message));
        // The caller's record is written only after a successful read, so a failure leaves its
        // earlier contents alone.
        if (st == VQSORT_MOT_OK) ToSeqInfo(s, info);
        return st;
    });
}

int vqsort_mot_seqinfo_read_bytes(const char* name, const char* bytes, size_t size,
                                  vqsort_mot_seqinfo* info, char* error, size_t error_size) {
    return Guarded("reading seqinfo.ini", error, error_size, [&](std::string* message) {
        if ((bytes == nullptr && size > 0) || info == nullptr) {
            *message = "seqinfo_read_bytes: null bytes or info";
            return VQSORT_MOT_E_ARGUMENT;
        }
        vqtrack::SeqInfo s{};
        // Takes exactly size bytes, so the caller's data needs no terminator of its own.
        const std::string text(size > 0 ? bytes : "", size);
        if (!vqtrack::ParseSeqInfoText(name != nullptr ? name : kBytesName, text, &s, message))
            return VQSORT_MOT_E_MALFORMED;
        ToSeqInfo(s, info);
        return VQSORT_MOT_OK;
    });
}

void vqsort_mot_options_init_sized(vqsort_mot_options* o, size_t size) {
    // There is no status to return, so a null record, or one too small to hold even struct_size,
    // is left untouched.
    if (o == nullptr || size < sizeof(uint32_t)) return;
    vqsort_mot_options full;
    // Clears the padding between fields as well, so the bytes that CopyOut takes from this record
    // all have a set value.
    std::memset(&full, 0, sizeof(full));
    vqtrack::TrackOptions t = vqtrack::DefaultTrackOptions();
    FromTrackOptions(t, &full);
    CopyOut(&full, o, size);
}

int vqsort_mot_options_preset_sized(vqsort_mot_options* o, size_t size, const char* name,
                                    char* error, size_t error_size) {
    return Guarded("choosing the preset", error, error_size, [&](std::string* message) {
        // Stricter than the plain initialiser, which accepts a record of four bytes: a preset is
        // refused for a size that ToTrackOptions would later turn down.
        if (o == nullptr || name == nullptr || size < kOptionsMinSize) {
            *message = "options_preset: null options or name, or a record below " +
                       std::to_string(kOptionsMinSize) + " bytes";
            return VQSORT_MOT_E_ARGUMENT;
        }
        vqtrack::TrackOptions t = vqtrack::DefaultTrackOptions();
        // The preset is applied over fresh defaults, not over what the caller's record held, so
        // settings made before this call are replaced. Choose the preset first and change single
        // fields afterwards. An unknown name leaves the record as it was.
        if (!vqtrack::ApplyPreset(name, &t)) {
            *message = "preset takes " + vqtrack::PresetNames() + ", not '" + name + "'";
            return VQSORT_MOT_E_ARGUMENT;
        }
        vqsort_mot_options full;
        std::memset(&full, 0, sizeof(full));
        FromTrackOptions(t, &full);
        CopyOut(&full, o, size);
        return VQSORT_MOT_OK;
    });
}

int vqsort_mot_options_check(const vqsort_mot_options* o, char* error, size_t error_size) {
    return Guarded("checking the options", error, error_size, [&](std::string* message) {
        vqtrack::TrackOptions t;
        // Runs the same conversion as tracking does and throws the converted options away, so both
        // refuse the same records with the same message. A null record stands for the defaults and
        // is checked like any other.
        return ToTrackOptions(o, &t, message);
    });
}

int vqsort_mot_options_text(const vqsort_mot_options* o, vqsort_mot_buffer** out, char* error,
                            size_t error_size) {
    if (out != nullptr) *out = nullptr;
    return Guarded("describing the options", error, error_size, [&](std::string* message) {
        if (out == nullptr) {
            *message = "options_text: null out";
            return VQSORT_MOT_E_ARGUMENT;
        }
        // Describes the options after defaults have been filled in, so the text also covers fields
        // that a short or null record did not set.
        vqtrack::TrackOptions t;
        const int st = ToTrackOptions(o, &t, message);
        if (st != VQSORT_MOT_OK) return st;
        return NewBuffer(vqtrack::TrackingOptionsText(t), out);
    });
}

// Tracks `dets` into `result` as the tool does; the status and message of a failure.
static int TrackRows(const std::vector<MotRow>& dets, int64_t frames,
                     const vqsort_mot_options* options, vqtrack::SequenceResult* result,
                     std::string* message) {
    // Checked while the value is still 64 bits wide, because the cast to long below can narrow it
    // on platforms where long has 32 bits.
    if (frames < 0 || frames > VQSORT_MOT_MAX_FRAME) {
        *message = "frames must be from 0 to " + std::to_string(VQSORT_MOT_MAX_FRAME) + ", not " +
                   std::to_string(frames);
        return VQSORT_MOT_E_ARGUMENT;
    }
    vqtrack::TrackOptions t;
    const int st = ToTrackOptions(options, &t, message);
    if (st != VQSORT_MOT_OK) return st;
    // On failure the tracker leaves its explanation in the result rather than in message, so it
    // has to be copied across before the result goes out of scope.
    if (!vqtrack::TrackSequence(dets, static_cast<long>(frames), t, nullptr, result)) {
        *message = result->error;
        return VQSORT_MOT_E_TRACKER;
    }
    return VQSORT_MOT_OK;
}

int vqsort_mot_track(const vqsort_mot_rows* detections, int64_t frames,
                     const vqsort_mot_options* options, vqsort_mot_rows** result,
                     vqsort_mot_stats* stats, char* error, size_t error_size) {
    if (result != nullptr) *result = nullptr;
    return Guarded("tracking", error, error_size, [&](std::string* message) {
        if (detections == nullptr || result == nullptr) {
            *message = "track: null detections or result";
            return VQSORT_MOT_E_ARGUMENT;
        }
        vqtrack::SequenceResult r;
        // The detections are passed as a const reference and stay with their handle, so the same
        // rows can be tracked again with other options.
        const int st = TrackRows(detections->rows, frames, options, &r, message);
        if (st != VQSORT_MOT_OK) return st;
        // Must come before the rows are moved into the new handle, since Stats takes the number of
        // boxes from them.
        Stats(r, stats);
        *result = new vqsort_mot_rows{std::move(r.rows)};
        return VQSORT_MOT_OK;
    });
}

int vqsort_mot_track_bytes(const char* name, const char* bytes, size_t size, int64_t frames,
                           const vqsort_mot_options* options, vqsort_mot_buffer** result,
                           vqsort_mot_stats* stats, char* error, size_t error_size) {
    if (result != nullptr) *result = nullptr;
    return Guarded("tracking", error, error_size, [&](std::string* message) {
        if ((bytes == nullptr && size > 0) || result == nullptr) {
            *message = "track_bytes: null bytes or result";
            return VQSORT_MOT_E_ARGUMENT;
        }
        // Parsed before the frame count and the options are looked at, so when several inputs are
        // wrong the bytes are reported first.
        std::vector<MotRow> dets;
        if (!vqtrack::ParseMotBytes(name != nullptr ? name : kBytesName,
                                    std::string_view(size > 0 ? bytes : "", size), &dets, message))
            return VQSORT_MOT_E_MALFORMED;
        if (frames < 0 || frames > VQSORT_MOT_MAX_FRAME) {
            *message = "frames must be from 0 to " + std::to_string(VQSORT_MOT_MAX_FRAME) +
                       ", not " + std::to_string(frames);
            return VQSORT_MOT_E_ARGUMENT;
        }
        // The checks of TrackRows are repeated here rather than called, because that function
        // takes its detections as const and these are to be moved. A change to the checks has to
        // be made in both places.
        vqtrack::TrackOptions t;
        int st = ToTrackOptions(options, &t, message);
        if (st != VQSORT_MOT_OK) return st;
        vqtrack::SequenceResult r;
        // The detections' text moves into the result rows: no copy of it is made.
        if (!vqtrack::TrackSequence(std::move(dets), static_cast<long>(frames), t, nullptr, &r)) {
            *message = r.error;
            return VQSORT_MOT_E_TRACKER;
        }
        Stats(r, stats);
        std::string text = vqtrack::FormatMotRows(r.rows);
        // Swapping with an empty vector gives the memory back at once, where clear would keep the
        // capacity. The text is complete by now and Stats has counted the rows, so nothing needs
        // them any more.
        std::vector<MotRow>().swap(r.rows);
        st = NewBuffer(std::move(text), result);
        return st;
    });
}

int vqsort_mot_score_with_dropped(const vqsort_mot_rows* truth, const vqsort_mot_rows* result,
                                  int64_t last_frame, int32_t rule, vqsort_mot_counts* counts,
                                  int64_t* dropped, char* error, size_t error_size) {
    return Guarded("scoring", error, error_size, [&](std::string* message) {
        // A last frame of 0 is allowed and asks for the value to be worked out below; only
        // negative ones are refused.
        if (truth == nullptr || result == nullptr || counts == nullptr || last_frame < 0) {
            *message = "score: null truth, result or counts, or a negative last frame";
            return VQSORT_MOT_E_ARGUMENT;
        }
        if (!KnownRule(rule)) {
            *message = "score: the rule is VQSORT_MOT_RULE_MOT15 or VQSORT_MOT_RULE_MOT17, not " +
                       std::to_string(rule);
            return VQSORT_MOT_E_ARGUMENT;
        }
        long last = static_cast<long>(last_frame);
        // The last frame becomes the highest one found on either side: truth ending at 100 and
        // results ending at 120 give 120. Both loops are needed, as either side may run longer,
        // and with no rows at all it stays 0.
        if (last == 0) {
            for (const MotRow& r : truth->rows) last = std::max(last, r.frame);
            for (const MotRow& r : result->rows) last = std::max(last, r.frame);
        }
        vqtrack::MetricCounts m{};
        if (!vqtrack::ScoreSequence(truth->rows, result->rows, last, &m, message, RuleOf(rule)))
            return VQSORT_MOT_E_SCORE;
        *counts = FromCounts(m);
        // Handed back separately because FromCounts does not carry this number. Like the counts,
        // it is written only when scoring has succeeded.
        if (dropped != nullptr) *dropped = m.boxes_dropped;
        return VQSORT_MOT_OK;
    });
}

int vqsort_mot_score(const vqsort_mot_rows* truth, const vqsort_mot_rows* result,
                     int64_t last_frame, int32_t rule, vqsort_mot_counts* counts, char* error,
                     size_t error_size) {
    // The null stands for dropped: a caller of this shorter form gets the same counts but not the
    // number of dropped boxes.
    return vqsort_mot_score_with_dropped(truth, result, last_frame, rule, counts, nullptr, error,
                                         error_size);
}

void vqsort_mot_counts_add(const vqsort_mot_counts* add, vqsort_mot_counts* sum) {
    if (add == nullptr || sum == nullptr) return;
    // Both records are converted to copies before the sum is written back, so add and sum may be
    // the same record, which then has itself added. A null on either side leaves the sum
    // unchanged.
    vqtrack::MetricCounts s = ToCounts(*sum);
    vqtrack::AddCounts(ToCounts(*add), &s);
    *sum = FromCounts(s);
}

void vqsort_mot_scores_of(const vqsort_mot_counts* counts, vqsort_mot_scores* scores) {
    if (counts == nullptr || scores == nullptr) return;
    // The scores are worked out from counts alone. For several sequences, add the counts first and
    // call this once on the sum, as the overall line of the table does, since an average of
    // finished scores would weight short and long sequences alike.
    const vqtrack::MetricScores s = vqtrack::ScoresOf(ToCounts(*counts));
    *scores = vqsort_mot_scores{};
    scores->hota = s.hota;
    scores->deta = s.deta;
    scores->assa = s.assa;
    scores->loca = s.loca;
    scores->mota = s.mota;
    scores->motp = s.motp;
    scores->idf1 = s.idf1;
    scores->idp = s.idp;
    scores->idr = s.idr;
    // From here on the values are plain counts copied from the input record, not results of
    // ScoresOf. The ids field holds the identity switches (idsw), not a number of identities.
    scores->ids = counts->idsw;
    scores->fp = counts->fp;
    scores->fn = counts->fn;
    scores->mt = counts->mt;
    scores->pt = counts->pt;
    scores->ml = counts->ml;
    scores->frag = counts->frag;
    scores->gt = counts->gt;
    scores->boxes = counts->boxes;
    scores->tp = counts->tp;
}

int vqsort_mot_metrics_json_rule(const char* const* names, const vqsort_mot_counts* counts,
                                 const int64_t* dropped, int64_t n, int32_t rule,
                                 vqsort_mot_buffer** out, char* error, size_t error_size) {
    if (out != nullptr) *out = nullptr;
    return Guarded("writing the scores", error, error_size, [&](std::string* message) {
        std::vector<vqtrack::NamedCounts> lines;
        vqtrack::MetricCounts total{};
        // A null out skips NamedCountsOf, so an empty message in the next line can only mean that
        // out was null.
        if (out == nullptr || !NamedCountsOf(names, counts, dropped, n, &lines, &total, message)) {
            if (message->empty()) *message = "metrics_json: null out";
            return VQSORT_MOT_E_ARGUMENT;
        }
        // Has to precede RuleOf, which would otherwise write the scores of an unknown rule under
        // MOT15.
        if (!KnownRule(rule)) {
            *message =
                "metrics_json: the rule is VQSORT_MOT_RULE_MOT15 or VQSORT_MOT_RULE_MOT17, "
                "not " +
                std::to_string(rule);
            return VQSORT_MOT_E_ARGUMENT;
        }
        return NewBuffer(vqtrack::FormatMetricsJson(lines, total, RuleOf(rule)), out);
    });
}

int vqsort_mot_metrics_json(const char* const* names, const vqsort_mot_counts* counts, int64_t n,
                            vqsort_mot_buffer** out, char* error, size_t error_size) {
    // The null is the dropped array, so each line keeps a dropped count of zero, and the rule is
    // fixed to MOT15.
    return vqsort_mot_metrics_json_rule(names, counts, nullptr, n, VQSORT_MOT_RULE_MOT15, out,
                                        error, error_size);
}

int vqsort_mot_metrics_table(const char* const* names, const vqsort_mot_counts* counts, int64_t n,
                             int32_t overall, vqsort_mot_buffer** out, char* error,
                             size_t error_size) {
    if (out != nullptr) *out = nullptr;
    const int64_t* const dropped = nullptr;  // the table shows none
    return Guarded("writing the scores", error, error_size, [&](std::string* message) {
        std::vector<vqtrack::NamedCounts> lines;
        vqtrack::MetricCounts total{};
        if (out == nullptr || !NamedCountsOf(names, counts, dropped, n, &lines, &total, message)) {
            if (message->empty()) *message = "metrics_table: null out";
            return VQSORT_MOT_E_ARGUMENT;
        }
        // Added after the total is complete, so the overall line does not count itself. With n
        // equal to 0 the table consists of this line alone, with counts of zero.
        if (overall != 0) lines.push_back(vqtrack::NamedCounts{"overall", total});
        return NewBuffer(vqtrack::FormatMetricsTable(lines), out);
    });
}

const char* vqsort_mot_strerror(int code) {
    // Each branch returns a string literal, so the text lasts as long as the library is loaded,
    // must not be freed and is never null, even for an unknown code. The detail of a particular
    // failure is in the error buffer of the call.
    switch (code) {
        case VQSORT_MOT_OK:
            return "success";
        case VQSORT_MOT_E_UNREADABLE:
            return "a file could not be read";
        case VQSORT_MOT_E_MALFORMED:
            return "malformed input";
        case VQSORT_MOT_E_ARGUMENT:
            return "an argument or option out of range";
        case VQSORT_MOT_E_NOMEM:
            return "out of memory";
        case VQSORT_MOT_E_TRACKER:
            return "the tracker failed";
        case VQSORT_MOT_E_SCORE:
            return "the scores cannot be computed";
        default:
            return "unknown status";
    }
}

const char* vqsort_mot_version(void) {
    // Reports the version of the core library rather than a number kept for this interface.
    return vqsort_version();
}

}  // extern "C"
