#pragma once

#include <QByteArrayView>
#include <QCryptographicHash>

#include <string>
#include <string_view>

// Message digests as raw bytes or lower-case hexadecimal text.
namespace platform {

std::string sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);
std::string sha1(std::string_view bytes);
std::string sha1Hex(std::string_view bytes);
std::string md5(std::string_view bytes);
std::string md5Hex(std::string_view bytes);

// Lower-case hexadecimal, two digits per byte.
std::string toHex(std::string_view bytes);

// SHA-256 over input that arrives in pieces (large files read in blocks, streamed downloads).
class Sha256 {
public:
    Sha256();

    void add(std::string_view bytes);
    void addData(QByteArrayView bytes);

    // The digest of everything added; the object starts over afterwards.
    std::string finish();
    std::string finishHex();

private:
    QCryptographicHash m_hash;
};

} // namespace platform
