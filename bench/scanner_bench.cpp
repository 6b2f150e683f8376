// Throughput of the name rules (names per second) and the time of a whole folder scan over a
// generated tree of realistic, messy course names.
//
//   scanner_bench [benchmark flags]       the Google Benchmark runs
//   scanner_bench --make-tree ROOT COUNT   writes a tree of COUNT files (hard links of one file)
//   scanner_bench --scan ROOT              one scan, for timing against other tools
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "scanner/scan.hpp"
#include "scanner/titles.hpp"

namespace {

namespace fs = std::filesystem;

// Concatenation without chains of operator+ (which GCC 12 misreads as overlapping copies).
template <typename... Parts>
std::string cat(const Parts&... parts) {
    // Appends each part in order with a fold expression, so every part must be something
    // std::string::append accepts; for example, cat("Module ", "3", " - ", topic) gives "Module 3
    // - " followed by the topic.
    std::string out;
    (out.append(parts), ...);
    return out;
}

// Messy names as downloads deliver them: indexes in several styles, underscores, site marks,
// module names repeated after the lesson, other scripts, and the clutter the scan skips.
class NameMaker {
public:
    // A fixed seed gives the same names for the same sequence of calls, so runs compare like with
    // like. Each call draws from the generator, so reordering calls changes every name after that
    // point.
    explicit NameMaker(unsigned seed) : rng_(seed) {}

    std::string folder(int index) {
        // The topic is drawn before the style, and that order is part of the sequence. For index 3
        // in style 1 the result is "03_" plus the topic with spaces turned into underscores, e.g.
        // "03_State_Management".
        const std::string& topic = pick(topics_);
        const std::string number = std::to_string(index);
        switch (pick_index(5)) {
            case 0: return cat(pad(index), " - ", topic);
            case 1: return cat(pad(index), "_", underscored(topic));
            case 2: return cat("Module ", number, " - ", topic, " - www.", pick(sites_));
            case 3: return cat(number, ". ", topic);
            default: return cat("[", pad(index), "] ", topic);
        }
    }

    // The base name of a file (without its extension) in a folder titled `module`.
    std::string lesson(int index, const std::string& module) {
        const std::string& topic = pick(topics_);
        const std::string number = std::to_string(index);
        // Each of the eight styles has the same chance. Style 7 puts two spaces and a tab before a
        // year-like number, e.g. index 4 gives "04  <topic>\t(2004)". Style 5 writes only index %
        // 10 after its prefix.
        switch (pick_index(8)) {
            case 0: return cat(pad(index), " ", topic, " - ", module);
            case 1: return cat(pad(index), "_", underscored(topic), "_", pick(sites_));
            case 2: return cat(pad(index), ". ", topic, " - www.", pick(sites_), " ");
            case 3: return cat(number, ") ", topic);
            case 4: return cat("Lesson ", number, " - ", topic);
            case 5: return cat("\u0660", std::to_string(index % 10), " - \u0627\u0644\u062f\u0631\u0633 ", topic);
            case 6: return cat(pad(index), " \u00DCbung \u2013 ", topic, " \u2014");
            default: return cat(pad(index), "  ", topic, "\t(", std::to_string(2000 + index), ")");
        }
    }

    std::string file(int index, const std::string& module) {
        static const std::vector<std::string> exts = {".mp4", ".mp4", ".mkv", ".MP4", ".webm",
                                                      ".pdf", ".srt", ".zip", ".docm", ".txt"};
        // Cases 0 to 4 each come up once in 40 draws. The other 35 draw from exts, where ".mp4" is
        // listed twice, so it is twice as likely as any other single extension.
        switch (pick_index(40)) {
            case 0: return cat("._", lesson(index, module), ".mp4");
            case 1: return ".DS_Store";
            case 2: return "Thumbs.db";
            case 3: return cat("Visit ", pick(sites_), ".url");
            case 4: return cat(lesson(index, module), ".mp4.part");
            default: return cat(lesson(index, module), pick(exts));
        }
    }

    // Returns a value in [0, n-1], so n must be at least 1.
    int pick_index(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

private:
    // `from` must not be empty, because pick_index(0) would build a distribution over [0, -1].
    const std::string& pick(const std::vector<std::string>& from) {
        return from[static_cast<std::size_t>(pick_index(static_cast<int>(from.size())))];
    }
    // Pads to two digits only: 7 gives "07", 12 stays "12", 123 stays "123".
    static std::string pad(int index) {
        std::string digits = std::to_string(index);
        if (digits.size() < 2) digits.insert(digits.begin(), '0');
        return digits;
    }
    static std::string underscored(std::string s) {
        std::replace(s.begin(), s.end(), ' ', '_');
        return s;
    }

    std::mt19937 rng_;
    std::vector<std::string> topics_ = {
        "Getting Started", "Event-Loop Internals", "Closures and Scope", "Layout Mastery",
        "Async Patterns", "Color Grading", "Routing", "State Management", "Testing 101",
        "Deploying to Production", "CSS Grid", "Hooks in Depth", "Error Handling",
        "Performance Tuning", "Intro to the CLI", "Data Modeling", "\u65E5\u672C\u8A9E\u5165\u9580",
        "\u0395\u0399\u03A3\u0391\u0393\u03A9\u0393\u0397\u03A3"};
    std::vector<std::string> sites_ = {"example.com", "courses-hub.net", "learn4free.org",
                                       "tuts.io", "video-dl.co", "dev.tv", "best-courses.me"};
};

std::vector<std::string> sample_names(std::size_t count) {
    NameMaker maker(42);
    std::vector<std::string> names;
    // Every fifth name is a folder name and the rest are lesson names. The index cycles through 1
    // to 60: i = 0 gives folder(1), i = 1 to 4 give lessons 2 to 5, and i = 60 gives folder(1)
    // again.
    for (std::size_t i = 0; names.size() < count; ++i) {
        int index = static_cast<int>(i % 60) + 1;
        names.push_back(i % 5 == 0 ? maker.folder(index) : maker.lesson(index, "Layout Mastery"));
    }
    return names;
}

// Courses of modules of lessons, some modules with a sub-folder, every file a hard link of a
// small file (a fresh one every few thousand links, below the file system's link limit). Gives
// the number of files written.
std::size_t make_tree(const fs::path& root, std::size_t count) {
    constexpr std::size_t links_per_source = 10000;
    fs::create_directories(root);
    fs::path source;
    NameMaker maker(7);
    std::size_t written = 0;
    auto add = [&](const fs::path& folder, const std::string& name) {
        // A new source is keyed on the count of successful links. At written = 10000 the source
        // becomes ".source1". After a failed link the check can fire again at the same count,
        // which rewrites the same file.
        if (written % links_per_source == 0) {
            source = root / (".source" + std::to_string(written / links_per_source));
            std::FILE* f = std::fopen(source.c_str(), "w");
            if (f == nullptr) throw std::runtime_error("cannot write " + source.string());
            std::fputs("x", f);
            std::fclose(f);
        }
        std::error_code ec;
        // The error-code overload keeps name collisions from throwing. Examples are a second
        // ".DS_Store" or a repeated lesson name in one folder. Such names are just not counted, so
        // the tree may need more courses than count alone suggests.
        fs::create_hard_link(source, folder / name, ec);
        if (!ec) ++written;
    };
    // One course writes at most 10 × 40 files plus 8 in Resources/Slides under modules 3, 6 and 9,
    // which is 424. Courses are added until `count` links exist.
    for (int course = 1; written < count; ++course) {
        const std::size_t before = written;
        // The course title also draws from the generator, so it shifts the names that follow it.
        const fs::path course_dir = root / cat("Course ", std::to_string(course), " - ", maker.folder(course));
        for (int module = 1; module <= 10 && written < count; ++module) {
            const std::string module_name = maker.folder(module);
            const fs::path module_dir = course_dir / module_name;
            fs::create_directories(module_dir);
            for (int lesson = 1; lesson <= 40 && written < count; ++lesson)
                add(module_dir, maker.file(lesson, module_name));
            if (module % 3 == 0) {
                const fs::path extra = module_dir / "Resources" / "Slides";
                fs::create_directories(extra);
                for (int k = 1; k <= 8 && written < count; ++k) add(extra, maker.file(k, "Slides"));
            }
        }
        // Stops a course that linked nothing from starting an endless run of empty courses, for
        // example on a file system that refuses hard links.
        if (written == before) throw std::runtime_error("no file could be linked");
    }
    return written;
}

void BM_CleanTitle(benchmark::State& state) {
    const auto names = sample_names(4096);
    for (auto _ : state)
        for (const auto& name : names) benchmark::DoNotOptimize(scanner::clean_title(name));
    // Counts every name in every iteration, so the reported rate is names per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_CleanTitle);

void BM_NaturalKey(benchmark::State& state) {
    const auto names = sample_names(4096);
    for (auto _ : state)
        for (const auto& name : names) benchmark::DoNotOptimize(scanner::natural_key(name));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_NaturalKey);

void BM_EntrySortKey(benchmark::State& state) {
    const auto names = sample_names(4096);
    for (auto _ : state)
        for (const auto& name : names) benchmark::DoNotOptimize(scanner::entry_sort_key(name));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_EntrySortKey);

// Sorting by keys computed once, as the scan does.
void BM_SortByNaturalKey(benchmark::State& state) {
    const auto names = sample_names(4096);
    std::vector<scanner::NaturalKey> keys;
    for (const auto& name : names) keys.push_back(scanner::natural_key(name));
    for (auto _ : state) {
        // Copying inside the timed loop makes each iteration sort the same unsorted keys. The cost
        // of the copy is part of the time.
        auto copy = keys;
        std::stable_sort(copy.begin(), copy.end(),
                         [](const auto& a, const auto& b) { return scanner::compare(a, b) < 0; });
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_SortByNaturalKey);

void BM_ScanTree(benchmark::State& state) {
    // The process id keeps concurrent runs apart. The tree is built once, outside the timed loop,
    // and removed at the end.
    const fs::path root = fs::temp_directory_path() / ("dz-scan-bench-" + std::to_string(::getpid()));
    const std::size_t files = make_tree(root, static_cast<std::size_t>(state.range(0)));
    std::size_t lessons = 0;
    // Only the lesson count of the last iteration is kept for the counter.
    for (auto _ : state) lessons = scanner::scan(root.string()).lessons.size();
    state.counters["lessons"] = static_cast<double>(lessons);
    // Items are files written, clutter included, so the rate is files visited per second and not
    // lessons.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
    fs::remove_all(root);
}
BENCHMARK(BM_ScanTree)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--make-tree") {
        // strtoull returns 0 for text that is not a number. In that case make_tree writes nothing
        // and "0 files" is printed.
        std::size_t written = make_tree(argv[2], std::strtoull(argv[3], nullptr, 10));
        std::printf("%zu files\n", written);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--scan") {
        const auto result = scanner::scan(argv[2]);
        std::printf("%zu sections, %zu lessons\n", result.sections.size(), result.lessons.size());
        // std::_Exit skips stdio's own flushing, so without this the printed line could be lost
        // when output goes to a pipe or file.
        std::fflush(stdout);
        std::_Exit(0);  // the process ends here: freeing the lists one by one would be wasted work
    }
    benchmark::Initialize(&argc, argv);
    // After Initialize removes the flags it knows, anything left is rejected with exit status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
