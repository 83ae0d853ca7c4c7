// The score table and the --metrics-json text of scored sequences.
#include <cstdio>
#include <string>
#include <vector>

#include "metrics.h"

namespace vqtrack {

namespace {

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

// Bytes of the UTF-8 sequence that `s` holds at `i` (1 to 4), or 0 when none starts there: a
// stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF or cut short.
size_t Utf8Length(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return n;
}

// A JSON string. UTF-8 text is kept as it is; any other byte (Latin-1 text in a seqinfo.ini,
// say) is written as the character of the same number, \u00XX, so that every JSON parser
// reads the file and the byte can still be told.
std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char ch = static_cast<unsigned char>(s[i]);
        const size_t n = Utf8Length(s, i);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", ch);
            out += buf;
        } else {
            out.append(s, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out + "\"";
}

std::string JsonObject(const MetricCounts& c, GtRule rule) {
    const MetricScores s = ScoresOf(c);
    const std::pair<const char*, double> scores[] = {
        {"MOTA", s.mota}, {"MOTP", s.motp}, {"IDF1", s.idf1}, {"IDP", s.idp}, {"IDR", s.idr}};
    const std::pair<const char*, long> ints[] = {
        {"IDs", c.idsw},  {"FP", c.fp},         {"FN", c.fn},       {"GT", c.gt},
        {"TP", c.tp},     {"MT", c.mt},         {"PT", c.pt},       {"ML", c.ml},
        {"Frag", c.frag}, {"GT_IDs", c.gt_ids}, {"Boxes", c.boxes}, {"IDTP", c.idtp},
        {"IDFP", c.idfp}, {"IDFN", c.idfn}};
    std::string out = "{";
    for (const auto& e : scores) out += JsonString(e.first) + ": " + Fixed(e.second, 3) + ", ";
    for (const auto& e : ints) out += JsonString(e.first) + ": " + std::to_string(e.second) + ", ";
    const std::pair<const char*, double> hota[] = {
        {"HOTA", s.hota}, {"DetA", s.deta}, {"AssA", s.assa}, {"LocA", s.loca}};
    for (const auto& e : hota) out += JsonString(e.first) + ": " + Fixed(e.second, 3) + ", ";
    if (rule != GtRule::kMot15) out += "\"Dropped\": " + std::to_string(c.boxes_dropped) + ", ";
    out.resize(out.size() - 2);
    return out + "}";
}

}  // namespace

std::string FormatMetricsTable(const std::vector<NamedCounts>& lines) {
    size_t name_width = 8;
    for (const NamedCounts& l : lines) name_width = std::max(name_width, l.name.size());
    char buf[256];
    std::snprintf(buf, sizeof(buf),
                  "%6s %6s %6s %6s %6s %6s %7s %7s %7s %5s %5s %5s %6s %6s %6s %6s %6s\n", "MOTA",
                  "MOTP", "IDF1", "IDP", "IDR", "IDs", "FP", "FN", "GT", "MT", "PT", "ML", "Frag",
                  "HOTA", "DetA", "AssA", "LocA");
    std::string out = std::string(name_width, ' ') + " " + buf;
    for (const NamedCounts& l : lines) {
        const MetricCounts& c = l.counts;
        const MetricScores s = ScoresOf(c);
        std::snprintf(buf, sizeof(buf),
                      "%6.1f %6.1f %6.1f %6.1f %6.1f %6ld %7ld %7ld %7ld %5ld %5ld %5ld %6ld %6.1f "
                      "%6.1f %6.1f %6.1f\n",
                      s.mota, s.motp, s.idf1, s.idp, s.idr, c.idsw, c.fp, c.fn, c.gt, c.mt, c.pt,
                      c.ml, c.frag, s.hota, s.deta, s.assa, s.loca);
        out += l.name + std::string(name_width - l.name.size(), ' ') + " " + buf;
    }
    return out;
}

std::string FormatMetricsJson(const std::vector<NamedCounts>& sequences,
                              const MetricCounts& overall, GtRule rule) {
    std::string out = "{\n";
    if (rule != GtRule::kMot15) out += "  \"gt_rule\": " + JsonString(GtRuleName(rule)) + ",\n";
    out += "  \"sequences\": {";
    for (size_t i = 0; i < sequences.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        out += JsonString(sequences[i].name) + ": " + JsonObject(sequences[i].counts, rule);
    }
    out += sequences.empty() ? "},\n" : "\n  },\n";
    out += "  \"overall\": " + JsonObject(overall, rule) + "\n}\n";
    return out;
}

}  // namespace vqtrack
