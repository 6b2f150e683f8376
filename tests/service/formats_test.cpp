// The extension tables the page works by: written into the page by the service from the
// scanner's own tables, so the page never offers or shows a file by a list of its own.
#include "app/service/file_answers.hpp"
#include "app/service/formats.hpp"
#include "scanner/titles.hpp"
#include "service/service_fixture.hpp"

namespace {

using namespace dz::test;

// The JSON data block with the given id in the page.
json page_block(const std::string& page, const std::string& id) {
    const std::string open = "<script type=\"application/json\" id=\"" + id + "\">";
    const auto start = page.find(open);
    if (start == std::string::npos) return json::value_t::discarded;
    const auto from = start + open.size();
    const auto end = page.find("</script>", from);
    return json::parse(page.substr(from, end - from), nullptr, false);
}

TEST(Formats, ThePageGetsTheScannersTables) {
    const auto page = get("/");
    ASSERT_EQ(page.status, 200);
    const json formats = page_block(page.text, "formats");
    ASSERT_TRUE(formats.is_object()) << page.text;
    EXPECT_EQ(formats["video"], json(scanner::VIDEO_EXTS));
    EXPECT_EQ(formats["resource"], json(scanner::RESOURCE_EXTS));
    EXPECT_EQ(formats["video"].size(), 12u);
    EXPECT_EQ(formats["resource"].size(), 25u);
    ASSERT_EQ(formats["views"].size(), 3u);
    EXPECT_EQ(formats["views"]["picture"], json({".gif", ".jpeg", ".jpg", ".png"}));
    EXPECT_EQ(formats["subtitle"], json({".srt", ".vtt"}));
}

TEST(Formats, ViewsAndSubtitlesAreResourcesAndEveryVideoIsServedAsVideo) {
    for (const auto& [view, extensions] : app::service::RESOURCE_VIEWS)
        for (const auto& ext : extensions) EXPECT_TRUE(scanner::RESOURCE_EXTS.count(ext)) << view << " " << ext;
    for (const auto& ext : app::service::SUBTITLE_EXTS) EXPECT_TRUE(scanner::RESOURCE_EXTS.count(ext)) << ext;
    for (const auto& ext : scanner::VIDEO_EXTS)
        EXPECT_EQ(app::service::content_type_for("lesson" + ext).rfind("video/", 0), 0u) << ext;
}

}  // namespace
