// From an encoder payload to the access unit handed to the packetiser.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "encoder/annexb.h"

namespace orvel::annexb {
namespace {

// Feeds NAL unit payloads written as hex text through the annexb functions and compares the
// results as text again, so a failed check shows readable bytes. The tables cover both payload
// forms, Annex B start codes and 4-byte length prefixes, then the split into units, the rebuilt
// access unit and the header taken from encoder extradata. hex reads tokens split by white space,
// so an empty string gives an empty vector, and to_hex turns bytes back into the same notation.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// Writes lower-case digits with single spaces and none at the ends, so expected strings in the
// tables must have exactly that form to compare equal.
std::string to_hex(std::span<const uint8_t> bytes) {
    std::string s;
    for (uint8_t b : bytes) {
        static const char* d = "0123456789abcdef";
        if (!s.empty()) s += ' ';
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// payload, keyframe and header are the three inputs; header should show in expected just when
// keyframe is set and the payload holds no SPS.
struct BuildCase {
    const char* name;
    const char* payload;
    bool keyframe;
    const char* header;
    const char* expected;
};

// The unit type is the low five bits of a unit's first byte: 0x29 gives 9, a delimiter, and 0x27
// gives 7, an SPS. In the length-prefixed rows the first four bytes are a length, so 00 00 00 00
// is an empty unit that still gets a start code.
const BuildCase kBuildCases[] = {
    {"4-byte start codes stay as they are", "00 00 00 01 67 aa 00 00 00 01 68 bb 00 00 00 01 65 cc dd", true, "",
     "00 00 00 01 67 aa 00 00 00 01 68 bb 00 00 00 01 65 cc dd"},
    {"3-byte start codes become 4-byte", "00 00 01 41 aa bb 00 00 01 41 cc", false, "",
     "00 00 00 01 41 aa bb 00 00 00 01 41 cc"},
    {"mixed start codes", "00 00 00 01 41 aa 00 00 01 41 bb 00 00 00 01 41 cc", false, "",
     "00 00 00 01 41 aa 00 00 00 01 41 bb 00 00 00 01 41 cc"},
    {"length-prefixed becomes Annex B", "00 00 00 02 41 aa 00 00 00 03 41 bb cc", false, "",
     "00 00 00 01 41 aa 00 00 00 01 41 bb cc"},
    {"length running past the end keeps the units before it", "00 00 00 02 41 aa 00 00 00 09 41 bb", false, "",
     "00 00 00 01 41 aa"},
    {"fewer than 4 bytes left ends the units", "00 00 00 02 41 aa 00 00", false, "", "00 00 00 01 41 aa"},
    {"empty length-prefixed unit is kept", "00 00 00 00 00 00 00 01 41", false, "", "00 00 00 01 00 00 00 01 41"},
    {"empty Annex B units are skipped", "00 00 00 01 00 00 00 01 41 aa 00 00 01 00 00 01 41 bb", false, "",
     "00 00 00 01 41 aa 00 00 00 01 41 bb"},
    {"delimiters and filler go, order stays",
     "00 00 00 01 09 f0 00 00 00 01 67 aa 00 00 00 01 68 bb 00 00 00 01 06 05 00 00 00 01 65 cc 00 00 00 01 0c ff ff",
     true, "", "00 00 00 01 67 aa 00 00 00 01 68 bb 00 00 00 01 06 05 00 00 00 01 65 cc"},
    {"nal_ref_idc bits do not hide a delimiter", "00 00 00 01 29 f0 00 00 00 01 41 aa", false, "", "00 00 00 01 41 aa"},
    {"keyframe without SPS gets the header", "00 00 00 01 65 cc", true, "00 00 00 01 67 aa 00 00 00 01 68 bb",
     "00 00 00 01 67 aa 00 00 00 01 68 bb 00 00 00 01 65 cc"},
    {"header copied byte for byte", "00 00 00 04 65 cc dd ee", true, "de ad be ef",
     "de ad be ef 00 00 00 01 65 cc dd ee"},
    {"keyframe carrying an SPS gets no header", "00 00 00 01 27 aa 00 00 00 01 65 cc", true, "00 00 00 01 67 99",
     "00 00 00 01 27 aa 00 00 00 01 65 cc"},
    {"non-keyframe never gets the header", "00 00 00 01 41 cc", false, "00 00 00 01 67 aa", "00 00 00 01 41 cc"},
    {"keyframe with an empty header goes out bare", "00 00 00 01 65 cc", true, "", "00 00 00 01 65 cc"},
    {"empty payload", "", false, "", ""},
    {"empty keyframe still gets the header", "", true, "00 00 00 01 67 aa", "00 00 00 01 67 aa"},
    {"3-byte payload that is a start code", "00 00 01", false, "", ""},
    {"3-byte payload that is not a start code", "00 00 02", false, "", ""},
    {"start code at the very end", "00 00 00 01 41 aa 00 00 01", false, "", "00 00 00 01 41 aa"},
};

TEST(AnnexB, BuildsAccessUnits) {
    for (const auto& c : kBuildCases) {
        const auto payload = hex(c.payload);
        const auto header = hex(c.header);
        EXPECT_EQ(to_hex(build_access_unit(payload, c.keyframe, header)), c.expected) << c.name;
    }
}

TEST(AnnexB, ReusesTheOutputBuffer) {
    // Sixteen bytes are more than the six the result needs, so it fits without a new allocation;
    // the ff filler would show up if old bytes were kept.
    std::vector<uint8_t> out = hex("ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff");
    const auto* before = out.data();
    build_access_unit(hex("00 00 01 41 aa"), false, {}, out);
    EXPECT_EQ(to_hex(out), "00 00 00 01 41 aa");
    EXPECT_EQ(out.data(), before);
}

TEST(AnnexB, SplitsByFormOfThePayload) {
    struct Case {
        const char* payload;
        bool annexb;
        std::vector<std::string> units;
    };
    // A lone start code is Annex B with no units, while 00 00 00 00 is a length of zero and gives
    // one empty unit. Three bytes without a start code are too short for a length and give none.
    const Case cases[] = {
        {"00 00 00 01 67 aa 00 00 01 68", true, {"67 aa", "68"}},
        // A unit followed by a 4-byte start code does not keep its leading zero byte.
        {"00 00 01 41 aa 00 00 00 01 41", true, {"41 aa", "41"}},
        {"00 00 00 01", true, {}},
        {"00 00 00 02 41 aa", false, {"41 aa"}},
        {"00 00 00 00", false, {""}},
        {"41 aa bb", false, {}},
    };
    for (const auto& c : cases) {
        const auto payload = hex(c.payload);
        EXPECT_EQ(has_start_code(payload), c.annexb) << c.payload;
        std::vector<std::string> got;
        for (const auto& u : split_nal_units(payload)) got.push_back(to_hex(u));
        EXPECT_EQ(got, c.units) << c.payload;
    }
}

TEST(AnnexB, SequenceHeaderFromEncoderExtradata) {
    struct Case {
        const char* name;
        const char* extradata;
        const char* expected;
    };
    // In the avcC row, the low bits of e1 announce one SPS, 00 03 is its length and 67 42 c0 its
    // bytes; then 01 announces one PPS of 00 02 bytes. The truncated row claims nine bytes where
    // two are left, so nothing comes back.
    const Case cases[] = {
        {"Annex B with 3-byte codes", "00 00 01 67 42 c0 1f 00 00 01 68 ce",
         "00 00 00 01 67 42 c0 1f 00 00 00 01 68 ce"},
        {"avcC record", "01 42 c0 1f ff e1 00 03 67 42 c0 01 00 02 68 ce", "00 00 00 01 67 42 c0 00 00 00 01 68 ce"},
        {"truncated avcC", "01 42 c0 1f ff e1 00 09 67 42", ""},
        {"unknown form", "02 03 04 05 06 07 08", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(sequence_header_from_extradata(hex(c.extradata))), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace orvel::annexb
