/*
 * Checks the base helpers with fixed inputs: wrapped errors and the early-return macro, text
 * quoting and trimming, JSON writing and reading, random hex, the debug switch, Windows command
 * lines, line splitting and the latch. Most tests walk a local table and compare exact text, so a
 * changed escape or message fails here even when the meaning stays the same. Where two functions
 * read the same input, or one input can arrive in different chunks, a single table drives both
 * ways and ties them together. The tests keep no state between them and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/error.h"
#include "base/json.h"
#include "base/latch.h"
#include "base/lines.h"
#include "base/quote.h"
#include "base/random.h"
#include "fixtures.h"
#include "platform/cmdline.h"

namespace tarn {
namespace {

// The API error sits two wraps deep, so finding it shows that the search passes through more than
// one layer. Wrapping puts each prefix in front of the outer message, while the error found inside
// keeps its own text without them.
TEST(Error, WrapKeepsCauseAndStatusReachable) {
    const Error api = apiError(401, "token expirado");
    const Error wrapped = wrapError("falha: ", wrapError("login: ", api));
    EXPECT_EQ(wrapped.message(), "falha: login: token expirado");
    ASSERT_NE(findApiError(wrapped), nullptr);
    EXPECT_EQ(findApiError(wrapped)->status, 401);
    EXPECT_EQ(findApiError(wrapped)->message(), "token expirado");
    EXPECT_EQ(findApiError(makeError("x")), nullptr);
}

// Fails on odd numbers, negative ones too, since -3 % 2 is -1 and not 0.
Result<int> half(int v) {
    if (v % 2 != 0) return err("ímpar");
    return v / 2;
}

// The inner TRY either yields the halved number to the outer call or returns its error from
// quarter at once. quarter(8) goes 8, 4, 2; quarter(6) passes the inner step with 3 and fails in
// the outer one, because 3 is odd.
Result<int> quarter(int v) {
    return TRY(half(TRY(half(v))));
}

TEST(Error, TryReturnsEarly) {
    EXPECT_EQ(quarter(8).value(), 2);
    ASSERT_FALSE(quarter(6).has_value());
    EXPECT_EQ(quarter(6).error().message(), "ímpar");
}

TEST(Quote, GoStyleQuoting) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"https://", R"("https://")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\there\n", R"("tab\there\n")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x7f", R"("\x7f")"},
        {"\xff", R"("\xff")"},
        {"endereço ação", "\"endereço ação\""},
        {"\u00a0", R"("\u00a0")"},
        {"\u2028", R"("\u2028")"},
        {"\u200b", R"("\u200b")"},
        {"😀", "\"😀\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << "input: " << c.in;
}

// Blanks outside ASCII are trimmed as whole characters of two or three bytes. The last case guards
// the other side: the second byte of "é" must survive when the blank after it goes.
TEST(Quote, TrimSpaceUnicode) {
    EXPECT_EQ(trimSpace("  host \t\n"), "host");
    EXPECT_EQ(trimSpace("\u3000\u00a0host\u2003"), "host");
    EXPECT_EQ(trimSpace(" \r\n "), "");
    EXPECT_EQ(trimSpace("a b"), "a b");
    EXPECT_EQ(trimSpace("é "), "é");
}

// The characters &, < and > and the separators U+2028 and U+2029 are escaped although JSON itself
// allows them bare. A byte that is not UTF-8 turns into the replacement character instead of
// failing the call.
TEST(Json, StringEscapes) {
    EXPECT_EQ(jsonString("a&b<c>d"), R"("a\u0026b\u003cc\u003ed")");
    EXPECT_EQ(jsonString("\u2028\u2029"), R"("\u2028\u2029")");
    EXPECT_EQ(jsonString("quote\" back\\ nl\n cr\r tab\t \x01"),
              R"("quote\" back\\ nl\n cr\r tab\t \u0001")");
    EXPECT_EQ(jsonString("ção 😀"), "\"ção 😀\"");
    EXPECT_EQ(jsonString("bad\xff"), R"("bad\ufffd")");
}

TEST(Json, WriterKeepsOrderAndUsesTheProgramsStringAndNumberForms) {
    // JsonOut keeps the order of insertion, so "zeta" has to come out before "alpha".
    JsonOut v = JsonOut::object();
    v["zeta"] = "<a&b>";
    // A double with a whole value loses its fraction, so 123456789.0 is written 123456789. The
    // exponent form appears for 1e21 and 1e-7, with a plus sign for the first and no padding zero
    // in the second.
    v["alpha"] = JsonOut::array({1, -2, 0.5, 1e21, 1e-7, 123456789.0, true, nullptr});
    v["empty"] = JsonOut::object();
    v["list"] = JsonOut::array();
    EXPECT_EQ(jsonText(v), R"({"zeta":"\u003ca\u0026b\u003e","alpha":[1,-2,0.5,1e+21,1e-7,)"
                           R"(123456789,true,null],"empty":{},"list":[]})");
    // A plain Json object writes its members in byte order of their names.
    EXPECT_EQ(jsonText(Json{{"b", "x"}, {"B", 1}, {"a", false}}), R"({"B":1,"a":false,"b":"x"})");
    // JSON has no number for infinity, so null takes its place and the output stays parsable.
    EXPECT_EQ(jsonText(JsonOut(std::numeric_limits<double>::infinity())), "null");

    JsonOut nested = JsonOut::object();
    nested["k"] = "v\n";
    nested["o"] = JsonOut::object({{"x", JsonOut::array({1})}, {"y", JsonOut::object()}});
    // Each level adds two blanks. A filled array gets a line for each element, but an empty object
    // stays on one line as {}.
    EXPECT_EQ(jsonTextIndented(nested),
              "{\n  \"k\": \"v\\n\",\n  \"o\": {\n    \"x\": [\n      1\n    ],\n"
              "    \"y\": {}\n  }\n}");
}

TEST(Json, MemberPrefersExactThenIgnoresCase) {
    // "Server" comes before "server" both in the text and in byte order, so a lookup that took the
    // first match regardless of case would return "upper".
    const Json doc = parseJson(R"({"Server":"upper","server":"exact","USER":"u"})");
    EXPECT_EQ(member(doc, "server")->get<std::string>(), "exact");
    EXPECT_EQ(member(doc, "user")->get<std::string>(), "u");
    EXPECT_EQ(member(doc, "pin"), nullptr);
    // A document that is not an object gives a null pointer, the same answer as for an absent
    // name.
    EXPECT_EQ(member(parseJson("[1]"), "x"), nullptr);
    EXPECT_TRUE(parseJson("{broken").is_discarded());
}

// The strict reader tells an absent or null member from one of another type, which is an error
// naming it; the lenient reader gives the fallback for all three.
TEST(Json, MemberReadersStrictAndLenient) {
    // "big" is the largest int64 and "huge" is one more, so the pair sits on both sides of the
    // range limit.
    const Json doc = parseJson(
        R"({"text":"t","Flag":true,"n":-7,"big":9223372036854775807,"huge":9223372036854775808,)"
        R"("real":1.5,"none":null,"list":[1]})");
    // The result has two layers: the outer one holds an error for a member of the wrong type, the
    // inner one is empty for an absent or null member. The arrow passes the outer layer, and
    // value() or has_value() then asks the inner one.
    EXPECT_EQ(readMember<std::string>(doc, "text")->value(), "t");
    EXPECT_EQ(readMember<bool>(doc, "flag")->value(), true);
    EXPECT_EQ(readMember<std::int64_t>(doc, "n")->value(), -7);
    EXPECT_EQ(readMember<std::int64_t>(doc, "big")->value(), INT64_MAX);
    EXPECT_EQ(readMember<std::string>(doc, "none")->has_value(), false);
    EXPECT_EQ(readMember<std::string>(doc, "absent")->has_value(), false);
    EXPECT_EQ(readMember<bool>(parseJson("[true]"), "0")->has_value(), false);

    // Gives a text for a success as well, so a read that should have failed shows up as a plain
    // mismatch and error() is not called on a good result.
    auto error = [](const auto& r) { return r ? std::string("no error") : r.error().msg; };
    EXPECT_EQ(error(readMember<std::string>(doc, "n")),
              "json: cannot decode number into member \"n\" of type string");
    EXPECT_EQ(error(readMember<bool>(doc, "text")),
              "json: cannot decode string into member \"text\" of type bool");
    // 1.5 is neither rounded nor cut to fit an integer, and the too large number below does not
    // wrap around; both are reported as a wrong type.
    EXPECT_EQ(error(readMember<std::int64_t>(doc, "real")),
              "json: cannot decode number into member \"real\" of type int64");
    EXPECT_EQ(error(readMember<std::int64_t>(doc, "huge")),
              "json: cannot decode number into member \"huge\" of type int64");
    EXPECT_EQ(error(readMember<std::string>(doc, "list")),
              "json: cannot decode array into member \"list\" of type string");

    EXPECT_EQ(loadMember<std::string>(doc, "TEXT"), "t");
    EXPECT_EQ(loadMember<std::string>(doc, "n"), "");
    EXPECT_EQ(loadMember<std::string>(doc, "none", "d"), "d");
    EXPECT_EQ(loadMember<std::string>(doc, "absent", "d"), "d");
    EXPECT_EQ(loadMember<std::int64_t>(doc, "huge", 3), 3);
    EXPECT_EQ(loadMember<bool>(doc, "text", true), true);
}

TEST(Json, BadTextReadsAsReplacementCharacters) {
    // "a" holds a raw 0xff byte. "b" is the first half of a surrogate pair without its second, "c"
    // is a complete pair, and "e" is a lone second half followed by a valid \n escape, which must
    // still be read as a newline.
    const Json doc = parseJson(
        "{\"a\":\"x\xffy\",\"b\":\"\\ud800\",\"c\":\"\\ud83d\\ude00\","
        "\"d\":\"\\\\ud800\",\"e\":\"\\udc00\\n\"}");
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["a"], "x\uFFFDy");
    EXPECT_EQ(doc["b"], "\uFFFD");
    EXPECT_EQ(doc["c"], "😀");
    EXPECT_EQ(doc["d"], "\\ud800");  // an escaped backslash, not an escape
    EXPECT_EQ(doc["e"], "\uFFFD\n");
}

TEST(Json, NestingIsBounded) {
    // Opens n times and then closes n times, so nested(2, "[", "]") is "[[]]".
    const auto nested = [](std::size_t n, const char* open, const char* close) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += open;
        for (std::size_t i = 0; i < n; ++i) s += close;
        return s;
    };
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    };
    // 64 levels is the deepest text accepted and 65 the first refused. The string case holds 1000
    // brackets and an escaped quote, so counting depth has to follow strings and their escapes or
    // it would refuse a text that is one level deep.
    const Case cases[] = {
        {"64 arrays", nested(64, "[", "]"), true},
        {"65 arrays", nested(65, "[", "]"), false},
        {"120000 arrays", nested(120000, "[", "]"), false},
        {"120000 objects", nested(120000, "{\"a\":", "}"), false},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"[\"]", true},
        {"unbalanced closers do not hide depth", "]]]]" + nested(65, "[", "]"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = readJson(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().msg);
        EXPECT_EQ(parseJson(c.text).is_discarded(), !c.ok);
        // The added closers stand after the first value, so they must not change the answer of the
        // reader that stops there.
        EXPECT_EQ(readFirstJson(c.text + " ]]").has_value(), c.ok);
    }
    EXPECT_EQ(readJson(nested(65, "[", "]")).error().msg,
              "json: arrays and objects nested deeper than 64 levels");
    EXPECT_EQ(readFirstJson(nested(65, "[", "]")).error().msg,
              "json: arrays and objects nested deeper than 64 levels");
}

TEST(Json, FirstValueIsReadAloneAndWholeTextsAreNot) {
    struct Case {
        std::string text;
        const char* first;  // the first value written back; null when there is none
        bool whole;         // whether readJson takes the text
    };
    // In the second case the first value ends at the closing brace, so {"a":1} is returned
    // although what follows is broken, and readJson refuses the same text because of it. An
    // unfinished object is no value at all.
    const Case cases[] = {
        {R"({"a":[1,{"b":"}"}]})", R"({"a":[1,{"b":"}"}]})", true},
        {" \n{\"a\":1} {", R"({"a":1})", false},
        {"[1,2]x", "[1,2]", false},
        {R"("s"garbage)", R"("s")", false},
        {"12 34", "12", false},
        {"true,", "true", false},
        {"", nullptr, false},
        {"  ", nullptr, false},
        {R"({"a":)", nullptr, false},
        {"}{", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto first = readFirstJson(c.text);
        EXPECT_EQ(first.has_value(), c.first != nullptr) << (first ? "" : first.error().msg);
        // The check above reports a mismatch and goes on, so this keeps a wrong result from being
        // dereferenced or compared with a null text.
        if (first && c.first != nullptr) {
            EXPECT_EQ(jsonText(*first), c.first);
        }
        EXPECT_EQ(readJson(c.text).has_value(), c.whole);
    }
}

TEST(Json, ReaderErrorsNeverRepeatTheText) {
    // Each text is broken at or near a control byte, where a parser message that quotes its input
    // would carry that byte along.
    for (const std::string text :
         {"{\"a\": tru\x1b[2J}", "[1, \"x\x1b]", "\x1b[31m", "{\"a\":1} \x07"}) {
        SCOPED_TRACE(text);
        const auto r = readJson(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().msg.find('\x1b'), std::string::npos) << r.error().msg;
        EXPECT_EQ(r.error().msg.find('\x07'), std::string::npos) << r.error().msg;
        EXPECT_FALSE(r.error().msg.empty());
    }
}

TEST(Quote, TerminalSafeEscapesControls) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text — ação", "plain text — ação"},
        {"\x1b[2J\rConectado: IP 6.6.6.6", "\\x1b[2J\\x0dConectado: IP 6.6.6.6"},
        {"a\nb\tc\x7f", "a\\x0ab\\x09c\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u009b31m"},
        {"bad \x9b byte \xff", "bad \\x9b byte \\xff"},
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(terminalSafe(in), want) << in;
}

TEST(Random, RandHexIsLowerHexOfTheRightLength) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto h = randHex(16);
        ASSERT_TRUE(h.has_value());
        ASSERT_EQ(h->size(), 32u);
        EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos) << *h;
        seen.insert(*h);
    }
    // Twenty draws of 128 bits practically never repeat, so a smaller set points to a source that
    // does not vary.
    EXPECT_EQ(seen.size(), 20u);
    // 0x00 and 0x0f show that each byte gives two digits, with the leading zero kept.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hexLower(bytes, 4), "000fa5ff");
}

TEST(Debug, OnlyTheExactTextOneSwitchesItOn) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"1", true},   {std::nullopt, false}, {"", false},   {"true", false}, {"yes", false},
        {"11", false}, {"01", false},         {" 1", false}, {"1 ", false},
    };
    for (const auto& [value, want] : cases) {
        test::ScopedEnv env("TARNLINK_DEBUG", value);
        EXPECT_EQ(debugSwitchFromEnv(), want) << "TARNLINK_DEBUG=" << value.value_or("<unset>");
    }
}

TEST(CommandLine, WindowsQuotingRoundTrips) {
    struct Case {
        std::string arg, want;
    };
    // The path needs quotes for its blank, and its last backslash is doubled because it would
    // otherwise escape the closing quote. In a\"b the backslash is doubled and the quote escaped,
    // which makes three backslashes in a row. Away from a quote, as in a\b, a backslash stays
    // single. The empty argument needs its quotes to be seen at all.
    const Case cases[] = {
        {"ui", "ui"},
        {"", R"("")"},
        {"two words", R"("two words")"},
        {R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\b)", R"(a\b)"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::windowsQuoteArg(c.arg), c.want) << c.arg;
    EXPECT_EQ(platform::windowsCommandLine({"connect", "-s", "my host"}),
              R"(connect -s "my host")");
    EXPECT_EQ(platform::windowsCommandLine({}), "");
}

// Every line and piece of `input`, with the rest at its end, as "W:text", "F:text" or "L:text";
// fed in one read, or one byte per read.
std::vector<std::string> splitAll(std::string_view input, std::size_t limit, bool byteWise) {
    // Indexed by the numeric value of the piece, so the order must follow that of the enumerators:
    // whole, first, later.
    static const char* const kPiece[] = {"W:", "F:", "L:"};
    LineSplitter lines(limit);
    std::vector<std::string> out;
    auto add = [&](const Line& l) {
        out.push_back(kPiece[static_cast<int>(l.piece)] + std::string(l.text));
    };
    for (std::size_t at = 0; at < input.size();) {
        // In one read n is the full size, so the loop runs once; an empty input skips it and feeds
        // nothing.
        const std::size_t n = byteWise ? 1 : input.size();
        lines.append(input.substr(at, n));
        at += n;
        while (const auto l = lines.next()) add(*l);
    }
    if (const auto l = lines.rest()) add(*l);
    return out;
}

TEST(Lines, SplitsAndCutsAtTheLimit) {
    struct Case {
        std::string input;
        std::vector<std::string> want;
    };
    // With a limit of 4, "abcd" still fits whole. In "abcd\r\n" the carriage return is a fifth
    // byte, so "abcd" is cut off as a first piece, and the later piece is empty once the return is
    // dropped. Several returns before the newline all go, but one inside the line stays.
    const Case cases[] = {
        {"ab\ncd\n", {"W:ab", "W:cd"}},
        {"ab\r\n\r\n\n", {"W:ab", "W:", "W:"}},
        {"a\r\r\n", {"W:a"}},
        {"a\rb\n", {"W:a\rb"}},
        {"abcd\n", {"W:abcd"}},
        {"abcdefghij\nz\n", {"F:abcd", "L:efgh", "L:ij", "W:z"}},
        {"abcd\r\n", {"F:abcd", "L:"}},
        {"abcdefgh\n", {"F:abcd", "L:efgh"}},
        {"ab", {"W:ab"}},
        {"ab\r", {"W:ab"}},
        {"abcdef", {"F:abcd", "L:ef"}},
        {"", {}},
    };
    // Where the cuts fall must not depend on how the bytes arrive, so both ways of feeding share
    // one expectation.
    for (const auto& c : cases) {
        EXPECT_EQ(splitAll(c.input, 4, false), c.want) << testing::PrintToString(c.input);
        EXPECT_EQ(splitAll(c.input, 4, true), c.want) << testing::PrintToString(c.input);
    }
}

TEST(Lines, EndlessLineKeepsTheBufferBounded) {
    constexpr std::size_t kLimit = 64 * 1024;
    const std::string chunk(4096, 'x');
    LineSplitter lines(kLimit);
    std::size_t handedOut = 0, firsts = 0, mostHeld = 0;
    for (int i = 0; i < 25 * 1024; ++i) {  // 100 MiB
        lines.append(chunk);
        // Taken between the append and the draining below, when the buffer is at its fullest.
        mostHeld = std::max(mostHeld, lines.held());
        while (const auto l = lines.next()) {
            ASSERT_NE(l->piece, Line::Piece::Whole);
            ASSERT_EQ(l->text.size(), kLimit);
            firsts += l->piece == Line::Piece::First;
            handedOut += l->text.size();
        }
    }
    // One chunk above the limit is the most that may be held: 65536 + 4096 = 69632 bytes.
    EXPECT_LE(mostHeld, kLimit + 4096);
    EXPECT_EQ(firsts, 1u);
    // The line's end hands out what is left of it, then the next line is whole again.
    lines.append("\nnext\n");
    auto l = lines.next();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->piece, Line::Piece::Later);
    // The pieces handed out so far and this last one add up to all that was fed, so no byte was
    // lost or doubled at a cut.
    EXPECT_EQ(handedOut + l->text.size(), 100u * 1024 * 1024);
    l = lines.next();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->piece, Line::Piece::Whole);
    EXPECT_EQ(l->text, "next");
    EXPECT_FALSE(lines.next());
}

TEST(Latch, SetReleasesEveryWaiterAndStays) {
    Latch latch;
    EXPECT_FALSE(latch.isSet());
    EXPECT_FALSE(latch.waitFor(std::chrono::milliseconds(10)));
    std::vector<std::thread> waiters;
    // A thread may reach wait() before or after the set below; it has to return in both cases, or
    // the join would hang.
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { latch.wait(); });
    latch.set();
    for (auto& w : waiters) w.join();
    latch.set();
    EXPECT_TRUE(latch.isSet());
    // A zero wait on a set latch reports true, so the state counts before the time limit does.
    EXPECT_TRUE(latch.waitFor(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tarn
