// The batch's database writer alone: the MIDI files under FOLDER converted
// in this process first (their typed rows kept, as a worker sends them),
// then handed to one CorpusWriter into a new database OUT.sqlite, all at
// once, so that the writer never waits for a file. Only the writer's part
// is timed: its busy time, its CPU and its rows. Under
// valgrind --tool=callgrind --toggle-collect='tactrel::CorpusWriter::run*'
// it counts the writer's instructions alone.
//
//   writer_bench FOLDER OUT.sqlite
//
// prints the files, rows, transactions, busy seconds and us a row, and the
// bytes written to storage (on a disk) against the database's size.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "batch/corpus_database.hpp"
#include "batch/corpus_writer.hpp"
#include "conversion.hpp"
#include "error.hpp"

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes this process has had written to storage so far (write_bytes
// of /proc/self/io: the pages it dirtied, on a disk; none on tmpfs).
long long written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") return value;
    }
    return -1;
}

// The CPU of this process: after the conversions, the writer's and its
// checkpointer's.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: writer_bench FOLDER OUT.sqlite\n");
        return 2;
    }
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(argv[1])) {
        if (e.is_regular_file() && e.path().extension() == ".mid") paths.push_back(e.path().string());
    }
    std::sort(paths.begin(), paths.end());
    // 1. The conversions, untimed: each file's rows as a worker hands them on.
    std::vector<tactrel::FileRows> files;
    for (const std::string& p : paths) {
        tactrel::KeptRows kept;
        tactrel::TypedRowsTaker taker = kept.taker();
        tactrel::ConversionReport report;
        tactrel::SummaryRow row;
        row.path = p;
        auto start = std::chrono::steady_clock::now();
        try {
            std::vector<std::uint8_t> midi = bytes_of(p);
            tactrel::convert(midi, "", {}, report, &taker);
            tactrel::complete_row(row, report, start);
        } catch (const tactrel::Error& e) {
            row.message = tactrel::one_line(e.what());
            kept.tables.clear();
        }
        files.push_back(tactrel::file_rows(row, std::filesystem::absolute(p).string(), std::move(kept.tables)));
    }
    // 2. The writer, given them all at once.
    double cpu = process_cpu_seconds();
    long long written = written_bytes();
    auto wall = std::chrono::steady_clock::now();
    tactrel::CorpusWriter writer(argv[2], tactrel::corpus_schema(), {}, std::size_t{1} << 40);
    for (tactrel::FileRows& f : files) writer.put(std::move(f));
    writer.finish();
    double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    cpu = process_cpu_seconds() - cpu;
    written = written_bytes() - written;
    long long size = static_cast<long long>(std::filesystem::file_size(argv[2]));
    if (!writer.fault.empty()) {
        std::fprintf(stderr, "writer_bench: %s\n", writer.fault.c_str());
        return 1;
    }
    const tactrel::WriterFigures& f = writer.figures;
    std::printf("writer: %llu files, %llu rows, %llu transactions, busy %.3f s (%.3f us a row), wall %.3f s, CPU %.3f s, "
                "%llu checkpoints beside it, waited for %.3f s, largest WAL %lld bytes; written %lld bytes, database %lld bytes (%.2f times)\n",
                static_cast<unsigned long long>(f.files), static_cast<unsigned long long>(f.rows),
                static_cast<unsigned long long>(f.transactions), f.busy_seconds,
                f.rows ? f.busy_seconds * 1e6 / static_cast<double>(f.rows) : 0.0, wall_s, cpu,
                static_cast<unsigned long long>(f.checkpoints), f.checkpoint_wait_seconds,
                static_cast<long long>(f.largest_wal), written, size,
                size > 0 ? static_cast<double>(written) / static_cast<double>(size) : 0.0);
    return 0;
}
