/*
 * Writes the tool's usage text to a stream chosen by the caller. A short synopsis is always
 * printed. With full set, these blocks follow in a fixed order: parameters and commands, further
 * options, extended parameters (only when extended is also set), samples, and samples for several
 * devices. Each block comes from a private helper in the anonymous namespace that writes to the
 * stream it is given, so the same text can go to any FILE. Nearly all the text is fixed literals;
 * the only values filled in come from _default_server_url and UPDATER_SERVER_HOST, which are
 * declared outside this file.
 */
#include "Usage.h"

#include "Parameters.h"

namespace {

// Filled into the %s of the synopsis, so the synopsis always names the program "Updater", whatever
// name argv[0] holds.
const char kProgramName[] = "Updater";

// Prints the main parameters and the commands, and ends with the two server-scheme switches. Their
// lines show live values: _default_server_url(false) gives the HTTP address and
// _default_server_url(true) the HTTPS one, so the help text follows whatever that function
// returns. It is printed only when full is set.
void sParametersAndCommands(FILE *out) {
    fputs("  Parameters to commands:\n", out);
    fputs("     -i <veltrona_directory>  - The Veltrona directory used for storage of \n", out);
    fputs("                                firmware files. [Default: ~/.veltrona ].\n", out);
    fputs("     -b <build number>        - Build version of the firmware to transfer.\n", out);
    fputs("                                [Default: latest version available].\n", out);
    fputs("     -d <device>              - Device serial number of the device to access.\n", out);
    fputs("     -t <transport type>      - communications method [USB,TCP,RECOVER].\n", out);
    fputs("     -f <bird file>           - Firmware file to be transferred to device.\n", out);
    fputs("     -r <router serial>       - indirect connection through router device\n", out);
    fputs("     -s <serial port>         - name of serial port to use for recovery\n", out);
    fputs("     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,\n", out);
    fputs("                                19200, 38400, 57600, 115200, 230400)\n", out);
    // The command list is split by blank lines into groups. Only -G and -U say they need -d, and
    // -U's text is the only place that ties -b and -f together.
    fputs("  Commands:\n", out);
    fputs("     -B                       - list the Builds available for given device.\n", out);
    fputs("\n", out);
    fputs("     -L                       - list the local Builds available for given device.\n",
          out);
    fputs("\n", out);
    fputs("     -D                       - Discover devices that are currently connected.\n", out);
    fputs("\n", out);
    fputs("     -G                       - Get build file from the Veltrona server and\n", out);
    fputs("                                store on local machine for download to device.\n", out);
    fputs("                                Must specify a specific device [\"-d\" option].\n", out);
    fputs("                                Default is to obtain the latest build for the\n", out);
    fputs("                                given device, override with \"-b\" option.\n", out);
    fputs("\n", out);
    fputs("     -U                       - Update the firmware on device specified.\n", out);
    fputs("                                Must specify a specific device [\"-d\" option].\n", out);
    fputs("                                Default is to download the latest build for the\n", out);
    fputs("                                given device, override with \"-b\" option or\n", out);
    fputs("                                specify specific BIRD file using \"-f\" option.\n", out);
    fputs("     -J                       - Get a JWT containing the devices software features\n",
          out);
    fputs("     -H or -h                 - Display extended usage information.\n", out);
    fputs("\n", out);
    // The returned string is a temporary that lives until the end of this fprintf call, so the
    // pointer from c_str() stays valid while the text is being formatted.
    fprintf(out, "     --http                   - Use HTTP for the update server (%s).\n",
            _default_server_url(false).c_str());
    fputs("                                Firmware fetched over HTTP is not authenticated.\n",
          out);
    // The HTTPS line is the one marked as the default. The HTTP line just above warns that
    // firmware fetched over plain HTTP is not authenticated.
    fprintf(out, "     --https                  - Use HTTPS for the update server (%s).\n",
            _default_server_url(true).c_str());
    fputs("                                The default.\n", out);
}

// Extended parameters and commands. _write_usage calls this only when both full and extended are
// true, so a caller passing extended alone gets just the synopsis.
void sExtended(FILE *out) {
    fputs("  Extended Parameters:\n", out);
    fputs("     -e                       - echoing of bytes enabled during recovery.\n", out);
    fputs("\n", out);
    fputs("     -m                       - Attemps to use UEIBytes for faster loading\n", out);
    fputs("     -l 'log message'         - message to place in device history log\n", out);
    fputs("     -k <filename>            - log messages written into given filename\n", out);
    fputs("                                Default:[APP.log]\n", out);
    fputs("     -u <host:port>           - The hostname and port of the update server\n", out);
    // UPDATER_SERVER_HOST goes through %s, so it must be a C string. The word "port" after the
    // colon is printed literally and is not filled in.
    fprintf(out, "                                Default: %s:port\n", UPDATER_SERVER_HOST);
    fputs("     --cacert <file>          - certificates (PEM) trusted for the HTTPS update\n", out);
    fputs("                                server besides the system's\n", out);
    fputs("     --timeout <seconds>      - time allowed for one server request [Default: 120]\n",
          out);
    fputs("     --sha256 <digest>        - -U writes only the image with this SHA-256\n", out);
    fputs("     --packet-log <filename>  - every packet exchanged with a device is appended\n",
          out);
    fputs("                                to the given file (for bug reports)\n", out);
    fputs("     --no-verify              - end an update with the reboot, without waiting for\n",
          out);
    fputs("                                the device to come back running the new build\n", out);
    fputs("  Extended Commands:\n", out);
    fputs("     -I                       - View stored device information.\n", out);
    fputs("                                Must either use DISCOVER command [\"-D\"] or\n", out);
    fputs("                                specify a specific device [\"-d\" option].\n", out);
    fputs("\n", out);
    fputs("     -OVERRIDE                - Override the model checks for BIRD firmware files.\n",
          out);
    fputs("                                This option should only be used when authorized by\n",
          out);
    fputs("                                Veltrona development engineers.\n", out);
    fputs("\n", out);
    fputs("     -N                       - Get fingerprint from a device, requires -s\n", out);
    fputs("\n", out);
    // The -X bitmask text lists named bits in groups separated by blank lines. The printed values
    // are plain text here; nothing in this file parses or checks them.
    fputs("     -X <BIT_MASK>            - Bitmask for Logging\n", out);
    fputs("                                DEBUG_Updater       0x00000001\n", out);
    fputs("                                DEBUG_History       0x00000002\n", out);
    fputs("                                DEBUG_Attributes    0x00000004\n", out);
    fputs("                                DEBUG_BirdFile      0x00000008\n", out);
    fputs("                                DEBUG_Network       0x00000010\n", out);
    fputs("                                DEBUG_ServerComm    0x00000020\n", out);
    fputs("\n", out);
    fputs("                                DEBUG_Network       0x00000100\n", out);
    fputs("                                DEBUG_Network_SR    0x00000200\n", out);
    fputs("                                DEBUG_Network_FIRM  0x00000400\n", out);
    fputs("\n", out);
    fputs("                                DEBUG_NXPSerial     0x00001000\n", out);
    fputs("                                DEBUG_NXPSerial_E   0x00002000\n", out);
    fputs("                                DEBUG_NXPSerial_SR  0x00004000\n", out);
    fputs("\n", out);
    fputs("                                DEBUG_APP           0x00010000\n", out);
    fputs("\n", out);
    fputs("                                DEBUG_iMXSerial     0x10000000\n", out);
    fputs("\n", out);
    fputs("     -C                       - Check the given BIRDFILE\n", out);
    fputs("\n", out);
}

// Worked command lines for single devices, each followed by a plain-language explanation indented
// to the same column. The network-discovery samples at the end show -r used with both -D and -G
// -U.
void sSamples(FILE *out) {
    fputs(" Sample usage:\n", out);
    fputs("\n", out);
    fputs("-D                             Discover all devices connected by either USB or TCPIP.\n",
          out);
    fputs("                               Records the device information into the settings for "
          "that device.\n",
          out);
    fputs("\n", out);
    fputs("-D -t USB                      Discover all the devices connected by USB. Records the\n",
          out);
    fputs("                               device information into the settings for that device.\n",
          out);
    fputs("\n", out);
    fputs("-D -t USB -d 40F5849A          Discover settings of the specific device (serial number "
          "0x40F5849A)\n",
          out);
    fputs("\n", out);
    fputs("-G -d 40F5849A                 Get the latest firmware for the given device.\n", out);
    fputs("                               Downloads the firmware file into the updater specific "
          "device directory.\n",
          out);
    fputs("\n", out);
    fputs("-U -d 40F5849A                 Update the firmware on the specific device.\n", out);
    fputs("                               Without other options, this command will try to locate\n",
          out);
    fputs("                               the latest firmware version to be used for updating the "
          "device.\n",
          out);
    fputs("\n", out);
    fputs(
        "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.\n",
        out);
    fputs(
        "                               Downloads the firmware file into the updater's specific\n",
        out);
    fputs(
        "                               device directory with the build number as the filename.\n",
        out);
    fputs("\n", out);
    fputs("-G -U -d 40F5849A              Get the latest firmware for the given device.\n", out);
    fputs("                               Downloads the firmware file into the updater specific\n",
          out);
    fputs("                               device directory. After download, update the firmware\n",
          out);
    fputs("                               using the latest release.\n", out);
    fputs("\n", out);
    // The line is split into two adjacent literals that the compiler joins, so the output is one
    // line even though the source spans two.
    fputs("-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the "
          "serial interface\n",
          out);
    fputs("                               in communicating with the device to install the latest "
          "firmware.\n",
          out);
    fputs("\n", out);
    fputs(" Sample usage for network discovery and updates:\n", out);
    fputs("\n", out);
    fputs("-D -r D272031D                 Discover all devices connected to the I2C Corvantis "
          "network\n",
          out);
    fputs("                               of the given routing device D272031D.\n", out);
    fputs("\n", out);
    fputs("-G -U -d 2181F0EE -r D272031D\n", out);
    fputs("                               Get and Update to the latest firmware for device "
          "2181F0EE\n",
          out);
    fputs("                               indirectly through routing device D272031D.\n", out);
    fputs("\n", out);
}

// What the tool has beyond the options above: output forms, several modules, long names.
void sFurtherOptions(FILE *out) {
    // Printed right after the parameters and commands whenever full is set, and before the
    // extended block. It also gives the long-name aliases for the short options.
    fputs("  Further options:\n", out);
    fputs("     -d <d1,d2,...> or -d all - -U of several devices at once (-d may also be\n", out);
    fputs("                                repeated); \"all\" is every device -D finds on\n", out);
    fputs("                                the transport given with -t. A table shows how\n", out);
    fputs("                                each update ended.\n", out);
    fputs("     -j <count>               - at most this many updates at once [Default: all].\n",
          out);
    fputs("     --model <name>           - with several devices, only those of this model.\n", out);
    fputs("     --dry-run                - -U goes as far as the first write (build, file,\n", out);
    fputs("                                connection, checks), says what it would write,\n", out);
    fputs("                                and writes nothing.\n", out);
    fputs("     --json                   - results as one JSON document on the standard output.\n",
          out);
    fputs("     --version                - print the version and end.\n", out);
    fputs("     --packet-log <filename>  - append every packet exchanged with a device to the\n",
          out);
    fputs("                                file.\n", out);
    // The long-name list maps each long option to its short form. It is printed as text only, so
    // the option parser must be changed separately to keep them matched.
    fputs("     Long names: --discover -D, --update -U, --get -G, --list-builds -B,\n", out);
    fputs("       --list-local -L, --jwt -J, --fingerprint -N, --check -C, --info -I,\n", out);
    fputs("       --device -d, --build -b, --file -f, --transport -t, --router -r,\n", out);
    fputs("       --serial-port -s, --baud -o, --store -i, --url -u, --jobs -j.\n", out);
    fputs("\n", out);
}

// Samples for the several-device options described in the further-options block: -d all, a comma
// list, -j and --dry-run.
void sManySamples(FILE *out) {
    fputs(" Sample usage for several devices:\n", out);
    fputs("\n", out);
    fputs("-U -d all -t TCPIP -j 4        Update every device found over TCP/IP, four at once.\n",
          out);
    fputs("-U -d 40F5849A,2181F0EE --dry-run\n", out);
    fputs("                               Check both updates up to the first write.\n", out);
    fputs("\n", out);
}

} // namespace

// Decides which blocks go to out. Example: extended=false, full=true prints the synopsis and then
// parameters, further options, samples and several-device samples. extended=true, full=true adds
// the extended block between further options and samples. Any call with full=false prints the
// synopsis alone.
void _write_usage(FILE *out, bool extended, bool full) {
    // The synopsis is one fprintf with kProgramName as its only argument. Its last line points
    // users to -H, -h or --help for the full text.
    fprintf(out,
            "\nApplication Usage:\n%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
            "    [-d serial_num]\n    [-t transport] [-r router_serial]\n"
            "    [-s serial_port] [-o baud_rate]\n\n"
            "  Corvantis Update and Maintenance Application\n"
            "    -H -h or --help for full usage information.\n\n",
            kProgramName);
    if (full) {
        sParametersAndCommands(out);
        sFurtherOptions(out);
    }
    // Kept as its own test between the two full-only blocks so that the extended text falls after
    // further options and before the samples. Merging the two full blocks would move it.
    if (full && extended)
        sExtended(out);
    if (full) {
        sSamples(out);
        sManySamples(out);
    }
}

// Sends the usage text to standard error. This keeps it apart from standard output, where the help
// text says --json writes its results.
void _display_usage(bool extended, bool full) {
    _write_usage(stderr, extended, full);
}
