/*
 * Turns time points, time spans and dates into text. Each to_string first returns the name of a
 * special value, and otherwise builds a string through shared helpers. append_date and
 * append_clock split their input into fields, and append_digits writes each one zero-padded. A
 * time point uses both helpers, a date or a span one of them.
 */
#include "tavrin/time/time_io.hpp"

#include <cstdint>

namespace tavrin {
namespace {

// Codes without a case of their own, earliest and latest included, also give not_a_time.
char const* special_name(posix_time::special_kind kind) noexcept {
    switch (kind) {
        case posix_time::special_kind::minus_infinity:
            return "minus_infinity";
        case posix_time::special_kind::plus_infinity:
            return "plus_infinity";
        default:
            return "not_a_time";
    }
}

// Appends `value` in decimal, left-padded with zeros to `width` digits.
void append_digits(std::string& out, std::uint64_t value, unsigned width) {
    // Twenty digits hold the largest 64-bit value, 18446744073709551615.
    char digits[20];
    unsigned n = 0;
    // The body runs once even for 0, which gives one digit.
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // The width is a minimum: year 10000 keeps its five digits.
    for (unsigned i = n; i < width; ++i)
        out.push_back('0');
    // Digits were stored lowest first, so they are read backwards.
    while (n != 0)
        out.push_back(digits[--n]);
}

void append_date(std::string& out, gregorian::calendar_fields const& f) {
    append_digits(out, f.year, 4);
    out.push_back('-');
    append_digits(out, f.month, 2);
    out.push_back('-');
    append_digits(out, f.day, 2);
}

// HH:MM:SS.ffffff of a non-negative count of microseconds.
void append_clock(std::string& out, std::uint64_t micros) {
    // Hours are not reduced modulo 24: 360000000000 gives 100:00:00.000000.
    append_digits(out, micros / 3600000000u, 2);
    out.push_back(':');
    append_digits(out, micros / 60000000u % 60u, 2);
    out.push_back(':');
    append_digits(out, micros / 1000000u % 60u, 2);
    out.push_back('.');
    append_digits(out, micros % 1000000u, 6);
}

}  // namespace

std::string posix_time::to_string(ptime const& t) {
    if (t.is_special()) return special_name(t.special_of());
    // day_part raises bad_year outside the calendar; within it the offset
    // from midnight is 0 to 86399999999.
    gregorian::calendar_fields const f = gregorian::from_julian_day(t.day_part().number());
    std::string out;
    out.reserve(27);
    append_date(out, f);
    out.push_back('T');
    append_clock(out, std::uint64_t(t.midnight_offset().count()));
    out.push_back('Z');
    return out;
}

std::string posix_time::to_string(time_span const& t) {
    if (t.is_special()) return special_name(t.special_of());
    std::string out;
    std::int64_t const c = t.count();  // never the most negative count: that is minus_infinity
    if (c < 0) out.push_back('-');
    // The sign is already written, so only the magnitude is split: -5400000000 gives
    // -01:30:00.000000.
    append_clock(out, c < 0 ? std::uint64_t(-c) : std::uint64_t(c));
    return out;
}

std::string gregorian::to_string(julian_day const& d) {
    if (d.is_special()) return special_name(d.special_of());
    std::string out;
    append_date(out, from_julian_day(d.number()));
    return out;
}

}  // namespace tavrin
