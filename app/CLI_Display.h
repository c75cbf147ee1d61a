// The console form of the display: messages on the standard streams, the progress bar
// and the spinner drawn in place on one terminal line.
#ifndef _CLI_Display_H_
#define _CLI_Display_H_

#include <cstdio>
#include <string>

#include "updater/UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
public:
    // Writes to the standard output and error streams and makes both unbuffered.
    CLI_Display();
    // Writes to the given streams instead (tests); they are made unbuffered as well.
    CLI_Display(FILE *out, FILE *err);

    void display_progress(bool show) override;
    void progress_bytes(unsigned long long total) override;
    void update_progress(double fraction, const char *label) override;
    void update_spinner(bool active, const char *label) override;
    void info_message(const char *text) override;
    void error_message(const char *text) override;

private:
    // Progress is drawn in place only on a terminal. Elsewhere (a pipe, a file, a CI log) it
    // is one plain line per quarter of a transfer and one line when a wait begins.
    bool onTerminal() const;
    int columns() const;
    void clearLine();
    std::string rateText(double fraction) const;
    void plainProgress(double fraction, const char *label);
    void plainSpinner(bool active, const char *label);

    FILE *out;
    FILE *err;
    int plainQuarter = -1;     // the last quarter of the current transfer shown, -1 none yet
    bool plainWaiting = false; // a wait line is out and the wait has not ended
    double progressStart = 0;  // when the current transfer began, in seconds
    unsigned long long progressTotal = 0; // its bytes, 0 when not known
};

#endif
