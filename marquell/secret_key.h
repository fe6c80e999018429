#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace marquell {

// A 32-byte secret key that cannot be copied and wipes itself when it goes away or is moved from.
class SecretKey {
public:
    static constexpr std::size_t size = 32;

    SecretKey() { m_bytes.fill(0); }

    // Throws std::invalid_argument unless `bytes` holds exactly 32 bytes.
    explicit SecretKey(std::string_view bytes) {
        if (bytes.size() != size)
            throw std::invalid_argument("a secret key has 32 bytes");
        for (std::size_t i = 0; i < size; ++i)
            m_bytes[i] = static_cast<unsigned char>(bytes[i]);
    }

    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    SecretKey(SecretKey&& other) noexcept
        : m_bytes(other.m_bytes) {
        other.wipe();
    }
    SecretKey& operator=(SecretKey&& other) noexcept {
        if (this != &other) {
            m_bytes = other.m_bytes;
            other.wipe();
        }
        return *this;
    }

    ~SecretKey() { wipe(); }

    unsigned char* data() noexcept { return m_bytes.data(); }
    const unsigned char* data() const noexcept { return m_bytes.data(); }

private:
    void wipe() noexcept { sodium_memzero(m_bytes.data(), m_bytes.size()); }

    std::array<unsigned char, size> m_bytes;
};

} // namespace marquell
