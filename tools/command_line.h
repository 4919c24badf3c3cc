// The option table of the quillon program: every command declares its positional arguments and its
// options with their value kinds, and one parser reads them strictly (whole values, ranges).
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// What an option's value must be. Numbers are read whole ("0.5x" and "" are refused) and range-checked.
enum class value_kind {
    flag,      // no value
    text,      // any text (a path)
    fraction,  // a number in [0, 1] (thresholds)
    port,      // a whole number in 1..65535
    count,     // a whole number >= 0
    seconds,   // a number >= 0
    points,    // recall points: 0, 11 or 101
    devices    // device numbers separated by commas: "0" or "0,1,3"
};

struct option_spec {
    const char *name;
    value_kind kind;
    const char *value;  // placeholder in the help text; null for flags
    const char *help;
};

struct command_spec {
    const char *name;       // as typed after "quillon", e.g. "detect" or "detector map"
    const char *arguments;  // positional arguments in the help text
    int required;           // positional arguments that must be given
    int optional;           // further ones that may follow (-1: any number)
    const char *summary;
    std::vector<option_spec> options;
};

// The parsed command line: positional arguments in order and the options given, by name.
struct parsed_command {
    std::vector<std::string> positional;
    std::map<std::string, std::string> given;
    bool help = false;  // --help or -h was given: print the usage and stop

    bool has(const char *name) const { return given.count(name) != 0; }
    // The value of a number option (already checked by the parser), or fallback when absent.
    double number(const char *name, double fallback) const;
    // The value of a text option, or null when absent.
    const char *text(const char *name) const;
};

// Reads a whole decimal number; false for empty text, trailing characters, leading blanks,
// infinities, NaN, or (for whole kinds) a fraction or a value outside the int range.
bool parse_value(value_kind kind, const std::string &text, double &value);
// Reads device numbers separated by commas ("0,1,3"): each a whole number in 0..15, none twice, no
// empty items. False (devices left empty) otherwise.
bool parse_device_list(const std::string &text, std::vector<int> &devices);
// Why a value is refused for kind ("a number in [0, 1]" ...).
const char *value_description(value_kind kind);

// Parses argv[0..argc) against c. Returns 0 on success (or when help was asked for), 2 after printing a
// message naming the bad option, value or argument count to err.
int parse_command(const command_spec &c, int argc, char **argv, parsed_command &out, FILE *err);

void print_command_help(FILE *out, const command_spec &c);
