/*
 * Collects the run's figures and notes in two global vectors and turns them into a printed table
 * and a JSON file. The measuring phases call add_figure for each row, then one of the hold_
 * functions to fill in the target text and the verdict on the figure it returns, while note and
 * progress report to stderr as the run goes. print_table and write_json read the same vectors
 * afterwards and both derive the agent/socat ratio through has_ratio and ratio_of, so a figure
 * without both values, or with a zero socat value, shows no ratio in either output.
 */
#include "bench/bench_report.h"

#include <fstream>
#include <thread>

#include "bench/bench_options.h"

std::vector<figure_t> figures;
std::vector<std::string> notes;

double busy_at_start = 0;

// Printed at once so it shows during the run, and kept so print_table and write_json repeat it at
// the end.
void note(const std::string& text) {
    std::fprintf(stderr, "note: %s\n", text.c_str());
    notes.push_back(text);
}

// A ratio needs both values, and the socat value must be positive because ratio_of divides by it.
bool has_ratio(const figure_t& f) {
    return f.present[via_socat] && f.present[via_agent] && f.values[via_socat] > 0;
}

// Only meaningful when has_ratio holds; e.g. agent 180 us over socat 200 us gives 0.90, which
// meets a limit of 1.0.
double ratio_of(const figure_t& f) {
    return f.values[via_agent] / f.values[via_socat];
}

// A figure with the values of the targets measured; a negative value means "not measured".
figure_t& add_figure(const char* row, const char* stat, const char* unit, double direct,
                     double socat, double agent) {
    figure_t f;
    copy_text(f.row, row);
    copy_text(f.stat, stat);
    copy_text(f.unit, unit);
    const double values[target_count] = {direct, socat, agent};
    for (int t = 0; t < target_count; ++t) {
        // An absent value is stored as 0; both outputs check present first, so the negative marker
        // never reaches them.
        f.present[t] = values[t] >= 0;
        f.values[t] = f.present[t] ? values[t] : 0;
    }
    // The returned reference stays valid only until the next add_figure, since push_back may move
    // the vector's storage.
    figures.push_back(f);
    return figures.back();
}

// Held to: Agent Server / socat at most limit.
void hold_ratio_at_most(figure_t& f, double limit) {
    std::snprintf(f.target, sizeof(f.target), "ratio <= %.2f", limit);
    // Missed also when either value is absent; e.g. limit 1.15 writes "ratio <= 1.15", and a ratio
    // of 1.10 is met.
    f.verdict = has_ratio(f) && ratio_of(f) <= limit ? verdict_met : verdict_missed;
}

// Held to: Agent Server / socat at least 1 (a rate no lower than socat's).
void hold_ratio_at_least_one(figure_t& f) {
    copy_text(f.target, "ratio >= 1.00");
    f.verdict = has_ratio(f) && ratio_of(f) >= 1.0 ? verdict_met : verdict_missed;
}

// Held to: Agent Server's own value at most bound (in the figure's unit).
void hold_value_at_most(figure_t& f, double bound, const char* text) {
    copy_text(f.target, text);
    // Only the agent's value decides; socat and direct may be absent.
    f.verdict = f.present[via_agent] && f.values[via_agent] <= bound ? verdict_met : verdict_missed;
}

void progress(const char* what) {
    std::fprintf(stderr, "[%s] %s\n", opts.quick ? "quick" : "full", what);
}

namespace {

std::string number_text(double value) {
    char text[32];
    double size = value < 0 ? -value : value;
    // Fewer decimals as the magnitude grows: 1500 prints "1500", 42.5 prints "42.50", 0.0123
    // prints "0.012".
    const char* format = size >= 1000 ? "%.0f" : size >= 100 ? "%.1f" : size >= 1 ? "%.2f" : "%.3f";
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

const char* verdict_text(verdict_t verdict) {
    // A figure never held to a target gets an empty verdict cell.
    return verdict == verdict_met ? "met" : verdict == verdict_missed ? "MISSED" : "";
}

}  // namespace

void print_table() {
    // The header uses the same widths as each row below, so the columns line up while values fit
    // them.
    std::printf("\n%-34s %-6s %-5s %10s %10s %10s %11s  %-24s %s\n", "figure", "stat", "unit",
                "direct", "socat", "agent", "agent/socat", "target", "");
    for (const figure_t& f : figures) {
        std::string cells[target_count];
        for (int t = 0; t < target_count; ++t) {
            // An absent value prints as "-", as does a missing ratio below.
            cells[t] = f.present[t] ? number_text(f.values[t]) : "-";
        }
        std::string ratio = has_ratio(f) ? number_text(ratio_of(f)) : "-";
        std::printf("%-34s %-6s %-5s %10s %10s %10s %11s  %-24s %s\n", f.row, f.stat, f.unit,
                    cells[0].c_str(), cells[1].c_str(), cells[2].c_str(), ratio.c_str(), f.target,
                    verdict_text(f.verdict));
    }
    for (const std::string& text : notes) {
        std::printf("note: %s\n", text.c_str());
    }
    std::printf("machine %.0f%% busy before the first row (%u cores)\n", busy_at_start,
                std::thread::hardware_concurrency());
    std::fflush(stdout);
}

namespace {

std::string json_text(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        // Quote and backslash get a preceding backslash; bytes below 0x20 are dropped rather than
        // escaped, and bytes from 0x80 up pass through unchanged.
        if (*p == '"' || *p == '\\') {
            out += '\\';
        }
        if (static_cast<unsigned char>(*p) >= 0x20) {
            out += *p;
        }
    }
    return out + "\"";
}

std::string json_number(bool present, double value) {
    if (!present) {
        return "null";
    }
    char text[32];
    // Six significant digits, e.g. 1234567 becomes "1.23457e+06", a form JSON accepts.
    std::snprintf(text, sizeof(text), "%.6g", value);
    return text;
}

}  // namespace

bool write_json(const std::string& path) {
    // Truncation replaces any earlier results file at the path.
    std::ofstream out(path, std::ios::trunc);
    out << "{\n  \"run\": {\"quick\": " << (opts.quick ? "true" : "false")
        << ", \"cores\": " << std::thread::hardware_concurrency()
        << ", \"machine_busy_percent_at_start\": " << json_number(true, busy_at_start)
        << ", \"handshakes\": " << opts.handshakes << ", \"round_trips\": " << opts.round_trips
        << ", \"bursts\": " << opts.bursts << ", \"searches\": " << opts.searches
        << ", \"nodes\": " << opts.nodes << ", \"crowd_runs\": " << opts.crowd_runs
        << ", \"crowd_round_trips\": " << opts.crowd_round_trips << "},\n  \"figures\": [";
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const figure_t& f = figures[i];
        out << (i == 0 ? "\n" : ",\n") << "    {\"figure\": " << json_text(f.row)
            << ", \"stat\": " << json_text(f.stat) << ", \"unit\": " << json_text(f.unit);
        for (int t = 0; t < target_count; ++t) {
            out << ", \"" << target_names[t] << "\": " << json_number(f.present[t], f.values[t]);
        }
        // The ratio is null when has_ratio fails; the 0 passed then is never printed.
        out << ", \"ratio\": " << json_number(has_ratio(f), has_ratio(f) ? ratio_of(f) : 0)
            << ", \"target\": " << json_text(f.target)
            << ", \"verdict\": " << json_text(verdict_text(f.verdict)) << "}";
    }
    out << "\n  ],\n  \"notes\": [";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        out << (i == 0 ? "" : ", ") << json_text(notes[i].c_str());
    }
    out << "]\n}\n";
    // False if the file could not be opened or any write failed, since a failed stream ignores
    // later output.
    return static_cast<bool>(out);
}
