#include "batch/summary.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "conversion.hpp"
#include "error.hpp"
#include "events/csv_rows.hpp"
#include "events/table_file.hpp"
#include "numbers.hpp"

namespace tactrel {
namespace {

template <typename T>
bool read_number(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end && !text.empty();
}

}  // namespace

const std::string summary_header = [] {
    std::string header = "path,tables,status,message,notes,bars,seconds,text_encoding,milliseconds,size,mtime_ns";
    for (std::string_view name : figure_names) header.append(",").append(name);
    return header;
}();

std::string summary_text(const std::vector<const SummaryRow*>& rows) {
    std::string out = summary_header;
    out.push_back('\n');
    char ms[32];
    for (const SummaryRow* r : rows) {
        put_field(out, r->path);
        out.push_back(',');
        put_field(out, r->tables);
        out += r->converted ? ",converted," : ",failed,";
        put_field(out, r->message);
        out.push_back(',');
        if (r->notes) put_int(out, static_cast<std::int64_t>(*r->notes));
        out.push_back(',');
        if (r->bars) put_int(out, *r->bars);
        out.push_back(',');
        if (r->seconds) put_double(out, *r->seconds);
        out.push_back(',');
        put_field(out, r->text_encoding);
        std::snprintf(ms, sizeof ms, ",%.3f,", r->milliseconds);
        out += ms;
        put_int(out, r->size);
        out.push_back(',');
        put_int(out, r->mtime_ns);
        for (std::size_t i = 0; i < figure_names.size(); ++i) {
            out.push_back(',');
            if (i < r->figures.size()) put_field(out, r->figures[i]);
        }
        out.push_back('\n');
    }
    return out;
}

std::unordered_map<std::string, SummaryRow> read_summary(const std::string& path) {
    CsvRows csv(path);
    std::vector<std::string> header;
    for (std::size_t at = 0, comma = 0; comma != std::string::npos; at = comma + 1) {
        comma = summary_header.find(',', at);
        header.push_back(summary_header.substr(at, comma - at));
    }
    std::size_t columns = header.size();
    auto fields = [&] {
        return std::vector<std::string>(csv.fields.begin(), csv.fields.begin() + static_cast<std::ptrdiff_t>(csv.count));
    };
    if (!csv.next() || fields() != header) {
        throw Error(path + " is not the summary of a batch (its first line is not \"" + summary_header + "\")");
    }
    std::unordered_map<std::string, SummaryRow> rows;
    for (std::size_t n = 1; csv.next(); ++n) {
        std::vector<std::string> f = fields();
        SummaryRow r;
        bool good = f.size() == columns && (f[2] == "converted" || f[2] == "failed") &&
                    read_number(f[9], r.size) && read_number(f[10], r.mtime_ns);
        if (!good) throw Error(path + ": row " + std::to_string(n) + " is not a row of a batch summary");
        r.path = f[0];
        r.tables = f[1];
        r.converted = f[2] == "converted";
        r.message = f[3];
        std::size_t notes = 0;
        std::int64_t bars = 0;
        double seconds = 0;
        if (read_number(f[4], notes)) r.notes = notes;
        if (read_number(f[5], bars)) r.bars = bars;
        if (read_number(f[6], seconds)) r.seconds = seconds;
        r.text_encoding = f[7];
        read_number(f[8], r.milliseconds);
        if (r.converted) r.figures.assign(f.begin() + 11, f.end());
        rows[r.path] = std::move(r);
    }
    return rows;
}

}  // namespace tactrel
