// Text rules for file and folder names: which files are lessons, which entries are junk,
// natural order, title cleaning and the module-suffix strip. Pure functions of their input.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace scanner {

extern const std::set<std::string, std::less<>> VIDEO_EXTS;
extern const std::set<std::string, std::less<>> RESOURCE_EXTS;

// "video", "resource", or nothing for an extension (with its dot, any case).
std::optional<std::string> lesson_kind(std::string_view ext);

bool is_junk(std::string_view name);

// An unbounded whole number, kept as its decimal digits without leading zeros ("0" for zero),
// so that runs of any length compare by value.
struct BigNumber {
    std::string digits;
    friend bool operator==(const BigNumber&, const BigNumber&) = default;
};
int compare(const BigNumber& a, const BigNumber& b);  // <0, 0, >0

std::optional<BigNumber> leading_number(std::string_view name);

// Text runs (lowercased, as code points) and number runs, alternating, starting and ending
// with text.
using KeyPart = std::variant<std::u32string, BigNumber>;
using NaturalKey = std::vector<KeyPart>;
NaturalKey natural_key(std::string_view name);
int compare(const NaturalKey& a, const NaturalKey& b);  // <0, 0, >0

std::string clean_title(std::string_view name);
std::string strip_module_suffix(std::string_view lesson_title, std::string_view section_title);
std::string course_title_from_path(std::string_view path);

}  // namespace scanner
