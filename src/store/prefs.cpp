// Preferences as key and JSON text; what the keys and values may be is the service's rule.
#include "store/store.hpp"

namespace store {

std::map<std::string, std::string> read_prefs() {
    std::map<std::string, std::string> prefs;
    Operation op;
    auto rows = op.prepare("SELECT key, value FROM prefs");
    while (rows.step()) prefs.emplace(rows.text("key"), rows.text("value"));
    op.commit();
    return prefs;
}

void write_prefs(const std::map<std::string, std::optional<std::string>>& changes) {
    Operation op;
    for (const auto& [key, value] : changes) {
        if (value)
            op.prepare("INSERT INTO prefs (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2")
                .bind(1, key)
                .bind(2, *value)
                .run();
        else
            op.prepare("DELETE FROM prefs WHERE key = ?1").bind(1, key).run();
    }
    op.commit();
}

}  // namespace store
