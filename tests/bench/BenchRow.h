// One row of the table that scripts/bench prints: every benchmark writes its results as
//   ROW|what|ours|baseline|ratio|goal
// on the standard output (besides any text of its own). ours and baseline carry their unit,
// ratio is ours / baseline as a plain number, goal is "<=N", ">=N" or "-" for none.
#ifndef _BenchRow_H_
#define _BenchRow_H_

#include <cstdio>
#include <string>

inline std::string benchFigure(double value, const char *unit) {
    char text[64];
    snprintf(text, sizeof text, value >= 100 ? "%.0f %s" : "%.3g %s", value, unit);
    return text;
}

inline void benchRow(const std::string &what, const std::string &ours, const std::string &baseline,
                     double ratio, const char *goal) {
    printf("ROW|%s|%s|%s|%.2f|%s\n", what.c_str(), ours.c_str(), baseline.c_str(), ratio, goal);
    fflush(stdout);
}

#endif
