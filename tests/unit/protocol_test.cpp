#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "protocol/protocol.h"

using namespace tolvi;
using namespace tolvi::protocol;

namespace {

// Must stay in step with kHwJson below, which spells out the same values. The three core counts
// are total, performance and efficiency, so 16 is 12 plus 4.
const hardware::HardwareInfo kHw{
    "Mac15,9", "Apple M3 Max", hardware::ChipFamily::M3, hardware::ChipTier::Max, 64, 60, {16, 12, 4}, 40, 400};
// Compared byte for byte once spliced into a register frame, so the member order and the absence
// of spaces matter as much as the values.
constexpr std::string_view kHwJson =
    R"({"machine_model":"Mac15,9","chip_name":"Apple M3 Max","chip_family":"M3","chip_tier":"Max",)"
    R"("memory_gb":64,"memory_available_gb":60,"cpu_cores":{"total":16,"performance":12,"efficiency":4},)"
    R"("gpu_cores":40,"memory_bandwidth_gbs":400})";

// Returns a std::string because the expected frames are built with +, which does not join a raw
// literal to a string_view.
std::string hw_json() { return std::string(kHwJson); }

// append_json_number adds to the end of its argument, so starting from an empty string returns
// exactly what it wrote.
std::string number(double v) {
    std::string out;
    append_json_number(out, v);
    return out;
}

std::string string_json(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

// A request id that needs every kind of treatment: a quote, a line feed, a control character
// without a short escape, and letters outside ASCII.
const std::string kNastyId = "r\"1\n\x01-Zürich-идент";
// In a raw literal the backslashes stand for themselves, so this is the JSON text including its
// own surrounding quotes. Only the quote, the line feed and the 0x01 byte change form; the letters
// outside ASCII go through as they are.
constexpr std::string_view kNastyIdJson = R"("r\"1\n\u0001-Zürich-идент")";

}  // namespace

TEST(ProtocolEncode, EveryMessageKindByteForByte) {
    // One model with the optional fields filled and one without them, so a single register frame
    // shows both forms.
    models::ModelInfo full{"mlx-community/Llama-3-8B-4bit", "llama", 8030261248, "4bit", 4517288960, 4.8};
    // The sum 0.1 + 0.2 is not the double nearest 0.3, so it must come out with 17 significant
    // digits, as 0.30000000000000004. A writer that rounds to fewer digits fails here.
    models::ModelInfo bare{"owner/x", std::nullopt, std::nullopt, std::nullopt, 1024, 0.1 + 0.2};
    const std::string key44 = "Q2hhbGxlbmdlUmVzcG9uc2VLZXlCYXNlNjRQYWRkZWQ=";

    struct Case {
        const char* name;
        ProviderMessage message;
        std::string want;
    };
    // Absence is treated in different ways, and the table fixes each one. Empty optionals of a
    // register, heartbeat or attestation response are left out, while those of a model are written
    // as null. An attestation that holds a JSON null is present and so is written, and a speed
    // that is infinite or NaN becomes null instead of vanishing. An empty string is kept as "".
    // The token count 18446744073709551615 is the largest 64-bit unsigned value and would lose
    // digits if it passed through a double.
    const std::vector<Case> cases = {
        {"register, nothing optional, no models", Register{kHw, {}, "vllm_mlx", {}, {}, {}, {}, {}},
         R"({"type":"register","hardware":)" + hw_json() + R"(,"models":[],"backend":"vllm_mlx"})"},
        {"register, every member",
         Register{
             kHw, {full, bare}, "vllm_mlx", key44, "0xAbC", Json::parse(R"({"z":[1.5,-3,true],"a":"s"})"), 120.0, 1e-7},
         R"({"type":"register","hardware":)" + hw_json() +
             R"(,"models":[{"id":"mlx-community/Llama-3-8B-4bit","model_type":"llama","parameters":8030261248,)"
             R"("quantization":"4bit","size_bytes":4517288960,"estimated_memory_gb":4.8},)"
             R"({"id":"owner/x","model_type":null,"parameters":null,"quantization":null,"size_bytes":1024,)"
             R"("estimated_memory_gb":0.30000000000000004}],"backend":"vllm_mlx",)"
             R"("public_key":")" +
             key44 +
             R"(","wallet_address":"0xAbC","attestation":{"z":[1.5,-3,true],"a":"s"},)"
             R"("prefill_tps":120.0,"decode_tps":1e-7})"},
        {"register, attestation present but null", Register{kHw, {}, "vllm_mlx", {}, {}, Json(nullptr), {}, {}},
         R"({"type":"register","hardware":)" + hw_json() + R"(,"models":[],"backend":"vllm_mlx","attestation":null})"},
        {"register, non-finite speed",
         Register{kHw, {}, "vllm_mlx", {}, {}, {}, std::numeric_limits<double>::infinity(), std::nan("")},
         R"({"type":"register","hardware":)" + hw_json() +
             R"(,"models":[],"backend":"vllm_mlx","prefill_tps":null,"decode_tps":null})"},
        {"heartbeat, idle", Heartbeat{ProviderStatus::Idle, {}, {0, 0}},
         R"({"type":"heartbeat","status":"idle","stats":{"requests_served":0,"tokens_generated":0}})"},
        {"heartbeat, serving", Heartbeat{ProviderStatus::Serving, "mlx-community/Qwen", {7, 18446744073709551615ull}},
         R"({"type":"heartbeat","status":"serving","active_model":"mlx-community/Qwen",)"
         R"("stats":{"requests_served":7,"tokens_generated":18446744073709551615}})"},
        {"chunk", InferenceResponseChunk{"req-1", "data: {\"x\":\"a\\b\"}\t\r\n"},
         R"({"type":"inference_response_chunk","request_id":"req-1","data":"data: {\"x\":\"a\\b\"}\t\r\n"})"},
        {"complete", InferenceComplete{"req-1", {12, 345}},
         R"({"type":"inference_complete","request_id":"req-1","usage":{"prompt_tokens":12,"completion_tokens":345}})"},
        {"error 502", InferenceError{"req-1", "backend unavailable", 502},
         R"({"type":"inference_error","request_id":"req-1","error":"backend unavailable","status_code":502})"},
        {"error, largest status", InferenceError{"r", "", 65535},
         R"({"type":"inference_error","request_id":"r","error":"","status_code":65535})"},
        {"attestation response, no key", AttestationResponse{"n0nce", "c2ln", "", false, true},
         R"({"type":"attestation_response","nonce":"n0nce","signature":"c2ln","public_key":"",)"
         R"("sip_enabled":false,"secure_boot_enabled":true})"},
        {"attestation response, optionals absent", AttestationResponse{"n", "s", key44, {}, {}},
         R"({"type":"attestation_response","nonce":"n","signature":"s","public_key":")" + key44 + R"("})"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
    // which one failed.
    for (const auto& c : cases) {
        const std::string out = encode(c.message);
        EXPECT_EQ(out, c.want) << c.name;
        // Whatever the contents, the frame must be one valid JSON object.
        EXPECT_TRUE(Json::accept(out)) << c.name;
    }
}

TEST(ProtocolEncode, EchoedRequestIdIsEscapedEverywhere) {
    // The expected text already includes the id's quotes, which is why the literals around it add
    // none.
    const std::string id(kNastyIdJson);
    EXPECT_EQ(encode(InferenceResponseChunk{kNastyId, "x"}),
              R"({"type":"inference_response_chunk","request_id":)" + id + R"(,"data":"x"})");
    EXPECT_EQ(encode(InferenceComplete{kNastyId, {1, 2}}),
              R"({"type":"inference_complete","request_id":)" + id +
                  R"(,"usage":{"prompt_tokens":1,"completion_tokens":2}})");
    EXPECT_EQ(encode(InferenceError{kNastyId, "boom", 500}),
              R"({"type":"inference_error","request_id":)" + id + R"(,"error":"boom","status_code":500})");
    // And what the coordinator reads back is the id it sent.
    const auto parsed = Json::parse(encode(InferenceError{kNastyId, "boom", 500}));
    EXPECT_EQ(parsed["request_id"], kNastyId);
}

TEST(ProtocolEncode, ChallengeAnswerCarriesBothSecurityFlags) {
    // The two flags differ on purpose: with equal values, a conversion that swapped them would
    // still pass.
    const attestation::AttestationResponse answer{"abc", "sig", "", true, false};
    const auto msg = to_message(answer);
    EXPECT_EQ(msg.nonce, "abc");
    EXPECT_EQ(msg.signature, "sig");
    EXPECT_EQ(msg.public_key, "");
    // Comparing with an optional tells a flag that is set to false from one that is not set; the
    // latter would be dropped from the frame.
    EXPECT_EQ(msg.sip_enabled, std::optional(true));
    EXPECT_EQ(msg.secure_boot_enabled, std::optional(false));
    // The empty public key still appears as a member, unlike the empty optional key of a register
    // message.
    EXPECT_EQ(encode(msg), R"({"type":"attestation_response","nonce":"abc","signature":"sig","public_key":"",)"
                           R"("sip_enabled":true,"secure_boot_enabled":false})");
}

TEST(ProtocolJsonText, StringEscapes) {
    // The input is a std::string, not a C string, because one case holds a zero byte and needs an
    // explicit length to keep it.
    struct Case {
        std::string in;
        std::string want;
    };
    // The slash, the 0x7f byte and U+2028 and U+2029 must pass unescaped. For broken UTF-8 the
    // number of replacements is fixed too: a sequence cut short gives one U+FFFD, as with E2 82
    // before a line feed, which itself survives as \n. The encoded surrogate ED A0 80 gives three,
    // one for each byte. The literal "a\xff" is split from "b" because a hex escape would
    // otherwise take the b as another digit.
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
        {"\x7f", "\"\x7f\""},
        {"grüße 日本 😀", "\"grüße 日本 😀\""},
        {"\u2028\u2029", "\"\u2028\u2029\""},
        // Bytes that are not UTF-8 become U+FFFD, so the frame stays valid text.
        {"a\xff"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"x\xE2\x82\n", "\"x\xEF\xBF\xBD\\n\""},
    };
    for (const auto& c : cases) {
        const std::string out = string_json(c.in);
        EXPECT_EQ(out, c.want) << c.in;
        EXPECT_TRUE(text::is_valid_utf8(out)) << c.in;
        EXPECT_TRUE(Json::accept(out)) << out;
    }
}

TEST(ProtocolJsonText, EveryByteReadsBackAsItself) {
    // Stops before 0x80 because a lone byte from there up is not valid UTF-8 and would be
    // replaced, so it could not read back as itself.
    for (int b = 0; b < 0x80; ++b) {
        const std::string s = "<" + std::string(1, static_cast<char>(b)) + ">";
        const std::string out = string_json(s);
        ASSERT_TRUE(Json::accept(out)) << b;
        EXPECT_EQ(Json::parse(out).get<std::string>(), s) << b;
        // Only the characters JSON requires to be escaped are, and each in the shortest way.
        const bool escaped = b < 0x20 || b == '"' || b == '\\';
        const bool short_form = b == '"' || b == '\\' || b == '\b' || b == '\f' || b == '\n' || b == '\r' || b == '\t';
        EXPECT_EQ(out.size(), escaped ? (short_form ? 6u : 10u) : 5u) << b << " " << out;
    }
}

TEST(ProtocolJsonText, NumberFormTable) {
    struct Case {
        double v;
        const char* want;
    };
    // The rows sit on both sides of each change of form. Plain decimals run up to
    // 9999999999999998.0 and exponents begin at 1e16; at the small end 0.00001 is still plain
    // while 1e-6 is not. A whole number in plain form keeps ".0", so it still reads as floating
    // point, and exponents carry neither a plus sign nor leading zeros. Negative zero keeps its
    // sign, and values JSON cannot express become null.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {6.0, "6.0"},
        {-1.5, "-1.5"},
        {1.2, "1.2"},
        {0.3, "0.3"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123.456, "123.456"},
        {4.8, "4.8"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1234567890123.25, "1234567890123.25"},
        {1e16, "1e16"},
        {1.2345678901234568e17, "1.2345678901234568e17"},
        {-2.5e20, "-2.5e20"},
        {1.5e300, "1.5e300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {0.0001, "0.0001"},
        {1.2e-5, "0.000012"},
        {1e-5, "0.00001"},
        {-0.00098765, "-0.00098765"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1.1175870895385742e-9, "1.1175870895385742e-9"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(number(c.v), c.want) << c.want;
}

TEST(ProtocolJsonText, NumbersRoundTripInShortestForm) {
    // Stricter than JSON itself: the exponent may have no plus sign, no leading zero and no
    // capital E.
    const std::regex json_number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?(e-?[1-9][0-9]*)?)");
    // A fixed seed repeats the same raw bit patterns on each run, so a failure can be reproduced.
    std::mt19937_64 rng(20240607);
    std::uniform_real_distribution<double> small(-1e6, 1e6);
    int checked = 0;
    for (int i = 0; i < 6000; ++i) {
        // Alternate raw bit patterns (every exponent) with everyday magnitudes.
        const double v = i % 2 ? std::bit_cast<double>(rng()) : small(rng);
        // Infinity and NaN are written as null, which the pattern refuses. Zero has no significant
        // digit: the trimming below would empty the digit string and then call pop_back on it.
        if (!std::isfinite(v) || v == 0.0) continue;
        ++checked;
        const std::string out = number(v);
        ASSERT_TRUE(std::regex_match(out, json_number)) << out;
        // Exact equality is intended, since the text must lead back to the very same double.
        EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
        // Shortest: one significant digit fewer must no longer read back as v.
        std::string digits;
        // Without an exponent this is npos, and substr then takes the whole text.
        const auto mantissa_end = out.find('e');
        for (const char ch : out.substr(0, mantissa_end)) {
            if (ch >= '0' && ch <= '9') digits += ch;
        }
        // Zeros in front only place the decimal point: 0.000012 gives 0000012 and is cut to 12.
        digits.erase(0, digits.find_first_not_of('0'));
        // "123.0" carries one padding zero that is not a significant digit.
        if (out.ends_with(".0")) digits.pop_back();
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        // A single digit cannot be shortened, and the precision computed below would be negative.
        if (digits.size() > 1) {
            char shorter[64];
            // %e prints one digit before the point, so a precision of size minus 2 gives one digit
            // fewer in total. For 123.456 there are six digits, the precision is 4, and the result
            // 1.2346e+02 reads back as 123.46, a different double.
            std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits.size()) - 2, v);
            EXPECT_NE(std::strtod(shorter, nullptr), v) << out << " vs " << shorter;
        }
    }
    // Guards against a loop that passes because it skipped nearly everything. Only a raw pattern
    // with all exponent bits set, about one in 2048, or a zero is left out, so the count should be
    // close to 6000.
    EXPECT_GT(checked, 5000);
}

TEST(ProtocolJsonText, AnyValueCompactInStoredOrder) {
    // The keys are added out of alphabetical order, so an object that sorted its members would
    // fail the comparison.
    Json doc = Json::object();
    doc["z"] = nullptr;
    // The two integer limits must be written as integers, since a double cannot hold either range
    // digit for digit, while 6.0 must stay a floating-point number.
    doc["a"] = Json::array({true, false, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::uint64_t>::max(), 6.0, 1e300, "q\"\n"});
    doc["m"] = Json::object();
    doc["e"] = Json::array();
    doc["k\"ey"] = -0.0;
    std::string out;
    append_json(out, doc);
    EXPECT_EQ(out, R"({"z":null,"a":[true,false,-9223372036854775808,18446744073709551615,6.0,1e300,"q\"\n"],)"
                   R"("m":{},"e":[],"k\"ey":-0.0})");

    // Three calls on one string show that append_json adds to what is there and puts no separator
    // between values.
    std::string scalars;
    append_json(scalars, Json(std::nan("")));
    append_json(scalars, Json(-42));
    append_json(scalars, Json(std::string("bad\xff")));
    EXPECT_EQ(scalars, "null-42\"bad\xEF\xBF\xBD\"");
}

TEST(ProtocolDecode, AcceptedFrames) {
    {
        // The body's keys are out of alphabetical order, so the dump below also proves that
        // decoding keeps the order received.
        const auto m = decode(
            R"({"type":"inference_request","request_id":"r1","body":{"z":1,"a":[2.5,null],"m":"x"}})");
        // The streamed part is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a message.
        ASSERT_TRUE(m) << m.error().message();
        const auto* req = std::get_if<InferenceRequest>(&*m);
        // get_if gives null when another kind of message is held, and ASSERT stops the test before
        // the pointer is used.
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(req->request_id, "r1");
        EXPECT_EQ(req->body.dump(), R"({"z":1,"a":[2.5,null],"m":"x"})");
    }
    {
        // A body of null counts as present; only a frame without the member is refused, as the
        // rejection table shows.
        const auto m = decode(R"({"type":"inference_request","request_id":"r2","body":null})");
        ASSERT_TRUE(m) << m.error().message();
        const auto* req = std::get_if<InferenceRequest>(&*m);
        ASSERT_NE(req, nullptr);
        EXPECT_TRUE(req->body.is_null());
    }
    {
        // A repeat inside the body is the body's business, not the frame's.
        const auto m = decode(R"({"type":"inference_request","request_id":"r3","body":{"a":1,"a":2}})");
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_TRUE(std::holds_alternative<InferenceRequest>(*m));
    }
    {
        const auto m = decode(
            R"({"type":"attestation_challenge","nonce":"bm9uY2U=","timestamp":"2024-06-07T10:00:00Z"})");
        ASSERT_TRUE(m) << m.error().message();
        const auto* ch = std::get_if<AttestationChallenge>(&*m);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->nonce, "bm9uY2U=");
        EXPECT_EQ(ch->timestamp, "2024-06-07T10:00:00Z");
    }

    // Cancels in many shapes: the id each must come out with.
    struct Case {
        std::string text;
        std::string id;
    };
    const std::vector<Case> cancels = {
        {R"({"type":"cancel","request_id":"c1"})", "c1"},
        {R"({"request_id":"c2","type":"cancel"})", "c2"},
        {" \t\r\n{\"type\":\"cancel\",\"request_id\":\"c3\"} \n\t\r", "c3"},
        {R"({"type":"cancel","request_id":"c4","body":{"x":1}})", "c4"},
        {R"({"type":"cancel","nonce":5,"timestamp":null,"request_id":"c5"})", "c5"},
        {R"({"type":"cancel","request_id":"c6","extra":1,"extra":2})", "c6"},
        {R"({"type":"cancel","request\u005fid":"c7"})", "c7"},
        {"{\"type\":\"cancel\",\"request_id\":" + std::string(kNastyIdJson) + "}", kNastyId},
        {"{\n  \"type\" : \"cancel\" ,\n  \"request_id\" : \"c9\"\n}\n", "c9"},
    };
    for (const auto& c : cancels) {
        const auto m = decode(c.text);
        ASSERT_TRUE(m) << c.text << ": " << m.error().message();
        const auto* cancel = std::get_if<Cancel>(&*m);
        ASSERT_NE(cancel, nullptr) << c.text;
        EXPECT_EQ(cancel->request_id, c.id) << c.text;
    }
}

TEST(ProtocolDecode, RejectedFramesSayWhy) {
    struct Case {
        std::string text;
        // Each entry must occur somewhere in the error text, which leaves the rest of the wording
        // free to change.
        std::vector<std::string> mentions;
    };
    // Valid on its own, so whatever a case adds before or after it is the sole reason for the
    // refusal.
    const std::string cancel = R"({"type":"cancel","request_id":"a"})";
    // The rows go from text that is not JSON, through extra text after the object and a top level
    // that is not an object, to faults in single members. A member the message uses may not be
    // repeated even with an equal value, unlike unknown ones. Type names are case-sensitive, and a
    // type that only encode produces, such as inference_response_chunk, is unknown here. The rows
    // with a zero byte pass a length, since a plain literal would end at that byte.
    const std::vector<Case> cases = {
        {"", {"malformed JSON", "line 1, column 1"}},
        {"   ", {"malformed JSON", "line 1"}},
        {R"({"type":"cancel","request_id":"a")", {"malformed JSON", "line 1, column"}},
        {"{\n  \"type\": \"cancel\",\n  \"request_id\": a\n}", {"malformed JSON", "line 3, column"}},
        {R"({"type":"cancel","request_id":"a",})", {"malformed JSON"}},
        {"{\"type\":\"cancel\",\"request_id\":\"a\x01\"}", {"malformed JSON"}},
        {"{\"type\":\"cancel\",\"request_id\":\"a\xff\"}", {"malformed JSON"}},
        {"/**/" + cancel, {"malformed JSON"}},
        {"\xEF\xBB\xBF" + cancel, {"malformed JSON"}},
        {cancel + cancel, {"trailing characters", "line 1, column"}},
        {cancel + " x", {"trailing characters"}},
        {cancel + "\n,", {"trailing characters", "line 2"}},
        {cancel + std::string("\0", 1), {"trailing characters"}},
        {cancel + std::string(" \0{}", 4), {"trailing characters"}},
        {"[]", {"expected a JSON object", "array"}},
        {R"("cancel")", {"expected a JSON object", "string"}},
        {"null", {"expected a JSON object", "null"}},
        {"{}", {"missing member `type`"}},
        {R"({"request_id":"a"})", {"missing member `type`"}},
        {R"({"type":5,"request_id":"a"})", {"member `type` must be a string", "number"}},
        {R"({"type":null,"request_id":"a"})", {"member `type` must be a string", "null"}},
        {R"({"type":"ping","request_id":"a"})", {R"(unknown type "ping")"}},
        {R"({"type":"Cancel","request_id":"a"})", {R"(unknown type "Cancel")"}},
        {R"({"type":"inference_response_chunk","request_id":"a","data":""})", {"unknown type"}},
        {R"({"type":"","request_id":"a"})", {R"(unknown type "")"}},
        {R"({"type":"cancel","type":"cancel","request_id":"a"})", {"duplicate member `type`"}},
        {R"({"type":"cancel"})", {"missing member `request_id`"}},
        {R"({"type":"cancel","request_id":null})", {"member `request_id` must be a string", "null"}},
        {R"({"type":"cancel","request_id":7})", {"member `request_id` must be a string", "number"}},
        {R"({"type":"cancel","request_id":"a","request_id":"a"})", {"duplicate member `request_id`"}},
        {R"({"type":"inference_request","request_id":"r"})", {"missing member `body`"}},
        {R"({"type":"inference_request","body":{}})", {"missing member `request_id`"}},
        {R"({"type":"inference_request","request_id":"r","request_id":"s","body":{}})",
         {"duplicate member `request_id`"}},
        {R"({"type":"inference_request","request_id":"r","body":1,"body":null})", {"duplicate member `body`"}},
        {R"({"type":"inference_request","request_id":["r"],"body":{}})", {"member `request_id` must be a string"}},
        {R"({"type":"attestation_challenge","nonce":"n","timestamp":1717754400})",
         {"member `timestamp` must be a string", "number"}},
        {R"({"type":"attestation_challenge","nonce":"n"})", {"missing member `timestamp`"}},
        {R"({"type":"attestation_challenge","timestamp":"t"})", {"missing member `nonce`"}},
        {R"({"type":"attestation_challenge","nonce":true,"timestamp":"t"})", {"member `nonce` must be a string"}},
        {R"({"type":"attestation_challenge","nonce":"n","nonce":"n","timestamp":"t"})", {"duplicate member `nonce`"}},
    };
    for (const auto& c : cases) {
        const auto m = decode(c.text);
        // Has to be an ASSERT, because the loop below reads error(), which exists only when
        // decoding failed.
        ASSERT_FALSE(m) << "accepted: " << c.text;
        for (const auto& word : c.mentions) {
            EXPECT_NE(m.error().message().find(word), std::string::npos)
                << c.text << "\n  error: " << m.error().message() << "\n  missing: " << word;
        }
    }
}

// A body nested far deeper than any request would overflow the stack of whatever walks it later
// (copying it, writing it to the server): refused at the door, at the top level and in the body.
TEST(ProtocolDecode, NestingIsBounded) {
    const auto request = [](const std::string& body) {
        return R"({"type":"inference_request","request_id":"r","body":)" + body + "}";
    };
    // arrays(3) is [[[]]], so n is exactly the number of levels.
    const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // objects(2) is {"a":{"a":1}}; the innermost 1 is a scalar and adds no level.
    const auto objects = [](std::size_t n) {
        std::string s;
        for (std::size_t k = 0; k < n; ++k) s += R"({"a":)";
        s += "1";
        return s + std::string(n, '}');
    };
    // The message object itself is one level, so the body may hold one fewer.
    EXPECT_TRUE(decode(request(arrays(kMaxMessageDepth - 1))));
    EXPECT_TRUE(decode(request(objects(kMaxMessageDepth - 1))));
    // With the enclosing object, a body of kMaxMessageDepth levels is one too many. The last text
    // has no enclosing object at all, yet it must get the depth error and not the one about
    // expecting an object, so the limit has to act while parsing.
    for (const auto& text : {request(arrays(kMaxMessageDepth)), request(objects(kMaxMessageDepth)),
                             request(arrays(100'000)), request(objects(100'000)), arrays(100'000)}) {
        const auto m = decode(text);
        // Cut to 80 characters so that a failure does not print hundreds of thousands of brackets.
        ASSERT_FALSE(m) << text.substr(0, 80);
        // The limit is spelled out as 256 here, so this text has to follow if the reported depth
        // changes.
        EXPECT_EQ(m.error().message(), "malformed JSON: nested deeper than 256 levels");
    }
}

TEST(ProtocolDecode, UnknownTypeIsQuotedSafelyInTheDescription) {
    // The escapes belong to the JSON, so the decoded type holds a real quote and a real line feed.
    // The description must escape them again, which keeps it on one line. The frame also lacks
    // request_id, but the unknown type is what gets reported.
    const auto m = decode(R"({"type":"a\"b\n"})");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), R"(unknown type "a\"b\n")");
}

// What breaks a request's decoding does not hide its id: the request can still be answered. An id
// that is missing, repeated, not a string or no valid string, or a text that is no request, gives
// nothing.
TEST(Protocol, ReadableRequestIdOfATextThatFailedToDecode) {
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"type":"inference_request","request_id":"r1","body":{"n":1e400}})", "r1"},
        {R"({"body":{"t":"\ud800"},"request_id":"r2","type":"inference_request"})", "r2"},
        {R"({"type":"inference_request","request_id":"r3","body":)" + deep + "}", "r3"},
        {R"({"type":"inference_request","request_id":"r4"})", "r4"},
        {R"({"type":"inference_request","request_id":"r\"5\u00e9","body":{)", "r\"5\xc3\xa9"},
        {R"( {"type" : "inference_request" , "x":[{"}":"]"}], "request_id" : "r6" } trailing)", "r6"},
        {R"({"type":"inference_request","request_id":"a","request_id":"b","body":{}})", std::nullopt},
        {R"({"type":"inference_request","request_id":7,"body":{}})", std::nullopt},
        {R"({"type":"inference_request","request_id":"\udc00","body":{}})", std::nullopt},
        {"{\"type\":\"inference_request\",\"request_id\":\"a\x01\",\"body\":{}}", std::nullopt},
        {R"({"type":"inference_request","body":{}})", std::nullopt},
        {R"({"type":"cancel","request_id":"c"})", std::nullopt},
        {R"({"type":"inference_request","body":{"a":1)", std::nullopt},
        {R"({"type":"inference_request","request_id":"cut)", std::nullopt},
        {R"([{"type":"inference_request","request_id":"a"}])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(protocol::readable_request_id(text), id) << text;
}
