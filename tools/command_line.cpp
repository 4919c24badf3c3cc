// One parser for every command of the quillon program, driven by the commands' option tables.
#include "command_line.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The whole field picks strtoll in base 10 over strtod in parse_value, and min and max are
// inclusive bounds. The flag, text and devices rows never reach the range check, so their zero
// bounds go unused.
struct kind_rule {
    value_kind kind;
    bool whole;
    double min, max;
    const char *description;
};

// One row per value kind: whether it is a whole number and its range.
const kind_rule kind_rules[] = {
    {value_kind::flag, false, 0, 0, "no value"},
    {value_kind::text, false, 0, 0, "a text"},
    {value_kind::fraction, false, 0, 1, "a number in [0, 1]"},
    {value_kind::port, true, 1, 65535, "a whole number in 1..65535"},
    {value_kind::count, true, 0, INT_MAX, "a whole number >= 0"},
    {value_kind::seconds, false, 0, HUGE_VAL, "a number >= 0"},
    {value_kind::points, true, 0, 101, "0, 11 or 101"},
    {value_kind::devices, false, 0, 0, "device numbers 0..15 separated by commas, none twice"},
};

// Linear search over kind_rules; a kind with no row falls back to the first row (flag).
const kind_rule &rule_of(value_kind kind)
{
    for (const kind_rule &r : kind_rules)
        if (r.kind == kind) return r;
    return kind_rules[0];
}

bool is_help(const char *arg) { return !strcmp(arg, "--help") || !strcmp(arg, "-h"); }

}  // namespace

const char *value_description(value_kind kind) { return rule_of(kind).description; }

// The device tables hold 16 devices.
constexpr int device_limit = 16;

// Each comma-separated item must be one or two digits naming a device below 16, with no repeats.
// For example, "3,12" gives [3, 12], while "3,3", "", "3," (empty last item) and "016" fail. On
// failure the vector is left empty.
bool parse_device_list(const std::string &text, std::vector<int> &devices)
{
    devices.clear();
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // When there is no comma left, npos takes the rest of the text as the last item.
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // One or two digits: anything longer is beyond the tables anyway.
        const bool digits = !item.empty() && item.size() <= 2 && item.find_first_not_of("0123456789") == std::string::npos;
        const int device = digits ? atoi(item.c_str()) : -1;
        bool repeated = false;
        for (int d : devices) repeated |= d == device;
        if (device < 0 || device >= device_limit || repeated) {
            devices.clear();
            return false;
        }
        devices.push_back(device);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Sets value only for numeric kinds. A devices value is validated here but its list is thrown
// away, and value stays as the caller set it.
bool parse_value(value_kind kind, const std::string &text, double &value)
{
    const kind_rule &rule = rule_of(kind);
    if (kind == value_kind::flag) return false;
    if (kind == value_kind::text) return true;
    if (kind == value_kind::devices) {
        std::vector<int> devices;
        return parse_device_list(text, devices);
    }
    // strtoll and strtod skip leading blanks, so this keeps " 5" from passing as 5.
    if (text.empty() || isspace((unsigned char)text[0])) return false;
    char *end = nullptr;
    errno = 0;
    if (rule.whole) {
        // A whole kind stops at a decimal point or exponent, so for a count "1e3" leaves end at
        // 'e' and is rejected below.
        const long long v = strtoll(text.c_str(), &end, 10);
        if (errno == ERANGE) return false;
        value = (double)v;
    } else {
        value = strtod(text.c_str(), &end);
        // Rejects overflow and also "inf" and "nan", which strtod accepts, before the seconds
        // bound of HUGE_VAL is reached.
        if (errno == ERANGE || !std::isfinite(value)) return false;
    }
    if (*end != '\0' || value < rule.min || value > rule.max) return false;
    // The range 0..101 alone would admit every number in between, so only the three listed values
    // pass.
    if (kind == value_kind::points && value != 0 && value != 11 && value != 101) return false;
    return true;
}

// Re-parses the stored text, so a flag (stored as "1") reads as 1 and a missing option gives
// fallback.
double parsed_command::number(const char *name, double fallback) const
{
    auto it = given.find(name);
    return it == given.end() ? fallback : strtod(it->second.c_str(), nullptr);
}

const char *parsed_command::text(const char *name) const
{
    auto it = given.find(name);
    return it == given.end() ? nullptr : it->second.c_str();
}

// Returns 0 on success or help and 2 after printing one error to err. A help option anywhere wins,
// even next to unknown options or missing arguments, because it is checked in a first pass.
int parse_command(const command_spec &c, int argc, char **argv, parsed_command &out, FILE *err)
{
    out = parsed_command();
    for (int i = 0; i < argc; ++i)
        if (is_help(argv[i])) {
            out.help = true;
            return 0;
        }
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // "-" alone is a positional argument (standard input/output), as is a negative number.
        if (arg.size() < 2 || arg[0] != '-') {
            out.positional.push_back(arg);
            continue;
        }
        const option_spec *found = nullptr;
        // Only exact matches count, so "--port=80" is an unknown option.
        for (const option_spec &o : c.options)
            if (arg == o.name) found = &o;
        if (!found) {
            fprintf(err, "quillon %s: unknown option '%s' (see quillon %s --help)\n", c.name, arg.c_str(), c.name);
            return 2;
        }
        if (found->kind == value_kind::flag) {
            out.given[arg] = "1";
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(err, "quillon %s: option '%s' needs a value (%s)\n", c.name, found->name,
                    value_description(found->kind));
            return 2;
        }
        // The next argument is always taken as the value, even when it starts with '-'.
        const std::string value = argv[++i];
        double number = 0;
        if (!parse_value(found->kind, value, number)) {
            fprintf(err, "quillon %s: option '%s' needs %s, not '%s'\n", c.name, found->name,
                    value_description(found->kind), value.c_str());
            return 2;
        }
        // Giving an option again overwrites its earlier value.
        out.given[arg] = value;
    }
    const int count = (int)out.positional.size();
    // A negative optional count puts no upper limit on positional arguments.
    if (count < c.required || (c.optional >= 0 && count > c.required + c.optional)) {
        fprintf(err, "quillon %s: expected %s (see quillon %s --help)\n", c.name, c.arguments, c.name);
        return 2;
    }
    return 0;
}

void print_command_help(FILE *out, const command_spec &c)
{
    fprintf(out, "usage: quillon %s %s%s\n  %s\n", c.name, c.arguments, c.options.empty() ? "" : " [options]",
            c.summary);
    fprintf(out, "options:\n");
    for (const option_spec &o : c.options) {
        // Options with a value name show it after the flag, such as "--port N", padded to 18
        // columns so the help texts line up.
        const std::string flag = std::string(o.name) + (o.value ? std::string(" ") + o.value : "");
        fprintf(out, "  %-18s %s\n", flag.c_str(), o.help);
    }
    fprintf(out, "  %-18s %s\n", "-h, --help", "show this help");
}
