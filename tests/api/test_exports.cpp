// The shared library exports exactly the functions declared with QUILLON_API in the public header
// (those the header keeps for device builds, under QUILLON_GPU, only when this build has devices).
#include "quillon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Declarations start their line: "QUILLON_API <type> name(...". Conditional blocks are followed so
// far as they depend on QUILLON_GPU; others (the include guard, C++ only) count as present.
std::set<std::string> declared_functions(bool device_build, const char *path = QUILLON_SOURCE_DIR "/include/quillon.h")
{
    std::ifstream header(path);
    std::set<std::string> names;
    const std::regex declaration(R"(^QUILLON_API[^(]*?\b([A-Za-z_][A-Za-z_0-9]*)\s*\()");
    const std::regex device_condition(R"(^#\s*(ifdef\s+QUILLON_GPU\b|if\s+(defined\s*\(?\s*)?QUILLON_GPU\b))");
    const std::regex no_device_condition(R"(^#\s*(ifndef\s+QUILLON_GPU\b|if\s+!\s*(defined\s*\(?\s*)?QUILLON_GPU\b))");
    std::vector<int> blocks;  // per open #if: 1 device only, -1 no device only, 0 either
    std::smatch m;
    for (std::string line; std::getline(header, line);) {
        if (std::regex_search(line, device_condition)) blocks.push_back(1);
        else if (std::regex_search(line, no_device_condition)) blocks.push_back(-1);
        else if (line.rfind("#if", 0) == 0) blocks.push_back(0);
        else if (line.rfind("#else", 0) == 0 && !blocks.empty()) blocks.back() = -blocks.back();
        else if (line.rfind("#endif", 0) == 0 && !blocks.empty()) blocks.pop_back();
        else if (std::regex_search(line, m, declaration)) {
            bool present = true;
            for (int b : blocks) present = present && (b == 0 || (b == 1) == device_build);
            if (present) names.insert(m[1]);
        }
    }
    return names;
}

}  // namespace

TEST(Exports, SharedLibraryExportsExactlyThePublicFunctions)
{
    FILE *nm = popen("nm -D --defined-only " QUILLON_BINARY_DIR "/libquillon.so 2>/dev/null", "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> exported;
    char line[4096];
    while (fgets(line, sizeof line, nm)) {
        char kind = 0;
        char name[4096];
        if (sscanf(line, "%*s %c %4095s", &kind, name) == 2 && (kind == 'T' || kind == 'W')) exported.insert(name);
    }
    int status = pclose(nm);
    // nm comes with binutils, which the bootstrap installs; the library is built before this test.
    ASSERT_EQ(status, 0) << "nm -D failed on " QUILLON_BINARY_DIR "/libquillon.so";
    ASSERT_FALSE(exported.empty());
    // The methods of the exported Detector class come as C++ symbols beside the C functions.
    std::set<std::string> functions, methods;
    for (const std::string &name : exported)
        (name.rfind("_ZN8Detector", 0) == 0 || name.rfind("_ZNK8Detector", 0) == 0 ? methods : functions).insert(name);
    EXPECT_EQ(functions, declared_functions(built_with_cuda()));
    EXPECT_FALSE(methods.empty());
}

TEST(Exports, DeviceOnlyDeclarationsFollowTheBuild)
{
    const std::string path = testing::TempDir() + "quillon_exports_header.h";
    std::ofstream(path) << "QUILLON_API int everywhere(void);\n"
                           "#ifdef QUILLON_GPU\n"
                           "QUILLON_API void device_only(int gpu);\n"
                           "#ifdef __cplusplus\n"
                           "QUILLON_API void device_only_cpp(void);\n"
                           "#endif\n"
                           "#else\n"
                           "QUILLON_API void host_only(void);\n"
                           "#endif\n"
                           "#if !defined(QUILLON_GPU)\n"
                           "QUILLON_API void host_only_too(void);\n"
                           "#endif\n"
                           "#if defined(QUILLON_GPU)\n"
                           "QUILLON_API void *device_context(void);\n"
                           "#endif\n";
    EXPECT_EQ(declared_functions(true, path.c_str()),
              (std::set<std::string>{"everywhere", "device_only", "device_only_cpp", "device_context"}));
    EXPECT_EQ(declared_functions(false, path.c_str()),
              (std::set<std::string>{"everywhere", "host_only", "host_only_too"}));
}
