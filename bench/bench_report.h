// The figures: one line of the table each, with the target it is held to; the table printed
// and written as JSON.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

enum target_index_t : int { via_direct = 0, via_socat = 1, via_agent = 2 };
constexpr int target_count = 3;
const char* const target_names[target_count] = {"direct", "socat", "agent"};

enum verdict_t : int { verdict_none = 0, verdict_met = 1, verdict_missed = 2 };

// One line of the table: one statistic of one measurement for each target.
struct figure_t {
    char row[48] = {};
    char stat[16] = {};
    char unit[16] = {};
    double values[target_count] = {};
    bool present[target_count] = {};
    char target[40] = {};
    verdict_t verdict = verdict_none;
};

extern std::vector<figure_t> figures;
extern std::vector<std::string> notes;
// How busy the machine was before the first row, in percent.
extern double busy_at_start;

template <std::size_t N>
void copy_text(char (&dst)[N], const char* src) {
    std::snprintf(dst, N, "%s", src);
}

void note(const std::string& text);
// A line on the progress of the run.
void progress(const char* what);
bool has_ratio(const figure_t& f);
double ratio_of(const figure_t& f);
// A figure with the values of the targets measured; a negative value means "not measured".
figure_t& add_figure(const char* row, const char* stat, const char* unit, double direct,
                     double socat, double agent);
// Held to: Agent Server / socat at most limit.
void hold_ratio_at_most(figure_t& f, double limit);
// Held to: Agent Server / socat at least 1 (a rate no lower than socat's).
void hold_ratio_at_least_one(figure_t& f);
// Held to: Agent Server's own value at most bound (in the figure's unit).
void hold_value_at_most(figure_t& f, double bound, const char* text);

void print_table();
bool write_json(const std::string& path);
