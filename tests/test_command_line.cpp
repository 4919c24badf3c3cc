// The quillon program's option parser over a table of good and bad values, and the program itself:
// --version agrees with the header and the library, --help on every command, exit status 2 naming
// the bad option or value.
#include "command_line.h"
#include "quillon.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// One row of the value table: the kind, the text handed to parse_value, whether that text must be
// accepted, and the number it must yield. Refused rows carry 0 in the last field, and that 0 is
// never compared.
struct value_case {
    value_kind kind;
    const char *text;
    bool accepted;
    double value;
};

// Accepted rows give the number each kind must produce. Refused rows show that the whole text must
// be a number: "0.5x" and " 0.5" fail. They also show the ranges. A fraction lies in [0, 1] and is
// never nan or inf. A port is a whole number in 1..65535. A count is whole, not negative and below
// 4294967296. Seconds are not negative and must fit a double, so "1e400" is refused. Points take
// 0, 11 and 101 but refuse 10. Text takes even the empty string.
const value_case value_cases[] = {
    {value_kind::fraction, "0", true, 0},
    {value_kind::fraction, "1", true, 1},
    {value_kind::fraction, "0.25", true, .25},
    {value_kind::fraction, ".5", true, .5},
    {value_kind::fraction, "1e-1", true, .1},
    {value_kind::fraction, "abc", false, 0},
    {value_kind::fraction, "", false, 0},
    {value_kind::fraction, "0.5x", false, 0},
    {value_kind::fraction, " 0.5", false, 0},
    {value_kind::fraction, "1.01", false, 0},
    {value_kind::fraction, "-0.1", false, 0},
    {value_kind::fraction, "nan", false, 0},
    {value_kind::fraction, "inf", false, 0},
    {value_kind::port, "1", true, 1},
    {value_kind::port, "8070", true, 8070},
    {value_kind::port, "65535", true, 65535},
    {value_kind::port, "0", false, 0},
    {value_kind::port, "65536", false, 0},
    {value_kind::port, "70000", false, 0},
    {value_kind::port, "80.5", false, 0},
    {value_kind::port, "-80", false, 0},
    {value_kind::port, "99999999999999999999999", false, 0},
    {value_kind::count, "0", true, 0},
    {value_kind::count, "12", true, 12},
    {value_kind::count, "-1", false, 0},
    {value_kind::count, "3.0", false, 0},
    {value_kind::count, "4294967296", false, 0},
    {value_kind::seconds, "0", true, 0},
    {value_kind::seconds, "2.5", true, 2.5},
    {value_kind::seconds, "-1", false, 0},
    {value_kind::seconds, "1e400", false, 0},
    {value_kind::points, "0", true, 0},
    {value_kind::points, "11", true, 11},
    {value_kind::points, "101", true, 101},
    {value_kind::points, "10", false, 0},
    {value_kind::text, "", true, 0},
};

TEST(CommandLine, ValuesAreReadWholeAndInRange)
{
    for (const value_case &c : value_cases) {
        // The -42 start catches a parser that returns true without storing anything, since no
        // accepted row expects -42.
        double value = -42;
        EXPECT_EQ(parse_value(c.kind, c.text, value), c.accepted) << "'" << c.text << "'";
        // Only accepted rows are compared, because refused rows have no number. Text rows are
        // skipped too, since the table gives them none.
        if (c.accepted && c.kind != value_kind::text) EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    }
}

// The spec names a command, its usage and two counts, then four options: a fraction, a port, a
// text and a flag. The refusal cases below show the behaviour: no positional word, or three, fails
// with the usage, while one or two pass.
const command_spec sample = {"sample",
                             "<a> [b]",
                             1,
                             1,
                             "a command of the test",
                             {{"-thresh", value_kind::fraction, "t", "threshold"},
                              {"-port", value_kind::port, "p", "port"},
                              {"-out", value_kind::text, "file", "output"},
                              {"-quiet", value_kind::flag, nullptr, "quiet"}}};

// words is taken by value so that data() yields writable char pointers for argv. argv holds only
// the words, with no program name and no trailing null, and argc is its size. Everything
// parse_command writes to err lands in buffer.
int parse(std::vector<std::string> words, parsed_command &out, std::string &message)
{
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    // The buffer is zeroed and fmemopen is given one byte less than its size, so a terminating
    // zero always stays at the end. That lets the buffer be read as a C string even if the message
    // fills it.
    char buffer[1024] = {};
    FILE *err = fmemopen(buffer, sizeof buffer - 1, "w");
    const int status = parse_command(sample, (int)argv.size(), argv.data(), out, err);
    // fclose flushes the stream into buffer, so the message must be read only after this call.
    fclose(err);
    message = buffer;
    return status;
}

TEST(CommandLine, ParsesPositionalArgumentsOptionsAndFlags)
{
    parsed_command out;
    std::string message;
    // Options and positional words are interleaved: "a" and "b" are collected in order around
    // them. "-" is taken as the value of -out, not as an option.
    ASSERT_EQ(parse({"a", "-thresh", "0.3", "-quiet", "b", "-out", "-", "-port", "8080"}, out, message), 0) << message;
    EXPECT_EQ(out.positional, (std::vector<std::string>{"a", "b"}));
    EXPECT_DOUBLE_EQ(out.number("-thresh", 0), .3);
    EXPECT_DOUBLE_EQ(out.number("-port", 0), 8080);
    EXPECT_STREQ(out.text("-out"), "-");
    EXPECT_TRUE(out.has("-quiet"));
    EXPECT_FALSE(out.help);
    // An option absent from the line yields the caller's default from number() and nullptr from
    // text().
    EXPECT_DOUBLE_EQ(out.number("-missing", 7), 7);
    EXPECT_EQ(out.text("-missing"), nullptr);

    // Help wins over anything else on the line, even an unknown option.
    ASSERT_EQ(parse({"-bogus", "--help"}, out, message), 0);
    EXPECT_TRUE(out.help);
}

TEST(CommandLine, RefusesWithStatusTwoNamingTheCulprit)
{
    // Each case pairs words that must be refused with a fragment the message must contain. The
    // fragments fix the wording: the option, the range and the offending value in quotes.
    const struct {
        std::vector<std::string> words;
        const char *named;
    } cases[] = {
        {{"a", "-thresh", "abc"}, "'-thresh' needs a number in [0, 1], not 'abc'"},
        {{"a", "-thresh", "2"}, "'-thresh' needs a number in [0, 1], not '2'"},
        {{"a", "-port", "70000"}, "'-port' needs a whole number in 1..65535, not '70000'"},
        {{"a", "-port"}, "'-port' needs a value"},
        {{"a", "-bogus"}, "unknown option '-bogus'"},
        {{}, "expected <a> [b]"},
        {{"a", "b", "c"}, "expected <a> [b]"},
    };
    for (const auto &c : cases) {
        // A fresh parsed_command for every case, so no result carries over from a previous parse.
        parsed_command out;
        std::string message;
        EXPECT_EQ(parse(c.words, out, message), 2) << c.named;
        // A substring search, so the message may carry more text around the expected part, such as
        // the usage.
        EXPECT_NE(message.find(c.named), std::string::npos) << message;
    }
}

// Runs the program with arguments; returns its exit status and what it printed on stdout.
int run_program(const std::string &arguments, std::string &out)
{
    // QUILLON_BINARY_DIR is a string literal joined at compile time. "2>&1" sends the error stream
    // into the same pipe, so refusal messages printed there are caught in out as well.
    const std::string command = QUILLON_BINARY_DIR "/quillon " + arguments + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> chunk;
    out.clear();
    // fread returns 0 at end of file or on error, which ends the loop. Chunks are appended with
    // their exact length.
    for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), p)) > 0;) out.append(chunk.data(), n);
    const int status = pclose(p);
    // pclose gives a wait status. A program killed by a signal maps to -1, so it never matches an
    // expected exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CommandLine, VersionAgreesWithHeaderAndLibrary)
{
    // The three version macros joined with dots, for example 1, 4 and 0 giving "1.4.0", must equal
    // the string macro and the library's answer.
    const std::string parts = std::to_string(QUILLON_VERSION_MAJOR) + "." + std::to_string(QUILLON_VERSION_MINOR) +
                              "." + std::to_string(QUILLON_VERSION_PATCH);
    EXPECT_EQ(parts, QUILLON_VERSION);
    EXPECT_STREQ(quillon_version(), QUILLON_VERSION);
    std::string out;
    ASSERT_EQ(run_program("--version", out), 0);
    // The whole output must be exactly one line, so nothing else may be printed with the version.
    EXPECT_EQ(out, std::string("quillon ") + QUILLON_VERSION + "\n");
}

TEST(CommandLine, HelpOnEveryCommandExitsZero)
{
    // Each command ends in a space so the help word can be appended directly. The empty command
    // tests help for the program itself.
    for (const char *command : {"", "layers ", "detect ", "detector ", "detector train ", "detector map ",
                                "detector test "}) {
        for (const char *help : {"--help", "-h"}) {
            std::string out;
            EXPECT_EQ(run_program(std::string(command) + help, out), 0) << command << help;
            // rfind with position 0 only matches at the start, so this checks that the output
            // begins with the usage line.
            EXPECT_EQ(out.rfind("usage: quillon", 0), 0u) << command << help << "\n" << out;
        }
    }
    std::string out;
    ASSERT_EQ(run_program("detect --help", out), 0);
    // The detect help must list every one of these options.
    for (const char *option : {"-thresh", "-json", "-names", "-port", "-serve_seconds", "-quiet"})
        EXPECT_NE(out.find(option), std::string::npos) << option;
}

TEST(CommandLine, ProgramRefusesBadValuesAndUnknownOptions)
{
    const struct {
        const char *arguments;
        const char *named;
    } cases[] = {
        {"detect a.cfg a.weights a.jpg -thresh abc", "-thresh"},
        {"detect a.cfg a.weights a.jpg -port 70000", "-port"},
        {"detect a.cfg a.weights a.jpg -serve_seconds -3", "-serve_seconds"},
        {"detect a.cfg a.weights a.jpg -bogus 1", "-bogus"},
        {"detect a.cfg a.weights", "expected"},
        {"detector map a.data a.cfg a.weights -points 7", "-points"},
        {"detector test a.data a.cfg a.weights -thresh 0.5.", "-thresh"},
        {"detector fly", "unknown command"},
        {"layers", "expected"},
        {"frobnicate", "unknown command"},
    };
    // Every case must exit with status 2, and the combined output must contain the named option or
    // the message word.
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(run_program(c.arguments, out), 2) << c.arguments << "\n" << out;
        EXPECT_NE(out.find(c.named), std::string::npos) << c.arguments << "\n" << out;
    }
}

}  // namespace
