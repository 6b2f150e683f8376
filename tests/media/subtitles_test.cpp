/*
 * Tests the subtitle reader on SubRip, WebVTT and ASS/SSA input, including byte order marks, CRLF
 * line ends, Windows-1252 and UTF-16 text, and a format hint that the content overrides. It also
 * tests the UTF-8-or-Western text decision, the time forms accepted by read_cue_time and
 * read_ass_time, and the format chosen from a file extension. A final test mutates seed inputs at
 * random and checks that the parsed cues stay well formed. Cues compare as start, end and text, in
 * that order.
 */
#include "media/subtitles.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using media::SubtitleCue;
using media::SubtitleFormat;

// Text as UTF-16 little-endian bytes behind a byte order mark, as Windows editors save it.
std::string utf16le(std::u16string_view text) {
    // FF FE is the UTF-16 little-endian byte order mark. Each code unit is written low byte first,
    // so é (0x00E9) becomes E9 00.
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// Files as they are found beside downloaded courses, each with the quirk that breaks a naive
// reader, and the lines a transcript must show for it.
TEST(ParseSubtitles, FilesFromTheWild) {
    struct Case {
        const char* name;
        std::string bytes;
        // A hint of nullopt leaves the format to the content, as in the WebVTT case.
        std::optional<SubtitleFormat> hint;
        std::vector<SubtitleCue> cues;
    };
    // The expected cues show these rules. Wrapped lines join with one space, and a cue left with
    // no text is dropped. Only brace groups that begin with a backslash are removed from SubRip.
    // ASS events come out sorted by start time, with Comment lines and \p1 drawings left out.
    // Bytes 0x93, 0x94 and 0x80 in Windows-1252 become curly quotes and the euro sign.
    const std::vector<Case> cases = {
        {"SubRip with BOM and CRLF",
         "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello there.\r\n\r\n"
         "2\r\n00:00:03,000 --> 00:00:04,000\r\nSecond line\r\nwraps here\r\n",
         SubtitleFormat::SubRip,
         {{1.0, 2.5, "Hello there."}, {3.0, 4.0, "Second line wraps here"}}},
        {"SubRip without blank lines between cues",
         "1\n00:00:01,000 --> 00:00:02,000\nFirst\n2\n00:00:02,000 --> 00:00:03,000\nSecond\n3\n"
         "00:00:03,000 --> 00:00:04,000\nThird",
         SubtitleFormat::SubRip,
         {{1, 2, "First"}, {2, 3, "Second"}, {3, 4, "Third"}}},
        {"SubRip with font and italic tags, ASS position tags and a line break",
         "1\n00:00:05,250 --> 00:00:07,000\n{\\an8}<font color=\"#ffff00\">Yellow</font> and <i>italic</i>\\Nnext\n",
         SubtitleFormat::SubRip,
         {{5.25, 7.0, "Yellow and italic next"}}},
        {"SubRip that keeps text in braces and a lone less-than sign",
         "1\n00:00:01,000 --> 00:00:02,000\n{laughs} if a < b & c\n",
         SubtitleFormat::SubRip,
         {{1, 2, "{laughs} if a < b & c"}}},
        {"SubRip with short fractions, extra blank lines and an empty cue",
         "\n\n1\n0:00:01,5 --> 0:00:02,25\nShort\n\n\n\n2\n00:00:03,000 --> 00:00:04,000\n\n3\n"
         "00:00:05,000 --> 00:00:06,000\nAfter empty\n",
         SubtitleFormat::SubRip,
         {{1.5, 2.25, "Short"}, {5, 6, "After empty"}}},
        {"WebVTT with cue settings, identifiers, NOTE, STYLE and REGION blocks",
         "WEBVTT - lecture\nKind: captions\n\nSTYLE\n::cue { color: yellow }\n\nREGION\nid:fred width:40%\n\n"
         "NOTE a comment\nspanning lines\n\nintro-1\n00:01.000 --> 00:02.000 align:start position:10% line:0\n"
         "<v Instructor>Welcome</v> to <c.loud>the</c> course\n\n01:00:00.000 --> 01:00:01.500\n"
         "Tom &amp; Jerry &lt;3&gt;&nbsp;ok\n",
         std::nullopt,
         {{1, 2, "Welcome to the course"}, {3600, 3601.5, "Tom & Jerry <3> ok"}}},
        {"WebVTT with inline timestamps (karaoke style)",
         "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nOne <00:00:01.500>two <00:00:02.000>three\n",
         SubtitleFormat::WebVtt,
         {{1, 3, "One two three"}}},
        {"ASS with override tags, a comment, drawing, \\N and commas in the text",
         "[Script Info]\nTitle: Demo\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname\n"
         "Style: Default,Arial\n\n[Events]\n"
         "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
         "Dialogue: 0,0:00:04.00,0:00:05.50,Default,,0,0,0,,{\\i1}Later{\\i0}, but\\Nfirst in file order\n"
         "Comment: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,,not shown\n"
         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\an8\\pos(10,10)}Top, left{note to self}\n"
         "Dialogue: 0,0:00:03.00,0:00:03.50,Default,,0,0,0,,{\\p1}m 0 0 l 100 0 100 100{\\p0}\n",
         SubtitleFormat::Ass,
         {{1, 2, "Top, left"}, {4, 5.5, "Later, but first in file order"}}},
        {"SSA v4 with a Marked field and its own Format order",
         "[Script Info]\nScriptType: v4.00\n\n[Events]\n"
         "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
         "Dialogue: Marked=0,0:01:00.10,0:01:02.00,Default,NTP,0000,0000,0000,,Old format\n",
         SubtitleFormat::SubRip,  // the content says ASS, whatever the extension said
         {{60.1, 62.0, "Old format"}}},
        {"SubRip in Windows-1252",
         "1\n00:00:01,000 --> 00:00:02,000\nCaf\xE9 cr\xE8me \x93quoted\x94 \x80" "5\n",
         SubtitleFormat::SubRip,
         {{1, 2, "Caf\u00e9 cr\u00e8me \u201cquoted\u201d \u20ac5"}}},
        {"SubRip in UTF-16 with its byte order mark",
         utf16le(u"1\n00:00:01,000 --> 00:00:02,000\n\u00e9t\u00e9\n"),
         SubtitleFormat::SubRip,
         {{1, 2, "\u00e9t\u00e9"}}},
    };
    // Comparing whole vectors checks the number of cues and their order as well as each field.
    for (const auto& c : cases) EXPECT_EQ(media::parse_subtitles(c.bytes, c.hint), c.cues) << c.name;
}

TEST(ParseSubtitles, ValidUtf8IsKeptAsItIs) {
    // Bytes that happen to read as Windows-1252 too must not be decoded twice.
    const std::string utf8 = "1\n00:00:01,000 --> 00:00:02,000\nCaf\u00e9 \u65e5\u672c \U0001F600\n";
    EXPECT_EQ(media::parse_subtitles(utf8), (std::vector<SubtitleCue>{{1, 2, "Caf\u00e9 \u65e5\u672c \U0001F600"}}));
    // One stray byte makes the whole file Western: half-decoded text would be worse.
    EXPECT_EQ(media::subtitle_text_utf8("\xC3\xA9 \xE9"), "\u00c3\u00a9 \u00e9");
    // Overlong forms and encoded surrogates are not UTF-8.
    EXPECT_EQ(media::subtitle_text_utf8("\xC0\xAF"), "\u00c0\u00af");
    // ED A0 80 would encode a surrogate, so it falls back byte by byte, and 0x80 becomes the euro
    // sign.
    EXPECT_EQ(media::subtitle_text_utf8("\xED\xA0\x80"), "\u00ed\u00a0\u20ac");
}

TEST(CueTime, Forms) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // Hours have no upper bound (100 h is 360000 s), fractions may be short ("1,5" is 1.5 s), and
    // two fields mean minutes and seconds (02:03.450 is 123.45 s). Surrounding spaces are trimmed.
    // A separator with no digits after it, three-digit minutes, a sign or a single field is
    // rejected.
    for (const auto& c : std::initializer_list<Case>{
             {"00:00:01,000", 1.0},
             {"01:02:03.450", 3723.45},
             {"02:03.450", 123.45},
             {"100:00:00,000", 360000.0},
             {"0:0:1,5", 1.5},
             {"00:00:01", 1.0},
             {" 00:00:01,000 ", 1.0},
             {"00:00:01,", std::nullopt},
             {"00:01,x", std::nullopt},
             {"1", std::nullopt},
             {"a:b:c", std::nullopt},
             {"00:000:01,000", std::nullopt},
             {"-1:00:00,000", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(media::read_cue_time(c.text), c.seconds) << c.text;
    EXPECT_EQ(media::read_ass_time("0:00:04.25"), 4.25);
    // Unlike read_cue_time, the ASS reader needs the hour field, so the two-field form is
    // rejected.
    EXPECT_EQ(media::read_ass_time("00:04.25"), std::nullopt);
}

TEST(SubtitleFormatOf, ByExtension) {
    // Extensions match without regard to case, and .ssa falls under the ASS reader.
    EXPECT_EQ(media::subtitle_format_of(".SRT"), SubtitleFormat::SubRip);
    EXPECT_EQ(media::subtitle_format_of(".vtt"), SubtitleFormat::WebVtt);
    EXPECT_EQ(media::subtitle_format_of(".ssa"), SubtitleFormat::Ass);
    EXPECT_EQ(media::subtitle_format_of(".txt"), std::nullopt);
}

// Whatever the bytes, the reader ends, and what it hands out is valid UTF-8 in time order.
TEST(ParseSubtitles, GarbageNeverBreaksIt) {
    // Each seed sits on an edge: huge numeric entities, an unclosed tag, an unclosed override
    // block, a UTF-16 byte order mark with an odd byte count, and NUL bytes around an arrow. The
    // last one is built with an explicit length of 8 so that its NUL bytes are kept.
    const std::string seeds[] = {
        "1\n00:00:01,000 --> 00:00:02,000\n<i>{\\an8}&#x1F600;&#99999999;&\n",
        "WEBVTT\n\n00:01.000 --> 00:02.000\n<c\n",
        "[Events]\nFormat: Text\nDialogue: {\\p1\nDialogue:\n",
        "\xFE\xFF\xD8\x00",
        std::string("\0\0\0-->\xFF\xFF", 8),
    };
    // A fixed seed makes the same mutations on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (const auto& seed : seeds) {
        for (int round = 0; round < 300; ++round) {
            std::string input = seed;
            for (int k = 0; k < 4; ++k) {
                // Four random bytes are inserted at random places each round, at position 0 when
                // the input is empty.
                const auto at = input.empty() ? 0 : random() % input.size();
                input.insert(input.begin() + static_cast<long>(at), static_cast<char>(random() % 256));
            }
            const auto cues = media::parse_subtitles(input);
            for (std::size_t i = 0; i < cues.size(); ++i) {
                EXPECT_FALSE(cues[i].text.empty());
                EXPECT_LE(cues[i].start, cues[i].end);
                if (i > 0) {
                    EXPECT_LE(cues[i - 1].start, cues[i].start);
                }
                // subtitle_text_utf8 returns valid UTF-8 unchanged, as the ValidUtf8 test shows,
                // so equality here means the cue text is valid UTF-8.
                EXPECT_EQ(media::subtitle_text_utf8(cues[i].text), cues[i].text);
            }
        }
    }
}

}  // namespace
