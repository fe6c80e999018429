/*
 * Checks how image bytes are recognised by their first bytes and how text, either bare Base64 or a
 * data URL, is decoded into such an image within size bounds. The helpers turn a result or a
 * thrown error code into one string, so a table can list successes and failures side by side. The
 * samples are only signatures with filler, because nothing after the signature is looked at.
 */
#include "tolvane/extensions/images/image_data.h"

#include "platform/base64.h"
#include "tolvane/extensions/extension_exception.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;
using tolvane::extensions::ExtensionException;
using namespace tolvane::extensions::images;

namespace {

// 20 bytes: its Base64 ends in one "=", so two bits of the last character go unused.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-and-mor";
const std::string kJpeg = "\xff\xd8\xff\xe0 jfif";
// The s suffix keeps the zero bytes of the size field; as a plain C string the text would end
// after five bytes.
const std::string kWebp = "RIFF\x10\0\0\0WEBPVP8 "s;

std::string b64(const std::string& bytes) {
    return platform::base64Encode(bytes);
}

// The MIME type, or "!" + the error code.
std::string mime(const std::string& bytes) {
    try {
        // Passes the length along, so zero bytes inside the data do not end it.
        return imageMime(QByteArrayView(bytes.data(), qsizetype(bytes.size()))).toStdString();
    } catch (const ExtensionException& error) {
        return '!' + error.code();
    }
}

// The decoded bytes, or "!" + the error code.
std::string decoded(const std::string& text) {
    try {
        return decodeRaster(text).toStdString();
    } catch (const ExtensionException& error) {
        return '!' + error.code();
    }
}

TEST(ImageMime, SniffsTheFirstBytesOnly) {
    // The short cases sit one byte below what is needed: seven of the eight PNG bytes, two of the
    // three JPEG bytes, and a RIFF header whose type lacks its last letter. RIFF alone is not
    // enough either, as WAVE shows.
    const struct {
        std::string bytes;
        std::string mime;
    } cases[] = {
        {kPng, "image/png"},
        {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {kJpeg, "image/jpeg"},
        {"GIF87a...", "image/gif"},
        {"GIF89a", "image/gif"},
        {kWebp, "image/webp"},
        {"RIFF\x10\0\0\0WAVEfmt "s, "!invalid_image"},
        {"RIFF\x10\0\0\0WEB"s, "!invalid_image"},
        {std::string("\x89PNG\r\n\x1a", 7), "!invalid_image"},
        {"\xff\xd8", "!invalid_image"},
        {"GIF90a", "!invalid_image"},
        {"<svg xmlns=", "!invalid_image"},
        {"", "!invalid_image"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mime(c.bytes), c.mime) << testing::PrintToString(c.bytes);
}

// The same text with the lowest bit of its last data character set: with padding, that bit is
// unused and canonical text keeps it zero.
std::string withDirtyPaddingBits(std::string text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t last = text.find_last_not_of('=');
    text[last] = alphabet[alphabet.find(text[last]) | 1];
    return text;
}

TEST(DecodeRaster, TakesDataUrlsAndBareCanonicalBase64OfImages) {
    const std::string png = b64(kPng);
    std::string wrapped;
    // Puts white space after every four characters, a space and tab or a line break in turn, and
    // so also after the last group.
    for (std::size_t i = 0; i < png.size(); i += 4)
        wrapped += png.substr(i, 4) + (i % 8 ? "\r\n" : " \t");
    // Without padding, or if the altered text were equal to the original, the case for unused bits
    // below would prove nothing.
    ASSERT_TRUE(png.ends_with('=') && withDirtyPaddingBits(png) != png);
    // The cases with foreign characters replace two characters by two bytes, so the length stays a
    // multiple of four and only the alphabet can be at fault. The SVG type is refused even when
    // real PNG bytes follow it.
    const struct {
        std::string text;
        std::string result;
    } cases[] = {
        {png, kPng},
        {"data:image/png;base64," + png, kPng},
        {"data:image/jpeg;base64," + png, kPng}, // the declared type need not match
        {"data:image/webp;base64," + b64(kWebp), kWebp},
        {"data:image/gif;base64," + b64("GIF89a!"), "GIF89a!"},
        {wrapped, kPng},
        {"data:image/svg+xml;base64," + b64("<svg/>"), "!invalid_image"},
        {"data:image/svg+xml;base64," + png, "!invalid_image"},
        {"data:image/PNG;base64," + png, "!invalid_image"},
        {"data:image/png," + png, "!invalid_image"},
        {"data:text/plain;base64," + png, "!invalid_image"},
        {"data:image/png;base64,", "!invalid_image"},
        {withDirtyPaddingBits(png), "!invalid_image"},
        {png.substr(0, png.size() - 1), "!invalid_image"},
        {png + "====", "!invalid_image"},
        {"====", "!invalid_image"},
        {"", "!invalid_image"},
        {png.substr(0, 4) + "-_" + png.substr(6), "!invalid_image"}, // URL alphabet
        {"\xc3\xa9" + png.substr(2), "!invalid_image"},
        {b64("not an image"), "!invalid_image"},
        {b64("RIFF\x10\0\0\0WAVEfmt "s), "!invalid_image"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decoded(c.text), c.result) << c.text.substr(0, 60);
}

TEST(DecodeRaster, BoundsTheTextAndTheBytes) {
    // This text would decode to zeros, which are no image, so the answer "too large" shows that
    // the length is judged before the content.
    EXPECT_EQ(decoded(std::string(kMaxImageTextUnits + 1, 'A')), "!image_too_large");

    std::string bytes = kPng;
    bytes.resize(kMaxImageBytes, 'x');
    const std::string largest = b64(bytes);
    // The largest image must fit within the text bound once encoded, or the byte bound could never
    // be reached.
    ASSERT_LE(largest.size(), std::size_t(kMaxImageTextUnits));
    EXPECT_EQ(decodeRaster(largest).size(), kMaxImageBytes);
    // One byte past the bound is refused, although the signature is still a valid one.
    bytes.push_back('x');
    EXPECT_EQ(decoded(b64(bytes)), "!image_too_large");
}

} // namespace
