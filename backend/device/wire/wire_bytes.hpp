/*
 * Converts integers to and from bytes by shifting, so the host's byte order and alignment play no
 * part. The put functions append to a string; the get functions read at an offset and leave the
 * bounds check to the caller. LeReader does that check itself and moves its cursor past each field
 * it returns.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wandrel::device::wire {

// Fixed-width integers in either byte order, whatever the host's.
template <typename T>
void put_le(std::string& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}

template <typename T>
void put_be(std::string& out, T v) {
    // Counts down from the highest byte; the decrement sits in the test because an unsigned i
    // cannot go below 0.
    for (std::size_t i = sizeof(T); i-- > 0;)
        out += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}

template <typename T>
T get_le(std::string_view bytes, std::size_t at) {
    std::uint64_t v = 0;
    // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended and
    // set the higher bits too.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return static_cast<T>(v);
}

template <typename T>
T get_be(std::string_view bytes, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return static_cast<T>(v);
}

// Reads little-endian fields one after another; running past the end
// throws instead of reading what is not there.
class LeReader {
  public:
    // Keeps a view and a pointer, no copies, so both must outlive the reader.
    explicit LeReader(std::string_view bytes, const char* what) : bytes_(bytes), what_(what) {}

    template <typename T>
    T get() {
        need(sizeof(T));
        const T v = get_le<T>(bytes_, at_);
        at_ += sizeof(T);
        return v;
    }
    std::string_view take(std::size_t n) {
        need(n);
        const auto part = bytes_.substr(at_, n);
        at_ += n;
        return part;
    }
    // Rounds up to a multiple of 4 from the start of the view: 5 becomes 8, 8 stays. Stopping at
    // the end tolerates missing final padding and keeps at_ within the data.
    void skip_padding() { at_ = std::min(bytes_.size(), (at_ + 3) & ~std::size_t{3}); }
    std::size_t at() const { return at_; }
    std::size_t left() const { return bytes_.size() - at_; }

  protected:
    void need(std::size_t n) const {
        // Subtracts rather than testing at_ + n, which could wrap for a huge n; this holds as long
        // as at_ is not past the end.
        if (n > bytes_.size() - at_)
            throw std::runtime_error(std::string(what_) + " ends early");
    }

    std::string_view bytes_;
    const char* what_;
    std::size_t at_ = 0;
};

}  // namespace wandrel::device::wire
