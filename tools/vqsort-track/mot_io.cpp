// Twin of Python's vqsort.mot (_mot_read.py, _mot_write.py); the pairs: docs/fast-paths.md.
// MOTChallenge text files: strict parsing with one clear message per fault, and the result
// rows' text.
#include "mot_io.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "decimal.h"
#include "files.h"
#include "vqsort.h"

namespace vqtrack {

using namespace decimal;

namespace {

const char* const kFieldNames[kMotMaxFields] = {"frame",  "id",   "left", "top", "width",
                                                "height", "conf", "x",    "y",   "z"};
// A bad token is quoted in the message up to this many characters.
constexpr size_t kQuoteMax = 32;
// Bounds of seqinfo.ini's image size: larger canvases are not something the tool renders.
constexpr long kMaxImageSide = 65535;
// Characters of a 64-bit integer in decimal, its sign included.
constexpr size_t kIntegerBytes = 20;
// What ends every result row: x, y and z, which results do not use.
const char kRowEnd[] = ",-1,-1,-1\n";
// Characters of "%.15g": sign, 15 digits, point, "e+308".
constexpr size_t kFormattedBytes = 24;
// Bytes of a result row besides its box's and conf's text: frame, id, their commas and those
// after the box's numbers, and the end.
constexpr size_t kRowNumberBytes = 2 * kIntegerBytes + 6 + sizeof(kRowEnd);
// A token as messages show it: in quotes, cut after kQuoteMax bytes, and with every byte that
// a terminal would not show plainly (control bytes, NUL, bytes of non-ASCII text) and the
// backslash written as \xHH, so that a fault in an invisible byte can be seen.
std::string Quote(std::string_view token) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < token.size() && i < kQuoteMax; ++i) {
        const unsigned char c = static_cast<unsigned char>(token[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (token.size() > kQuoteMax) out += "...";
    return out + "\"";
}

std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string LinePrefix(const std::string& name, long line) {
    return name + ":" + std::to_string(line) + ": ";
}

// UTF-8's byte-order mark, which some editors put at the start of a text file.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Calls fn(line_number, line) for every line, the line without its end of line (LF or CR LF).
// A UTF-8 byte-order mark at the start of the text is skipped. A carriage return anywhere else
// stops the walk with "NAME:LINE: ..." in `error`: a file with CR-only line ends (old Mac
// files) would otherwise read as one long line. Each byte is looked at a bounded number of
// times, so reading is linear in the file's length.
template <typename Fn>
bool ForEachLine(const std::string& name, std::string_view text, std::string* error, Fn fn) {
    long number = 0;
    size_t pos = text.compare(0, kUtf8Bom.size(), kUtf8Bom) == 0 ? kUtf8Bom.size() : 0;
    while (pos < text.size()) {
        const char* start = text.data() + pos;
        const void* found = std::memchr(start, '\n', text.size() - pos);
        const size_t nl = found != nullptr
                              ? static_cast<size_t>(static_cast<const char*>(found) - text.data())
                              : text.size();
        ++number;
        size_t end = nl;
        if (end > pos && text[end - 1] == '\r') --end;
        if (std::memchr(start, '\r', end - pos) != nullptr) {
            *error = LinePrefix(name, number) +
                     (text.find('\n') == std::string_view::npos
                          ? "the lines end in a carriage return alone (CR, old Mac line ends); "
                            "use LF or CR LF line ends"
                          : "a carriage return (CR) inside the line");
            return false;
        }
        if (!fn(number, text.substr(pos, end - pos))) return false;
        pos = nl + 1;
    }
    return true;
}

// The message for a field that does not scan as a decimal.
std::string NotANumber(const std::string& at, int field, std::string_view token) {
    return at + kFieldNames[field] +
           (IsNonFiniteWord(token) ? " is not a finite number: " : " is not a number: ") +
           Quote(token);
}

// Splits a line into its comma-separated fields, each without the blanks around it; the count
// goes up to kMotMaxFields + 1 (one too many is enough to refuse the line).
int SplitFields(std::string_view raw, std::string_view* fields) {
    const char* p = raw.data();
    const char* const end = p + raw.size();
    int count = 0;
    for (;;) {
        while (p != end && IsBlank(*p)) ++p;
        const char* begin = p;
        while (p != end && *p != ',') ++p;
        const char* last = p;
        while (last != begin && IsBlank(last[-1])) --last;
        fields[count++] = std::string_view(begin, static_cast<size_t>(last - begin));
        if (p == end || count > kMotMaxFields) return count;
        ++p;
    }
}

// The fields of a line of kMotMinFields to kMotMaxFields numbers, each scanned as it is met
// (blanks, a number, blanks, then a comma or the end), in one pass over the line. Returns the
// count, or 0 for any other line, which SplitFields and ScanDecimal then take apart to say
// what is wrong.
// The usual x, y and z of a MOTChallenge line, after conf's comma.
constexpr std::string_view kUnusedXyz = "-1,-1,-1";

int ScanFields(std::string_view raw, std::string_view* fields, Decimal* d) {
    const char* p = raw.data();
    const char* const end = p + raw.size();
    for (int count = 0; count < kMotMaxFields;) {
        while (p != end && IsBlank(*p)) ++p;
        const char* const begin = p;
        p = ScanDecimalPrefix(p, end, &d[count]);
        if (p == nullptr) return 0;
        fields[count++] = std::string_view(begin, static_cast<size_t>(p - begin));
        while (p != end && IsBlank(*p)) ++p;
        if (p == end) return count >= kMotMinFields ? count : 0;
        if (*p++ != ',') return 0;
        // x, y and z as nearly every file writes them, read as such at once.
        if (count == kMotMinFields && end - p == static_cast<long>(kUnusedXyz.size()) &&
            std::memcmp(p, kUnusedXyz.data(), kUnusedXyz.size()) == 0) {
            for (int i = kMotMinFields; i < kMotMaxFields; ++i) {
                fields[i] = std::string_view(p + 3 * (i - kMotMinFields), 2);
                d[i] = Decimal{true, 1, 1, 0, 0, 0};
            }
            return kMotMaxFields;
        }
    }
    return 0;  // an eleventh field
}

// Counts every field of a line, however many, for the message.
int CountFields(std::string_view raw) {
    return 1 + static_cast<int>(std::count(raw.begin(), raw.end(), ','));
}

// A line as nearly every file writes it, read in one pass: frame in digits, id in digits with
// perhaps a '-', then five numbers (PlainNumber) and up to three more, commas between, no
// blanks, width and height not negative. Every such line is one the general reading accepts,
// and the row is the one it makes (the fuzz target and the tests hold the two to each other).
// False, with nothing said, for any other line: ParseLine then reads it.
bool ParsePlainLine(std::string_view raw, long number, MotRow* row) {
    const char* p = raw.data();
    const char* const end = p + raw.size();
    int64_t frame = 0, id = 0;
    p = PlainWhole(p, end, &frame);
    if (p == nullptr || p == end || *p != ',' || frame < 1 || frame > kMaxFrame) return false;
    const bool negative_id = ++p != end && *p == '-';
    p = PlainWhole(p + negative_id, end, &id);
    if (p == nullptr || p == end || *p != ',') return false;
    ++p;
    double v[kMotMinFields - 2];
    const char* begin[kMotMinFields - 2];
    const char* finish[kMotMinFields - 2];
    for (int i = 0; i < kMotMinFields - 2; ++i) {
        begin[i] = p;
        p = PlainNumber(p, end, &v[i]);
        if (p == nullptr) return false;
        finish[i] = p;
        if (i + 2 < kMotMinFields - 1) {
            if (p == end || *p != ',') return false;
            ++p;
        }
    }
    // x, y and z: plain numbers too (finite, as every plain number); x and y are kept.
    double extra[kMotMaxFields - kMotMinFields] = {-1, -1, -1};
    for (int i = kMotMinFields; p != end; ++i) {
        if (i == kMotMaxFields || *p != ',') return false;
        p = PlainNumber(p + 1, end, &extra[i - kMotMinFields]);
        if (p == nullptr) return false;
    }
    if (v[2] < 0 || v[3] < 0) return false;  // the general reading names it
    row->frame = static_cast<long>(frame);
    row->id = static_cast<long>(negative_id ? -id : id);
    row->left = v[0];
    row->top = v[1];
    row->width = v[2];
    row->height = v[3];
    row->conf = v[4];
    row->line = number;
    row->box_text = std::string(begin[0], finish[3]);
    row->conf_text = std::string(begin[4], finish[4]);
    row->x = extra[0];
    row->y = extra[1];
    return true;
}

bool ParseLine(const std::string& name, long number, std::string_view raw, MotRow* row,
               std::string* error) {
    std::string_view fields[kMotMaxFields + 1];
    Decimal d[kMotMaxFields];
    int count = ScanFields(raw, fields, d);
    if (count == 0) {
        // Not a line of 7 to 10 numbers: split it plainly and name the first fault.
        const int split = SplitFields(raw, fields);
        if (split < kMotMinFields || split > kMotMaxFields) {
            *error = LinePrefix(name, number) + "expected " + std::to_string(kMotMinFields) +
                     " to " + std::to_string(kMotMaxFields) + " comma-separated fields, found " +
                     std::to_string(split > kMotMaxFields ? CountFields(raw) : split);
            return false;
        }
        count = split;
        for (int i = 0; i < count; ++i) {
            if (fields[i].empty()) {
                *error = LinePrefix(name, number) + kFieldNames[i] + " is empty";
                return false;
            }
            if (!ScanDecimal(fields[i], &d[i])) {
                *error = NotANumber(LinePrefix(name, number), i, fields[i]);
                return false;
            }
        }
    }
    // frame and id are whole numbers, read exactly as 64-bit integers; frame counts from 1.
    int64_t whole[2] = {0, 0};
    Whole kind[2];
    for (int i = 0; i < 2; ++i) {
        kind[i] = WholeValue(d[i], &whole[i]);
        if (kind[i] == Whole::kNo) {
            *error = LinePrefix(name, number) + kFieldNames[i] +
                     " is not a whole number: " + Quote(fields[i]);
            return false;
        }
    }
    // An id beyond the 64-bit integers is no whole number the files can hold (the message is
    // the Python reader's too).
    if (kind[1] == Whole::kTooLarge) {
        *error = LinePrefix(name, number) + "id is not a whole number: " + Quote(fields[1]);
        return false;
    }
    if ((kind[0] == Whole::kYes && whole[0] < 1) ||
        (kind[0] == Whole::kTooLarge && d[0].negative)) {
        *error = LinePrefix(name, number) + "frame must be 1 or more, found " + Quote(fields[0]);
        return false;
    }
    if (kind[0] == Whole::kTooLarge || whole[0] > kMaxFrame) {
        *error = LinePrefix(name, number) + "frame " + std::string(fields[0]) +
                 " is beyond the largest supported frame " + std::to_string(kMaxFrame);
        return false;
    }
    double v[kMotMaxFields];
    for (int i = 2; i < count; ++i) {
        v[i] = DecimalValue(fields[i], d[i]);
        if (!std::isfinite(v[i])) {
            *error = LinePrefix(name, number) + kFieldNames[i] +
                     " is not a finite number: " + Quote(fields[i]);
            return false;
        }
    }
    for (int i = 4; i <= 5; ++i) {
        if (v[i] < 0) {
            *error =
                LinePrefix(name, number) + kFieldNames[i] + " is negative: " + Quote(fields[i]);
            return false;
        }
    }
    row->frame = static_cast<long>(whole[0]);
    row->id = static_cast<long>(whole[1]);
    row->left = v[2];
    row->top = v[3];
    row->width = v[4];
    row->height = v[5];
    row->conf = v[6];
    row->x = count > kMotMinFields ? v[kMotMinFields] : -1;
    row->y = count > kMotMinFields + 1 ? v[kMotMinFields + 1] : -1;
    row->line = number;
    // The box's four fields, commas between: one piece of the line when no blanks surround
    // them (as in nearly every file).
    const char* box_begin = fields[2].data();
    const char* box_end = fields[5].data() + fields[5].size();
    if (static_cast<size_t>(box_end - box_begin) ==
        fields[2].size() + fields[3].size() + fields[4].size() + fields[5].size() + 3) {
        // Made whole and moved in: cheaper than assigning into the empty string.
        row->box_text = std::string(box_begin, box_end);
    } else {
        row->box_text.clear();
        for (int i = 2; i <= 5; ++i) {
            if (i > 2) row->box_text += ',';
            row->box_text.append(fields[i].data(), fields[i].size());
        }
    }
    row->conf_text = std::string(fields[6]);
    return true;
}

bool ParseWhole(std::string_view token, long lo, long hi, long* out) {
    Decimal d;
    int64_t v = 0;
    if (!ScanDecimal(token, &d) || WholeValue(d, &v) != Whole::kYes || v < lo || v > hi)
        return false;
    *out = static_cast<long>(v);
    return true;
}

}  // namespace

bool ParseDecimal(const std::string& token, double* value) {
    Decimal d;
    if (!ScanDecimal(token, &d)) return false;
    *value = DecimalValue(token, d);
    return true;
}

namespace {

bool ParseMotView(const std::string& name, std::string_view text, bool plain_lines,
                  std::vector<MotRow>* rows, std::string* error) {
    rows->clear();
    // One row per line at most: the vector is sized once, not grown by doubling.
    size_t lines = 1;
    for (const char* p = text.data();
         (p = static_cast<const char*>(
              std::memchr(p, '\n', text.size() - static_cast<size_t>(p - text.data())))) != nullptr;
         ++p)
        ++lines;
    rows->reserve(lines);
    return ForEachLine(name, text, error, [&](long number, std::string_view line) {
        // Blank lines are skipped; a line that starts with a number is none.
        if (line.empty() || (IsBlank(line[0]) && Trim(line).empty())) return true;
        rows->emplace_back();
        if (plain_lines && ParsePlainLine(line, number, &rows->back())) return true;
        if (ParseLine(name, number, line, &rows->back(), error)) return true;
        rows->pop_back();
        return false;
    });
}

}  // namespace

bool ParseMotText(const std::string& name, const std::string& text, std::vector<MotRow>* rows,
                  std::string* error) {
    return ParseMotView(name, text, true, rows, error);
}

bool ParseMotBytes(const std::string& name, std::string_view text, std::vector<MotRow>* rows,
                   std::string* error) {
    return ParseMotView(name, text, true, rows, error);
}

bool ParseMotTextGenerally(const std::string& name, const std::string& text,
                           std::vector<MotRow>* rows, std::string* error) {
    return ParseMotView(name, text, false, rows, error);
}

ReadStatus ReadMotFile(const std::string& path, std::vector<MotRow>* rows, std::string* error) {
    // Read into a buffer of its own, not a string: the bytes go from the system to where they
    // are parsed, with no copy and no zeroing first.
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    if (!ReadFileBytes(path, &bytes, &size, error)) return ReadStatus::kUnreadable;
    return ParseMotView(path, std::string_view(bytes.get(), size), true, rows, error)
               ? ReadStatus::kOk
               : ReadStatus::kMalformed;
}

ReadStatus ReadSeqInfo(const std::string& path, SeqInfo* info, std::string* error) {
    *info = SeqInfo{"", 0, 0, 0, 0.0};
    std::string text;
    if (!ReadWholeFile(path, &text, error)) return ReadStatus::kUnreadable;
    return ParseSeqInfoText(path, text, info, error) ? ReadStatus::kOk : ReadStatus::kMalformed;
}

bool ParseSeqInfoText(const std::string& path, const std::string& text, SeqInfo* info,
                      std::string* error) {
    *info = SeqInfo{"", 0, 0, 0, 0.0};
    bool known_key = false;
    const bool ok = ForEachLine(path, text, error, [&](long number, std::string_view raw) {
        const std::string_view line = Trim(raw);
        if (line.empty() || line[0] == '[' || line[0] == ';' || line[0] == '#') return true;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return true;
        const std::string key(Trim(line.substr(0, eq)));
        const std::string_view value = Trim(line.substr(eq + 1));
        long v = 0;
        if (key == "name") {
            info->name = std::string(value);
        } else if (key == "seqLength") {
            if (!ParseWhole(value, 1, kMaxFrame, &v)) {
                *error = LinePrefix(path, number) + "seqLength is not a whole number from 1 to " +
                         std::to_string(kMaxFrame) + ": " + Quote(value);
                return false;
            }
            info->length = v;
            known_key = true;
        } else if (key == "imWidth" || key == "imHeight") {
            if (!ParseWhole(value, 1, kMaxImageSide, &v)) {
                *error = LinePrefix(path, number) + key + " is not a whole number from 1 to " +
                         std::to_string(kMaxImageSide) + ": " + Quote(value);
                return false;
            }
            (key == "imWidth" ? info->width : info->height) = static_cast<int>(v);
            known_key = true;
        } else if (key == "frameRate") {
            double rate = 0.0;
            const std::string text(value);
            if (ParseDecimal(text, &rate) && rate > 0.0 && rate <= VQSORT_FRAME_RATE_MAX)
                info->frame_rate = rate;
        }
        return true;
    });
    if (!ok) return false;
    if (!known_key) {
        // Most likely another file given by mistake, or keys spelt in another case.
        *error = path +
                 ": none of seqLength, imWidth and imHeight is set (the key names are "
                 "case-sensitive); is this a seqinfo.ini?";
        return false;
    }
    return true;
}

std::string FormatSeqInfo(const SeqInfo& info, int frame_rate) {
    return "[Sequence]\nname=" + info.name +
           "\nimDir=img1\nframeRate=" + std::to_string(frame_rate) +
           "\nseqLength=" + std::to_string(info.length) +
           "\nimWidth=" + std::to_string(info.width) + "\nimHeight=" + std::to_string(info.height) +
           "\nimExt=.jpg\n";
}

std::string FormatNumber(double v) {
    // For computed numbers: smoothed boxes are rounded to 1/1000 pixel, which 15 significant
    // digits keep below 10^11 pixels. Numbers read from a file keep their own text instead.
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.15g", v == 0.0 ? 0.0 : v);  // no "-0"
    return buf;
}

namespace {

// `v` in plain decimal at p (at most kIntegerBytes); returns the end. Frames and ids are short,
// and a digit at a time is quicker than a general conversion for them.
char* WriteInteger(char* p, long v) {
    unsigned long magnitude =
        v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    if (v < 0) *p++ = '-';
    char digits[kIntegerBytes];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

}  // namespace

std::string FormatMotRows(const std::vector<MotRow>& rows) {
    // Sized once, for the rows' own text plus the most that the numbers around it can take, and
    // filled through a pointer; cut to what was written at the end.
    size_t size = 0;
    for (const MotRow& r : rows)
        size += kRowNumberBytes + (r.box_text.empty() ? 4 * kFormattedBytes : r.box_text.size()) +
                (r.conf_text.empty() ? kFormattedBytes : r.conf_text.size());
    // Not zeroed first: every byte kept is written.
    const std::unique_ptr<char[]> buffer(new char[size > 0 ? size : 1]);
    char* const begin = buffer.get();
    char* p = begin;
    const auto text = [&p](const std::string& t) {
        std::memcpy(p, t.data(), t.size());
        p += t.size();
    };
    for (const MotRow& r : rows) {
        p = WriteInteger(p, r.frame);
        *p++ = ',';
        p = WriteInteger(p, r.id);
        *p++ = ',';
        if (r.box_text.empty()) {
            for (double v : {r.left, r.top, r.width, r.height}) {
                text(FormatNumber(v));
                *p++ = ',';
            }
        } else {
            text(r.box_text);
            *p++ = ',';
        }
        text(r.conf_text.empty() ? FormatNumber(r.conf) : r.conf_text);
        std::memcpy(p, kRowEnd, sizeof(kRowEnd) - 1);
        p += sizeof(kRowEnd) - 1;
    }
    return std::string(begin, static_cast<size_t>(p - begin));
}

double BoxIoU(const MotRow& a, const MotRow& b) {
    const double ar = a.left + a.width, ab = a.top + a.height;
    const double br = b.left + b.width, bb = b.top + b.height;
    const double iw = std::min(ar, br) - std::max(a.left, b.left);
    const double ih = std::min(ab, bb) - std::max(a.top, b.top);
    if (iw <= 0 || ih <= 0) return 0.0;
    const double inter = iw * ih;
    // Areas from the same edges as the overlap (far from the origin left + width rounds), and
    // the bound for what rounding is left: IoU stays within 0 and 1.
    const double uni = (ar - a.left) * (ab - a.top) + (br - b.left) * (bb - b.top) - inter;
    return uni > 0 ? std::min(1.0, inter / uni) : 0.0;
}

BBox ToBBox(const MotRow& row) {
    BBox b;
    b.left = static_cast<float>(row.left);
    b.top = static_cast<float>(row.top);
    b.right = static_cast<float>(row.left + row.width);
    b.bottom = static_cast<float>(row.top + row.height);
    b.attribute = 0;
    b.id = -1;
    return b;
}

}  // namespace vqtrack
