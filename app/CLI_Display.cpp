#include "CLI_Display.h"

#include <cstring>
#include <string>

#include <unistd.h>

namespace {
const int kBarLength = 69;
const int kClearWidth = 88;
const char kBarPattern[] = "=====================================================================";
const char *const kSpinnerFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};

// The length of the UTF-8 sequence that starts at p, or 0 when the bytes there are not one
// (a stray continuation byte, a lead byte without its continuations, an overlong form).
size_t sUtf8Length(const unsigned char *p) {
    unsigned char c = p[0];
    size_t n = c >= 0xC2 && c <= 0xDF   ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    for (size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F))
        return 0;
    return n;
}

// Messages carry text from devices, BIRD files and the update server. Control characters in
// it (escape sequences that clear the screen or retitle the window, carriage returns that
// overwrite a line) are shown as "?"; line feeds and tabs of the messages themselves stay.
// So is every byte that is not part of a UTF-8 character: a raw 0x9B is a one-byte control
// sequence introducer to a terminal that is not in UTF-8 mode.
std::string sPrintable(const char *text) {
    std::string shown;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p;) {
        unsigned char c = *p;
        if (c < 0x80) {
            shown += (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F ? '?' : char(c);
            ++p;
            continue;
        }
        size_t n = sUtf8Length(p);
        if (n == 0 || (c == 0xC2 && p[1] <= 0x9F)) {
            // Not UTF-8, or one of the C1 controls written in UTF-8.
            shown += '?';
            p += n ? n : 1;
            continue;
        }
        shown.append(reinterpret_cast<const char *>(p), n);
        p += n;
    }
    return shown;
}
} // namespace

static_assert(sizeof(kBarPattern) - 1 == kBarLength, "the bar pattern is one full bar");

CLI_Display::CLI_Display() : CLI_Display(stdout, stderr) {}

CLI_Display::CLI_Display(FILE *out, FILE *err) : out(out), err(err) {
    setvbuf(out, nullptr, _IONBF, 0);
    setvbuf(err, nullptr, _IONBF, 0);
}

bool CLI_Display::onTerminal() const {
    return isatty(fileno(out)) == 1;
}

void CLI_Display::clearLine() {
    fprintf(out, "\r%*s\r", kClearWidth, " ");
}

void CLI_Display::plainProgress(double fraction, const char *label) {
    if (!(fraction >= 0.0))
        fraction = 0.0;
    else if (fraction > 1.0)
        fraction = 1.0;
    int quarter = (int)(fraction * 4.0);
    if (quarter <= plainQuarter)
        return;
    plainQuarter = quarter;
    if (label)
        fprintf(out, "Progress (%s): %3d%%\n", label, quarter * 25);
    else
        fprintf(out, "Progress: %3d%%\n", quarter * 25);
}

void CLI_Display::plainSpinner(bool active, const char *label) {
    if (active && !plainWaiting)
        fprintf(out, "%s ...\n", label ? label : "Working");
    plainWaiting = active;
}

void CLI_Display::display_progress(bool show) {
    if (!onTerminal()) {
        plainQuarter = -1;
        return;
    }
    // Starting a bar draws nothing; the first update_progress does.
    if (!show)
        clearLine();
}

void CLI_Display::update_progress(double fraction, const char *label) {
    if (!onTerminal()) {
        plainProgress(fraction, label);
        return;
    }
    int width = kBarLength;
    if (label) {
        width = kBarLength - (int)strlen(label) - 4;
        // A label too long for the bar leaves a bar of no width rather than a broken line.
        if (width < 0)
            width = 0;
    }
    // Callers report fractions from 0 to 1; anything outside is drawn at the nearest end.
    if (!(fraction >= 0.0))
        fraction = 0.0;
    else if (fraction > 1.0)
        fraction = 1.0;
    int filled = (int)(width * fraction);
    int percent = (int)(fraction * 100.0);
    if (label)
        fprintf(out, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBarPattern, width - filled - 1,
                "", percent);
    else
        fprintf(out, "\r[%.*s>%*s] (%3d%% ) ", filled, kBarPattern, width - filled - 1, "",
                percent);
}

void CLI_Display::update_spinner(bool active, const char *label) {
    // One frame counter for every display: the spinner keeps turning across callers.
    static unsigned char count = 0;
    if (!onTerminal()) {
        plainSpinner(active, label);
        return;
    }
    if (!active) {
        clearLine();
        return;
    }
    const char *frame = kSpinnerFrames[count % 8];
    if (label)
        fprintf(out, "\r (%s) %s      \r", label, frame);
    else
        fprintf(out, "\r %s      \r", frame);
    count = (unsigned char)((count + 1) % 8);
}

void CLI_Display::info_message(const char *text) {
    fprintf(out, "%s\n", sPrintable(text).c_str());
}

void CLI_Display::error_message(const char *text) {
    fprintf(err, "%s\n", sPrintable(text).c_str());
}
