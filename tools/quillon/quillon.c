/*
 * quillon: shows the board's MAC address held in the one-time-programmable (OTP)
 * fuses of the system-on-chip and, when asked with "--write", programs a new one.
 *
 * It works through the two sysfs files of the OCOTP driver, each holding one
 * 32-bit fuse word as "0x" and hexadecimal digits. Fuse bits can only ever be
 * set, never cleared, so every step that leads to a write refuses rather than
 * guesses: a write happens only with "--write", only for a strictly well-formed
 * address, only into blank fuses (or fuses already holding that very address),
 * and success is reported only once the kernel has accepted both words.
 */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define QUILLON_VERSION "0.2.0"

/* bytes 2..5 of the address, byte 2 in the top bits */
static const char* const macWord0Path = "/sys/fsl_otp/HW_OCOTP_MAC0";
/* bytes 0 and 1 of the address in bits 15..0; bits 31..16 are not part of it */
static const char* const macWord1Path = "/sys/fsl_otp/HW_OCOTP_MAC1";

enum { macLength = 6 };
enum { exitUsage = 255 };           /* what exit(-1) gives the shell */

static int verbose = 0;
static int dryRun = 0;              /* set while parsing unless "--write" clears it */
static int quiet = 0;
static int noHeader = 0;

enum { optionVersion = 256, optionWrite };   /* long options without a short form */

static const struct option longOptions[] = {
  { "help", no_argument, NULL, 'h' },
  { "noheader", no_argument, NULL, 'n' },
  { "version", no_argument, NULL, optionVersion },
  { "verbose", no_argument, NULL, 'v' },
  { "write", no_argument, NULL, optionWrite },
  { "quiet", no_argument, NULL, 'q' },
  { NULL, 0, NULL, 0 }
};

static void print_usage(void)
{
  fputs("Usage: quillon [OPTION]... [section] [value]\n"
        "Read/write content of one-time-programmable area on Freescale SOC\n"
        "\n"
        " -h, --help         Print this help\n"
        " -n, --noheader     Suppress the area name in the output\n"
        " -q, --quiet        Suppress output\n"
        " -v, --verbose      Verbose output\n"
        "     --write        REALLY write the value into OTP\n"
        "     --version      Print the version of quillon\n"
        "\n"
        "Sections\n"
        "  mac               mac address\n"
        "\n"
        "Examples\n"
        "  quillon mac\n"
        "  quillon mac 00:11:22:33:44:55\n"
        "\n",
        stdout);
}

static void parse_command_line(int argc, char** argv)
{
  dryRun = 1;
  int option;
  /* the leading ':' keeps getopt from printing messages of its own */
  while ((option = getopt_long(argc, argv, ":hnvq", longOptions, NULL)) != -1) {
    switch (option) {
      case 'h':
        print_usage();
        exit(0);
      case optionVersion:
        puts(QUILLON_VERSION);
        exit(0);
      case 'n':
        noHeader = 1;
        break;
      case 'v':
        verbose = 1;
        break;
      case 'q':
        quiet = 1;
        break;
      case optionWrite:
        dryRun = 0;
        break;
      default:
        print_usage();
        exit(exitUsage);
    }
  }
  if (quiet && verbose) {
    fputs("ERROR: verbose/quiet contradict each other\n", stderr);
    exit(exitUsage);
  }
}

/* An error number that is never 0, so that a failure can never end as success. */
static int current_error(void)
{
  return errno != 0 ? errno : EIO;
}

static const char* format_mac(const unsigned char mac[macLength])
{
  static char text[sizeof "00:11:22:33:44:55"];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x",
           mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

static int hex_digit_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/*
 * Six fields of one or two hexadecimal digits separated by ':' and nothing else:
 * no blanks, signs, prefixes or trailing text, since whatever is accepted here
 * may end up burnt into the fuses.
 */
static int parse_mac(const char* text, unsigned char mac[macLength])
{
  const char* p = text;
  for (int i = 0; i < macLength; i++) {
    if (i > 0 && *p++ != ':')
      return EINVAL;
    int value = hex_digit_value(*p);
    if (value < 0)
      return EINVAL;
    p++;
    int low = hex_digit_value(*p);
    if (low >= 0) {
      value = value * 16 + low;
      p++;
    }
    mac[i] = (unsigned char)value;
  }
  return *p == '\0' ? 0 : EINVAL;
}

static int read_sysfs_word(const char* path, uint32_t* word)
{
  FILE* file = fopen(path, "r");
  if (!file) {
    int error = current_error();
    fprintf(stderr, "Cannot open %s: %s\n", path, strerror(error));
    return error;
  }
  char buffer[12] = { 0 };          /* one more than read, so the text stays terminated */
  size_t count = fread(buffer, 1, sizeof buffer - 1, file);
  if (count < 3) {
    fprintf(stderr, "Short read %s\n", path);
    fclose(file);
    return EINVAL;
  }
  if (ferror(file)) {
    int error = current_error();
    fprintf(stderr, "Cannot read %s: %s\n", path, strerror(error));
    fclose(file);
    return error;
  }
  fclose(file);
  unsigned int value;
  if (sscanf(buffer, "0x%x", &value) != 1) {
    fprintf(stderr, "Cannot parse sysfs file content %s\n", buffer);
    return EINVAL;
  }
  *word = value;
  return 0;
}

/*
 * One write call with the whole text: the driver programs what one write hands
 * it, and its verdict (from the write or, on some file systems, from the close)
 * decides success.
 */
static int write_sysfs_word(const char* path, uint32_t word)
{
  int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    int error = current_error();
    fprintf(stderr, "Cannot open %s: %s\n", path, strerror(error));
    return error;
  }
  char text[sizeof "0x12345678"];
  int length = snprintf(text, sizeof text, "0x%08x", (unsigned int)word);
  errno = 0;
  ssize_t written = write(fd, text, (size_t)length);
  if (written < 0) {
    int error = current_error();
    fprintf(stderr, "Cannot write %s: %s\n", path, strerror(error));
    close(fd);
    return error;
  }
  if (written < length) {
    fprintf(stderr, "Short write %s\n", path);
    close(fd);
    return EINVAL;
  }
  if (close(fd) != 0) {
    int error = current_error();
    fprintf(stderr, "Cannot write %s: %s\n", path, strerror(error));
    return error;
  }
  return 0;
}

static int read_mac_from_fuses(unsigned char mac[macLength])
{
  uint32_t word0, word1;
  int error = read_sysfs_word(macWord0Path, &word0);
  if (error)
    return error;
  error = read_sysfs_word(macWord1Path, &word1);
  if (error)
    return error;
  mac[0] = (unsigned char)(word1 >> 8);
  mac[1] = (unsigned char)word1;
  mac[2] = (unsigned char)(word0 >> 24);
  mac[3] = (unsigned char)(word0 >> 16);
  mac[4] = (unsigned char)(word0 >> 8);
  mac[5] = (unsigned char)word0;
  return 0;
}

static bool blank_or_same(const unsigned char* held, const unsigned char* wanted, size_t count)
{
  bool blank = true;
  for (size_t i = 0; i < count; i++)
    blank = blank && held[i] == 0;
  return blank || memcmp(held, wanted, count) == 0;
}

/*
 * Fuse bits can only be set: writing over a different programmed word would
 * leave a mix of both addresses. Each word must be blank or hold its new value
 * already (which also lets an interrupted write be completed).
 */
static int check_fuses_take(const unsigned char mac[macLength])
{
  unsigned char held[macLength];
  int error = read_mac_from_fuses(held);
  if (error)
    return error;
  if (blank_or_same(held, mac, 2) && blank_or_same(held + 2, mac + 2, 4))
    return 0;
  fprintf(stderr, "Refusing to write: OTP area already holds mac address %s\n", format_mac(held));
  return EEXIST;
}

static int write_mac_to_fuses(const unsigned char mac[macLength])
{
  uint32_t word0 = (uint32_t)mac[2] << 24 | (uint32_t)mac[3] << 16 | (uint32_t)mac[4] << 8 | mac[5];
  uint32_t word1 = (uint32_t)mac[0] << 8 | mac[1];
  if (verbose)
    printf("write: HW_OCOTP_MAC1: 0x%08x HW_OCOTP_MAC0: 0x%08x\n", (unsigned int)word1, (unsigned int)word0);
  if (dryRun) {
    if (!quiet)
      puts("write: skip write... dry-run");
    return 0;
  }
  int error = check_fuses_take(mac);
  if (error)
    return error;
  error = write_sysfs_word(macWord0Path, word0);
  if (error)
    return error;
  error = write_sysfs_word(macWord1Path, word1);
  if (error)
    return error;
  if (!quiet)
    printf("write: stored mac address %s in OTP area\n", format_mac(mac));
  return 0;
}

static void show_mac_as(bool withHeader)
{
  unsigned char mac[macLength];
  if (read_mac_from_fuses(mac) != 0)
    exit(exitUsage);
  if (withHeader)
    printf("mac:  %s\n", format_mac(mac));
  else
    printf("%s\n", format_mac(mac));
}

static void show_mac(void)
{
  show_mac_as(!noHeader);
}

/* without a section the header is always shown */
static void show_mac_with_header(void)
{
  show_mac_as(true);
}

int main(int argc, char** argv)
{
  parse_command_line(argc, argv);
  int argumentCount = argc - optind;
  if (argumentCount > 2) {
    print_usage();
    return exitUsage;
  }
  if (argumentCount == 0) {
    show_mac_with_header();
    return 0;
  }
  if (strcmp(argv[optind], "mac") != 0)
    return 0;
  if (argumentCount == 1) {
    show_mac();
    return 0;
  }
  unsigned char mac[macLength];
  if (parse_mac(argv[optind + 1], mac) != 0) {
    fputs("Unrecognized mac format... aborting\n", stderr);
    return exitUsage;
  }
  return write_mac_to_fuses(mac);
}
