// Client text frames built into one buffer: each a whole masked message, readable back in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/websocket.h"

using namespace tolvi;

namespace {

// One frame as read from the wire, with the payload already unmasked.
struct Decoded {
    bool fin = false;
    unsigned opcode = 0;
    bool masked = false;
    std::string payload;
};

// Reads frames back as a server would (RFC 6455, section 5.2); fails the test on a malformed one.
std::vector<Decoded> decode_all(const std::string& bytes) {
    std::vector<Decoded> frames;
    std::size_t i = 0;
    // at() throws when a header is cut short, so a truncated buffer fails the test instead of
    // being read past its end.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes.at(k)); };
    while (i < bytes.size()) {
        Decoded d;
        d.fin = (byte(i) & 0x80) != 0;
        d.opcode = byte(i) & 0x0F;
        EXPECT_EQ(byte(i) & 0x70, 0) << "reserved bits set";
        d.masked = (byte(i + 1) & 0x80) != 0;
        // Seven bits hold lengths up to 125. The value 126 means the next two bytes hold the
        // length, and 127 means the next eight do, most significant byte first. A payload of 126
        // bytes is therefore sent as 126, 0x00, 0x7E.
        std::uint64_t length = byte(i + 1) & 0x7F;
        i += 2;
        if (length == 126) {
            length = (std::uint64_t{byte(i)} << 8) | byte(i + 1);
            EXPECT_GE(length, 126u) << "length not in its shortest form";
            i += 2;
        } else if (length == 127) {
            length = 0;
            for (int k = 0; k < 8; ++k) length = (length << 8) | byte(i + static_cast<std::size_t>(k));
            EXPECT_GT(length, 0xFFFFu) << "length not in its shortest form";
            i += 8;
        }
        // An all-zero key leaves bytes unchanged under XOR, so unmasked frames can go through the
        // same loop below.
        unsigned char mask[4] = {0, 0, 0, 0};
        if (d.masked) {
            for (int k = 0; k < 4; ++k) mask[k] = byte(i + static_cast<std::size_t>(k));
            i += 4;
        }
        // Without this check substr would quietly return a shorter payload and the unmasking loop
        // would index past it.
        if (i + length > bytes.size()) {
            ADD_FAILURE() << "frame runs past the buffer";
            break;
        }
        d.payload = bytes.substr(i, length);
        for (std::size_t k = 0; k < length; ++k)
            d.payload[k] = static_cast<char>(d.payload[k] ^ static_cast<char>(mask[k % 4]));
        i += length;
        frames.push_back(std::move(d));
    }
    return frames;
}

// The letters depend on position, so a shifted or reordered payload shows up. For n = 28 the text
// ends in "zab".
std::string text_of(std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += static_cast<char>('a' + k % 26);
    return s;
}

}  // namespace

TEST(TextFrames, EveryLengthFormReadsBackInOrder) {
    // Around each boundary of the three length forms, all in one buffer.
    const std::vector<std::size_t> sizes = {0, 1, 7, 8, 9, 125, 126, 127, 65535, 65536, 70001};
    net::TextFrames frames;
    for (auto n : sizes) frames.add([&](std::string& out) { out += text_of(n); });
    EXPECT_EQ(frames.count(), sizes.size());
    const auto decoded = decode_all(frames.bytes());
    // This must stop the test on a mismatch, because the loop below indexes decoded by the
    // positions in sizes.
    ASSERT_EQ(decoded.size(), sizes.size());
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        EXPECT_TRUE(decoded[k].fin) << sizes[k];
        EXPECT_EQ(decoded[k].opcode, 1u) << sizes[k];
        EXPECT_TRUE(decoded[k].masked) << sizes[k];
        EXPECT_EQ(decoded[k].payload, text_of(sizes[k])) << sizes[k];
    }
}

TEST(TextFrames, MaskKeysVaryAndClearingStartsAfresh) {
    net::TextFrames frames;
    const std::string text(64, 'x');
    for (int k = 0; k < 8; ++k) frames.add([&](std::string& out) { out += text; });
    // Same text, different keys: the masked payloads differ from each other.
    std::vector<std::string> masked;
    // A 64-byte text fits the short length form: two header bytes, four key bytes and the text
    // make 70, so eight frames take 560. Payload k starts at 70k + 6.
    const std::size_t frame_size = 2 + 4 + text.size();
    ASSERT_EQ(frames.size(), 8 * frame_size);
    for (int k = 0; k < 8; ++k)
        masked.push_back(frames.bytes().substr(static_cast<std::size_t>(k) * frame_size + 6, text.size()));
    // XOR with different keys must give different bytes for equal text, so a match with frame 0
    // would mean a repeated key.
    for (int k = 1; k < 8; ++k) EXPECT_NE(masked[static_cast<std::size_t>(k)], masked[0]);

    // Decoding after the clear must yield one frame only, which shows that no bytes of the earlier
    // eight remain.
    frames.clear();
    EXPECT_EQ(frames.count(), 0u);
    EXPECT_EQ(frames.size(), 0u);
    frames.add([&](std::string& out) { out += "after"; });
    const auto decoded = decode_all(frames.bytes());
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].payload, "after");
}
