// Time points and spans: the special values and their rules in every
// operation, the arithmetic at the edge of the counts, taking a time point
// apart, and the text forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tavrin/time/ptime.hpp"
#include "tavrin/time/time_io.hpp"

namespace {

namespace g = tavrin::gregorian;
namespace pt = tavrin::posix_time;
using pt::ptime;
using pt::special_kind;
using pt::time_span;

// The special values are plain bit patterns at the ends of the 64-bit range. What remains, minf +
// 1 up to nat - 1, is ordinary time, and those two ends are earliest and latest.
constexpr std::int64_t nat = 0x7FFFFFFFFFFFFFFE;
constexpr std::int64_t pinf = 0x7FFFFFFFFFFFFFFF;
constexpr std::int64_t minf = std::numeric_limits<std::int64_t>::min();
// Counts are microseconds from the start of day number 0, so this is 2440588 days times
// 86400000000.
constexpr std::int64_t epoch = 210866803200000000;  // 1970-01-01 00:00:00

TEST(Ptime, MakeSpecialAndSpecialOf) {
    struct {
        special_kind kind;
        std::int64_t count;
        // The kind read back from the count. earliest and latest are ordinary counts, and a kind
        // that names no single value, ordinary or an unknown number, is made not_a_time.
        special_kind back;
    } const rows[] = {
        {special_kind::not_a_time, nat, special_kind::not_a_time},
        {special_kind::minus_infinity, minf, special_kind::minus_infinity},
        {special_kind::plus_infinity, pinf, special_kind::plus_infinity},
        {special_kind::earliest, minf + 1, special_kind::ordinary},
        {special_kind::latest, 0x7FFFFFFFFFFFFFFD, special_kind::ordinary},
        {special_kind::ordinary, nat, special_kind::not_a_time},
        {special_kind(6), nat, special_kind::not_a_time},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(unsigned(r.kind));
        // Time points and spans share the same special patterns, so one row serves both types.
        EXPECT_EQ(ptime::make_special(r.kind).count(), r.count);
        EXPECT_EQ(time_span::make_special(r.kind).count(), r.count);
        EXPECT_EQ(ptime::from_count(r.count).special_of(), r.back);
        EXPECT_EQ(time_span::from_count(r.count).special_of(), r.back);
        EXPECT_EQ(ptime::from_count(r.count).is_special(), r.back != special_kind::ordinary);
    }
    EXPECT_TRUE(ptime().is_not_a_time());
    // The defaults differ: a time point without a value is not_a_time, while a span without a
    // value is zero and can be used in sums at once.
    EXPECT_EQ(time_span().count(), 0);
    EXPECT_TRUE(ptime(pt::plus_infinity).is_plus_infinity());
    EXPECT_TRUE(ptime(pt::minus_infinity).is_infinity());
    EXPECT_FALSE(ptime(pt::not_a_time).is_infinity());
}

// The four kinds of operand used by the special-value tables.
enum kind { ord, mi, pi, na };
// Indexed by kind, so the order must match the enumerators. The operand arrays and the rows and
// columns of the tables below keep the same order.
constexpr char const* kind_names[] = {"ordinary", "minus_infinity", "plus_infinity", "not_a_time"};
// Turns a table entry into the count to expect. The second argument is used for ord alone, so each
// table needs just one worked result.
std::int64_t result_count(kind k, std::int64_t ordinary) {
    switch (k) {
        case mi:
            return minf;
        case pi:
            return pinf;
        case na:
            return nat;
        default:
            return ordinary;
    }
}

TEST(Ptime, ConstructionFromDayAndOffsetFollowsTheSpecialTable) {
    // Day numbers 0, 0xFFFFFFFF and 0xFFFFFFFE are julian_day's minus infinity, plus infinity and
    // not_a_time, listed in the order of kind.
    g::julian_day const days[] = {g::julian_day(2440588), g::julian_day(0), g::julian_day(0xFFFFFFFFu),
                                  g::julian_day(0xFFFFFFFEu)};
    time_span const offsets[] = {time_span(1, 0, 0), time_span(pt::minus_infinity),
                                 time_span(pt::plus_infinity), time_span(pt::not_a_time)};
    // Rows are the day, columns the offset. An infinite day absorbs an ordinary offset, but
    // opposite infinities cancel to not_a_time.
    kind const table[4][4] = {
        {ord, mi, pi, na},
        {mi, mi, na, na},
        {pi, na, pi, na},
        {na, na, na, na},
    };
    for (int d = 0; d < 4; ++d) {
        for (int t = 0; t < 4; ++t) {
            SCOPED_TRACE(testing::Message() << "day " << kind_names[d] << ", offset " << kind_names[t]);
            EXPECT_EQ(ptime(days[d], offsets[t]).count(), result_count(table[d][t], epoch + 3600000000));
        }
    }
}

TEST(Ptime, OffsetsOutsideTheDayMoveIntoNeighbouringDays) {
    g::julian_day const day(2440588);
    EXPECT_EQ(ptime(day, time_span(0, 0, 0)).count(), epoch);
    // One microsecond before midnight is the last microsecond of 1969-12-31, so a negative offset
    // borrows from the day before.
    EXPECT_EQ(ptime(day, time_span(0, 0, 0, -1)).count(), epoch - 1);
    EXPECT_EQ(ptime(day, time_span(25, 0, 0)), ptime(g::julian_day(2440589), time_span(1, 0, 0)));
}

TEST(Ptime, SubtractionFollowsTheSpecialTable) {
    ptime const a[] = {ptime::from_count(epoch + 5), ptime(pt::minus_infinity), ptime(pt::plus_infinity),
                       ptime(pt::not_a_time)};
    ptime const b[] = {ptime::from_count(epoch), ptime(pt::minus_infinity), ptime(pt::plus_infinity),
                       ptime(pt::not_a_time)};
    // Rows are the left operand. Here it is equal infinities that have no answer, and an infinite
    // right operand hands over its opposite sign: ordinary minus minus_infinity is plus_infinity.
    kind const table[4][4] = {
        {ord, pi, mi, na},
        {mi, na, mi, na},
        {pi, pi, na, na},
        {na, na, na, na},
    };
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            SCOPED_TRACE(testing::Message() << kind_names[i] << " - " << kind_names[j]);
            EXPECT_EQ((a[i] - b[j]).count(), result_count(table[i][j], 5));
        }
    }
}

// Sums follow the same rule: not_a_time wins, opposite infinities give
// not_a_time, otherwise an infinite side decides.
TEST(Ptime, SumsAndDifferencesWithSpansFollowTheSpecialRule) {
    time_span const spans[] = {pt::seconds(2), time_span(pt::minus_infinity), time_span(pt::plus_infinity),
                               time_span(pt::not_a_time)};
    ptime const points[] = {ptime::from_count(epoch), ptime(pt::minus_infinity), ptime(pt::plus_infinity),
                            ptime(pt::not_a_time)};
    kind const sum[4][4] = {
        {ord, mi, pi, na},
        {mi, mi, na, na},
        {pi, na, pi, na},
        {na, na, na, na},
    };
    // The sum table with its two infinity columns swapped, since subtracting an infinity adds the
    // opposite one.
    kind const difference[4][4] = {
        {ord, pi, mi, na},
        {mi, na, mi, na},
        {pi, pi, na, na},
        {na, na, na, na},
    };
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            SCOPED_TRACE(testing::Message() << kind_names[i] << " with " << kind_names[j]);
            EXPECT_EQ((points[i] + spans[j]).count(), result_count(sum[i][j], epoch + 2000000));
            EXPECT_EQ((spans[j] + points[i]).count(), result_count(sum[i][j], epoch + 2000000));
            EXPECT_EQ((points[i] - spans[j]).count(), result_count(difference[i][j], epoch - 2000000));
            // The specials carry over from the point by count, as both types share the patterns.
            // The ordinary row takes 5 s instead of the epoch, so with spans[0] of 2 s it expects
            // 7000000 and 3000000.
            time_span const lhs = i == 0 ? pt::seconds(5) : time_span::from_count(points[i].count());
            EXPECT_EQ((lhs + spans[j]).count(), result_count(sum[i][j], 7000000));
            EXPECT_EQ((lhs - spans[j]).count(), result_count(difference[i][j], 3000000));
        }
    }
    // Negation has to treat the specials apart: the arithmetic negative of pinf is minf + 1, which
    // is earliest, and that of minf does not fit in 64 bits.
    EXPECT_EQ((-time_span(pt::plus_infinity)).count(), minf);
    EXPECT_EQ((-time_span(pt::minus_infinity)).count(), pinf);
    EXPECT_EQ((-time_span(pt::not_a_time)).count(), nat);
    EXPECT_EQ((-pt::seconds(3)).count(), -3000000);
}

// Results too large for an ordinary count saturate to the infinity of their
// sign instead of wrapping around to the other end of the time line.
TEST(Ptime, OverflowingResultsBecomeInfinitiesInsteadOfWrapping) {
    // Twice this value is beyond the 64-bit maximum; a wrapped sum would come out negative.
    std::int64_t const big = 0x7000000000000000;
    // The rows at nat - 1 and nat - 2 mark the exact edge. nat - 1 plus 1 fits in 64 bits but
    // lands on the not_a_time pattern, so it must become plus_infinity, while nat - 2 plus 1 is
    // the largest ordinary count. In the field rows the hours fit by themselves, and adding the
    // microseconds is what overflows.
    struct {
        char const* what;
        std::int64_t got;
        std::int64_t expected;
    } const rows[] = {
        {"ptime + huge span", (ptime::from_count(big) + time_span::from_count(big)).count(), pinf},
        {"ptime - huge span", (ptime::from_count(-big) - time_span::from_count(big)).count(), minf},
        {"ptime - ptime", (ptime::from_count(big) - ptime::from_count(-big)).count(), pinf},
        {"span sum landing on not_a_time", (time_span::from_count(nat - 1) + pt::microseconds(1)).count(),
         pinf},
        {"largest ordinary sum", (time_span::from_count(nat - 2) + pt::microseconds(1)).count(), nat - 1},
        {"negation of the smallest ordinary", (-time_span::from_count(minf + 1)).count(), pinf},
        {"hours(huge)", pt::hours(std::int64_t(1) << 40).count(), pinf},
        {"minutes(-huge)", pt::minutes(-(std::int64_t(1) << 50)).count(), minf},
        {"microseconds(not_a_time pattern)", pt::microseconds(nat).count(), pinf},
        {"span fields beyond 64 bits", time_span(0x7FFFFFFF, 0, 0, 0x7FFFFFFFFFFFFFFF).count(), pinf},
        {"negative span fields beyond 64 bits", time_span(-1, 0, 0, minf).count(), minf},
        {"day far past the calendar", ptime(g::julian_day(0xF0000000u), time_span()).count(), pinf},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.got, r.expected);
    }
}

TEST(Ptime, OrderingComparesRawCounts) {
    ptime const ordinary = ptime::from_count(epoch);
    EXPECT_LT(ptime(pt::minus_infinity), ordinary);
    // not_a_time takes part in the order like a number, above each ordinary time and below
    // plus_infinity. Unlike a floating-point NaN it compares true here, so sorting places it near
    // the end.
    EXPECT_LT(ordinary, ptime(pt::not_a_time));
    EXPECT_LT(ptime(pt::not_a_time), ptime(pt::plus_infinity));
    EXPECT_GE(ordinary, ordinary);
    EXPECT_GE(ptime(pt::latest), ordinary);
    EXPECT_LT(ptime(pt::earliest), ordinary);
    // The special constant stands on the right without ptime around it; the comparison has to
    // accept it in that form.
    EXPECT_TRUE(ordinary < pt::plus_infinity);
    EXPECT_LT(pt::seconds(-1), time_span());
}

TEST(Ptime, DayPartAndMidnightOffset) {
    ptime const epoch_point(g::julian_day(2440588), time_span());
    EXPECT_EQ(epoch_point.count(), epoch);
    EXPECT_EQ(epoch_point.day_part().number(), 2440588u);
    EXPECT_EQ(epoch_point.midnight_offset().count(), 0);

    ptime const t(g::julian_day(2000, 2, 29), time_span(13, 45, 30, 250000));
    EXPECT_EQ(t.day_part(), g::julian_day(2000, 2, 29));
    time_span const tod = t.midnight_offset();
    // 13 h 45 min 30 s is 49530 s, and the quarter second adds 250000 microseconds.
    EXPECT_EQ(tod.count(), 49530250000);
    EXPECT_EQ(tod.hours_part(), 13);
    EXPECT_EQ(tod.minutes_part(), 45);
    EXPECT_EQ(tod.seconds_part(), 30);
    EXPECT_EQ(tod.micros_part(), 250000);

    // A special time point gives the matching special day instead of raising, so bad_year is left
    // for ordinary counts outside the calendar.
    EXPECT_EQ(ptime(pt::plus_infinity).day_part().number(), 0xFFFFFFFFu);
    EXPECT_EQ(ptime(pt::minus_infinity).day_part().number(), 0u);
    EXPECT_EQ(ptime(pt::not_a_time).day_part().number(), 0xFFFFFFFEu);
    EXPECT_TRUE(ptime(pt::plus_infinity).midnight_offset().is_plus_infinity());
    EXPECT_TRUE(ptime(pt::not_a_time).midnight_offset().is_not_a_time());

    // Outside the calendar, including negative counts and counts past 65535.
    ptime const outside[] = {ptime(g::julian_day(g::to_julian_day(1399, 12, 31)), time_span(12, 0, 0)),
                             ptime::from_count(-1), ptime::from_count(-3 * pt::usec_per_day),
                             ptime(pt::latest), ptime(g::julian_day(26168932), time_span())};
    // from_count(-1) lies just before day number 0, and the last row is 66936-01-01, whose year
    // would read as 1400 if cut to 16 bits. Building these points is allowed; asking for their day
    // is what raises.
    for (ptime const& p : outside) {
        SCOPED_TRACE(p.count());
        EXPECT_THROW((void)p.day_part(), g::bad_year);
    }
}

TEST(TimeSpan, FieldsWithTheSignRule) {
    // One negative field makes the whole span negative, and the sizes of the fields are added: -1
    // h with 30 min is -(1 h 30 min), or -5400000000, not minus half an hour. The sign may sit in
    // any field, as the row with -1 microsecond shows.
    struct {
        std::int32_t h, m, s;
        std::int64_t u, count;
    } const rows[] = {
        {0, -30, 0, 0, -1800000000},
        {-1, 30, 0, 0, -5400000000},
        {1, 0, 0, -1, -3600000001},
        {1, 90, 0, 0, 9000000000},
        {0, 0, 0, 5, 5},
        {0, 0, -1, 0, -1000000},
        {13, 45, 30, 250000, 49530250000},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(testing::Message() << r.h << ' ' << r.m << ' ' << r.s << ' ' << r.u);
        EXPECT_EQ(time_span(r.h, r.m, r.s, r.u).count(), r.count);
    }
    // Taken apart, a negative span gives each part the sign, so the parts add up to the span
    // again: -1 h, -30 min, -15 s and -7 microseconds.
    time_span const neg(-1, 30, 15, 7);
    EXPECT_EQ(neg.hours_part(), -1);
    EXPECT_EQ(neg.minutes_part(), -30);
    EXPECT_EQ(neg.seconds_part(), -15);
    EXPECT_EQ(neg.micros_part(), -7);
}

TEST(TimeSpan, UnitHelpers) {
    EXPECT_EQ(pt::hours(2).count(), 7200000000);
    EXPECT_EQ(pt::minutes(-3).count(), -180000000);
    EXPECT_EQ(pt::seconds(4).count(), 4000000);
    EXPECT_EQ(pt::milliseconds(5).count(), 5000);
    EXPECT_EQ(pt::microseconds(6).count(), 6);
    EXPECT_EQ(pt::hours(1) + pt::minutes(30), time_span(1, 30, 0));
    time_span t = pt::seconds(1);
    t += pt::milliseconds(500);
    t -= pt::microseconds(1);
    // 1000000 + 500000 - 1, which shows that the compound operators change the span in place.
    EXPECT_EQ(t.count(), 1499999);
}

// ---- Arithmetic at the extremes, against wider arithmetic -------------------

// The exact value of a sum, difference or product of two 64-bit counts:
// 128-bit integers where the compiler has them, otherwise the x87 long
// double, whose 64-bit mantissa holds every such sum or difference exactly
// (products are compared only where they fit).
#if defined(__SIZEOF_INT128__)
__extension__ typedef __int128 wide;
#else
using wide = long double;
// With fewer mantissa bits the sums would be rounded, and the expected values near the edges would
// be off by one or more.
static_assert(std::numeric_limits<long double>::digits >= 64, "needs a 64-bit mantissa");
#endif

// Names the three patterns that are not ordinary counts; the functions below settle these cases
// before doing arithmetic on a count.
bool special(std::int64_t c) { return c == nat || c == pinf || c == minf; }

// An exact result made a count: ordinary when it lies in earliest..latest,
// otherwise the infinity of its sign.
std::int64_t saturated(wide exact) {
    // Compared in the wide type because the exact value may not fit in 64 bits. A result of nat
    // itself counts as too large: it would otherwise read as not_a_time.
    if (exact > wide(nat) - 1) return pinf;
    if (exact < wide(minf) + 1) return minf;
    // The two checks above leave minf + 1 to nat - 1, so the conversion loses nothing.
    return std::int64_t(exact);
}

// The special rules, written out: not_a_time wins, opposite infinities give
// not_a_time, otherwise the infinite side decides (with its sign flipped
// when it is subtracted).
std::int64_t expected_sum(std::int64_t a, std::int64_t b) {
    if (a == nat || b == nat) return nat;
    // not_a_time is already dealt with, so both sides are infinite here: equal ones keep their
    // value and opposite ones have no answer.
    if (special(a) && special(b)) return a == b ? a : nat;
    if (special(a)) return a;
    if (special(b)) return b;
    return saturated(wide(a) + wide(b));
}
std::int64_t expected_difference(std::int64_t a, std::int64_t b) {
    if (a == nat || b == nat) return nat;
    // Only an infinity is flipped. An ordinary b stays as it is, since minus_b is read just where
    // b is special, or where it is compared with an infinite a.
    std::int64_t const minus_b = b == pinf ? minf : b == minf ? pinf : b;
    if (special(a) && special(b)) return a == minus_b ? a : nat;
    if (special(a)) return a;
    if (special(b)) return minus_b;
    // Subtracts in the wide type instead of adding a negated b, so no 64-bit negation takes place.
    return saturated(wide(a) - wide(b));
}

// Counts at both ends of the range, around zero and in between.
std::vector<std::int64_t> extreme_counts() {
    std::vector<std::int64_t> v;
    // Forty counts from each end, which take in the special patterns with their ordinary
    // neighbours, and -20 to 19 around zero.
    for (std::int64_t i = 0; i < 40; ++i) {
        v.push_back(minf + i);
        v.push_back(pinf - i);
        v.push_back(i - 20);
    }
    // Values near half the range, whose pairs land on or beside the patterns: (pinf - 1) / 2 is
    // 2^62 - 1 and doubles to exactly nat, while -2^62 doubles to exactly minf. Both results must
    // become infinities. Repeated values do no harm.
    for (std::int64_t c : {std::int64_t(1) << 62, -(std::int64_t(1) << 62), (pinf - 1) / 2, minf / 2,
                           minf / 2 - 1, (pinf - 1) / 2 + 1, epoch, -epoch})
        v.push_back(c);
    return v;
}

TEST(PtimeArithmetic, SumsAndDifferencesAreExactWhereverTheResultIsOrdinary) {
    // Each count meets each other one and itself, in both orders: 128 counts make 16384 pairs.
    std::vector<std::int64_t> const counts = extreme_counts();
    int wrong = 0;
    for (std::int64_t a : counts) {
        for (std::int64_t b : counts) {
            std::int64_t const sum = expected_sum(a, b), difference = expected_difference(a, b);
            // The one expected sum or difference is checked in each form the types offer, as
            // points and spans must follow the same arithmetic.
            bool const ok = (time_span::from_count(a) + time_span::from_count(b)).count() == sum &&
                            (ptime::from_count(a) + time_span::from_count(b)).count() == sum &&
                            (time_span::from_count(a) - time_span::from_count(b)).count() == difference &&
                            (ptime::from_count(a) - ptime::from_count(b)).count() == difference &&
                            (ptime::from_count(a) - time_span::from_count(b)).count() == difference;
            // Counts each wrong pair but prints the first five, so that a broken operator does not
            // flood the log.
            if (!ok && ++wrong <= 5) ADD_FAILURE() << "a = " << a << ", b = " << b;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << counts.size() * counts.size() << " pairs";
    // Equal ends cancel to an ordinary zero: the size of the operands does not matter, only that
    // of the result.
    EXPECT_EQ((ptime(pt::earliest) - ptime(pt::earliest)).count(), 0);
    // The distance between the ends is nearly 2^64 microseconds, twice what a span can hold.
    EXPECT_EQ((ptime(pt::latest) - ptime(pt::earliest)).count(), pinf);
    EXPECT_EQ((ptime(pt::earliest) - ptime::from_count(-1)).count(), minf + 2);
}

TEST(PtimeArithmetic, SpanTimesAndByIntegersFollowTheSpecialRules) {
    std::vector<std::int64_t> const counts = extreme_counts();
    // pinf and minf are plain large integers when used as factors; only the span's count can be
    // special.
    std::int64_t const factors[] = {0, 1, -1, 2, -2, 3, 1000000, -1000000, pinf, minf};
    int wrong = 0;
    for (std::int64_t a : counts) {
        for (std::int64_t n : factors) {
            std::int64_t want;
            if (a == nat) {
                want = nat;
            } else if (special(a)) {
                // An infinity times zero has no answer. Otherwise the signs decide: minus_infinity
                // times -2 compares false with false, which is equal, and gives plus_infinity.
                want = n == 0 ? nat : (n > 0) == (a == pinf) ? pinf : minf;
            } else {
#if defined(__SIZEOF_INT128__)
                want = saturated(wide(a) * wide(n));
#else
                std::int64_t p = 0;
                // A product may need more bits than a long double holds, so the overflow check
                // replaces it here. On overflow equal signs give plus_infinity; a zero factor
                // cannot reach that branch. A product that fits may still equal a special pattern,
                // hence the call to saturated.
                want = __builtin_mul_overflow(a, n, &p) ? ((a < 0) == (n < 0) ? pinf : minf)
                                                        : saturated(wide(p));
#endif
            }
            std::int64_t const got = (time_span::from_count(a) * n).count();
            // The factor may stand on either side, and both forms must agree with the expected
            // count.
            if ((got != want || (n * time_span::from_count(a)).count() != want) && ++wrong <= 5)
                ADD_FAILURE() << a << " * " << n << " gave " << got << ", want " << want;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(pt::milliseconds(10) * 3, pt::milliseconds(30));
    EXPECT_EQ(pt::seconds(1) / 3, pt::microseconds(333333));
    // The quotient is cut toward zero, not rounded down, which would give -333334.
    EXPECT_EQ(pt::seconds(-1) / 3, pt::microseconds(-333333));
    // The exact quotient, 2^63 - 1, is the plus_infinity pattern, so the smallest ordinary span
    // divided by -1 ends as an infinity.
    EXPECT_EQ(time_span::from_count(minf + 1) / -1, time_span(pt::plus_infinity));
    EXPECT_EQ(time_span(pt::plus_infinity) / -2, time_span(pt::minus_infinity));
    EXPECT_EQ(time_span(pt::not_a_time) / 2, time_span(pt::not_a_time));
    // A span divided by a span is a plain integer, also cut toward zero: 1000000 / 300000 gives 3.
    EXPECT_EQ(pt::seconds(1) / pt::milliseconds(300), 3);
    EXPECT_EQ(pt::seconds(-1) / pt::milliseconds(300), -3);
    time_span t = pt::seconds(2);
    // Multiplying first gives 6 s, and a quarter of that is 1.5 s.
    t *= 3;
    t /= 4;
    EXPECT_EQ(t, pt::milliseconds(1500));
}

// A division without an answer raises: by zero, and a span by a span when
// either is special (there is no whole number for it).
TEST(PtimeArithmetic, DivisionWithoutAnAnswerRaisesDomainError) {
    EXPECT_THROW((void)(pt::seconds(1) / 0), std::domain_error);
    // The zero divisor is refused before the special rules apply, so an infinity does not stay an
    // infinity here.
    EXPECT_THROW((void)(time_span(pt::plus_infinity) / 0), std::domain_error);
    // A default span is zero, so this is the span form of dividing by zero.
    EXPECT_THROW((void)(pt::seconds(1) / time_span()), std::domain_error);
    EXPECT_THROW((void)(time_span(pt::plus_infinity) / pt::seconds(1)), std::domain_error);
    EXPECT_THROW((void)(pt::seconds(1) / time_span(pt::not_a_time)), std::domain_error);
}

TEST(TimeText, IsoFormAndSpecialNames) {
    // The fraction has six digits even when it is zero, and the year grows to five digits in
    // 10000. 86399999999 is the last microsecond of a day.
    struct {
        ptime t;
        char const* text;
    } const rows[] = {
        {ptime(g::julian_day(2000, 2, 29), time_span(12, 34, 56, 789012)), "2000-02-29T12:34:56.789012Z"},
        {ptime::from_count(epoch), "1970-01-01T00:00:00.000000Z"},
        {ptime(g::julian_day(1400, 1, 1), time_span()), "1400-01-01T00:00:00.000000Z"},
        {ptime(g::julian_day(10000, 12, 31), time_span(0, 0, 0, 86399999999)),
         "10000-12-31T23:59:59.999999Z"},
        {ptime(pt::not_a_time), "not_a_time"},
        {ptime(pt::plus_infinity), "plus_infinity"},
        {ptime(pt::minus_infinity), "minus_infinity"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.text);
        // The function and the stream operator must give the same text.
        EXPECT_EQ(pt::to_string(r.t), r.text);
        std::ostringstream out;
        out << r.t;
        EXPECT_EQ(out.str(), r.text);
    }
    // One sign stands in front of the whole span, so the parts are printed without their own.
    EXPECT_EQ(pt::to_string(time_span(-1, 30, 0)), "-01:30:00.000000");
    // Hours are not carried into days and may take more than two digits.
    EXPECT_EQ(pt::to_string(pt::hours(123) + pt::microseconds(4)), "123:00:00.000004");
    EXPECT_EQ(pt::to_string(time_span(pt::plus_infinity)), "plus_infinity");
    EXPECT_EQ(g::to_string(g::julian_day(2000, 2, 29)), "2000-02-29");
    EXPECT_EQ(g::to_string(g::julian_day()), "not_a_time");
    // Time points outside the calendar have no text form.
    EXPECT_THROW((void)pt::to_string(ptime::from_count(-1)), g::bad_year);
    // The day itself can be built from any number; the error comes when its text needs a calendar
    // date.
    EXPECT_THROW((void)g::to_string(g::julian_day(12)), g::bad_year);
}

}  // namespace
