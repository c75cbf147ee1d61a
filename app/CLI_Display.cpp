#include "CLI_Display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {
const int kBarLength = 69;
const int kDefaultColumns = 80;
const char kBarPattern[] = "=====================================================================";

double sSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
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

// A line drawn in place must stay shorter than the terminal, or the terminal wraps it and
// every redraw leaves a line behind.
int CLI_Display::columns() const {
    struct winsize size {};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return kDefaultColumns;
}

void CLI_Display::clearLine() {
    fputs("\r\033[K", out);
}

void CLI_Display::plainProgress(double fraction, const char *label) {
    if (!(fraction >= 0.0))
        fraction = 0.0;
    else if (fraction > 1.0)
        fraction = 1.0;
    // Every quarter passed gets its line, also when an update jumps over one; the start only
    // when it is reported.
    const int quarter = (int)(fraction * 4.0);
    while (plainQuarter < quarter) {
        ++plainQuarter;
        if (plainQuarter == 0 && quarter > 0)
            continue;
        if (label)
            fprintf(out, "Progress (%s): %3d%%\n", label, plainQuarter * 25);
        else
            fprintf(out, "Progress: %3d%%\n", plainQuarter * 25);
    }
}

// "  12.3 KiB/s  0:04 left" once there is something to tell.
std::string CLI_Display::rateText(double fraction) const {
    const double elapsed = sSeconds() - progressStart;
    if (progressStart == 0 || elapsed <= 0.2 || fraction <= 0.0)
        return "";
    char text[64];
    std::string shown;
    if (progressTotal > 0) {
        snprintf(text, sizeof text, "  %.1f KiB/s", fraction * progressTotal / elapsed / 1024.0);
        shown += text;
    }
    if (fraction < 1.0) {
        const int left = (int)(elapsed * (1.0 - fraction) / fraction + 0.5);
        snprintf(text, sizeof text, "  %d:%02d left", left / 60, left % 60);
        shown += text;
    }
    return shown;
}

void CLI_Display::plainSpinner(bool active, const char *label) {
    if (active && !plainWaiting)
        fprintf(out, "%s ...\n", label ? label : "Working");
    plainWaiting = active;
}

void CLI_Display::progress_bytes(unsigned long long total) {
    progressTotal = total;
}

void CLI_Display::display_progress(bool show) {
    progressStart = show ? sSeconds() : 0;
    progressTotal = 0;
    if (!onTerminal()) {
        plainQuarter = -1;
        return;
    }
    // Starting a bar draws nothing; the first update_progress does.
    if (!show) {
        progressStart = 0;
        clearLine();
    }
}

void CLI_Display::update_progress(double fraction, const char *label) {
    if (!onTerminal()) {
        plainProgress(fraction, label);
        return;
    }
    // Callers report fractions from 0 to 1; anything outside is drawn at the nearest end.
    if (!(fraction >= 0.0))
        fraction = 0.0;
    else if (fraction > 1.0)
        fraction = 1.0;
    char percent[16];
    snprintf(percent, sizeof percent, " (%3d%% )", (int)(fraction * 100.0));
    const std::string tail = std::string(percent) + rateText(fraction);
    const std::string head = label ? std::string(" (") + label + ") " : std::string();
    // The bar takes what the line has left, at most its usual length.
    int width = columns() - 1 - (int)head.size() - (int)tail.size() - 2;
    if (width > kBarLength)
        width = kBarLength;
    std::string line = "\r" + head;
    if (width >= 2) {
        const int filled = (int)((width - 1) * fraction);
        line += "[" + std::string(kBarPattern, filled) + ">" +
                std::string(width - 1 - filled, ' ') + "]";
    }
    line += tail + "\033[K";
    fputs(line.c_str(), out);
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
