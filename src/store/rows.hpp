// Small helpers shared by the store's own files; not part of the store's interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace store::detail {

// What a section or lesson shows: the user's title when it is not empty, else the scanned one.
inline std::string display_title(const std::optional<std::string>& custom_title, std::string title) {
    if (custom_title && !custom_title->empty()) return *custom_title;
    return title;
}

// A JSON array of texts, for handing a whole list of ids to one query through json_each(),
// whatever the number of ids.
inline std::string json_text_array(const std::vector<std::string>& values) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (const auto& value : values) {
        if (out.size() > 1) out += ',';
        out += '"';
        for (char c : value) {
            auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
            } else {
                out += c;
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace store::detail
