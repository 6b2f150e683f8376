#include "scanner/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "scanner/titles.hpp"

namespace scanner {

namespace {

namespace paths = common::paths;

// Folders up to this many levels below the root are read; one level deeper they still become
// (empty) sections.
constexpr int MAX_DEPTH = 16;

struct Folder;

// One entry of a folder listing that is not junk, with its place in the entry order.
struct Entry {
    std::string name;
    bool is_folder = false;
    bool via_link = false;  // a link or an entry of unknown type: its real path needs resolving
    std::size_t key_at = 0;  // entry_sort_key of the name, in the folder's key buffer
    std::size_t key_size = 0;
    std::unique_ptr<Folder> listing;  // a folder's own entries; none when it was not read
};

// A folder's entries that are not junk, in the order a person counts.
struct Folder {
    std::vector<Entry> entries;
};

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// The folder's entries that are not junk, with their types. Nothing when the folder cannot be
// opened or the listing breaks off: a partial listing would give wrong positions.
std::optional<std::vector<Entry>> list_folder(const std::string& path) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
    if (!dir) return std::nullopt;
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* listed = readdir(dir.get());
        if (listed == nullptr) {
            if (errno != 0) return std::nullopt;
            break;
        }
        std::string_view name = listed->d_name;
        if (is_junk(name)) continue;
        Entry entry;
        switch (listed->d_type) {
            case DT_DIR: entry.is_folder = true; break;
            case DT_LNK:
            case DT_UNKNOWN: {
                // Only links and entries the listing does not type cost a status call; it
                // follows links, so a link to a folder is a folder. A broken link is a file;
                // any other failure leaves the entry out.
                struct stat st {};
                if (fstatat(dirfd(dir.get()), listed->d_name, &st, 0) == 0) {
                    entry.is_folder = S_ISDIR(st.st_mode);
                } else if (errno != ENOENT) {
                    continue;
                }
                entry.via_link = true;
                break;
            }
            default: break;
        }
        entry.name.assign(name);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Where the link or folder really lies; a path that cannot be resolved stands for itself.
std::string real_path(const std::string& path) { return common::files::real_path(path).value_or(path); }

// The state of one scan call.
struct Scan {
    common::Os os;
    ScanResult result;
    int counter = 0;
    std::unordered_set<std::string> visited;  // folder keys of the folders read so far
    std::size_t files = 0;                    // entries read that are not folders

    // Real paths name folders for the cycle guard; Windows compares them without case.
    std::string folder_key(std::string real) const {
        if (!common::is_windows(os)) return real;
        std::string key = common::text::is_valid_utf8(real) ? common::text::lower(real)
                                                            : common::text::ascii_lower(real);
        std::replace(key.begin(), key.end(), '/', '\\');
        return key;
    }

    std::string rel_join(const std::string& rel, std::string_view name) const {
        std::string out;
        out.reserve(rel.size() + 1 + name.size());
        out.append(rel);
        if (!out.empty()) out.push_back(common::path_separator(os));
        out.append(name);
        return out;
    }

    // The tree is read whole before any record is made, so the list of lessons is sized once:
    // growing it record by record moved every lesson about twice and made a large course's scan
    // half again as slow.

    // Reads a folder and, in the order they are counted, the folders below it. `path` is the
    // folder as reached (links kept), `real` its real path. Nothing when the folder lies too deep,
    // was read already (a cycle) or cannot be listed.
    std::unique_ptr<Folder> read(const std::string& path, const std::string& real, int depth) {
        if (depth > MAX_DEPTH) return nullptr;
        if (!visited.insert(folder_key(real)).second) return nullptr;
        auto listed = list_folder(path);
        if (!listed) return nullptr;
        auto folder = std::make_unique<Folder>();
        folder->entries = in_counting_order(std::move(*listed));
        for (Entry& entry : folder->entries) {
            if (!entry.is_folder) {
                ++files;
                continue;
            }
            const std::string child_path = paths::join(path, entry.name);
            // Below a real folder, a plain sub-folder's real path is the parent's plus its
            // name; only links need resolving.
            const std::string child_real =
                entry.via_link ? real_path(child_path) : paths::join(real, entry.name);
            entry.listing = read(child_path, child_real, depth + 1);
        }
        return folder;
    }

    static std::vector<Entry> in_counting_order(std::vector<Entry> entries) {
        std::string keys;  // every entry's key, computed once, side by side
        std::size_t name_bytes = 0;
        for (const Entry& entry : entries) name_bytes += entry.name.size();
        keys.reserve(2 * name_bytes + 16 * entries.size());
        for (Entry& entry : entries) {
            entry.key_at = keys.size();
            append_entry_sort_key(keys, entry.name);
            entry.key_size = keys.size() - entry.key_at;
        }
        // Sort positions rather than the entries themselves: cheaper to move.
        std::vector<std::uint32_t> order(entries.size());
        for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
        const std::string_view all_keys = keys;
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return all_keys.substr(entries[a].key_at, entries[a].key_size) <
                   all_keys.substr(entries[b].key_at, entries[b].key_size);
        });
        std::vector<Entry> sorted;
        sorted.reserve(entries.size());
        for (const std::uint32_t index : order) sorted.push_back(std::move(entries[index]));
        return sorted;
    }

    // Makes the records of a folder read, `rel` being its path relative to the root.
    void record(Folder& folder, const std::string& rel, std::optional<int> parent, int depth) {
        int position = 0;
        for (Entry& entry : folder.entries) {
            ++position;
            if (entry.is_folder) {
                const std::string child_rel = rel_join(rel, entry.name);
                const int tmp = ++counter;
                result.sections.push_back(
                    {tmp, parent, clean_title(entry.name), child_rel, depth, position});
                if (entry.listing) record(*entry.listing, child_rel, tmp, depth + 1);
                continue;
            }
            std::string ext = lower_ext(entry.name);
            auto kind = lesson_kind(ext);
            if (!kind) continue;
            std::string title = clean_title(paths::split_ext(entry.name).base);
            std::string child_rel = rel_join(rel, entry.name);
            result.lessons.push_back({parent, std::move(entry.name), std::move(title), std::move(child_rel),
                                      std::move(*kind), std::move(ext), position});
        }
        folder.entries = std::vector<Entry>();  // what is left of them is no longer needed
    }

    // A lesson repeating the name of the folder that holds it loses that suffix.
    void strip_module_suffixes() {
        for (ScannedLesson& lesson : result.lessons) {
            if (!lesson.section_tmp) continue;
            const std::string& section_title = result.sections[*lesson.section_tmp - 1].title;
            // Most titles hold no " - " at all; they would come back unchanged.
            if (section_title.empty() || lesson.title.find(" - ") == std::string::npos) continue;
            lesson.title = strip_module_suffix(lesson.title, section_title);
        }
    }
};

}  // namespace

ScanResult scan(const std::string& root, common::Os os) {
    // The file system is the host's; `os` only shapes the recorded paths and folder keys.
    const std::string root_path = paths::absolute(root);
    Scan state{.os = os};
    if (auto tree = state.read(root_path, real_path(root_path), 0)) {
        state.result.lessons.reserve(state.files);
        state.record(*tree, "", std::nullopt, 0);
    }
    state.strip_module_suffixes();
    return std::move(state.result);
}

}  // namespace scanner
