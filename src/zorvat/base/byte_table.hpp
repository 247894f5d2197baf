// Text written byte by byte through a table of what each byte becomes (the
// HTML page's entities, a JSON string's escapes): every byte is one 8-byte copy
// of its entry, so a text that holds a mark every few bytes costs no branch a
// byte; where the machine compares sixteen bytes in one step, a run of bytes
// written as themselves is copied whole.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvat::text {

class ByteTable {
public:
    // Every byte written as itself.
    constexpr ByteTable() {
        for (int c = 0; c < 256; ++c) {
            text_[c][0] = static_cast<char>(c);
            size_[c] = 1;
        }
        plan_marks();
    }
    // Byte `c` written as `entry` (at most 7 bytes; the rest of the copy is slack).
    constexpr void set(unsigned char c, std::string_view entry) {
        for (std::size_t i = 0; i < entry.size(); ++i) text_[c][i] = entry[i];
        size_[c] = static_cast<unsigned char>(entry.size());
        plan_marks();
    }
    constexpr std::size_t size_of(unsigned char c) const { return size_[c]; }

    // Appends `s` written through the table, a piece at a time through a
    // buffer on the stack: room made in `out` itself would be zeroed first,
    // for the longest entry at every byte.
    void append(std::string& out, std::string_view s) const {
        constexpr std::size_t kPiece = 1024;
        char buffer[kPiece * 7 + 16];
        for (std::size_t at = 0; at < s.size(); at += kPiece)
            out.append(buffer, static_cast<std::size_t>(write(buffer, s.substr(at, kPiece)) - buffer));
    }

    // Writes `s` through the table at `o` and returns the end of what it wrote.
    // The room at `o` holds the longest entry for every byte of `s`, and 16
    // bytes more (the last copy's slack).
    char* write(char* o, std::string_view s) const {
        const char* p = s.data();
        const char* const end = p + s.size();
#if defined(__SSE2__)
        if (marks_known_) {
            const __m128i below = _mm_set1_epi8(static_cast<char>(below_ ? below_ - 1 : 0));
            __m128i marks[kMarks];
            for (std::size_t m = 0; m < kMarks; ++m) marks[m] = _mm_set1_epi8(static_cast<char>(marks_[m]));
            // Sixteen bytes asked about at once; the bytes between their marks are
            // copied by sixteen-byte moves (the text is read at most 32 bytes ahead).
            while (end - p >= 32) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                __m128i hit = below_ ? _mm_cmpeq_epi8(_mm_min_epu8(bytes, below), bytes) : _mm_setzero_si128();
                for (std::size_t m = 0; m < kMarks; ++m) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(bytes, marks[m]));
                auto found = static_cast<unsigned>(_mm_movemask_epi8(hit));
                std::size_t done = 0;
                while (found) {
                    const auto mark = static_cast<std::size_t>(std::countr_zero(found));
                    found &= found - 1;
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)));
                    o += mark - done;
                    const auto c = static_cast<unsigned char>(p[mark]);
                    std::memcpy(o, text_[c], 8);
                    o += size_[c];
                    done = mark + 1;
                }
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)));
                o += 16 - done;
                p += 16;
            }
        }
#endif
        for (; p < end; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            std::memcpy(o, text_[c], 8);
            o += size_[c];
        }
        return o;
    }

private:
    // The bytes not written as themselves, as sixteen bytes are asked about them
    // at once: every byte below `below_`, and the bytes of `marks_` (a short
    // list filled up with repeats of its first). A table whose bytes take
    // another shape is written byte by byte only.
    static constexpr std::size_t kMarks = 6;
    constexpr bool plain(int c) const { return size_[c] == 1 && text_[c][0] == static_cast<char>(c); }
    constexpr void plan_marks() {
        below_ = 0;
        while (below_ < 256 && !plain(below_)) ++below_;
        std::size_t n = 0;
        marks_known_ = true;
        for (int c = below_; c < 256; ++c) {
            if (plain(c)) continue;
            if (n == kMarks) {
                marks_known_ = false;
                return;
            }
            marks_[n++] = static_cast<unsigned char>(c);
        }
        // (Without any, the zero byte is asked about: a byte asked about in vain is
        // only written through its entry, which is itself.)
        for (std::size_t m = n; m < kMarks; ++m) marks_[m] = n ? marks_[0] : 0;
    }

    char text_[256][8] = {};
    unsigned char size_[256] = {};
    int below_ = 0;
    unsigned char marks_[kMarks] = {};
    bool marks_known_ = false;
};

}  // namespace zorvat::text
