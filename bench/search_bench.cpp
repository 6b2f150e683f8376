// The library search on a library of 1,000 courses / 100,000 lessons / 10,000 notes / 3,000
// transcripts of 150 lines, in a private data directory:
//   - a search with its JSON answer, median and p95 over 100 runs per query (goal: < 15 ms /
//     < 40 ms), beside one lesson read by its key and the same word looked up as a plain LIKE
//     scan of the transcript lines;
//   - building the index of an older database from scratch (goal: < 20 s), with the worst and
//     p99 latency of position saves made every 5 ms meanwhile (goal: < 50 ms), beside the same
//     saves with nothing else running;
//   - adding a course of 100,000 lessons with the index's triggers and without them;
//   - how much the database grows by the index (printed once, from dbstat).
//
//   cmake --preset bench && cmake --build --preset bench && build/bench/bench/search_bench
//
// DZ_BENCH_KEEP=1 keeps the library's data directory at the end; DZ_BENCH_REUSE=<that directory>
// runs on it instead of writing a new one (for profiling one case; the index build then
// rebuilds its index).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/service/search_answer.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// Words made of syllables, used with a Zipf-like frequency as speech and titles are: a few
// words are everywhere, most are rare.
class Words {
public:
    Words() {
        const char* syllables[] = {"ka", "lo", "mi", "ren", "to", "sa", "vel", "dor", "pi", "nu", "qua", "zet",
                                   "bri", "fo", "gan", "hu", "jel", "ox", "tri", "wen"};
        std::mt19937 random(7);
        while (vocabulary_.size() < 6000) {
            std::string word;
            const int parts = 2 + static_cast<int>(random() % 3);
            for (int i = 0; i < parts; ++i) word += syllables[random() % 20];
            vocabulary_.push_back(word);
        }
    }
    const std::string& ranked(std::size_t rank) const { return vocabulary_[rank]; }
    std::string text(std::mt19937& random, int count) const {
        std::string out;
        for (int i = 0; i < count; ++i) {
            if (i) out += ' ';
            // Rank ~ exp(u * ln N): rank r is drawn with probability about 1 / r.
            const double u = std::uniform_real_distribution<double>(0, 1)(random);
            out += vocabulary_[static_cast<std::size_t>(std::exp(u * std::log(6000.0))) - 1];
        }
        return out;
    }

private:
    std::vector<std::string> vocabulary_;
};

const Words& words() {
    static const Words w;
    return w;
}

std::vector<std::string> g_lessons;  // every lesson id, for notes and position saves

void fill_library() {
    std::mt19937 random(11);
    const auto& w = words();
    for (int c = 0; c < 1000; ++c) {
        scanner::ScanResult scan;
        for (int s = 1; s <= 10; ++s) {
            scanner::ScannedSection section;
            section.tmp = s;
            section.title = w.text(random, 3);
            section.rel_path = "section " + std::to_string(s);
            section.sort_order = s;
            scan.sections.push_back(section);
            for (int l = 1; l <= 10; ++l) {
                scanner::ScannedLesson lesson;
                lesson.section_tmp = s;
                lesson.title = w.text(random, 4);
                lesson.raw_name = std::to_string(l) + ".mp4";
                lesson.rel_path = section.rel_path + "/" + lesson.raw_name;
                lesson.kind = "video";
                lesson.ext = ".mp4";
                lesson.sort_order = l;
                scan.lessons.push_back(lesson);
            }
        }
        const auto course_id = store::create_course(w.text(random, 3), "/courses/" + std::to_string(c),
                                                    scan.sections, scan.lessons);
        store::Operation op;
        auto ids = op.prepare("SELECT id FROM lessons WHERE course_id = ?1");
        ids.bind(1, course_id);
        while (ids.step()) g_lessons.push_back(ids.text("id"));
        ids.reset();
        op.commit();
    }
    for (int n = 0; n < 10000; ++n) {
        const auto& lesson = g_lessons[(static_cast<std::size_t>(n) * 7919) % g_lessons.size()];
        store::add_note("", lesson, w.text(random, 12 + static_cast<int>(random() % 30)), double(n % 600));
    }
    {
        store::Operation op;
        op.exec("UPDATE notes SET course_id = (SELECT course_id FROM lessons WHERE id = notes.lesson_id)");
        op.commit();
    }
    for (int t = 0; t < 3000; ++t) {
        std::vector<store::TranscriptLine> lines;
        for (int i = 0; i < 150; ++i)
            lines.push_back({i * 4.0, i * 4.0 + 3.5, w.text(random, 8 + static_cast<int>(random() % 8))});
        store::replace_transcript(g_lessons[static_cast<std::size_t>(t) * 33], lines);
    }
}

void report_growth() {
    store::Operation op;
    auto rows = op.prepare(
        "SELECT SUM(pgsize) AS total, "
        "SUM(CASE WHEN name GLOB '*_fts*' OR name GLOB 'search_*' OR name GLOB 'sqlite_autoindex_search_docs*' "
        "THEN pgsize ELSE 0 END) AS indexed, "
        "SUM(CASE WHEN name GLOB 'transcript_fts*' THEN pgsize ELSE 0 END) AS transcript_index, "
        "SUM(CASE WHEN name GLOB 'transcript_lines' OR name GLOB 'idx_transcript*' THEN pgsize ELSE 0 END) AS lines "
        "FROM dbstat");
    rows.step();
    const double mib = 1024.0 * 1024.0;
    std::printf("database: %.1f MiB in all; search index %.1f MiB (of which transcript lines' index %.1f MiB); "
                "transcript lines themselves %.1f MiB\n",
                rows.real("total") / mib, rows.real("indexed") / mib, rows.real("transcript_index") / mib,
                rows.real("lines") / mib);
    rows.reset();
    op.commit();
}

void BM_Search(benchmark::State& state, std::string query) {
    std::vector<double> runs;
    std::size_t hits = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto found = store::search({.text = query, .limit = 20});
        auto text = app::service::search_answer(query, found).dump();
        runs.push_back(ms_since(start));
        hits = found.courses.size() + found.sections.size() + found.lessons.size() + found.notes.size() +
               found.transcripts.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["p50_ms"] = percentile(runs, 0.5);
    state.counters["p95_ms"] = percentile(runs, 0.95);
    state.counters["hits"] = static_cast<double>(hits);
}

// The anchor: one word looked up in every transcript line without the index.
void BM_LikeScan(benchmark::State& state, std::string word) {
    std::vector<double> runs;
    for (auto _ : state) {
        const auto start = Clock::now();
        store::Operation op;
        auto rows = op.prepare("SELECT COUNT(*) AS n FROM transcript_lines WHERE text LIKE ?1");
        rows.bind(1, "%" + word + "%");
        rows.step();
        benchmark::DoNotOptimize(rows.integer("n"));
        rows.reset();
        op.commit();
        runs.push_back(ms_since(start));
    }
    state.counters["p50_ms"] = percentile(runs, 0.5);
    state.counters["p95_ms"] = percentile(runs, 0.95);
}

// The anchor for a search: one lesson read by its key in a store operation of its own.
void BM_LessonByKey(benchmark::State& state) {
    std::vector<double> runs;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        store::Operation op;
        auto row = op.prepare("SELECT title FROM lessons WHERE id = ?1");
        row.bind(1, g_lessons[(++i * 7) % g_lessons.size()]);
        row.step();
        benchmark::DoNotOptimize(row.text("title"));
        row.reset();
        op.commit();
        runs.push_back(ms_since(start));
    }
    state.counters["p50_ms"] = percentile(runs, 0.5);
    state.counters["p95_ms"] = percentile(runs, 0.95);
}

// Position saves every 5 ms on another thread while `work` runs: their latencies.
template <typename Work>
std::vector<double> saves_during(Work work, double* work_ms) {
    std::atomic<bool> done{false};
    std::vector<double> saves;
    std::thread saver([&] {
        std::size_t i = 0;
        while (!done) {
            const auto start = Clock::now();
            ++i;
            store::set_position(g_lessons[(i * 101) % g_lessons.size()], double(i % 500));
            saves.push_back(ms_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = Clock::now();
    work();
    *work_ms = ms_since(start);
    done = true;
    saver.join();
    return saves;
}

// The library as a version without the search index left it: its rows, and no index at all.
void forget_index() {
    {
        store::Operation op;
        for (const char* table : {"courses", "sections", "lessons", "notes"})
            for (const char* change : {"insert", "update", "delete"})
                op.exec(std::string("DROP TRIGGER ") + table + "_search_" + change);
        op.exec("DROP TABLE course_fts; DROP TABLE section_fts; DROP TABLE lesson_fts; DROP TABLE note_fts; "
                "DROP TABLE search_docs; DROP TABLE search_index_state");
        op.commit();
    }
    store::init_db();
}

void BM_BuildIndex(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        forget_index();
        double idle_ms = 0;
        const auto idle = saves_during([] { std::this_thread::sleep_for(std::chrono::seconds(2)); }, &idle_ms);
        state.ResumeTiming();
        double build_ms = 0;
        const auto during = saves_during([] { store::build_search_index(); }, &build_ms);
        state.counters["build_s"] = build_ms / 1000;
        state.counters["saves_during_build"] = static_cast<double>(during.size());
        state.counters["worst_save_during_build_ms"] = percentile(during, 1.0);
        state.counters["p99_save_during_build_ms"] = percentile(during, 0.99);
        state.counters["worst_save_idle_ms"] = percentile(idle, 1.0);
        state.counters["p99_save_idle_ms"] = percentile(idle, 0.99);
    }
}

scanner::ScanResult big_course() {
    scanner::ScanResult scan;
    for (int s = 1; s <= 100; ++s) {
        scanner::ScannedSection section;
        section.tmp = s;
        section.title = "Section " + std::to_string(s);
        section.rel_path = "s" + std::to_string(s);
        section.sort_order = s;
        scan.sections.push_back(section);
        for (int l = 1; l <= 1000; ++l) {
            scanner::ScannedLesson lesson;
            lesson.section_tmp = s;
            lesson.title = "Lesson " + std::to_string(l) + " of part " + std::to_string(s);
            lesson.raw_name = std::to_string(l) + ".mp4";
            lesson.rel_path = section.rel_path + "/" + lesson.raw_name;
            lesson.kind = "video";
            lesson.ext = ".mp4";
            lesson.sort_order = l;
            scan.lessons.push_back(lesson);
        }
    }
    return scan;
}

void drop_triggers() {
    store::Operation op;
    for (const char* table : {"courses", "sections", "lessons", "notes"})
        for (const char* change : {"insert", "update", "delete"})
            op.exec(std::string("DROP TRIGGER ") + table + "_search_" + change);
    op.commit();
}

// A course of 100,000 lessons added to the library, with the triggers (arg 1) or without (0).
void BM_AddCourse(benchmark::State& state) {
    static const auto scan = big_course();
    const bool indexed = state.range(0) == 1;
    if (!indexed) drop_triggers();
    for (auto _ : state) {
        const auto id = store::create_course("Big", "/courses/big", scan.sections, scan.lessons);
        state.PauseTiming();
        store::delete_course(id);
        state.ResumeTiming();
    }
    if (!indexed) store::init_db();  // the triggers come back
}

}  // namespace

int main(int argc, char** argv) {
    char data[] = "/tmp/dz-search-bench-XXXXXX";
    const char* reuse = getenv("DZ_BENCH_REUSE");
    if (reuse) {
        setenv("DRAVIK_ZUDEV_DATA", reuse, 1);
        store::init_db();
        store::Operation op;
        auto ids = op.prepare("SELECT id FROM lessons ORDER BY rowid");
        while (ids.step()) g_lessons.push_back(ids.text("id"));
        ids.reset();
        op.commit();
    } else {
        if (!mkdtemp(data)) return 1;
        setenv("DRAVIK_ZUDEV_DATA", data, 1);
        store::init_db();
        const auto start = Clock::now();
        fill_library();
        std::printf("library written in %.1f s\n", ms_since(start) / 1000);
    }
    {
        // As the application finds the library when it starts: the log of the writes above
        // copied into the database (SQLite does so when the last connection closes).
        std::error_code ignored;
        const auto log_bytes = fs::file_size(store::db_path() + "-wal", ignored);
        store::Connection conn(store::db_path());
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        std::printf("write-ahead log of %.0f MiB checkpointed\n", static_cast<double>(log_bytes) / (1024.0 * 1024.0));
    }
    report_growth();

    const auto& w = words();
    const std::string common = w.ranked(0), middling = w.ranked(150), rare = w.ranked(4500);
    for (auto [name, query] : std::initializer_list<std::pair<std::string, std::string>>{
             {"common_word", common + " "},
             {"middling_word", middling + " "},
             {"rare_word", rare + " "},
             {"two_words", common + " " + middling + " "},
             {"typing_common_word", common},
             {"typing_prefix_3", middling.substr(0, 3)},
             {"typing_prefix_1", middling.substr(0, 1)},
             {"no_match", "xyzzy "}})
        benchmark::RegisterBenchmark(("BM_Search/" + name).c_str(), BM_Search, query)
            ->Iterations(100)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_LessonByKey", BM_LessonByKey)->Iterations(100)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_LikeScan/middling_word", BM_LikeScan, middling)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_BuildIndex", BM_BuildIndex)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_AddCourse100k", BM_AddCourse)
        ->Arg(1)
        ->Arg(0)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    if (reuse) return 0;
    if (getenv("DZ_BENCH_KEEP"))
        std::printf("library kept in %s\n", data);
    else
        fs::remove_all(data, ignored);
    return 0;
}
