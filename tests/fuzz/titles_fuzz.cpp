// libFuzzer target over the name rules: arbitrary bytes (up to three names split at NUL bytes)
// must never crash or trip a sanitizer, every title must be valid UTF-8, natural keys must
// keep their shape and lowercase their text as the full mapping does, comparing them must be a
// strict weak order, and the fast forms (junk test, byte keys of the entry order) must agree
// with plain ones.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "scanner/titles.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool is_space_run(const std::u32string& run) {
    for (char32_t c : run)
        if (!common::text::is_space(c)) return false;
    return true;
}

void check_key_shape(const scanner::NaturalKey& key) {
    require(key.size() % 2 == 1);
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i % 2 == 0) {
            const auto* run = std::get_if<std::u32string>(&key[i]);
            require(run != nullptr);
            for (char32_t c : *run) require(!common::text::decimal_digit_value(c));
        } else {
            const auto* number = std::get_if<scanner::BigNumber>(&key[i]);
            require(number != nullptr && !number->digits.empty());
            require(number->digits == "0" || number->digits[0] != '0');
        }
    }
}

// The junk rule written plainly, with the full lowercase of the whole name.
bool plain_is_junk(std::string_view name) {
    if (name.empty() || name.front() == '.') return true;
    const std::string lowered = common::text::lower(name);
    for (std::string_view n : {"thumbs.db", "desktop.ini", "__macosx"})
        if (lowered == n) return true;
    for (std::string_view e : {".url", ".lnk", ".html", ".htm", ".webloc", ".part", ".tmp", ".ds_store"})
        if (lowered.ends_with(e)) return true;
    return false;
}

// Each text run of the key is the full lowercase of that run of the name.
void check_key_text(std::string_view name, const scanner::NaturalKey& key) {
    const std::u32string decoded = common::text::decode(name);
    std::size_t part = 0, i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < decoded.size() && !common::text::decimal_digit_value(decoded[i])) ++i;
        const std::u32string run = decoded.substr(start, i - start);
        require(std::get<std::u32string>(key[part]) == common::text::lower(run));
        part += 2;
        if (i == decoded.size()) break;
        while (i < decoded.size() && common::text::decimal_digit_value(decoded[i])) ++i;
    }
    require(part == key.size() + 1);
}

void check_name(std::string_view name) {
    using common::text::is_valid_utf8;
    const std::string title = scanner::clean_title(name);
    require(is_valid_utf8(title));
    require(is_valid_utf8(scanner::strip_module_suffix(title, scanner::clean_title(name.substr(name.size() / 2)))));
    const std::string course = scanner::course_title_from_path(name);
    require(!course.empty() && is_valid_utf8(course));
    require(scanner::is_junk(name) == plain_is_junk(name));
    (void)scanner::lesson_kind(scanner::lower_ext(name));

    const auto key = scanner::natural_key(name);
    check_key_shape(key);
    check_key_text(name, key);
    // A leading number is the key's first number, behind a run of white space.
    if (auto number = scanner::leading_number(name)) {
        require(key.size() >= 2 && std::get<scanner::BigNumber>(key[1]) == *number);
        require(is_space_run(std::get<std::u32string>(key[0])));
    }
}

int sign(int c) { return (c > 0) - (c < 0); }

// The entry order written plainly: numbered names first, by number, then natural key.
int plain_entry_compare(std::string_view a, std::string_view b) {
    const auto na = scanner::leading_number(a), nb = scanner::leading_number(b);
    if (na.has_value() != nb.has_value()) return na ? -1 : 1;
    if (na) {
        if (int c = scanner::compare(*na, *nb); c != 0) return c;
    }
    return scanner::compare(scanner::natural_key(a), scanner::natural_key(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> names;
    while (names.size() < 2) {
        const std::size_t nul = input.find('\0');
        if (nul == std::string_view::npos) break;
        names.push_back(input.substr(0, nul));
        input.remove_prefix(nul + 1);
    }
    names.push_back(input);
    for (auto name : names) check_name(name);

    std::vector<scanner::NaturalKey> keys;
    for (auto name : names) keys.push_back(scanner::natural_key(name));
    auto cmp = [&](std::size_t a, std::size_t b) { return scanner::compare(keys[a], keys[b]); };
    const std::size_t n = keys.size();
    for (std::size_t a = 0; a < n; ++a) {
        require(cmp(a, a) == 0);
        for (std::size_t b = 0; b < n; ++b) {
            require(sign(cmp(a, b)) == -sign(cmp(b, a)));
            // The byte form of the entry order agrees with the plain one.
            const int bytes = scanner::entry_sort_key(names[a]).compare(scanner::entry_sort_key(names[b]));
            require(sign(bytes) == sign(plain_entry_compare(names[a], names[b])));
            for (std::size_t c = 0; c < n; ++c) {
                // Transitivity of both the order and the equivalence it induces.
                if (cmp(a, b) <= 0 && cmp(b, c) <= 0) require(cmp(a, c) <= 0);
                if (cmp(a, b) < 0 && cmp(b, c) <= 0) require(cmp(a, c) < 0);
                if (cmp(a, b) <= 0 && cmp(b, c) < 0) require(cmp(a, c) < 0);
            }
        }
    }
    return 0;
}
