// The readers of MOTChallenge text (detection lines and seqinfo.ini) through libVqSORTmot's C
// interface, and the number grammar, on any bytes. The first byte picks the reader (or a single
// number), the rest is the file (or the number's text). The C interface gives the tool's rows,
// messages and bytes; accepted rows hold what the format promises, come back unchanged through
// the result writer, text and values alike, and track and score without a failure; a rejected
// file gets one "NAME:LINE: ..." message in which no byte is invisible.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "mot_io.h"
#include "vqsort_mot.h"

namespace {

const char* const kTarget = "fuzz_mot_io";
const char kName[] = "in.txt";
// Relative error allowed between a number and its "%.15g" text read back.
constexpr double kFormatTolerance = 1e-14;
constexpr double kLargestComputed = 1e300;
// Room for any message of the C interface: a longer one is cut, which the fuzzer would see.
constexpr size_t kErrorRoom = 4096;
// Inputs tracked and scored through the C interface: small ones, so that each run stays quick.
constexpr int64_t kTrackedRowsMax = 2000;
constexpr long kTrackedFramesMax = 5000;

void Expect(bool ok, const std::string& what) {
    if (!ok) FuzzFail(kTarget, what);
}

bool SameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

long CountLines(const std::string& text) {
    long lines = 0;
    for (char c : text) lines += c == '\n';
    return lines + (text.empty() || text.back() == '\n' ? 0 : 1);
}

// "NAME: ..." or "NAME:LINE: ..." with 1 <= LINE <= `lines`, and nothing a terminal hides.
void CheckMessage(const std::string& error, long lines, bool line_required) {
    const std::string prefix = std::string(kName) + ":";
    Expect(error.compare(0, prefix.size(), prefix) == 0, "message without the name: " + error);
    size_t i = prefix.size();
    if (i < error.size() && error[i] >= '0' && error[i] <= '9') {
        const long line = std::strtol(error.c_str() + i, nullptr, 10);
        Expect(line >= 1 && line <= lines, "message names a line outside the file: " + error);
        while (i < error.size() && error[i] >= '0' && error[i] <= '9') ++i;
        Expect(i < error.size() && error[i] == ':', "line number not followed by ':': " + error);
        ++i;
    } else {
        Expect(!line_required, "message without a line: " + error);
    }
    Expect(error.compare(i, 1, " ") == 0 && error.size() > i + 1, "empty message: " + error);
    for (char c : error) {
        const unsigned char u = static_cast<unsigned char>(c);
        Expect(u >= 0x20 && u < 0x7f, "message carries an invisible byte");
    }
}

// The comma-separated pieces of `text`.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        const size_t comma = text.find(',', pos);
        parts.push_back(text.substr(pos, comma == std::string::npos ? comma : comma - pos));
        if (comma == std::string::npos) return parts;
        pos = comma + 1;
    }
}

void CheckRow(const vqtrack::MotRow& r) {
    Expect(r.frame >= 1 && r.frame <= vqtrack::kMaxFrame, "frame out of range");
    for (double v : {r.left, r.top, r.width, r.height, r.conf})
        Expect(std::isfinite(v), "a number that is not finite");
    Expect(r.width >= 0 && r.height >= 0, "a negative size");
    // The kept text is the numbers' own: the value is what that text reads as.
    const std::vector<std::string> box = Split(r.box_text);
    Expect(box.size() == 4, "box text without four numbers: " + r.box_text);
    const double values[] = {r.left, r.top, r.width, r.height};
    for (size_t i = 0; i < box.size() && i < 4; ++i)
        Expect(SameBits(std::strtod(box[i].c_str(), nullptr), values[i]),
               "box text reads as another value: " + r.box_text);
    Expect(!r.conf_text.empty() && SameBits(std::strtod(r.conf_text.c_str(), nullptr), r.conf),
           "conf text reads as another value: " + r.conf_text);
}

bool SameRow(const vqtrack::MotRow& a, const vqtrack::MotRow& b) {
    return a.frame == b.frame && a.id == b.id && SameBits(a.left, b.left) &&
           SameBits(a.top, b.top) && SameBits(a.width, b.width) && SameBits(a.height, b.height) &&
           SameBits(a.conf, b.conf) && a.box_text == b.box_text && a.conf_text == b.conf_text;
}

// The 8th and 9th fields too (the ground truth's class and visibility), which result rows do
// not carry through the writer.
bool SameFields(const vqtrack::MotRow& a, const vqtrack::MotRow& b) {
    return SameRow(a, b) && SameBits(a.x, b.x) && SameBits(a.y, b.y);
}

// What the result writer keeps of a row: all but x and y, which result rows write as -1.
bool SameWrittenRow(const vqtrack::MotRow& a, const vqtrack::MotRow& b) {
    vqtrack::MotRow c = b;
    c.x = a.x;
    c.y = a.y;
    return SameRow(a, c);
}

bool Close(double a, double b) {
    return std::fabs(a - b) <= kFormatTolerance * std::fmax(std::fabs(a), std::fabs(b));
}

// The C interface's reading of the text: its status and message, and its rows' values and
// written bytes, against the C++ reading's. Accepted rows are tracked and scored there too.
void CheckCInterface(const std::string& text, bool read, const std::string& error,
                     const std::vector<vqtrack::MotRow>& rows) {
    vqsort_mot_rows* handle = nullptr;
    char message[kErrorRoom];
    const int st = vqsort_mot_read_bytes(kName, text.data(), text.size(), VQSORT_MOT_DETECTIONS,
                                         &handle, message, sizeof(message));
    Expect(st == (read ? VQSORT_MOT_OK : VQSORT_MOT_E_MALFORMED),
           "the C interface's status differs from the reading");
    Expect(std::string(message) == (read ? "" : error), "the C interface's message differs");
    if (!read) {
        Expect(handle == nullptr, "a refused file gave rows");
        return;
    }
    const int64_t n = vqsort_mot_rows_count(handle);
    Expect(n == static_cast<int64_t>(rows.size()), "the C interface's row count differs");
    std::vector<double> values(static_cast<size_t>(n) * VQSORT_MOT_COLUMNS_MAX);
    std::vector<int64_t> frames(static_cast<size_t>(n)), ids(static_cast<size_t>(n));
    Expect(vqsort_mot_rows_values(handle, 0, n, VQSORT_MOT_COLUMNS_MAX, values.data()) == 0 &&
               vqsort_mot_rows_ids(handle, 0, n, frames.data(), ids.data()) == 0,
           "the C interface refused its own rows");
    for (size_t i = 0; i < rows.size() && i < static_cast<size_t>(n); ++i) {
        const double* v = &values[i * VQSORT_MOT_COLUMNS_MAX];
        const vqtrack::MotRow& r = rows[i];
        Expect(frames[i] == r.frame && ids[i] == r.id &&
                   SameBits(v[VQSORT_MOT_COLUMN_LEFT], r.left) &&
                   SameBits(v[VQSORT_MOT_COLUMN_TOP], r.top) &&
                   SameBits(v[VQSORT_MOT_COLUMN_WIDTH], r.width) &&
                   SameBits(v[VQSORT_MOT_COLUMN_HEIGHT], r.height) &&
                   SameBits(v[VQSORT_MOT_COLUMN_CONF], r.conf) &&
                   SameBits(v[VQSORT_MOT_COLUMN_X], r.x) && SameBits(v[VQSORT_MOT_COLUMN_Y], r.y) &&
                   v[VQSORT_MOT_COLUMN_LINE] == static_cast<double>(r.line),
               "the C interface's values differ from the reading's");
    }
    vqsort_mot_buffer* out = nullptr;
    Expect(vqsort_mot_rows_format(handle, &out, nullptr, 0) == 0 &&
               std::string(vqsort_mot_buffer_data(out), vqsort_mot_buffer_size(out)) ==
                   vqtrack::FormatMotRows(rows),
           "the C interface writes other bytes");
    vqsort_mot_buffer_free(out);

    long last = 0;
    for (const vqtrack::MotRow& r : rows) last = std::max(last, r.frame);
    if (n <= kTrackedRowsMax && last <= kTrackedFramesMax) {
        // Tracked with the "mot" preset (every offline step) and scored against the rows read
        // as a result: any numbers track and score, or get a reason; never a crash.
        vqsort_mot_options o;
        Expect(vqsort_mot_options_preset(&o, "mot", nullptr, 0) == 0, "the preset is refused");
        o.detect_every = 1 + static_cast<int32_t>(text.size() % 3);
        vqsort_mot_rows* result = nullptr;
        const int tracked =
            vqsort_mot_track(handle, 0, &o, &result, nullptr, message, sizeof(message));
        Expect(tracked == VQSORT_MOT_OK, std::string("tracking failed: ") + message);
        vqsort_mot_counts counts;
        const int scored = vqsort_mot_score(result, result, 0, VQSORT_MOT_RULE_MOT15, &counts,
                                            message, sizeof(message));
        Expect(scored == VQSORT_MOT_OK || scored == VQSORT_MOT_E_SCORE,
               std::string("scoring failed: ") + message);
        if (scored == VQSORT_MOT_OK) {
            vqsort_mot_scores scores;
            vqsort_mot_scores_of(&counts, &scores);
            for (double v : {scores.hota, scores.mota, scores.idf1, scores.motp})
                Expect(std::isfinite(v), "a score that is not finite");
        }
        vqsort_mot_rows_free(result);
    }
    vqsort_mot_rows_free(handle);
}

void FuzzDetections(const std::string& text) {
    std::vector<vqtrack::MotRow> rows, general;
    std::string error, general_error;
    const bool read = vqtrack::ParseMotText(kName, text, &rows, &error);
    CheckCInterface(text, read, error, rows);
    // The one-pass reading of plain lines and the general one agree, row for row, bit for bit.
    Expect(vqtrack::ParseMotTextGenerally(kName, text, &general, &general_error) == read,
           "the plain and general readings differ on the file");
    Expect(error == general_error, "the plain and general readings say different things");
    Expect(general.size() == rows.size(), "the plain and general readings differ in rows");
    for (size_t i = 0; i < rows.size() && i < general.size(); ++i)
        Expect(SameFields(rows[i], general[i]) && rows[i].line == general[i].line,
               "the plain and general readings differ in a row");
    if (!read) {
        CheckMessage(error, CountLines(text), true);
        return;
    }
    long previous_line = 0;
    for (const vqtrack::MotRow& r : rows) {
        CheckRow(r);
        Expect(r.line > previous_line && r.line <= CountLines(text), "line numbers out of order");
        previous_line = r.line;
    }

    // The result writer's text reads back as the same rows and writes the same text again.
    const std::string out = vqtrack::FormatMotRows(rows);
    std::vector<vqtrack::MotRow> back;
    Expect(vqtrack::ParseMotText(kName, out, &back, &error), "written rows do not read: " + error);
    Expect(back.size() == rows.size(), "written rows read back as another count");
    for (size_t i = 0; i < back.size() && i < rows.size(); ++i)
        Expect(SameWrittenRow(back[i], rows[i]), "a row changed through the writer: " + out);
    Expect(vqtrack::FormatMotRows(back) == out, "the writer's text is not stable");

    // Computed numbers ("%.15g") read back too, within the digits they keep. (Rounded to 15
    // digits, the largest doubles would overflow: the tool computes nothing near them.)
    std::vector<vqtrack::MotRow> kept;
    for (vqtrack::MotRow r : rows) {
        bool moderate = true;
        for (double v : {r.left, r.top, r.width, r.height, r.conf})
            moderate = moderate && std::fabs(v) < kLargestComputed;
        if (!moderate) continue;
        r.box_text.clear();
        r.conf_text.clear();
        kept.push_back(r);
    }
    rows.swap(kept);
    const std::string computed = vqtrack::FormatMotRows(rows);
    Expect(vqtrack::ParseMotText(kName, computed, &back, &error),
           "computed numbers do not read: " + error);
    Expect(back.size() == rows.size(), "computed rows read back as another count");
    for (size_t i = 0; i < back.size() && i < rows.size(); ++i) {
        const vqtrack::MotRow& a = rows[i];
        const vqtrack::MotRow& b = back[i];
        Expect(a.frame == b.frame && a.id == b.id && Close(a.left, b.left) && Close(a.top, b.top) &&
                   Close(a.width, b.width) && Close(a.height, b.height) && Close(a.conf, b.conf),
               "a computed number lost more than its last digits: " + computed);
    }
}

void FuzzSeqInfo(const std::string& text) {
    vqtrack::SeqInfo info;
    std::string error;
    const bool read = vqtrack::ParseSeqInfoText(kName, text, &info, &error);
    vqsort_mot_seqinfo c_info;
    char message[kErrorRoom];
    const int st = vqsort_mot_seqinfo_read_bytes(kName, text.data(), text.size(), &c_info, message,
                                                 sizeof(message));
    Expect(st == (read ? VQSORT_MOT_OK : VQSORT_MOT_E_MALFORMED) &&
               std::string(message) == (read ? "" : error),
           "the C interface reads seqinfo.ini otherwise");
    if (read)
        Expect(c_info.length == info.length && c_info.width == info.width &&
                   c_info.height == info.height &&
                   // The name's bytes as they are, a NUL among them included.
                   info.name.compare(
                       0, VQSORT_MOT_NAME_CAPACITY - 1, c_info.name,
                       std::min(info.name.size(), size_t{VQSORT_MOT_NAME_CAPACITY - 1})) == 0 &&
                   c_info.name_truncated == (info.name.size() > VQSORT_MOT_NAME_CAPACITY - 1),
               "the C interface's seqinfo.ini differs");
    if (!read) {
        CheckMessage(error, CountLines(text), false);
        return;
    }
    Expect(info.length >= 0 && info.length <= vqtrack::kMaxFrame, "seqLength out of range");
    Expect(info.width >= 0 && info.height >= 0, "negative image size");
    Expect(info.length > 0 || info.width > 0 || info.height > 0, "accepted without any key");
}

// The number grammar, written out again as plainly as it reads: [+-] digits [. digits] or
// [+-] . digits, then [eE [+-] digits], nothing else.
bool OracleIsDecimal(const std::string& t) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t int_begin = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    size_t digits = i - int_begin;
    if (i < t.size() && t[i] == '.') {
        const size_t frac_begin = ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
        digits += i - frac_begin;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        const size_t exp_begin = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
        if (i == exp_begin) return false;
    }
    return i == t.size();
}

// Exponents beyond this make every nonzero value far beyond 64 bits or far from whole.
constexpr long kOracleExponentCap = 100000;
// Digits of the largest magnitudes of a 64-bit integer, positive and negative.
const char kMaxPositive[] = "9223372036854775807";
const char kMaxNegative[] = "9223372036854775808";

enum class OracleWhole { kYes, kNo, kTooLarge };

// A decimal (OracleIsDecimal) as an integer, by its digits alone: the digit string and where
// its point falls, no arithmetic. *text is the integer in plain decimal when whole and in range.
OracleWhole OracleInteger(const std::string& t, std::string* text) {
    size_t i = 0;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    std::string digits;
    long point = 0;
    for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i, ++point)
        digits += t[i];
    if (i < t.size() && t[i] == '.')
        for (++i; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i)
            digits += t[i];
    if (i < t.size()) {  // the exponent
        ++i;
        bool exp_negative = false;
        if (t[i] == '+' || t[i] == '-') exp_negative = t[i++] == '-';
        long e = 0;
        for (; i < t.size(); ++i) e = std::min(kOracleExponentCap, e * 10 + (t[i] - '0'));
        point += exp_negative ? -e : e;
    }
    size_t lead = 0;
    while (lead < digits.size() && digits[lead] == '0') ++lead;
    digits.erase(0, lead);
    point -= static_cast<long>(lead);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.empty()) {
        *text = "0";
        return OracleWhole::kYes;
    }
    if (point < static_cast<long>(digits.size())) return OracleWhole::kNo;
    if (point > 19) return OracleWhole::kTooLarge;
    digits.append(static_cast<size_t>(point) - digits.size(), '0');
    const std::string limit = negative ? kMaxNegative : kMaxPositive;
    if (digits.size() == limit.size() && digits > limit) return OracleWhole::kTooLarge;
    *text = (negative ? "-" : "") + digits;
    return OracleWhole::kYes;
}

// One token through the number grammar: ParseDecimal accepts what the grammar says and gives
// strtod's double; as an id or a frame, a whole number is read exactly (its plain decimal text
// comes back), any other is refused.
void FuzzNumber(const std::string& token) {
    double v = 0;
    const bool grammar = OracleIsDecimal(token);
    Expect(vqtrack::ParseDecimal(token, &v) == grammar, "ParseDecimal and the grammar differ");
    if (!grammar) return;
    Expect(SameBits(v, std::strtod(token.c_str(), nullptr)), "ParseDecimal differs from strtod");

    std::string whole;
    const OracleWhole kind = OracleInteger(token, &whole);
    std::vector<vqtrack::MotRow> rows;
    std::string error;
    const bool id_read =
        vqtrack::ParseMotText(kName, "1," + token + ",1,2,3,4,0.5\n", &rows, &error);
    Expect(id_read == (kind == OracleWhole::kYes), "an id read against its digits: " + token);
    if (id_read) Expect(std::to_string(rows[0].id) == whole, "an id read as another: " + token);
    if (!id_read)
        Expect(error == "in.txt:1: id is not a whole number: " + error.substr(error.find('"')),
               "an id refused with another message: " + error);
    const bool frame_read = vqtrack::ParseMotText(kName, token + ",1,1,2,3,4,0.5\n", &rows, &error);
    const bool frame_ok = kind == OracleWhole::kYes && whole[0] != '-' && whole != "0" &&
                          (whole.size() < 8 || (whole.size() == 8 && whole <= "10000000"));
    Expect(frame_read == frame_ok, "a frame read against its digits: " + token);
    if (frame_read) Expect(std::to_string(rows[0].frame) == whole, "a frame read as another");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        FuzzSeqInfo(text);
    } else if (data[0] & 2) {
        FuzzNumber(text);
    } else {
        FuzzDetections(text);
    }
    return 0;
}
