// libFuzzer target over the subtitle reader: arbitrary bytes, read as each format, must never
// crash or trip a sanitizer, and every cue must have text that is valid UTF-8, a start no later
// than its end, and a place in time order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "media/subtitles.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    require(common::text::is_valid_utf8(media::subtitle_text_utf8(bytes)));
    for (auto format : {media::SubtitleFormat::SubRip, media::SubtitleFormat::WebVtt, media::SubtitleFormat::Ass}) {
        const auto cues = media::parse_subtitles(bytes, format);
        for (std::size_t i = 0; i < cues.size(); ++i) {
            require(!cues[i].text.empty());
            require(common::text::is_valid_utf8(cues[i].text));
            require(cues[i].start <= cues[i].end);
            require(i == 0 || cues[i - 1].start <= cues[i].start);
        }
    }
    require(common::text::is_valid_utf8(media::plain_cue_text(bytes)) || !common::text::is_valid_utf8(bytes));
    return 0;
}
