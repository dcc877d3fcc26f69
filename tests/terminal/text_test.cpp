// The terminal's text helpers: XML scanning, digest challenges, lenient JSON readers, identity
// tests and probe replies.

#include <chrono>
#include <set>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "terminal/digest.h"
#include "terminal/discovery.h"
#include "terminal/isapi.h"
#include "terminal/json_read.h"
#include "terminal/peer_text.h"
#include "terminal/xml.h"

namespace molarix::terminal {
namespace {

// The reason a body was refused; "(written)" when it was not.
std::string refusal(const std::expected<std::string, std::string>& body) { return body ? "(written)" : body.error(); }

using nlohmann::json;

// Checks the functions that read text sent by the terminal and those that build text for it, with
// no network and no shared state. Most tests run a table of inputs with the expected result beside
// each, where an empty optional means refused or not found and an empty string means present but
// empty. The digest tests follow one path: a challenge is parsed and picked, an authorization
// header is computed from it, and that header is parsed again to prove the quoting. The later
// tests cover lenient JSON reading, telling terminals apart, and the cutting of long peer text
// before it is shown.
TEST(TerminalXml, TagFindsTheRealElement) {
    struct Case {
        const char* text;
        const char* tag;
        std::optional<std::string> want;
    };
    // A longer name with the same beginning is passed over, attributes are allowed, and the
    // content is trimmed. A self-closing element gives an empty string, while a missing end tag
    // gives no value. Escapes are resolved in one pass, so "&amp;lt;" becomes "&lt;" and not "<".
    // Numeric and unknown escapes stay as they are.
    const Case cases[] = {
        {"<serialNumberX>no</serialNumberX><serialNumber> S1 </serialNumber>", "serialNumber", "S1"},
        {R"(<a><serialNumber attr="1">S2</serialNumber></a>)", "serialNumber", "S2"},
        {"<serialNumber/>", "serialNumber", ""},
        {"<serialNumber />", "serialNumber", ""},
        {"<serialNumber>open", "serialNumber", std::nullopt},
        {"<serialNumber", "serialNumber", std::nullopt},
        {"none", "serialNumber", std::nullopt},
        {"<v>&amp;lt; &lt;b&gt; &quot;q&quot; &apos;a&apos;</v>", "v", "&lt; <b> \"q\" 'a'"},
        {"<v>&amp;amp; & &x; &#60; &lt &</v>", "v", "&amp; & &x; &#60; &lt &"},  // each escape once; others kept
        {"<a><b>inner</b></a><b>outer</b>", "b", "inner"},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_tag(c.text, c.tag), c.want) << c.text;
}

TEST(TerminalXml, EscapesOfALargeElementTakeOnePass) {
    std::string escaped;
    for (int i = 0; i < 2'500'000; ++i) escaped += "&lt;";
    const std::string element = "<v>" + escaped + "</v>";
    auto start = std::chrono::steady_clock::now();
    const auto content = xml_tag(element, "v");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(content, std::string(2'500'000, '<'));
    start = std::chrono::steady_clock::now();
    const auto again = xml_escape(*content);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(again.value_or(""), escaped);
}

TEST(TerminalXml, BlocksAreSlicesOfPlainStartTags) {
    const std::string text =
        "<L><H><id>1</id></H>\n<H version=\"2\"><id>x</id></H><H><id>2</id></H><H><id>3</id></L>";
    const auto blocks = xml_blocks(text, "H");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], "<H><id>1</id></H>");
    // The start tag with attributes is skipped, and the unterminated last one ends the list.
    EXPECT_EQ(blocks[1], "<H><id>2</id></H>");
    // The blocks are views into the input: the first starts right after the three characters of
    // "<L>". The text must therefore outlive the list.
    EXPECT_EQ(blocks[0].data(), text.data() + 3);
    EXPECT_TRUE(xml_blocks("<H>unterminated", "H").empty());
}

TEST(TerminalXml, EscapeAndRootForm) {
    EXPECT_EQ(xml_escape(R"(a&b<c>"d"'e' &amp;)"), "a&amp;b&lt;c&gt;&quot;d&quot;&apos;e&apos; &amp;amp;");
    EXPECT_EQ(xml_escape("a\r\nb"), "a&#13;\nb");
    EXPECT_EQ(isapi_root("Time"), std::string(R"(<Time version="2.0" xmlns=")") + std::string(ISAPI_XMLNS) + "\">");
    EXPECT_EQ(xml_element("hostName", "a&b"), "<hostName>a&amp;b</hostName>");
    EXPECT_EQ(xml_elements({{"id", "1"}, {"userName", ""}}), "<id>1</id>\n<userName></userName>");
}

// What the writer lets through, a standard reader gives back byte for byte (CR included, which
// a reader turns into LF when it comes raw).
TEST(TerminalXml, WrittenValuesReadBackAsWritten) {
    const std::string values[] = {"plain", R"(a&b<c>"d"'e' &amp; &#60; ]]>)", "line\nfeed\ttab", "cr\rin",
                                  "crlf\r\n", "\r", " blanks around ", "Ресепшн 😀", "\x7F and C1 \u0085",
                                  "\uFFFD\uFFFC\uFDD0", ""};
    for (const auto& value : values) {
        const auto element = xml_element("v", value);
        ASSERT_TRUE(element) << element.error();
        const std::string document = std::string(XML_DECLARATION) + "\n" + isapi_root("Root") + "\n" + *element + "\n</Root>";
        pugi::xml_document read;
        ASSERT_TRUE(read.load_buffer(document.data(), document.size())) << document;
        EXPECT_EQ(std::string(read.child("Root").child("v").text().get()), value) << *element;
    }
}

TEST(TerminalXml, ValuesXmlCannotCarryAreRefusedByName) {
    struct Case {
        std::string value, reason;
    };
    const Case cases[] = {
        {std::string("a\0b", 3), "символ U+0000 не передаётся в XML"},
        {"\x01", "символ U+0001 не передаётся в XML"},
        {"esc \x1B[31m", "символ U+001B не передаётся в XML"},
        {"\x0B\x0C", "символ U+000B не передаётся в XML"},
        {"x\uFFFE", "символ U+FFFE не передаётся в XML"},
        {"\uFFFF", "символ U+FFFF не передаётся в XML"},
        {"cut \xD0", "текст не в кодировке UTF-8"},
        {"\xED\xA0\x80", "текст не в кодировке UTF-8"},  // a surrogate
        {"\xC0\xAF", "текст не в кодировке UTF-8"},      // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(xml_escape(c.value)), c.reason) << c.value;
        EXPECT_EQ(refusal(xml_element("hostName", c.value)), "значение hostName не записать в терминал: " + c.reason);
        EXPECT_EQ(refusal(xml_elements({{"id", "1"}, {"url", c.value}})), "значение url не записать в терминал: " + c.reason);
    }
}

TEST(TerminalDigest, ChallengeParsing) {
    // One header with many liberties: leading blanks, a lower-case scheme, mixed-case names, an
    // empty list item, blanks around values, unquoted values and an unknown parameter at the end,
    // which is ignored.
    const auto c = parse_challenge(
        R"(  digest Realm="r\"x", , NONCE=abc , qop="auth-int, Auth", opaque="o", algorithm=MD5, stale=TRUE, nonce="n2", x=y )");
    ASSERT_TRUE(c);
    // The backslash before the quote is removed on reading, so the stored realm holds the bare
    // character.
    EXPECT_EQ(c->realm, "r\"x");
    EXPECT_EQ(c->nonce, "n2");  // a repeated name takes its last value
    // Out of the offered list the plain auth entry is chosen, whatever its case, and kept as the
    // terminal spelled it.
    EXPECT_EQ(c->qop, "Auth");
    EXPECT_EQ(c->opaque, "o");
    EXPECT_EQ(c->algorithm, "MD5");
    EXPECT_TRUE(c->stale);

    // Integrity protection alone is not something this client computes; the challenge still
    // parses, but without a qop.
    EXPECT_EQ(parse_challenge(R"(Digest nonce="n", qop="auth-int")")->qop, std::nullopt);
    EXPECT_EQ(parse_challenge(R"(Digest nonce="unterminated)")->nonce, "unterminated");
    EXPECT_EQ(parse_challenge("Digest nonce=\"n\",\trealm=\"t\"")->realm, "t");  // a tab is allowed
    // Refused are another scheme, a missing or empty nonce, and values with control or non-ASCII
    // characters. The parsed values are sent back in a request header, where a line break would
    // end that header.
    for (const char* bad : {R"(Basic realm="x")", "Digest", R"(Digest realm="x")", R"(Digest nonce="")",
                            "Digest nonce=\"n\x7F\"", "Digest nonce=\"n\xC3\xA9\"", "Digest nonce=\"n\r\n\""})
        EXPECT_FALSE(parse_challenge(bad)) << bad;
}

TEST(TerminalDigest, PickPrefersWhatWeCompute) {
    const auto sha = R"(Digest nonce="a", algorithm=SHA-256)";
    const auto sess = R"(Digest nonce="b", algorithm=MD5-sess)";
    const auto md5 = R"(Digest nonce="c", algorithm=MD5)";
    const auto plain = R"(Digest nonce="d")";
    // MD5 wins although it is listed last: the choice goes by algorithm, not by the terminal's
    // order.
    EXPECT_EQ(pick_challenge({sha, sess, md5}).challenge->nonce, "c");
    // A challenge that names no algorithm means MD5 in the digest standard, so it is preferred to
    // SHA-256.
    EXPECT_EQ(pick_challenge({sha, plain}).challenge->nonce, "d");
    const auto none = pick_challenge({"Basic realm=\"x\"", sess, sha});
    EXPECT_FALSE(none.challenge);
    // With nothing usable, the first digest algorithm met is reported for the error text. Basic is
    // not a digest challenge and is skipped.
    EXPECT_EQ(none.unsupported_algorithm, "MD5-sess");
    EXPECT_FALSE(pick_challenge({"Basic realm=\"x\""}).unsupported_algorithm);
}

// Works out the expected response with md5_hex step by step, so a failure points at the header's
// layout or at the way the parts are joined.
TEST(TerminalDigest, AuthorizationByteForByte) {
    // RFC 2617's own example, with the user and password this client uses.
    Challenge c{"testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "5ccc069c403ebaf9f0171e9517f40e41", "auth",
                std::nullopt, false};
    const std::string ha1 = md5_hex("admin:testrealm@host.com:pw");
    // The method is hashed in upper case, although the call below passes it as "get".
    const std::string ha2 = md5_hex("GET:/ISAPI/a?format=json");
    // The request count is written as eight hexadecimal digits, so 10 becomes 0000000a, and the
    // same text must stand in the hash and in the header.
    const std::string with_qop = md5_hex(ha1 + ":" + c.nonce + ":0000000a:0a4f113b:auth:" + ha2);
    EXPECT_EQ(digest_authorization(c, "pw", "get", "/ISAPI/a?format=json", 10, "0a4f113b"),
              R"(Digest username="admin", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
              R"(uri="/ISAPI/a?format=json", qop=auth, nc=0000000a, cnonce="0a4f113b", response=")" +
                  with_qop + R"(", opaque="5ccc069c403ebaf9f0171e9517f40e41")");
    // Without a qop the older form applies: the response hashes just HA1, nonce and HA2, and the
    // header has neither count nor cnonce. The algorithm is repeated in the terminal's own
    // spelling, and is left out when the challenge had none, as above.
    c.qop.reset();
    c.opaque.reset();
    c.algorithm = "md5";
    EXPECT_EQ(digest_authorization(c, "pw", "GET", "/ISAPI/a?format=json", 1, "ignored"),
              R"(Digest username="admin", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
              R"(uri="/ISAPI/a?format=json", response=")" +
                  md5_hex(ha1 + ":" + c.nonce + ":" + ha2) + R"(", algorithm=md5)");
}

TEST(TerminalDigest, QuotedValuesStayInsideTheirQuotes) {
    // Read back by the same quoted-string rules, the header gives the terminal's values unchanged.
    const auto c = parse_challenge(R"(Digest realm="x\", uri=\"/ISAPI/Security/users", nonce="n\\", opaque="o\"p")");
    ASSERT_TRUE(c);
    // The realm contains a quote followed by what looks like a uri parameter. Written back without
    // escaping, it would end the realm early and add a second uri.
    ASSERT_EQ(c->realm, R"(x", uri="/ISAPI/Security/users)");
    // A nonce ending in a backslash is the other risky case: unescaped, it would swallow the
    // closing quote.
    ASSERT_EQ(c->nonce, "n\\");
    const std::string header = digest_authorization(*c, "pw", "GET", "/ISAPI/a", 1, "cn");
    // The authorization header has the same scheme and parameter form as a challenge, so the
    // challenge parser can serve to read it back.
    const auto back = parse_challenge(header);
    ASSERT_TRUE(back) << header;
    EXPECT_EQ(back->realm, c->realm) << header;
    EXPECT_EQ(back->nonce, c->nonce) << header;
    EXPECT_EQ(back->opaque, "o\"p") << header;
}

TEST(TerminalDigest, HexSources) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    std::set<std::string> seen;
    // A value taken from the clock alone would repeat within one tick, and the set would then end
    // up with fewer than 1000 entries.
    for (int i = 0; i < 1000; ++i) seen.insert(random_hex());  // many within one clock tick
    EXPECT_EQ(seen.size(), 1000u);
    const std::string c = secure_hex16();
    EXPECT_EQ(c.size(), 16u);
    EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(secure_hex16(), c);
}

TEST(TerminalJsonRead, NumAndText) {
    // Strings may have blanks around them and a plus sign, but no exponent. Fractions are cut, so
    // 12.9 gives 12, and a huge double is held at the largest 64-bit value. A decimal string one
    // above that value is refused instead. Negative numbers are refused too, even -0.5, which
    // cutting alone would turn into 0.
    const std::pair<json, std::optional<std::uint64_t>> nums[] = {
        {" 12 ", 12},     {"+12", 12},        {12, 12},           {12.9, 12},      {0.0, 0},
        {1e300, UINT64_MAX}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
        {"-3", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"1e3", std::nullopt},
        {-3, std::nullopt}, {-0.5, std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt},
        {json::array({1}), std::nullopt}, {"1 2", std::nullopt}};
    for (const auto& [value, want] : nums) EXPECT_EQ(num(value), want) << value.dump();

    // Numbers are turned into their JSON text, while an empty string counts as no value, the same
    // as null.
    const std::pair<json, std::optional<std::string>> texts[] = {
        {5, "5"}, {-7, "-7"}, {1.5, "1.5"}, {"a", "a"}, {"", std::nullopt}, {nullptr, std::nullopt},
        {false, std::nullopt}, {json::object(), std::nullopt}, {json::array(), std::nullopt}};
    for (const auto& [value, want] : texts) EXPECT_EQ(text(value), want) << value.dump();
    EXPECT_EQ(num_at(json{{"n", "7"}}, "n"), 7u);
    // Looking up a name in something that is not an object gives no value instead of throwing, so
    // replies of the wrong shape need no check first.
    EXPECT_EQ(text_at(json::array(), "n"), std::nullopt);
}

TEST(TerminalIdentity, SerialsAndMacs) {
    // The shorter serial may be the ending of the longer one, here nine characters after "XYZ",
    // with case and outer blanks ignored.
    EXPECT_TRUE(same_serial("abcdefghi", " XYZABCDEFGHI "));
    EXPECT_TRUE(same_serial("SERIAL0001", "serial0001"));
    EXPECT_FALSE(same_serial("ABCDEFGH", "ABCDEFGH"));  // 8 bytes are too few to tell terminals apart
    EXPECT_FALSE(same_serial("", "ABCDEFGHIJ"));
    EXPECT_FALSE(same_serial("ABCDEFGHIJ", "ABCDEFGHIK"));
    // Separators and case are dropped before comparing, and exactly 12 digits must remain. That is
    // why two empty addresses or two equal ones of 11 digits do not match.
    EXPECT_TRUE(same_mac("A4:D5:C2:01:02:03", "a4d5c2010203"));
    EXPECT_TRUE(same_mac("a4-d5-c2-01-02-03", "A4.D5.C2.01.02.03"));
    EXPECT_FALSE(same_mac("a4d5c201020", "a4d5c201020"));  // 11 digits
    EXPECT_FALSE(same_mac("", ""));
}

TEST(TerminalIdentity, LanAddresses) {
    // Accepted are the private ranges and the link-local 169.254 block; for 172 the second number
    // may run from 16 to 31.
    for (const char* yes : {"10.0.0.1", "172.16.0.1", "172.31.255.1", "192.168.1.108", "169.254.10.20", " 10.1.2.3 "})
        EXPECT_TRUE(lan_address(yes)) << yes;
    // 172.32 lies just past the private range. A port, a host name or an address with three
    // numbers is refused rather than repaired.
    for (const char* no : {"172.32.0.5", "203.0.113.5", "0.0.0.0", "8.8.8.8", "192.168.1.1:80", "host", "", "192.168.1"})
        EXPECT_FALSE(lan_address(no)) << no;
}

TEST(TerminalProbe, ReplyFields) {
    // Without a ProbeMatch element the reply is not taken as a terminal, even when an address can
    // be found in it.
    EXPECT_FALSE(parse_probe_match("<Other><IPv4Address>10.0.0.5</IPv4Address></Other>"));
    const auto d = parse_probe_match(
        "<ProbeMatch><IPv4Address>10.0.0.5</IPv4Address><HttpPort>65536</HttpPort><Activated>True</Activated>"
        "<DeviceSN>S\xFF</DeviceSN></ProbeMatch>");
    ASSERT_TRUE(d);
    // 65536 does not fit a port, so the default of 80 is used and the rest of the reply is kept.
    EXPECT_EQ(d->http_port, 80);
    EXPECT_TRUE(d->activated);
    EXPECT_EQ(d->serial, "S\xEF\xBF\xBD");  // invalid UTF-8 replaced
    EXPECT_EQ(d->mac, "");
}

TEST(TerminalIsapiError, Texts) {
    // The detail in brackets comes from subStatusCode if that element exists, otherwise from
    // statusString. An empty subStatusCode still counts, so the 500 case shows no detail instead
    // of "s". In JSON a value that is no string is skipped. Text from the terminal is cut to 300
    // characters before it goes into the message.
    const std::pair<IsapiError, std::string> cases[] = {
        {IsapiError::unreachable(), "терминал не отвечает в локальной сети"},
        {IsapiError::auth(), "терминал не принял пароль admin"},
        {IsapiError::status(403, "<a><subStatusCode>noPermission</subStatusCode><statusString>x</statusString></a>"),
         "терминал отказал (403, noPermission)"},
        {IsapiError::status(200, "<statusString>Busy</statusString>"), "терминал отказал (200, Busy)"},
        {IsapiError::status(400, R"({"subStatusCode":"badParameters","statusString":"x"})"),
         "терминал отказал (400, badParameters)"},
        {IsapiError::status(400, R"({"subStatusCode":5})"), "терминал отказал (400)"},
        {IsapiError::status(500, "<subStatusCode></subStatusCode><statusString>s</statusString>"), "терминал отказал (500)"},
        {IsapiError::status(404, ""), "терминал отказал (404)"},
        {IsapiError::status(400, "<subStatusCode>" + std::string(4u << 20, 'x') + "</subStatusCode>"),
         "терминал отказал (400, " + std::string(300, 'x') + "… (обрезано))"},
        {IsapiError::unsupported(std::string(1000, 'A')),
         "алгоритм входа " + std::string(300, 'A') + "… (обрезано) не поддерживается: терминал не предложил вход по MD5"},
        {IsapiError::too_large("список велик"), "список велик"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
    // The release date stands in for the firmware when no version is given; when both elements are
    // present the version is used.
    EXPECT_EQ(parse_device_info("<firmwareReleasedDate>d</firmwareReleasedDate>").firmware, "d");
    EXPECT_EQ(parse_device_info("<firmwareVersion>v</firmwareVersion><firmwareReleasedDate/>").firmware, "v");
    EXPECT_EQ(parse_device_info("").firmware, "");
    EXPECT_EQ(parse_device_info("<model>" + std::string(5000, 'm') + "</model>").model, std::string(300, 'm') + "… (обрезано)");
}

// The limit is 300 characters by default. A text of exactly that length is returned unchanged, and
// the mark is added after the kept characters, so a cut result is longer than the limit.
TEST(TerminalPeerText, CutOnCharacterBoundaries) {
    const std::string ru(300, 'a');
    // The fourth text has 301 characters in 303 bytes and loses its last letter. In the fifth, a
    // four-byte character is number 300 and is kept whole, while the "z" after it goes.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {ru, ru},
        {ru + "b", ru + "… (обрезано)"},
        // Characters, not bytes, are counted; a cut never splits a sequence.
        {"я" + std::string(299, 'a') + "ж", "я" + std::string(299, 'a') + "… (обрезано)"},
        {std::string(299, 'a') + "\xF0\x9F\x98\x80" + "z", std::string(299, 'a') + "\xF0\x9F\x98\x80… (обрезано)"},
    };
    for (const auto& [text, cut] : cases) EXPECT_EQ(peer_text(text), cut) << text.size();
    EXPECT_EQ(peer_text("абв", 2), "аб… (обрезано)");
}

}  // namespace
}  // namespace molarix::terminal
