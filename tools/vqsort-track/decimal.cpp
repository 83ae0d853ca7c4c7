// The decimal forms' rare cases: long numbers digit by digit, strtod, exact integers.
#include "decimal.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace vqtrack {
namespace decimal {

namespace {
// The largest magnitudes of a 64-bit integer, positive and negative.
constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
constexpr uint64_t kMaxNegative = kMaxPositive + 1;

}  // namespace

// Everything stays in locals until the end: the text is chars, which may alias anything.
// The longest start of [p, end) in that form (a point or an exponent that no digit follows
// ends nothing: then the scan fails), digit by digit, for any number of digits. Returns where
// it ends, or nullptr when no number starts at p.
const char* ScanDecimalPrefixCarefully(const char* p, const char* const end, Decimal* out) {
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    uint64_t mantissa = 0;
    int kept = 0;
    long exponent = 0, dropped = 0, last_nonzero_dropped = 0;
    // Leading zeros leave the mantissa 0 and count for nothing but the point.
    const auto digit = [&](unsigned d, bool fraction) {
        if (kept < kKeptDigits) {
            mantissa = mantissa * 10 + d;
            kept += mantissa != 0;
            exponent -= fraction;
        } else {
            dropped += 1;
            if (d != 0) last_nonzero_dropped = dropped;
            exponent += !fraction;
        }
    };
    const char* const first = p;
    for (; p != end && IsDigit(*p); ++p) digit(static_cast<unsigned>(*p - '0'), false);
    size_t digits = static_cast<size_t>(p - first);
    if (p != end && *p == '.') {
        const char* const fraction = ++p;
        for (; p != end && IsDigit(*p); ++p) digit(static_cast<unsigned>(*p - '0'), true);
        digits += static_cast<size_t>(p - fraction);
    }
    if (digits == 0) return nullptr;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exponent_negative = false;
        if (p != end && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
        const char* const exponent_first = p;
        long e = 0;
        for (; p != end && IsDigit(*p); ++p)
            if (e < kExponentClamp) e = e * 10 + (*p - '0');
        if (p == exponent_first) return nullptr;
        exponent += exponent_negative ? -e : e;
    }
    *out = Decimal{negative, mantissa, kept, exponent, dropped, last_nonzero_dropped};
    return p;
}

__attribute__((noinline)) double StrtodValue(std::string_view token) {
    // The tool never sets a locale, so strtod reads the decimal point as '.'.
    const std::string copy(token);
    return std::strtod(copy.c_str(), nullptr);
}

// The decimal as a 64-bit integer, exactly: 1.0, 1e3 and 25E-1 are not told apart from 1, 1000
// and 2.5 by rounding, however many digits they have.
Whole WholeValue(const Decimal& d, int64_t* out) {
    if (d.last_nonzero_dropped != 0) {
        // At least 20 significant digits: the first that is not 0 among the dropped ones
        // stands in the integer part (then the number is 10^19 or more) or in the fraction.
        return d.exponent - d.last_nonzero_dropped >= 0 ? Whole::kTooLarge : Whole::kNo;
    }
    uint64_t magnitude = d.mantissa;
    if (magnitude != 0 && d.exponent < 0) {
        if (d.exponent < -kKeptDigits) return Whole::kNo;  // mantissa < 10^19 <= the divisor
        uint64_t divisor = 1;
        for (long e = 0; e < -d.exponent; ++e) divisor *= 10;
        if (magnitude % divisor != 0) return Whole::kNo;
        magnitude /= divisor;
    } else if (magnitude != 0) {
        const uint64_t limit = d.negative ? kMaxNegative : kMaxPositive;
        for (long e = 0; e < d.exponent; ++e) {
            if (magnitude > limit / 10) return Whole::kTooLarge;
            magnitude *= 10;
        }
    }
    if (magnitude > (d.negative ? kMaxNegative : kMaxPositive)) return Whole::kTooLarge;
    *out = d.negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return Whole::kYes;
}

// inf, infinity or nan in any case, with an optional sign: named as what they are.
bool IsNonFiniteWord(std::string_view t) {
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    std::string w(t.substr(0, sizeof("infinity")));
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return w == "inf" || w == "infinity" || w == "nan";
}

}  // namespace decimal
}  // namespace vqtrack
