// libFuzzer target over the name rules: arbitrary bytes (up to three names split at NUL bytes)
// must never crash or trip a sanitizer, every title must be valid UTF-8, natural keys must
// keep their shape, and comparing them must be a strict weak order.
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

void check_name(std::string_view name) {
    using common::text::is_valid_utf8;
    const std::string title = scanner::clean_title(name);
    require(is_valid_utf8(title));
    require(is_valid_utf8(scanner::strip_module_suffix(title, scanner::clean_title(name.substr(name.size() / 2)))));
    const std::string course = scanner::course_title_from_path(name);
    require(!course.empty() && is_valid_utf8(course));
    (void)scanner::is_junk(name);
    (void)scanner::lesson_kind(scanner::lower_ext(name));

    const auto key = scanner::natural_key(name);
    check_key_shape(key);
    // A leading number is the key's first number, behind a run of white space.
    if (auto number = scanner::leading_number(name)) {
        require(key.size() >= 2 && std::get<scanner::BigNumber>(key[1]) == *number);
        require(is_space_run(std::get<std::u32string>(key[0])));
    }
}

int sign(int c) { return (c > 0) - (c < 0); }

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
