#include "service/json_text.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace json_text_test {

namespace j = device_manager::json;

// The tokens as text, so that a difference shows where it is.
std::string dump(const j::TokenDoc& d) {
    std::string out;
    for (std::size_t i = 0; i < d.size(); ++i) {
        const auto& t = d.at(i);
        out += std::to_string(static_cast<int>(t.type)) + ":" + std::to_string(t.end);
        switch (t.type) {
        case j::Tok::Int: out += "=" + std::to_string(t.i); break;
        case j::Tok::Uint: out += "=" + std::to_string(t.u); break;
        case j::Tok::Float: {
            std::uint64_t bits;
            std::memcpy(&bits, &t.d, sizeof bits);
            out += "=" + std::to_string(bits);
            break;
        }
        case j::Tok::String:
        case j::Tok::Key: out += "=\"" + std::string(d.text(t)) + "\""; break;
        default: break;
        }
        out += ' ';
    }
    return out;
}

// The scanner takes plain texts itself and hands the rest on; either way a
// text reads exactly as nlohmann's reader alone reads it.
TEST(TokenDoc, ReadsEveryTextAsTheGeneralReader) {
    const std::string deep = std::string(256, '[') + std::string(256, ']');
    const std::string deeper = std::string(257, '[') + std::string(257, ']');
    const char* texts[] = {
        R"({"torvik3":[{"device_id":"1","state":{"cursor_position":{"x":0.01,"y":-0.1,"z":2e-3}}}]})",
        " \t\r\n[1 , 2 ]\n",
        R"({"a":{},"b":[],"a":[{}],"":""})",
        "true", "false", "null", "\"\"", "0", "-0", "0.5", "-1.25E+3", "1e-7", "4.9e-324", "2.2250738585072011e-308",
        "9223372036854775807", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
        "18446744073709551616", "123456789012345678901234567890",
        R"(["\" \\ \/ \b \f \n \r \t"])", R"("\u00e9 \ud83d\ude00")", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"",
        // Refused, by the general reader's words.
        "", " ", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "{1:2}", "[1 2]", "01", "-", "+1", ".5", "1.", "1e", "1e+",
        "-01", "truex", "nul", "[true false]", "\"open", "\"a\\x\"", "\"tab\there\"", "\"\\ud800\"", "\"\\udc00x\"",
        "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "1e400", "-1e400", "1e-400",
        "[1]x", "{\"a\":1}}", "\xef\xbb\xbf{}", "\xef\xbb{}",
    };
    for (const auto& text : {deep, deeper}) {
        SCOPED_TRACE(text.size());
        j::TokenDoc scanned, general;
        EXPECT_EQ(scanned.parse(text), general.parse_general(text));
        EXPECT_EQ(scanned.error(), general.error());
    }
    j::TokenDoc scanned, general;  // reused, as the frame reader reuses its document
    for (const std::string text : texts) {
        SCOPED_TRACE(text);
        const bool ok = scanned.parse(text);
        ASSERT_EQ(ok, general.parse_general(text)) << scanned.error() << " / " << general.error();
        EXPECT_EQ(scanned.error(), general.error());
        if (ok) EXPECT_EQ(dump(scanned), dump(general));
    }
}

TEST(TokenDoc, ANulByteIsRefusedWhereItStands) {
    j::TokenDoc doc;
    EXPECT_FALSE(doc.parse(std::string("[1,\0 2]", 7)));
    EXPECT_EQ(doc.error(), "syntax error: NUL byte at offset 3");
}

}  // namespace json_text_test
