#include "foundation/time/rfc3339.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// Range decisions:
// - A Timestamp holds signed 64-bit nanoseconds, about the years 1677 to 2262, so every value it can
//   hold has a four-digit year and formatting never clamps.
// - Parsing reads the full four-digit year range 0000-9999, but an instant the Timestamp cannot hold is
//   refused ("date-time out of range") rather than clamped, so a read value is never silently changed.
// - A leap second (second 60) is refused: the system clocks and the service use Unix time, which has no
//   leap seconds, and clamping it to 59 would move the instant.
namespace foundation::time {
namespace {

using namespace std::chrono;

std::unexpected<std::string> at(const char* what, std::size_t position) {
    return std::unexpected(std::string(what) + " at " + std::to_string(position));
}

std::unexpected<std::string> refuse(const char* what) {
    return std::unexpected(std::string(what));
}

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::size_t position() const { return pos_; }
    bool at_end() const { return pos_ == text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    bool is_digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

    std::expected<int, std::string> digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end()) return refuse("premature end of input");
            if (!is_digit()) return at("invalid character", pos_);
            value = value * 10 + (text_[pos_++] - '0');
        }
        return value;
    }

    std::expected<void, std::string> expect(char c) {
        if (at_end()) return refuse("premature end of input");
        if (text_[pos_] != c) return at("invalid character", pos_);
        ++pos_;
        return {};
    }

    void skip() { ++pos_; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

#define QM_TRY(var, expr)                                            \
    const auto var##_result = (expr);                                \
    if (!var##_result) return std::unexpected(var##_result.error()); \
    const int var = *var##_result

#define QM_CHECK(expr) \
    if (const auto result = (expr); !result) return std::unexpected(result.error())

}  // namespace

std::string format_rfc3339(Timestamp t, UtcSuffix suffix) {
    // Split into seconds and nanoseconds by hand: chrono's floor-and-subtract would convert the floored
    // seconds back to nanoseconds, which overflows near Timestamp::min().
    std::int64_t whole = t.time_since_epoch().count() / 1'000'000'000;
    std::int64_t nanos = t.time_since_epoch().count() % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        whole -= 1;
    }
    const sys_seconds secs{seconds{whole}};
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};

    // Written digit by digit into a buffer: the local index stores a date-time or two for every file
    // it records, and formatting them through fmt cost some thousands of instructions each.
    char text[40];
    std::size_t n = 0;
    auto digits = [&](std::uint64_t value, std::size_t width) {
        for (std::size_t i = width; i-- > 0; value /= 10) text[n + i] = static_cast<char>('0' + value % 10);
        n += width;
    };
    auto put = [&](char c) { text[n++] = c; };
    digits(static_cast<std::uint64_t>(static_cast<int>(ymd.year())), 4);
    put('-');
    digits(static_cast<unsigned>(ymd.month()), 2);
    put('-');
    digits(static_cast<unsigned>(ymd.day()), 2);
    put('T');
    digits(static_cast<std::uint64_t>(hms.hours().count()), 2);
    put(':');
    digits(static_cast<std::uint64_t>(hms.minutes().count()), 2);
    put(':');
    digits(static_cast<std::uint64_t>(hms.seconds().count()), 2);
    if (nanos != 0) {
        put('.');
        const auto fraction = static_cast<std::uint64_t>(nanos);
        if (fraction % 1'000'000 == 0)
            digits(fraction / 1'000'000, 3);
        else if (fraction % 1'000 == 0)
            digits(fraction / 1'000, 6);
        else
            digits(fraction, 9);
    }
    for (const char c : std::string_view(suffix == UtcSuffix::Z ? "Z" : "+00:00")) put(c);
    return std::string(text, n);
}

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
    Reader r(text);
    QM_TRY(y, r.digits(4));
    QM_CHECK(r.expect('-'));
    QM_TRY(mo, r.digits(2));
    QM_CHECK(r.expect('-'));
    QM_TRY(d, r.digits(2));
    if (r.at_end()) return refuse("premature end of input");
    if (r.peek() != 'T' && r.peek() != 't' && r.peek() != ' ') return at("invalid character", r.position());
    r.skip();
    QM_TRY(h, r.digits(2));
    QM_CHECK(r.expect(':'));
    QM_TRY(mi, r.digits(2));
    QM_CHECK(r.expect(':'));
    QM_TRY(s, r.digits(2));

    std::int64_t nanos = 0;
    if (r.peek() == '.') {
        r.skip();
        if (!r.is_digit())
            return r.at_end() ? refuse("premature end of input") : at("invalid character", r.position());
        int count = 0;
        while (r.is_digit()) {
            if (++count > 9) return refuse("too many fraction digits");
            QM_TRY(digit, r.digits(1));
            nanos = nanos * 10 + digit;
        }
        for (; count < 9; ++count) nanos *= 10;
    }

    int offset_minutes = 0;
    if (r.at_end()) return refuse("premature end of input");
    if (r.peek() == 'Z' || r.peek() == 'z') {
        r.skip();
    } else if (r.peek() == '+' || r.peek() == '-') {
        const int sign = r.peek() == '+' ? 1 : -1;
        r.skip();
        QM_TRY(oh, r.digits(2));
        QM_CHECK(r.expect(':'));
        QM_TRY(om, r.digits(2));
        if (oh > 23 || om > 59) return refuse("offset out of range");
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return at("invalid character", r.position());
    }
    if (!r.at_end()) return at("trailing characters", r.position());

    if (mo < 1 || mo > 12) return refuse("month out of range");
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return refuse("day out of range");
    if (h > 23) return refuse("hour out of range");
    if (mi > 59) return refuse("minute out of range");
    if (s > 59) return refuse("second out of range");

    const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
    const std::int64_t total_seconds =
        day_count * 86'400 + h * 3'600 + mi * 60 + s - std::int64_t{offset_minutes} * 60;
    // Before the epoch the fraction is taken as a negative part of the next second up, so that the
    // earliest representable instant does not overflow on the way.
    const bool borrow = total_seconds < 0 && nanos > 0;
    std::int64_t total_nanos = 0;
    if (__builtin_mul_overflow(total_seconds + (borrow ? 1 : 0), std::int64_t{1'000'000'000}, &total_nanos) ||
        __builtin_add_overflow(total_nanos, borrow ? nanos - 1'000'000'000 : nanos, &total_nanos))
        return refuse("date-time out of range");
    return Timestamp{nanoseconds{total_nanos}};
}

#undef QM_TRY
#undef QM_CHECK

Timestamp now() {
    return time_point_cast<nanoseconds>(system_clock::now());
}

}  // namespace foundation::time
