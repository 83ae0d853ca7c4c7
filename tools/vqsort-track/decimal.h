// The numbers of MOTChallenge files and of the tool's command line: an optional sign, digits
// with an optional fraction (or a fraction alone), an optional exponent; nothing else (no
// hexadecimal, inf, nan, blanks or other bytes). Read into the double that strtod gives, or
// exactly as a 64-bit integer. The scans that every line takes are inline here, for the
// reader's loops (mot_io.cpp); the rare cases are in decimal.cpp.
#ifndef VQSORT_TRACK_DECIMAL_H
#define VQSORT_TRACK_DECIMAL_H

#include <cstdint>
#include <string_view>

namespace vqtrack {
namespace decimal {

// Digits of a frame or id on a plain line: 18 always fit a 64-bit integer.
inline constexpr long kPlainWholeDigits = 18;
// Significant digits a scan keeps: 19 always fit in 64 bits (10^19 - 1 < 2^64).
inline constexpr int kKeptDigits = 19;
// Exponents are read up to this magnitude; beyond it every value has long overflowed to
// infinity or underflowed to zero, and the sum with the digits' own shift stays in range.
inline constexpr long kExponentClamp = 100000000;
// Powers of ten that a double holds exactly: a kept mantissa of at most 2^53 times or divided
// by one of them is one correctly rounded operation, which is what strtod gives.
inline constexpr int kExactPowers = 22;
inline constexpr uint64_t kExactMantissa = uint64_t{1} << 53;
inline constexpr double kPow10[kExactPowers + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The blanks allowed around a field (not the rest of C's whitespace).
inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal as read: value = mantissa * 10^exponent, plus whatever digits beyond the first
// kKeptDigits significant ones held. Where the first of those that is not 0 stood is kept, so
// that whole numbers can be told apart exactly from the rest.
struct Decimal {
    bool negative;
    uint64_t mantissa;
    int kept;       // significant digits in mantissa (kept up to date by the careful scan)
    long exponent;  // with the dropped integer digits and the kept fraction digits counted
    long dropped;   // significant digits beyond the kept ones
    long last_nonzero_dropped;  // 1-based among the dropped ones; 0: all dropped were 0
};

// The longest start of [p, end) in the decimal forms (a point or an exponent that no digit
// follows ends nothing: then the scan fails), digit by digit, for any number of digits.
// Returns where it ends, or nullptr when no number starts at p. Out of line: it is rare.
__attribute__((noinline)) const char* ScanDecimalPrefixCarefully(const char* p,
                                                                 const char* const end,
                                                                 Decimal* out);

// The exponent part at p (after the digits), if any, into *exponent; nullptr when an 'e' has no
// digits.
inline __attribute__((always_inline)) const char* ScanExponent(const char* p, const char* const end,
                                                               long* exponent) {
    if (p == end || (*p != 'e' && *p != 'E')) return p;
    ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* const first = p;
    long e = 0;
    for (; p != end && IsDigit(*p); ++p)
        if (e < kExponentClamp) e = e * 10 + (*p - '0');
    if (p == first) return nullptr;
    *exponent += negative ? -e : e;
    return p;
}

// digits[.digits] at p, all of them into *mantissa as they come (it wraps past kKeptDigits),
// and how many stand on either side of the point. Returns where they end.
inline __attribute__((always_inline)) const char* ScanDigits(const char* p, const char* const end,
                                                             uint64_t* mantissa,
                                                             long* integer_digits,
                                                             long* fraction_digits) {
    const char* const first = p;
    uint64_t m = 0;
    for (; p != end && IsDigit(*p); ++p) m = m * 10 + static_cast<unsigned>(*p - '0');
    *integer_digits = p - first;
    *fraction_digits = 0;
    if (p != end && *p == '.') {
        const char* const fraction = ++p;
        for (; p != end && IsDigit(*p); ++p) m = m * 10 + static_cast<unsigned>(*p - '0');
        *fraction_digits = p - fraction;
    }
    *mantissa = m;
    return p;
}

// ScanDecimalPrefixCarefully's reading, at once for numbers of at most kKeptDigits digits (all a
// detection file has): their digits, leading zeros included, fit the mantissa as they come. Longer
// ones go digit by digit; both give the same Decimal. Inlined into the field loop: its call would
// cost as much as a short number.
inline __attribute__((always_inline)) const char* ScanDecimalPrefix(const char* const start,
                                                                    const char* const end,
                                                                    Decimal* out) {
    const char* p = start;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    uint64_t mantissa = 0;
    long integer_digits = 0, fraction_digits = 0;
    p = ScanDigits(p, end, &mantissa, &integer_digits, &fraction_digits);
    // Past kKeptDigits the mantissa may have wrapped: those numbers are read again, carefully.
    if (integer_digits + fraction_digits > kKeptDigits)
        return ScanDecimalPrefixCarefully(start, end, out);
    if (integer_digits + fraction_digits == 0) return nullptr;
    long exponent = -fraction_digits;
    p = ScanExponent(p, end, &exponent);
    if (p == nullptr) return nullptr;
    *out = Decimal{negative, mantissa, 0, exponent, 0, 0};
    return p;
}

// The whole token in that form.
inline bool ScanDecimal(std::string_view t, Decimal* out) {
    const char* const end = t.data() + t.size();
    return ScanDecimalPrefix(t.data(), end, out) == end;
}

// strtod's value of the token, for the numbers that DecimalValue cannot work out at once.
__attribute__((noinline)) double StrtodValue(std::string_view token);

// The double that strtod gives for the token: at once when the kept digits and the power of
// ten are both exact doubles (nearly every number of a detection file), else through strtod.
inline __attribute__((always_inline)) double DecimalValue(std::string_view token,
                                                          const Decimal& d) {
    if (d.mantissa == 0 && d.last_nonzero_dropped == 0) return d.negative ? -0.0 : 0.0;
    if (d.last_nonzero_dropped == 0 && d.mantissa <= kExactMantissa &&
        d.exponent >= -kExactPowers && d.exponent <= kExactPowers) {
        const double m = static_cast<double>(d.mantissa);
        const double v = d.exponent >= 0 ? m * kPow10[d.exponent] : m / kPow10[-d.exponent];
        return d.negative ? -v : v;
    }
    return StrtodValue(token);
}

enum class Whole { kYes, kNo, kTooLarge };

// The decimal as a 64-bit integer, exactly: 1.0, 1e3 and 25E-1 are not told apart from 1, 1000
// and 2.5 by rounding, however many digits they have.
Whole WholeValue(const Decimal& d, int64_t* out);

// inf, infinity or nan in any case, with an optional sign: named as what they are.
bool IsNonFiniteWord(std::string_view t);

// A number of a plain line at p: [-]digits[.digits] (or [-].digits), at most kKeptDigits
// digits, a mantissa a double holds and kExactPowers fraction digits at most: then its value is
// the general reading's (DecimalValue's exact division), found in the same pass. Returns where
// it ends, or nullptr for any other number.
inline __attribute__((always_inline)) const char* PlainNumber(const char* p, const char* const end,
                                                              double* value) {
    const bool negative = p != end && *p == '-';
    p += negative;
    uint64_t mantissa = 0;
    long integer_digits = 0, fraction_digits = 0;
    p = ScanDigits(p, end, &mantissa, &integer_digits, &fraction_digits);
    const long digits = integer_digits + fraction_digits;
    if (digits == 0 || digits > kKeptDigits || mantissa > kExactMantissa ||
        fraction_digits > kExactPowers)
        return nullptr;
    const double v = static_cast<double>(mantissa) / kPow10[fraction_digits];
    *value = negative ? -v : v;
    return p;
}

// Digits alone at p, at most kPlainWholeDigits of them (which 63 bits hold), into *value.
inline __attribute__((always_inline)) const char* PlainWhole(const char* p, const char* const end,
                                                             int64_t* value) {
    const char* const first = p;
    uint64_t v = 0;
    for (; p != end && IsDigit(*p); ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
    if (p == first || p - first > kPlainWholeDigits) return nullptr;
    *value = static_cast<int64_t>(v);
    return p;
}

}  // namespace decimal
}  // namespace vqtrack

#endif  // VQSORT_TRACK_DECIMAL_H
