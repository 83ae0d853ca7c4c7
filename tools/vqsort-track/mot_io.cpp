// MOTChallenge text files: strict parsing with one clear message per fault, and the result
// rows' text.
#include "mot_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"

namespace vqtrack {

namespace {

const char* const kFieldNames[kMotMaxFields] = {"frame",  "id",   "left", "top", "width",
                                                "height", "conf", "x",    "y",   "z"};
// A bad token is quoted in the message up to this many characters.
constexpr size_t kQuoteMax = 32;
// Bounds of seqinfo.ini's image size: larger canvases are not something the tool renders.
constexpr long kMaxImageSide = 65535;
// Largest magnitude of a frame or id field: every whole double up to here is exact.
constexpr double kMaxWhole = 9007199254740992.0;  // 2^53

// A token as messages show it: in quotes, cut after kQuoteMax bytes, and with every byte that
// a terminal would not show plainly (control bytes, NUL, bytes of non-ASCII text) and the
// backslash written as \xHH, so that a fault in an invisible byte can be seen.
std::string Quote(const std::string& token) {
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

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The decimal forms that MOTChallenge files use: an optional sign, digits with an optional
// fraction (or a fraction alone), an optional exponent. Nothing else is a number here: no
// hexadecimal, no inf or nan, no spaces or other bytes inside (an embedded NUL included).
bool IsDecimal(const std::string& t) {
    size_t i = 0;
    const size_t n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    size_t digits = 0;
    for (; i < n && IsDigit(t[i]); ++i) ++digits;
    if (i < n && t[i] == '.') {
        for (++i; i < n && IsDigit(t[i]); ++i) ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exponent = 0;
        for (; i < n && IsDigit(t[i]); ++i) ++exponent;
        if (exponent == 0) return false;
    }
    return i == n;
}

// inf, infinity or nan in any case, with an optional sign: named as what they are.
bool IsNonFiniteWord(const std::string& t) {
    std::string w = t.substr(!t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0);
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return w == "inf" || w == "infinity" || w == "nan";
}

enum class NumberForm { kDecimal, kNonFinite, kOther };

// The token's value when it is a decimal (+-HUGE_VAL when it overflows, which the finiteness
// checks then reject by name).
NumberForm ParseNumber(const std::string& token, double* v) {
    if (IsNonFiniteWord(token)) return NumberForm::kNonFinite;
    if (!IsDecimal(token)) return NumberForm::kOther;
    // The tool never sets a locale, so strtod reads the decimal point as '.'.
    *v = std::strtod(token.c_str(), nullptr);
    return NumberForm::kDecimal;
}

bool ParseDouble(const std::string& token, double* v) {
    return ParseNumber(token, v) == NumberForm::kDecimal;
}

// Whole and small enough to convert to long exactly.
bool IsWhole(double v) {
    return std::isfinite(v) && v == std::floor(v) && std::fabs(v) <= kMaxWhole;
}

std::string LinePrefix(const std::string& name, long line) {
    return name + ":" + std::to_string(line) + ": ";
}

// UTF-8's byte-order mark, which some editors put at the start of a text file.
const char kUtf8Bom[] = "\xEF\xBB\xBF";

// Calls fn(line_number, line) for every line, the line without its end of line (LF or CR LF).
// A UTF-8 byte-order mark at the start of the text is skipped. A carriage return anywhere else
// stops the walk with "NAME:LINE: ..." in `error`: a file with CR-only line ends (old Mac
// files) would otherwise read as one long line.
template <typename Fn>
bool ForEachLine(const std::string& name, const std::string& text, std::string* error, Fn fn) {
    long number = 0;
    size_t pos = text.compare(0, sizeof(kUtf8Bom) - 1, kUtf8Bom) == 0 ? sizeof(kUtf8Bom) - 1 : 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        ++number;
        size_t end = nl;
        if (end > pos && text[end - 1] == '\r') --end;
        const size_t cr = text.find('\r', pos);
        if (cr < end) {
            *error = LinePrefix(name, number) +
                     (text.find('\n') == std::string::npos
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

bool ParseLine(const std::string& name, long number, const std::string& raw, MotRow* row,
               std::string* error) {
    std::vector<std::string> fields;
    size_t pos = 0;
    for (;;) {
        const size_t comma = raw.find(',', pos);
        fields.push_back(
            Trim(raw.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    const std::string at = LinePrefix(name, number);
    const int count = static_cast<int>(fields.size());
    if (count < kMotMinFields || count > kMotMaxFields) {
        *error = at + "expected " + std::to_string(kMotMinFields) + " to " +
                 std::to_string(kMotMaxFields) + " comma-separated fields, found " +
                 std::to_string(count);
        return false;
    }
    double v[kMotMaxFields];
    for (int i = 0; i < count; ++i) {
        if (fields[i].empty()) {
            *error = at + kFieldNames[i] + " is empty";
            return false;
        }
        switch (ParseNumber(fields[i], &v[i])) {
            case NumberForm::kDecimal:
                break;
            case NumberForm::kNonFinite:
                *error = at + kFieldNames[i] + " is not a finite number: " + Quote(fields[i]);
                return false;
            case NumberForm::kOther:
                *error = at + kFieldNames[i] + " is not a number: " + Quote(fields[i]);
                return false;
        }
    }
    // frame and id must be whole numbers; frame counts from 1.
    for (int i = 0; i < 2; ++i) {
        if (!IsWhole(v[i])) {
            *error = at + kFieldNames[i] + " is not a whole number: " + Quote(fields[i]);
            return false;
        }
    }
    if (v[0] < 1) {
        *error = at + "frame must be 1 or more, found " + Quote(fields[0]);
        return false;
    }
    if (v[0] > kMaxFrame) {
        *error = at + "frame " + fields[0] + " is beyond the largest supported frame " +
                 std::to_string(kMaxFrame);
        return false;
    }
    for (int i = 2; i < count; ++i) {
        if (!std::isfinite(v[i])) {
            *error = at + kFieldNames[i] + " is not a finite number: " + Quote(fields[i]);
            return false;
        }
    }
    for (int i = 4; i <= 5; ++i) {
        if (v[i] < 0) {
            *error = at + kFieldNames[i] + " is negative: " + Quote(fields[i]);
            return false;
        }
    }
    row->frame = static_cast<long>(v[0]);
    row->id = static_cast<long>(v[1]);
    row->left = v[2];
    row->top = v[3];
    row->width = v[4];
    row->height = v[5];
    row->conf = v[6];
    row->line = number;
    row->box_text = fields[2] + "," + fields[3] + "," + fields[4] + "," + fields[5];
    row->conf_text = fields[6];
    return true;
}

bool ParseWhole(const std::string& token, long lo, long hi, long* out) {
    double d;
    if (!ParseDouble(token, &d) || !IsWhole(d) || d < lo || d > hi) return false;
    *out = static_cast<long>(d);
    return true;
}

}  // namespace

bool ParseMotText(const std::string& name, const std::string& text, std::vector<MotRow>* rows,
                  std::string* error) {
    rows->clear();
    return ForEachLine(name, text, error, [&](long number, const std::string& line) {
        if (Trim(line).empty()) return true;
        MotRow row;
        if (!ParseLine(name, number, line, &row, error)) return false;
        rows->push_back(row);
        return true;
    });
}

ReadStatus ReadMotFile(const std::string& path, std::vector<MotRow>* rows, std::string* error) {
    std::string text;
    if (!ReadWholeFile(path, &text, error)) return ReadStatus::kUnreadable;
    return ParseMotText(path, text, rows, error) ? ReadStatus::kOk : ReadStatus::kMalformed;
}

ReadStatus ReadSeqInfo(const std::string& path, SeqInfo* info, std::string* error) {
    *info = SeqInfo{"", 0, 0, 0};
    std::string text;
    if (!ReadWholeFile(path, &text, error)) return ReadStatus::kUnreadable;
    return ParseSeqInfoText(path, text, info, error) ? ReadStatus::kOk : ReadStatus::kMalformed;
}

bool ParseSeqInfoText(const std::string& path, const std::string& text, SeqInfo* info,
                      std::string* error) {
    *info = SeqInfo{"", 0, 0, 0};
    bool known_key = false;
    const bool ok = ForEachLine(path, text, error, [&](long number, const std::string& raw) {
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '[' || line[0] == ';' || line[0] == '#') return true;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return true;
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        long v = 0;
        if (key == "name") {
            info->name = value;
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

std::string FormatMotRows(const std::vector<MotRow>& rows) {
    std::string out;
    out.reserve(rows.size() * 48);
    for (const MotRow& r : rows) {
        out += std::to_string(r.frame);
        out += ',';
        out += std::to_string(r.id);
        out += ',';
        if (r.box_text.empty()) {
            for (double v : {r.left, r.top, r.width, r.height}) {
                out += FormatNumber(v);
                out += ',';
            }
        } else {
            out += r.box_text;
            out += ',';
        }
        out += r.conf_text.empty() ? FormatNumber(r.conf) : r.conf_text;
        out += ",-1,-1,-1\n";
    }
    return out;
}

double BoxIoU(const MotRow& a, const MotRow& b) {
    const double iw = std::min(a.left + a.width, b.left + b.width) - std::max(a.left, b.left);
    const double ih = std::min(a.top + a.height, b.top + b.height) - std::max(a.top, b.top);
    if (iw <= 0 || ih <= 0) return 0.0;
    const double inter = iw * ih;
    const double uni = a.width * a.height + b.width * b.height - inter;
    return uni > 0 ? inter / uni : 0.0;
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
